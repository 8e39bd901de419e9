#!/usr/bin/env bash
# Checks deploy/monitoring: the alert rules load (promtool check rules) and
# behave as alerts_test.yaml says (promtool test rules); the dashboard is
# JSON, each of its queries is valid PromQL; and the rules and the dashboard
# name no metric that the collector does not push.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
monitoring=$src/deploy/monitoring
promtool=$(command -v promtool || true)
if [ -z "$promtool" ]; then
  echo "SKIP: promtool is not installed (dev/deps installs Debian's prometheus)"
  exit 77
fi
out=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-monitoring-test.XXXXXX")
trap 'rm -rf "$out"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# What the collector pushes (docs/operations.md, "Metrics").
metrics=(
  ostrel_run_start_timestamp_seconds ostrel_run_end_timestamp_seconds
  ostrel_run_duration_seconds ostrel_run_clusters ostrel_run_last_success_timestamp_seconds
  ostrel_cluster_success ostrel_cluster_skipped ostrel_cluster_records_sent
  ostrel_cluster_batches_refused ostrel_cluster_collection_seconds
  ostrel_cluster_last_success_timestamp_seconds
)

"$promtool" check rules "$monitoring/alerts.yaml" || fail "promtool check rules alerts.yaml"
(cd "$here" && "$promtool" test rules alerts_test.yaml) || fail "promtool test rules alerts_test.yaml"

dashboard=$monitoring/dashboard.json
jq -e '.panels | length > 0' "$dashboard" >/dev/null || fail "dashboard.json is not JSON with panels"
# Every panel but the rows shows at least one query.
jq -r '.panels[] | select(.type != "row") | select([.targets[]?.expr // empty] | length == 0) | .title' \
  "$dashboard" >"$out/empty-panels"
[ ! -s "$out/empty-panels" ] || fail "panels without a query: $(paste -sd, "$out/empty-panels")"

# The dashboard's queries, one a line, as recording rules for promtool to
# parse (Grafana's range variables replaced by a duration).
jq -r '.panels[].targets[]?.expr // empty | gsub("\n"; " ")' "$dashboard" |
  sed -e 's/\$__rate_interval/5m/g; s/\$__interval/1m/g; s/\$__range/1d/g' >"$out/dashboard.exprs"
[ -s "$out/dashboard.exprs" ] || fail "no query in dashboard.json"
{
  echo "groups:"
  echo "  - name: dashboard"
  echo "    rules:"
  n=0
  while IFS= read -r expr; do
    n=$((n + 1))
    echo "      - record: dashboard:query_$n"
    echo "        expr: '${expr//\'/\'\'}'"
  done <"$out/dashboard.exprs"
} >"$out/dashboard-rules.yaml"
"$promtool" check rules "$out/dashboard-rules.yaml" >"$out/check.log" 2>&1 ||
  fail "a dashboard query is not valid PromQL: $(cat "$out/check.log")"

# The alert rules' expressions: "expr: X" or "expr: |" and the lines below.
awk '
  /^[ ]*expr:/ {
    indent = match($0, /[^ ]/); rest = $0; sub(/^[ ]*expr:[ ]*/, "", rest)
    printf "\n"; block = rest == "|"
    if (!block) printf "%s", rest
    next
  }
  block && (match($0, /[^ ]/) > indent) { printf "%s ", $0; next }
  { block = 0 }
  END { printf "\n" }
' "$monitoring/alerts.yaml" >"$out/alert.exprs"

# The metric names in a file of queries: what is left once strings, label
# matchers, ranges and grouping labels are gone, function names and keywords
# set aside.
names() {
  sed -E 's/"[^"]*"//g; s/\{[^}]*\}//g; s/\[[^]]*\]//g;
          s/\b(by|without|on|ignoring|group_left|group_right)[ ]*\([^)]*\)//g' "$1" |
    grep -oP '(?<![\w$:.])[a-zA-Z_:][\w:]*\b(?![\w:]|\s*\()' |
    grep -vxE 'and|or|unless|bool|offset|by|without|on|ignoring|group_left|group_right' |
    sort -u
}
for file in dashboard.exprs alert.exprs; do
  used=$(names "$out/$file")
  [ -n "$used" ] || fail "no metric found in the $file"
  for name in $used; do
    # Not "printf | grep -q": grep may leave before printf is done, and
    # pipefail then takes printf's SIGPIPE for a miss.
    [[ " ${metrics[*]} " == *" $name "* ]] || fail "$file names $name, which the collector does not push"
  done
done
# The panels that the dashboard is for.
for name in ostrel_run_end_timestamp_seconds ostrel_run_clusters ostrel_run_duration_seconds \
  ostrel_cluster_last_success_timestamp_seconds ostrel_cluster_records_sent \
  ostrel_cluster_batches_refused; do
  names "$out/dashboard.exprs" | grep -qx "$name" || fail "the dashboard shows no $name"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "monitoring: the rules pass their checks and tests, the dashboard its checks"
