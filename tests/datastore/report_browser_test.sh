#!/usr/bin/env bash
# Renders the fleet report of the demo's database in headless Chromium and
# checks that it loads without console messages and that the figures it shows
# are the database's. The screenshot stays in BUILD_DIR/test-artifacts/.
set -euo pipefail
build_dir=$(cd "${1:?usage: report_browser_test.sh BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
browser=$(command -v chromium || true)
if [ -z "$browser" ]; then
  echo "SKIP: chromium is not installed (dev/deps installs it)"
  exit 77
fi
out=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-report-test.XXXXXX")
trap 'rm -rf "$out"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

"$src/dev/demo" --no-build --build-dir "$build_dir" --out "$out/demo" >"$out/demo.out" 2>&1 || {
  cat "$out/demo.out" >&2
  fail "dev/demo failed"
  exit 1
}
db=$out/demo/telemetry.db
report=$out/demo/report.html
q() { sqlite3 "$db" "$1"; }

chrome() {
  timeout 120 "$browser" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$out/profile-$1" --window-size=1280,1400 "${@:2}" "file://$report"
}
chrome dom --enable-logging=stderr --v=0 --dump-dom >"$out/dom.html" 2>"$out/chromium.log" ||
  fail "chromium could not render the report"
mkdir -p "$build_dir/test-artifacts"
chrome shot --screenshot="$build_dir/test-artifacts/report.png" >/dev/null 2>&1 ||
  fail "chromium could not take a screenshot"

if grep -E 'CONSOLE|Failed to load resource|net::ERR_' "$out/chromium.log"; then
  fail "the page logged to the console or failed to load a resource"
fi
# Nothing outside the page itself.
if grep -Eio '(src|href)=|url\(|@import|<script|<link' "$report"; then
  fail "the report refers to something outside itself or runs a script"
fi

shown() { grep -o "id=\"$1\">[0-9]*" "$out/dom.html" | sed 's/.*>//'; }
expect() { [ "$2" = "$3" ] || fail "$1: the page shows [$3], the database holds [$2]"; }
union=
for t in $(q "SELECT name FROM sqlite_master WHERE type = 'table'"); do
  union+="${union:+ UNION }SELECT clusterName FROM \"$t\""
done
expect clusters "$(q "SELECT COUNT(*) FROM ($union)")" "$(shown total-clusters)"
expect nodes "$(q "SELECT COUNT(*) FROM ostrel_nodes_latest")" "$(shown total-nodes)"
expect pods "$(q "SELECT COUNT(*) FROM ostrel_pods_latest")" "$(shown total-pods)"
expect namespaces "$(q "SELECT COUNT(*) FROM ostrel_namespaces_latest")" "$(shown total-namespaces)"
expect "payments-prod pods" 20 "$(q "SELECT COUNT(*) FROM ostrel_pods_latest WHERE clusterName = 'team-payments/payments-prod'")"
while IFS='|' read -r cluster nodes pods; do
  grep -q "data-cluster=\"$cluster\" data-nodes=\"$nodes\" data-pods=\"$pods\"" "$out/dom.html" ||
    fail "the row of $cluster does not show $nodes nodes and $pods pods"
done < <(q "SELECT c, (SELECT COUNT(*) FROM ostrel_nodes_latest WHERE clusterName = c),
                 (SELECT COUNT(*) FROM ostrel_pods_latest WHERE clusterName = c)
            FROM (SELECT DISTINCT clusterName AS c FROM ostrel_pods)")
image_containers=$(q "SELECT COUNT(*) FROM ostrel_pods_latest, json_each(record, '\$.spec.containers') WHERE json_extract(json_each.value, '\$.image') = 'nginx:1.25.3'")
grep -q "data-label=\"nginx:1.25.3\" data-value=\"$image_containers\"" "$out/dom.html" ||
  fail "the image chart does not show nginx:1.25.3 in $image_containers containers"
grep -q 'class="stale"' "$out/dom.html" && fail "a cluster collected just now is marked stale"

[ "$failures" = 0 ] || exit 1
echo "report: all checks passed; screenshot in $build_dir/test-artifacts/report.png"
