#!/usr/bin/env bash
# What the daemon's own metrics cost: the updates of one page check (one
# thread, and eight sharing the series) and one scrape's rendering. Prints
# Google Benchmark's table. bench/pipeline measures the whole daemon with
# --metrics scraped against the same daemon without it.
#
# Environment (set by bench/run): CORVANE_BUILD_DIR, CORVANE_ROOT, and
# CORVANE_BENCH_SHORT=1 for a quick smoke run whose figures mean nothing.
set -euo pipefail
root=${CORVANE_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
build=${CORVANE_BUILD_DIR:-$root/build}
bench="$build/bench/metrics_bench"
[[ -x $bench ]] || { echo "run-metrics: $bench is not built" >&2; exit 1; }
args=()
if [[ ${CORVANE_BENCH_SHORT:-0} == 1 ]]; then
  args+=(--benchmark_min_time=0.02)
else
  args+=(--benchmark_min_time=1 --benchmark_repetitions=3
    --benchmark_report_aggregates_only=true)
fi
"$bench" "${args[@]}"
