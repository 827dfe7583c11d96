#!/usr/bin/env bash
# Page checks per second and CPU per check, with 1 and 8 check workers, over
# HTTP and HTTPS, against a 2 KB page served by a local nginx; beside them
# the fresh-connection ceiling that wrk reaches on the same page with
# "Connection: close" and its own CPU per request.
#
# The machine is shared and noisy, so each client is measured right after
# wrk on the same page, in several rounds (CORVANE_BENCH_ROUNDS, default 3),
# and the table gives medians: of the rates and CPU figures, and of the
# per-round ratios to wrk, with their lowest and highest values.
#
# Called by bench/run (env CORVANE_BUILD_DIR, CORVANE_ROOT, and
# CORVANE_BENCH_SHORT=1 for a quick smoke run whose figures mean nothing).
# Everything listens on 127.0.0.1 only; the nginx started here is ended by
# its PID on exit.
set -euo pipefail
root=${CORVANE_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
build=${CORVANE_BUILD_DIR:-$root/build}
short=${CORVANE_BENCH_SHORT:-0}
bench=$build/bench/page_checks_bench

for tool in nginx wrk python3; do
  command -v "$tool" >/dev/null || { echo "run-page-checks: $tool is missing" >&2; exit 1; }
done
[[ -x $bench ]] || { echo "run-page-checks: build $bench first" >&2; exit 1; }

if ((short)); then
  wrk_seconds=1; min_time=0.2; rounds=1
else
  wrk_seconds=8; min_time=6; rounds=${CORVANE_BENCH_ROUNDS:-3}
fi

work=$(mktemp -d /tmp/corvane-page-bench.XXXXXX)
nginx_pid=
cleanup() {
  if [[ -n $nginx_pid ]]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# nginx's workers drop to an unprivileged user when started as root: they
# must be able to read the page.
chmod 755 "$work"
mkdir -p "$work/www" "$work/tmp"
"$root/scripts/make-test-certs" "$work/certs" --rsa >/dev/null

python3 - "$work/www/page.html" <<'EOF'
import sys
head = "<!doctype html><html><head><title>corvane bench page</title></head><body>\n"
tail = "<p>status: all systems nominal</p></body></html>\n"
line = "<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit.</p>\n"
body = head
while len(body) + len(line) + len(tail) <= 2048:
    body += line
body += tail
body += " " * (2048 - len(body.encode()))
open(sys.argv[1], "w").write(body)
EOF

read -r http_port https_port < <(python3 -c '
import socket
a, b = socket.socket(), socket.socket()
a.bind(("127.0.0.1", 0)); b.bind(("127.0.0.1", 0))
print(a.getsockname()[1], b.getsockname()[1])')

cat >"$work/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  types { text/html html; }
  charset utf-8;
  root $work/www;
  server { listen 127.0.0.1:$http_port; }
  server {
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $work/certs/server.pem;
    ssl_certificate_key $work/certs/server.key;
    # Every connection pays a full handshake, as every check does.
    ssl_session_cache off;
    ssl_session_tickets off;
  }
}
EOF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!

http_url="http://127.0.0.1:$http_port/page.html"
https_url="https://127.0.0.1:$https_port/page.html"
# nginx is ready once both ports accept; give up after five seconds.
for ((i = 0; i < 50; i++)); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$http_port") 2>/dev/null &&
     (exec 3<>"/dev/tcp/127.0.0.1/$https_port") 2>/dev/null; then
    break
  fi
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$work/error.log" >&2; exit 1; }
  sleep 0.1
done

results=$work/results.txt
: >"$results"

# wrk: a fresh connection per request. Records requests/s and the CPU ms
# per request of wrk itself (its rusage, as /usr/bin/time would show it).
run_wrk() {  # round scheme url connections
  python3 - "$1" "$2" "$3" "$4" "$wrk_seconds" >>"$results" <<'EOF'
import re, resource, subprocess, sys
rnd, scheme, url, conns, secs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
threads = 1 if conns < 2 else 2
before = resource.getrusage(resource.RUSAGE_CHILDREN)
out = subprocess.run(["wrk", f"-t{threads}", f"-c{conns}", f"-d{secs}s",
                      "-H", "Connection: close", url],
                     capture_output=True, text=True, check=True).stdout
after = resource.getrusage(resource.RUSAGE_CHILDREN)
cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
n = int(re.search(r"(\d+) requests in", out).group(1))
rps = float(re.search(r"Requests/sec:\s*([\d.]+)", out).group(1))
errors = re.search(r"Non-2xx or 3xx responses|Socket errors", out)
print(f"{rnd} {scheme} wrk {conns} {rps:.1f} {cpu * 1000 / max(n, 1):.4f} - "
      f"{'errors' if errors else 'ok'}")
EOF
}

run_checks() {  # round scheme url workers
  CORVANE_BENCH_URL=$3 CORVANE_BENCH_CA=$work/certs/ca.pem CORVANE_BENCH_WORKERS=$4 \
    "$bench" --benchmark_min_time="$min_time" --benchmark_format=json \
    >"$work/bench.json" 2>"$work/bench.err" || { cat "$work/bench.err" >&2; return 1; }
  python3 - "$1" "$2" "$4" "$work/bench.json" >>"$results" <<'EOF'
import json, sys
rnd, scheme, workers, doc = sys.argv[1], sys.argv[2], int(sys.argv[3]), json.load(open(sys.argv[4]))
b = doc["benchmarks"][0]
if b.get("error_occurred"):
    print(f"{rnd} {scheme} corvaned {workers} 0 0 0 {b.get('error_message','error').replace(' ', '_')}")
else:
    print(f"{rnd} {scheme} corvaned {workers} {b['checks_per_s']:.1f} {b['cpu_ms_per_check']:.4f} {b['peak_rss_mb']:.1f} ok")
EOF
}

for ((round = 1; round <= rounds; round++)); do
  for scheme in http https; do
    url=${scheme}_url
    for n in 1 8; do
      run_wrk "$round" "$scheme" "${!url}" "$n"
      run_checks "$round" "$scheme" "${!url}" "$n"
    done
  done
done

python3 - "$results" "$short" "$rounds" <<'EOF'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
short, rounds = sys.argv[2] == "1", int(sys.argv[3])
# wrk's rate and CPU per (round, scheme, concurrency): each client row is
# compared with the wrk run just before it.
ceiling = {(r[0], r[1], r[3]): (float(r[4]), float(r[5]))
           for r in rows if r[2] == "wrk"}
groups = {}
for rnd, scheme, client, conc, rate, cpu, rss, status in rows:
    g = groups.setdefault((scheme, client, conc), {
        "rate": [], "cpu": [], "rss": [], "share": [], "cpu_ratio": [],
        "ok": True})
    g["rate"].append(float(rate))
    g["cpu"].append(float(cpu))
    g["ok"] = g["ok"] and status == "ok"
    if rss != "-":
        g["rss"].append(float(rss))
    wrate, wcpu = ceiling[(rnd, scheme, conc)]
    if client != "wrk":
        if wrate:
            g["share"].append(100 * float(rate) / wrate)
        if wcpu:
            g["cpu_ratio"].append(float(cpu) / wcpu)

def spread(values, fmt):
    if not values:
        return ""
    text = fmt.format(statistics.median(values))
    if len(values) < 2:
        return text
    return f"{text} ({fmt.format(min(values))}-{fmt.format(max(values))})"

print("page checks of a 2 KB page with two patterns, nginx on loopback; "
      f"medians of {rounds} round(s), lowest-highest in brackets"
      + (" (SHORT RUN: figures are not measurements)" if short else ""))
hdr = (f"{'scheme':<6} {'client':<9} {'conc':>4} {'per s':>7} {'of wrk':>14} "
       f"{'CPU ms/req':>10} {'vs wrk CPU':>17} {'peak RSS MB':>11} "
       f"{'status':>7}")
print(hdr)
print("-" * len(hdr))
for key in sorted(groups, key=lambda k: (k[0], int(k[2]), k[1] != "wrk")):
    scheme, client, conc = key
    g = groups[key]
    rss = f"{max(g['rss']):.1f}" if g["rss"] else "-"
    print(f"{scheme:<6} {client:<9} {conc:>4} "
          f"{statistics.median(g['rate']):>7.0f} "
          f"{spread(g['share'], '{:.0f}%'):>14} "
          f"{statistics.median(g['cpu']):>10.3f} "
          f"{spread(g['cpu_ratio'], '{:.2f}x'):>17} {rss:>11} "
          f"{'ok' if g['ok'] else 'failed':>7}")
sys.exit(0 if all(g["ok"] for g in groups.values()) else 1)
EOF
