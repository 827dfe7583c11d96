#!/usr/bin/env bash
# Page checks beside wrk against nginx on loopback (bench/page-checks), for
# bench/run: its environment passes through.
exec "$(dirname "${BASH_SOURCE[0]}")/page-checks"
