#!/usr/bin/env bash
# Results per second through the result stage, against a private
# redis-server (no persistence) and trellum-listen on one loopback address,
# with certificates made for this run. Prints Google Benchmark's table and a
# summary with each figure as results/s and relative to GET+SET alone, and
# the heap the stage keeps per URL it remembers.
#
# Environment (set by bench/run): CORVANE_BUILD_DIR, CORVANE_ROOT, and
# CORVANE_BENCH_SHORT=1 for a quick smoke run whose figures mean nothing.
set -euo pipefail
root=${CORVANE_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
build=${CORVANE_BUILD_DIR:-$root/build}
bench="$build/bench/result_stage_bench"
listen="$build/trellum/trellum-listen"
for f in "$bench" "$listen"; do
  [[ -x $f ]] || { echo "run-result-stage: $f is not built" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The daemon fixes both ports, so take a dedicated 127.0.0.N where both are
# free.
addr=""
for n in $(seq 60 99) $(seq 2 59); do
  a="127.0.0.$n"
  if ! (exec 3<>"/dev/tcp/$a/6379") 2>/dev/null &&
    ! (exec 3<>"/dev/tcp/$a/5011") 2>/dev/null; then
    addr=$a
    break
  fi
done
[[ -n $addr ]] || { echo "run-result-stage: no free address" >&2; exit 1; }

"$root/scripts/make-test-certs" "$work/certs" "$addr" >/dev/null

wait_until() {
  local what=$1; shift
  for _ in $(seq 100); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "run-result-stage: $what did not come up" >&2
  exit 1
}

redis-server --bind "$addr" --port 6379 --save "" --appendonly no \
  --protected-mode no --dir "$work" --loglevel warning \
  >"$work/redis.log" 2>&1 &
pids+=($!)
wait_until redis-server redis-cli -h "$addr" -p 6379 ping

"$listen" --listen "$addr:5011" --cert "$work/certs/server.pem" \
  --key "$work/certs/server.key" --cacert "$work/certs/ca.pem" \
  >/dev/null 2>"$work/listen.log" &
pids+=($!)
wait_until trellum-listen grep -q "listening" "$work/listen.log"

args=(--benchmark_out="$work/out.json" --benchmark_out_format=json)
if [[ ${CORVANE_BENCH_SHORT:-0} == 1 ]]; then
  args+=(--benchmark_min_time=0.02)
else
  args+=(--benchmark_min_time=2 --benchmark_repetitions=3
    --benchmark_report_aggregates_only=true)
fi
CORVANE_BENCH_HOST=$addr CORVANE_BENCH_CERTS="$work/certs" \
  CORVANE_BENCH_SHORT=${CORVANE_BENCH_SHORT:-0} "$bench" "${args[@]}"

/usr/bin/python3 - "$work/out.json" <<'EOF'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
rows = {}
for r in runs:
    if r.get("run_type") == "aggregate" and r.get("aggregate_name") != "median":
        continue
    name = r["run_name"] if "run_name" in r else r["name"]
    rows[name + ("/" + r["label"] if r.get("label") else "")] = (
        r["items_per_second"], r.get("bytes_per_url"))
base = next((v[0] for k, v in rows.items() if k.startswith("BM_StoreGetSet")),
            None)
print()
print("%-40s %14s %14s %14s" % ("what", "per second", "vs GET+SET",
                                "bytes per URL"))
for name, (rate, per_url) in rows.items():
    ratio = "%.2f" % (rate / base) if base else "-"
    kept = "%.0f" % per_url if per_url is not None else "-"
    print("%-40s %14.0f %14s %14s" % (name, rate, ratio, kept))
EOF
