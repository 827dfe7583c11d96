#!/usr/bin/env bash
# The event client: nanoseconds per packet, and events per second over one
# open TLS connection beside the ceiling of plain 408-byte SSL_write calls
# over the same kind of connection, measured in the same run.
#
# Called by bench/run (which sets CORVANE_ROOT, CORVANE_BUILD_DIR and
# CORVANE_BENCH_SHORT). Reproduce by hand with:
#   CORVANE_ROOT=$PWD CORVANE_BUILD_DIR=$PWD/build bash bench/run-trellum.sh
set -euo pipefail
root=${CORVANE_ROOT:?}
build=${CORVANE_BUILD_DIR:-$root/build}
bin=$build/bench/trellum_bench
[[ -x $bin ]] || { echo "run-trellum: $bin not built" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$root/scripts/make-test-certs" "$work/certs" >/dev/null
export TRELLUM_BENCH_CERTS=$work/certs

args=(--benchmark_format=json --benchmark_out_format=json
      --benchmark_out="$work/result.json")
if [[ ${CORVANE_BENCH_SHORT:-0} == 1 ]]; then
  args+=(--benchmark_min_time=0.01)
else
  # Library and ceiling runs interleaved, so that other load on the machine
  # falls on both alike; the table shows medians.
  args+=(--benchmark_repetitions=7 --benchmark_enable_random_interleaving=true)
fi
"$bin" "${args[@]}" >/dev/null

python3 - "$work/result.json" "${CORVANE_BENCH_SHORT:-0}" <<'PY'
import json, statistics, sys
data = json.load(open(sys.argv[1]))
runs = {}
for b in data["benchmarks"]:
    if b.get("run_type") == "aggregate":
        continue
    name = b["run_name"].split("/")[0]
    runs.setdefault(name, []).append(b)

def ns(name):
    return statistics.median(b["real_time"] for b in runs[name])

def per_s(name):
    # Manual time in ms per run of `events` events.
    return statistics.median(b["events"] / (b["real_time"] / 1e3)
                             for b in runs[name])

short = sys.argv[2] == "1"
print("trellum event client%s" % (" (short smoke run: not a measurement)"
                                   if short else ""))
print("%-44s %14s" % ("measure", "value"))
print("%-44s %11.1f ns" % ("serialize (one packet)", ns("BM_Serialize")))
print("%-44s %11.1f ns" % ("construct + serialize",
                           ns("BM_ConstructAndSerialize")))
for sink, label in (("Listener", "trellum-listen"), ("Sink", "counting sink")):
    lib = per_s("BM_ClientTo" + sink)
    raw = per_s("BM_RawWritesTo" + sink)
    print("%-44s %10.0f ev/s" % ("send_event -> %s" % label, lib))
    print("%-44s %10.0f ev/s" % ("raw SSL_write ceiling -> %s" % label, raw))
    print("%-44s %12.1f %%" % ("library / ceiling (%s)" % label,
                               100.0 * lib / raw))
n = runs["BM_ClientToListener"][0]["events"]
print("(%d events per run, %d runs each, medians; loopback, TLS as "
      "negotiated by OpenSSL defaults)" % (n, len(runs["BM_ClientToListener"])))
PY
