#!/usr/bin/env bash
# Checks the alert rules that doc/operations.md gives (the first yaml block
# of its "## Alerts" section) with promtool: that they load without a lint
# problem, and that each alert fires, or stays quiet, as the cases say.
#
#   tests/alert_rules_test.sh DOC CASES
set -euo pipefail
doc=$1
cases=$2

if ! command -v promtool >/dev/null; then
  echo "alert_rules_test: promtool is missing; scripts/install-deps installs it" >&2
  exit 1
fi

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# The cases name the rules as alerts.yml, beside them.
awk '
  /^## / && !in_block { in_section = ($0 == "## Alerts"); next }
  in_section && !in_block && $0 == "```yaml" { in_block = 1; next }
  in_block && $0 == "```" { exit }
  in_block { print }
' "$doc" >"$dir/alerts.yml"
if [[ ! -s $dir/alerts.yml ]]; then
  echo "alert_rules_test: no yaml block in the \"## Alerts\" section of $doc" >&2
  exit 1
fi
cp "$cases" "$dir/cases.yml"

promtool check rules --lint=all --lint-fatal "$dir/alerts.yml"
promtool test rules "$dir/cases.yml"
