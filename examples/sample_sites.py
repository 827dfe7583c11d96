#!/usr/bin/python3
"""A few local web sites for the corvane demo.

    sample_sites.py ADDRESS PORT

Serves, on ADDRESS:PORT only:
  /ok        200, a page that passes its content tests
  /broken    500
  /moved     302 to /ok (relative, so the check follows it)
  /content   200, but the page lacks what its tests ask for
  /flip      200 for two requests, then 500 for two, and so on: checked
             once an iteration, it changes state at every other one
Prints "sample sites ready on http://ADDRESS:PORT" once it listens.
"""
import http.server
import itertools
import sys
import threading

PAGES = {
    "/ok": (200, "<html><body><h1>Welcome to the shop</h1>"
                 "<p>All systems normal.</p></body></html>"),
    "/broken": (500, "<html><body>Internal Server Error</body></html>"),
    "/content": (200, "<html><body><h1>Maintenance</h1>"
                      "<p>Fatal error: the catalogue is empty.</p>"
                      "</body></html>"),
}

FLIP_COUNT = itertools.count()
FLIP_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/flip":
            with FLIP_LOCK:
                n = next(FLIP_COUNT)
            self.answer(*(PAGES["/ok"] if n // 2 % 2 == 0 else PAGES["/broken"]))
            return
        if self.path == "/moved":
            self.send_response(302)
            self.send_header("Location", "/ok")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.answer(*PAGES.get(self.path, (404, "<html>Not found</html>")))

    def answer(self, status, body):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, fmt, *args):
        pass  # the demo shows the daemon's view, not the server's


def main():
    address, port = sys.argv[1], int(sys.argv[2])
    server = http.server.ThreadingHTTPServer((address, port), Handler)
    print(f"sample sites ready on http://{address}:{port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
