#!/usr/bin/env bash
# The micro-benchmarks that need no services, each as Google Benchmark
# prints it:
#   - metrics_bench: the updates of one page check to the daemon's metrics
#     (one thread, and eight sharing the series) and one scrape's rendering;
#     bench/pipeline measures the whole daemon scraped against it plain.
#   - tls_context_bench: the TLS client context that libcurl makes for every
#     connection, next to an SSL object on a shared context; compare it with
#     the CPU per HTTPS check in bench/pipeline's table.
#   - pattern_search_bench: one check's content tests on a typical page
#     (100 KB of HTML, five simple patterns).
#   - check_list_bench: reading a check-list of 100,000 and 1,000,000
#     entries, as every iteration does, and the heap its requests hold.
#
# Environment (set by bench/run): CORVANE_BUILD_DIR, CORVANE_ROOT, and
# CORVANE_BENCH_SHORT=1 for a quick smoke run whose figures mean nothing.
set -euo pipefail
root=${CORVANE_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
build=${CORVANE_BUILD_DIR:-$root/build}
args=()
if [[ ${CORVANE_BENCH_SHORT:-0} == 1 ]]; then
  args+=(--benchmark_min_time=0.02)
else
  args+=(--benchmark_min_time=1 --benchmark_repetitions=3
    --benchmark_report_aggregates_only=true)
fi
for name in metrics_bench tls_context_bench pattern_search_bench \
  check_list_bench; do
  bench="$build/bench/$name"
  [[ -x $bench ]] || { echo "run-micro: $bench is not built" >&2; exit 1; }
  "$bench" "${args[@]}"
done
