#!/usr/bin/env bash
# The whole daemon end to end (bench/pipeline), for bench/run: its
# environment passes through.
exec "$(dirname "${BASH_SOURCE[0]}")/pipeline"
