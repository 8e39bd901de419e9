#!/usr/bin/env bash
# The fleet report of the demo's database in headless Chromium, after a second
# collection a day later: a cluster gone, one with a new Kubernetes version and
# a node less, an image that appeared (its name markup). Checks that the fleet
# page (history, changes) and a cluster's page load without console messages
# and without anything from elsewhere, that every text is escaped, and that the
# figures they show are the database's; and that serve shows /report to a
# browser that has the token. The screenshots stay in BUILD_DIR/test-artifacts/.
set -euo pipefail
build_dir=$(cd "${1:?usage: report_browser_test.sh BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
browser=$(command -v chromium || true)
if [ -z "$browser" ]; then
  echo "SKIP: chromium is not installed (dev/deps installs it)"
  exit 77
fi
datastore=$build_dir/ostrel-datastore
out=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-report-test.XXXXXX")
server_pid=
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  rm -rf "$out"
}
trap cleanup EXIT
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

# The demo's collection, one run, happened a day ago.
demo_run=$(q "SELECT DISTINCT run FROM ostrel_batches")
[ "$(wc -l <<<"$demo_run")" = 1 ] && [ -n "$demo_run" ] || fail "the demo sent no run or several: [$demo_run]"
backdate="UPDATE ostrel_batches SET received = strftime('%Y-%m-%dT%H:%M:%S', received, '-1 day') || substr(received, 20);"
for t in $(q "SELECT DISTINCT record_table FROM ostrel_batches"); do
  backdate+="UPDATE \"$t\" SET received = strftime('%Y-%m-%dT%H:%M:%S', received, '-1 day') || substr(received, 20);"
done
q "$backdate"

# Today's collection, as a collector run sends it: every table of a cluster
# in a body of its own, each POST with the run's identifier.
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
printf '%s\n' "$token" >"$out/token"
"$datastore" serve --db "$db" --listen 127.0.0.1:0 --token-file "$out/token" 2>"$out/serve.log" &
server_pid=$!
for _ in $(seq 200); do
  grep -q 'listening on' "$out/serve.log" && break
  sleep 0.1
done
port=$(grep -o 'listening on http://127.0.0.1:[0-9]*' "$out/serve.log" | sed 's/.*://')
[ -n "$port" ] || { cat "$out/serve.log" >&2; fail "ostrel-datastore serve did not start"; exit 1; }
for t in $(q "SELECT DISTINCT record_table FROM ostrel_batches"); do
  "$datastore" export --db "$db" --table "$t" --latest --format jsonl >>"$out/latest.jsonl" 2>/dev/null
done
run=$(/usr/bin/python3 - "$out/latest.jsonl" "$port" "$token" <<'EOF'
import json, sys, urllib.request, uuid
rows = [json.loads(line) for line in open(sys.argv[1])]
run = str(uuid.uuid4())
bodies = {}
for row in rows:
    r = row["record"]
    cluster, table = r["clusterName"], r["@table"]
    if cluster == "team-search/search-staging":
        continue  # gone
    if cluster == "team-payments/payments-prod" and table == "ostrel_nodes":
        r["status"]["nodeInfo"]["kubeletVersion"] = "v1.30.2"
    bodies.setdefault((cluster, table), []).append(r)
# One node less; an image whose name is markup.
nodes = bodies[("team-payments/payments-prod", "ostrel_nodes")]
nodes.pop()
pods = bodies[("ostrel-system/mgmt", "ostrel_pods")]
extra = json.loads(json.dumps(pods[0]))
extra["metadata"]["name"] = "probe-1"
extra["spec"]["containers"] = [{"image": "evil.example/<script>alert(1)</script>:1"}]
pods.append(extra)
for body in bodies.values():
    request = urllib.request.Request(
        f"http://127.0.0.1:{sys.argv[2]}/ingest", data=json.dumps(body).encode(),
        headers={"Content-Type": "application/json", "X-Ostrel-Run-Id": run,
                 "Authorization": f"Bearer {sys.argv[3]}"})
    urllib.request.urlopen(request).read()
print(run)
EOF
) || fail "the second collection could not be posted"
# serve shows the report behind the token: a browser sends the token as the
# password it was given (here in the URL) once asked for one.
timeout 120 "$browser" --headless --no-sandbox --disable-gpu --no-first-run \
  --user-data-dir="$out/profile-served" --dump-dom "http://ostrel:$token@127.0.0.1:$port/report" \
  >"$out/served.html" 2>/dev/null || fail "chromium could not load /report"
grep -q 'id="total-clusters">3<' "$out/served.html" || fail "/report did not show the fleet to a browser"
kill -TERM "$server_pid"
wait "$server_pid" || fail "ostrel-datastore serve did not stop cleanly"
server_pid=
"$datastore" report --db "$db" --out "$report" 2>>"$out/serve.log" || fail "the report failed"

mkdir -p "$build_dir/test-artifacts"
# chrome NAME PAGE HEIGHT: the page's DOM in NAME.html, its console in
# NAME.log, a screenshot in the artifacts as report-NAME.png.
chrome() {
  local flags=(--headless --no-sandbox --disable-gpu --disable-quic --no-first-run
    --disable-background-networking --disable-component-update --disable-sync
    --window-size="1280,$3")
  timeout 120 "$browser" "${flags[@]}" --user-data-dir="$out/profile-$1" --enable-logging=stderr \
    --v=0 --dump-dom "file://$2" >"$out/$1.html" 2>"$out/$1.log" ||
    fail "chromium could not render $2"
  timeout 120 "$browser" "${flags[@]}" --user-data-dir="$out/profile-$1-shot" \
    --screenshot="$build_dir/test-artifacts/report-$1.png" "file://$2" >/dev/null 2>&1 ||
    fail "chromium could not take a screenshot of $2"
  if grep -E 'CONSOLE|Failed to load resource|net::ERR_' "$out/$1.log"; then
    fail "$2 logged to the console or failed to load a resource"
  fi
}

# The payments cluster's page, as the fleet page links it.
pages=$out/demo/report-clusters
payments=$(grep -o 'href="report-clusters/[0-9a-f]*\.html">team-payments/payments-prod<' "$report" |
  sed 's/href="report-clusters\/\([0-9a-f]*\)\.html".*/\1/' | head -n 1)
[ -n "$payments" ] && [ -f "$pages/$payments.html" ] || fail "no page of payments-prod linked"
chrome fleet "$report" 3200
chrome cluster "$pages/$payments.html" 1600

# Nothing outside the pages themselves: no script, no style sheet, no image,
# links only between the report's own pages.
for page in "$report" "$pages"/*.html; do
  if grep -Eio 'src=|url\(|@import|<script|<link|<iframe|<object|<embed' "$page"; then
    fail "$page refers to something outside itself or runs a script"
  fi
  grep -o 'href="[^"]*"' "$page" | grep -Ev '^href="(report-clusters/[0-9a-f]{16}\.html|\.\./report\.html)"$' &&
    fail "$page links outside the report"
done
# The image name is text: escaped in the file, no element in the DOM (whose
# attribute values Chromium may write with < unescaped: they are left out).
grep -q 'data-image="evil.example/&lt;script&gt;alert(1)&lt;/script&gt;:1" data-change="appeared"' "$report" ||
  fail "the markup in an image name is not shown escaped"
if sed 's/="[^"]*"//g' "$out/fleet.html" "$out/cluster.html" | grep -q '<script'; then
  fail "a page's DOM holds a script element"
fi

shown() { grep -o "id=\"$1\">[0-9]*" "$out/$2.html" | sed 's/.*>//'; }
expect() { [ "$2" = "$3" ] || fail "$1: the page shows [$3], the database holds [$2]"; }
# The fleet: every cluster's latest snapshot.
expect clusters "$(q "SELECT COUNT(*) FROM (SELECT DISTINCT mgmtClusterName, clusterID, clusterName FROM ostrel_batches)")" "$(shown total-clusters fleet)"
expect nodes "$(q "SELECT COUNT(*) FROM ostrel_nodes_latest")" "$(shown total-nodes fleet)"
expect pods "$(q "SELECT COUNT(*) FROM ostrel_pods_latest")" "$(shown total-pods fleet)"
expect namespaces "$(q "SELECT COUNT(*) FROM ostrel_namespaces_latest")" "$(shown total-namespaces fleet)"
expect "never collected" 2 "$(shown total-never fleet)"
latest_of() {
  q "SELECT COUNT(*) FROM $1_latest t JOIN ostrel_batches b ON b.id = t.batch WHERE b.clusterName = '$2'"
}
while IFS='|' read -r cluster; do
  nodes=$(latest_of ostrel_nodes "$cluster")
  pods=$(latest_of ostrel_pods "$cluster")
  grep -q "data-cluster=\"$cluster\" data-mgmt=\"ostrel-system/mgmt\" data-nodes=\"$nodes\" data-pods=\"$pods\"" "$out/fleet.html" ||
    fail "the row of $cluster does not show $nodes nodes and $pods pods"
done < <(q "SELECT DISTINCT clusterName FROM ostrel_batches")
for cluster in team-analytics/analytics-new team-batch/legacy-batch; do
  grep -q "data-cluster=\"$cluster\" data-mgmt=\"ostrel-system/mgmt\" data-state=\"never\"" "$out/fleet.html" ||
    fail "$cluster is not shown as never collected"
done

# table ID: the rows of that table in the DOM, one a line.
table() { sed -n "/<table id=\"$1\">/,/<\/table>/p" "$out/fleet.html" | grep '<tr data-\|<tr class="[a-z]*" data-'; }
# The fleet after each collection: the demo's, then today's run.
history=$(table history-table)
for when in "run = '$demo_run'" "run = '$run'"; do
  clusters=$(q "SELECT COUNT(DISTINCT clusterName) FROM ostrel_batches WHERE $when")
  nodes=$(q "SELECT SUM(records) FROM ostrel_batches WHERE record_table = 'ostrel_nodes' AND $when")
  pods=$(q "SELECT SUM(records) FROM ostrel_batches WHERE record_table = 'ostrel_pods' AND $when")
  grep -q "data-clusters=\"$clusters\" data-nodes=\"$nodes\" data-pods=\"$pods\"" <<<"$history" ||
    fail "the history shows no collection of $clusters clusters, $nodes nodes, $pods pods ($when)"
done
expect "history points" 2 "$(grep -c '<tr' <<<"$history")"
grep -q 'data-series="pods" data-index="1"' "$out/fleet.html" || fail "the pods chart has no second point"
# Since the previous collection.
table changes-gone | grep -q 'data-cluster="team-search/search-staging"' ||
  fail "search-staging is not shown gone"
table changes-changed | grep -q 'data-cluster="team-payments/payments-prod" data-what="nodes" data-before="6" data-after="5"' ||
  fail "payments-prod's node less is not shown"
table changes-changed | grep -q 'data-what="Kubernetes version" data-before="v1.28.4" data-after="v1.30.2"' ||
  fail "payments-prod's new Kubernetes version is not shown"
table changes-images | grep -q 'data-change="appeared"' || fail "the new image is not shown appeared"
expect "clusters added" 0 "$(grep -o 'id="changes-added-count">[0-9]*' "$out/fleet.html" | sed 's/.*>//')"

# The cluster's page: its latest collection and its two collections.
expect "payments-prod nodes" "$(latest_of ostrel_nodes team-payments/payments-prod)" "$(shown total-nodes cluster)"
expect "payments-prod pods" "$(latest_of ostrel_pods team-payments/payments-prod)" "$(shown total-pods cluster)"
expect "payments-prod collections" 2 "$(sed -n '/<table id="collections">/,/<\/table>/p' "$out/cluster.html" | grep -c '<tr data-')"
grep -q '<h1>team-payments/payments-prod</h1>' "$out/cluster.html" || fail "the cluster page has no title"
grep -q 'href="../report.html"' "$out/cluster.html" || fail "the cluster page does not link back"
grep -q 'class="stale"' "$out/fleet.html" && fail "a cluster collected a day ago is marked stale"

[ "$failures" = 0 ] || exit 1
echo "report: all checks passed; screenshots in $build_dir/test-artifacts/report-{fleet,cluster}.png"
