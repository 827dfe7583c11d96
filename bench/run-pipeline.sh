#!/usr/bin/env bash
# The whole daemon end to end (bench/pipeline), for bench/run: the same
# environment (CORVANE_BENCH_SHORT, CORVANE_BUILD_DIR, CORVANE_ROOT) passes
# through.
set -euo pipefail
root=${CORVANE_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
exec "$root/bench/pipeline"
