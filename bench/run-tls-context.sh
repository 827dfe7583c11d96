#!/usr/bin/env bash
# The cost of a TLS client context, which libcurl makes for every
# connection, next to an SSL object on a shared context. Prints Google
# Benchmark's table; compare its time per context with the CPU per HTTPS
# check in bench/pipeline's table.
#
# Environment (set by bench/run): CORVANE_BUILD_DIR, CORVANE_ROOT, and
# CORVANE_BENCH_SHORT=1 for a quick smoke run whose figures mean nothing.
set -euo pipefail
root=${CORVANE_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
build=${CORVANE_BUILD_DIR:-$root/build}
bench="$build/bench/tls_context_bench"
[[ -x $bench ]] || { echo "run-tls-context: $bench is not built" >&2; exit 1; }
args=()
if [[ ${CORVANE_BENCH_SHORT:-0} == 1 ]]; then
  args+=(--benchmark_min_time=0.02)
else
  args+=(--benchmark_min_time=1 --benchmark_repetitions=3
    --benchmark_report_aggregates_only=true)
fi
"$bench" "${args[@]}"
