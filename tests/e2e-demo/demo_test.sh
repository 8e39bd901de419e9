#!/usr/bin/env bash
# Runs dev/demo --no-build against a build folder and checks what reached the
# datastore: the healthy clusters' records, the Cluster API tables, nothing
# from the clusters that are not ready or whose tool fails, and no password in
# the log.
set -euo pipefail
build_dir=${1:?usage: demo_test.sh BUILD_DIR}
src=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-demo-test.XXXXXX")

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# Whatever ends the test early (a failed query included), a failure shows the
# demo's output and the helpers' logs.
finish() {
  local status=$?
  if [ "$status" != 0 ] || [ "$failures" -gt 0 ]; then
    echo "--- dev/demo output" >&2
    cat "$out/demo.out" >&2 || true
    tail -n 100 "$out/fleetsim.log" "$out/datastore.log" >&2 || true
  fi
  rm -rf "$out"
}
trap finish EXIT

if ! "$src/dev/demo" --no-build --build-dir "$build_dir" --out "$out" >"$out/demo.out" 2>&1; then
  fail "dev/demo exited with a non-zero status"
  exit 1
fi
db=$out/telemetry.db
q() { sqlite3 "$db" "$1"; }
# expect WHAT WANT GOT
expect() { [ "$2" = "$3" ] || fail "$1: want [$2], got [$3]"; }

for cluster in ostrel-system/mgmt team-payments/payments-prod team-search/search-staging; do
  for table in ostrel_pods ostrel_nodes ostrel_namespaces ostrel_deployments; do
    n=$(q "SELECT COUNT(*) FROM $table WHERE clusterName = '$cluster'")
    [ "$n" -gt 0 ] || fail "no $table records for $cluster"
  done
done
# 5 pods in each of 4 namespaces.
expect "payments-prod pods" 20 "$(q "SELECT COUNT(*) FROM ostrel_pods WHERE clusterName = 'team-payments/payments-prod'")"

# Nothing for the cluster that is not ready, nor for the one whose tool fails.
for table in $(q "SELECT m.name FROM sqlite_master m WHERE m.type = 'table' AND EXISTS (SELECT 1 FROM pragma_table_info(m.name) WHERE name = 'clusterName')"); do
  n=$(q "SELECT COUNT(*) FROM $table WHERE clusterName IN ('team-analytics/analytics-new', 'team-batch/legacy-batch')")
  expect "records of skipped clusters in $table" 0 "$n"
done

# Cluster API objects of all five clusters, stamped with the management cluster.
expect "Cluster records" "5|ostrel-system/mgmt" "$(q "SELECT COUNT(*), GROUP_CONCAT(DISTINCT clusterName) FROM ostrel_clusters")"
expect "WelkraCluster records" 5 "$(q "SELECT COUNT(*) FROM ostrel_welkraclusters")"
expect "WelkraMachineTemplate records" 10 "$(q "SELECT COUNT(*) FROM ostrel_welkramachinetemplates")"
expect "payments-prod control plane and workers" "3|6" \
  "$(q "SELECT json_extract(record, '\$.spec.controlPlaneRef.replicas'), json_extract(record, '\$.spec.machineDeploymentRef.replicas') FROM ostrel_clusters WHERE json_extract(record, '\$.metadata.name') = 'payments-prod'")"

# Identity and labels reach every record: the Corvane server's UUID, the labels.
expect "stamps on pods" "4c4c4544-0051-3810-8044-b7c04f503532|WelkraCluster|EAN-DEMO-0042|demo|ostrel-system/mgmt" \
  "$(q "SELECT DISTINCT infraID, infraType, entitlementAccountNumber, envType, mgmtClusterName FROM ostrel_pods")"

grep -q 'processing cluster: team-payments/payments-prod' "$out/collector.log" ||
  fail "the log has no line for payments-prod"
grep -q 'Demo-only-Passw0rd' "$out"/*.log && fail "the Corvane password reached a log"
grep -q 'Records stored per table and cluster' "$out/demo.out" || fail "the demo printed no summary"
grep -q "Report:   $out/report.html" "$out/demo.out" || fail "the demo printed no report path"
for cluster in ostrel-system/mgmt team-payments/payments-prod; do
  grep -q "data-cluster=\"$cluster\"" "$out/report.html" || fail "the report has no row for $cluster"
done

[ "$failures" = 0 ] || exit 1
echo "demo: all checks passed"
