#!/usr/bin/env bash
# The container image's entrypoint (packaging/container/corvaned-entrypoint)
# run by dash, as in the image, against a table of environments: the
# command line it gives corvaned, or its refusal (status 2 and the message
# naming what was wrong) with corvaned never started.
#
#   tests/entrypoint_test.sh ENTRYPOINT
#
# A `corvaned` earlier in PATH writes the arguments it was given, one a
# line, in place of the daemon: what the daemon does with them is tested
# elsewhere, and the image test runs the real one through this entrypoint.
set -euo pipefail
# The table's words hold "*", which must stay as it is.
set -f
entrypoint=$1

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cat >"$dir/corvaned" <<'EOF'
#!/bin/sh
for arg in "$@"; do printf '%s\n' "$arg"; done
EOF
chmod +x "$dir/corvaned"

failures=0
# Each case: its name, the environment (VAR=value words, "-" for none), the
# arguments (words, "-" for none), then either "run" and the arguments
# corvaned must get (words joined by blanks), or "refuse" and a text the
# message must contain.
cases=(
  "index gives K|CORVANED_SHARDS=3 CORVANED_POD_INDEX=2|--redis r|run|--grobjname AVERAGE_RESPONSE_2 --redis r --shard 2/3"
  "pod name gives K|CORVANED_SHARDS=4 CORVANED_POD_NAME=corvaned-3|-|run|--grobjname AVERAGE_RESPONSE_3 --shard 3/4"
  "index wins over the name|CORVANED_SHARDS=4 CORVANED_POD_INDEX=1 CORVANED_POD_NAME=corvaned-3|-|run|--grobjname AVERAGE_RESPONSE_1 --shard 1/4"
  "empty index: the name|CORVANED_SHARDS=4 CORVANED_POD_INDEX= CORVANED_POD_NAME=web-checks-0|-|run|--grobjname AVERAGE_RESPONSE_0 --shard 0/4"
  "leading zeros are decimal|CORVANED_SHARDS=010 CORVANED_POD_INDEX=09|-|run|--grobjname AVERAGE_RESPONSE_9 --shard 9/10"
  "own object name and options|CORVANED_SHARDS=2 CORVANED_POD_INDEX=1 CORVANED_GROBJNAME=WEB CORVANED_OPTS=--threads%%50%%%--delay%60|--prefix x|run|--grobjname WEB_1 --threads 50 --delay 60 --prefix x --shard 1/2"
  "no glob expansion of options|CORVANED_SHARDS=1 CORVANED_POD_INDEX=0 CORVANED_OPTS=--prefix%*|-|run|--grobjname AVERAGE_RESPONSE_0 --prefix * --shard 0/1"
  "--shard given as an argument comes before ours|CORVANED_SHARDS=2 CORVANED_POD_INDEX=0|--shard 1/2|run|--grobjname AVERAGE_RESPONSE_0 --shard 1/2 --shard 0/2"
  "nothing set: unsharded|-|--infile c.json|run|--infile c.json"
  "K equal to N|CORVANED_SHARDS=2 CORVANED_POD_INDEX=2|-|refuse|shard 2 from CORVANED_POD_INDEX (2) is not below CORVANED_SHARDS (2)"
  "K above N from the name|CORVANED_SHARDS=2 CORVANED_POD_NAME=corvaned-5|-|refuse|shard 5 from CORVANED_POD_NAME (corvaned-5) is not below CORVANED_SHARDS (2)"
  "N missing|CORVANED_POD_INDEX=0|-|refuse|CORVANED_SHARDS is not set"
  "N zero|CORVANED_SHARDS=0 CORVANED_POD_INDEX=0|-|refuse|CORVANED_SHARDS is 0"
  "N not a number|CORVANED_SHARDS=three CORVANED_POD_INDEX=0|-|refuse|CORVANED_SHARDS is 'three', not a whole number"
  "N negative|CORVANED_SHARDS=-2 CORVANED_POD_INDEX=0|-|refuse|CORVANED_SHARDS is '-2', not a whole number"
  "N too large|CORVANED_SHARDS=12345678901 CORVANED_POD_INDEX=0|-|refuse|CORVANED_SHARDS is '12345678901', too large"
  "index not a number|CORVANED_SHARDS=2 CORVANED_POD_INDEX=1x|-|refuse|CORVANED_POD_INDEX is '1x', not a whole number"
  "name without ordinal|CORVANED_SHARDS=2 CORVANED_POD_NAME=corvaned|-|refuse|CORVANED_POD_NAME is 'corvaned', not <name>-<ordinal>"
  "name with a word after the dash|CORVANED_SHARDS=2 CORVANED_POD_NAME=corvaned-abc12|-|refuse|ordinal of CORVANED_POD_NAME 'corvaned-abc12' is 'abc12', not a whole number"
  "N without an ordinal|CORVANED_SHARDS=2|-|refuse|neither CORVANED_POD_INDEX nor CORVANED_POD_NAME is set"
)

for case in "${cases[@]}"; do
  IFS='|' read -r name env args mode expected <<<"$case"
  env_words=()
  if [[ $env != - ]]; then
    # "%" stands for a blank inside CORVANED_OPTS, whose blanks matter.
    for word in $env; do env_words+=("${word//%/ }"); done
  fi
  arg_words=()
  if [[ $args != - ]]; then read -ra arg_words <<<"$args"; fi
  status=0
  out=$(env -i PATH="$dir:/usr/bin:/bin" "${env_words[@]}" \
    dash "$entrypoint" "${arg_words[@]}" 2>"$dir/err") || status=$?
  err=$(cat "$dir/err")
  got=$(tr '\n' ' ' <<<"$out" | sed 's/ $//')
  if [[ $mode == run ]]; then
    if ((status != 0)) || [[ $got != "$expected" ]]; then
      echo "FAIL $name: status $status, corvaned got '$got', wanted '$expected'; $err"
      failures=$((failures + 1))
    fi
  else
    if ((status != 2)) || [[ -n $out ]] || [[ $err != *"$expected"* ]] ||
      [[ $err != corvaned-entrypoint:* ]]; then
      echo "FAIL $name: status $status, output '$got', message '$err'," \
        "wanted status 2 and a message with '$expected'"
      failures=$((failures + 1))
    fi
  fi
done

if ((failures)); then
  echo "$failures of ${#cases[@]} cases failed"
  exit 1
fi
echo "all ${#cases[@]} cases passed"
