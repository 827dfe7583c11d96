"""The watched site: a 2 KB page served by a private nginx on 127.0.0.1."""

import os
import ssl
import urllib.request

from processes import BenchError, wait_until

PAGE = "page.html"
PAGE_BYTES = 2048


def page_text():
    """The benchmark page: 2048 bytes of HTML whose text holds "nominal"."""
    head = ("<!doctype html><html><head><title>corvane bench page</title>"
            "</head><body>\n")
    tail = "<p>status: all systems nominal</p></body></html>\n"
    line = "<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit.</p>\n"
    body = head
    while len(body) + len(line) + len(tail) <= PAGE_BYTES:
        body += line
    body += tail
    return body + " " * (PAGE_BYTES - len(body.encode()))


def config(work, http_port, https_port, cert, key, listen_options="",
           main_lines=(), http_locations=()):
    """nginx.conf for one HTTP and one HTTPS server of work/www.

    Every HTTPS connection pays a full handshake, as every check does.
    listen_options go on both listen lines; main_lines (load_module ...)
    before everything, http_locations into the HTTP server.
    """
    main = "".join(f"{line}\n" for line in main_lines)
    locations = "".join(f"    {line}\n" for line in http_locations)
    return f"""{main}worker_processes auto;
daemon off;
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {work}/tmp/body;
  proxy_temp_path {work}/tmp/proxy;
  fastcgi_temp_path {work}/tmp/fastcgi;
  uwsgi_temp_path {work}/tmp/uwsgi;
  scgi_temp_path {work}/tmp/scgi;
  types {{ text/html html; }}
  charset utf-8;
  root {work}/www;
  server {{
    listen 127.0.0.1:{http_port}{listen_options};
{locations}  }}
  server {{
    listen 127.0.0.1:{https_port} ssl{listen_options};
    ssl_certificate {cert};
    ssl_certificate_key {key};
    ssl_session_cache off;
    ssl_session_tickets off;
  }}
}}
"""


def start(processes, work, http_port, https_port, cert, key, **options):
    """Writes the page and the configuration into work and starts nginx.

    Returns once nginx has bound both ports and serves the page over HTTP;
    raises BenchError when it ends first (a port taken since it was chosen,
    a bad certificate: its error log is in the message) or takes over 10 s.
    work must be readable by nginx's unprivileged workers.
    """
    for sub in ("www", "tmp"):
        os.makedirs(f"{work}/{sub}", exist_ok=True)
    with open(f"{work}/www/{PAGE}", "w", encoding="utf-8") as f:
        f.write(page_text())
    with open(f"{work}/nginx.conf", "w", encoding="utf-8") as f:
        f.write(config(work, http_port, https_port, cert, key, **options))
    pid_file = f"{work}/nginx.pid"
    proc = processes.start(["nginx", "-p", work, "-c", f"{work}/nginx.conf",
                            "-e", f"{work}/error.log"])

    # nginx writes its pid file after it has bound every listening socket.
    def bound():
        with open(pid_file, encoding="ascii") as f:
            return f.read().strip() == str(proc.pid)

    try:
        wait_until("nginx", bound, proc)
    except BenchError as e:
        with open(f"{work}/error.log", encoding="utf-8",
                  errors="replace") as f:
            raise BenchError(f"{e}:\n{f.read()}") from None
    page = fetch(f"http://127.0.0.1:{http_port}/{PAGE}")
    if len(page) != PAGE_BYTES:
        raise BenchError(f"nginx on port {http_port} does not serve the page")
    return proc


def fetch(url, cafile=None):
    """The body of url; raises BenchError when it fails or does not verify
    against cafile alone."""
    context = ssl.create_default_context(cafile=cafile) if cafile else None
    try:
        with urllib.request.urlopen(url, timeout=10, context=context) as r:
            return r.read()
    except OSError as e:
        raise BenchError(f"{url}: {e}") from None
