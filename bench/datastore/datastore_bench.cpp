// ostrel-datastore under load: request bodies ingested per second into SQLite
// and into a throwaway PostgreSQL, and the time and size of the report of a
// 3,000-cluster fleet.
//
//   datastore_bench [--clients N] [--batches N] [--batch-mb N] [--clusters N]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "datastore/harness.h"
#include "datastore/report.h"
#include "datastore/store.h"

namespace {

using Clock = std::chrono::steady_clock;

// A pod record of about 1 KiB, as the collector sends them.
std::string Pod(int cluster, int i) {
  return fmt::format(
      R"({{"clusterName":"fleet/cluster-{0:04}","clusterID":"5f0c{0:04}-7d1e-4c1a-9a40-0242ac12{0:04}","mgmtClusterName":"ostrel-system/mgmt","ostrelInstanceID":"8e3a2b6c-1d4f-4b8e-a2c9-77f1e0d3b5a1","infraType":"{2}","infraID":"4c4c4544-0051-3810-8044-b7c04f503532","ostrelVersion":"0.1.0","entitlementAccountNumber":"EAN-0042","envType":"prod","@table":"ostrel_pods","replicaSetRef":"app-{1}-7d9f8c6b5","metadata":{{"creationTimestamp":"2026-11-02T09:14:55Z","name":"app-{1}-7d9f8c6b5-x{1:05}","namespace":"team-{3}","ownerReferences":[{{"kind":"ReplicaSet","name":"app-{1}-7d9f8c6b5"}}]}},"spec":{{"containers":[{{"image":"registry.example.com/team-{3}/app:{4}.{1}"}},{{"image":"registry.example.com/platform/sidecar-proxy:1.22.{4}"}}],"dnsPolicy":"ClusterFirst","restartPolicy":"Always","schedulerName":"default-scheduler","numOfVolumes":3,"volumes":[{{"name":"config","configMap":{{"name":"app-{1}-config","defaultMode":420}}}},{{"name":"data","emptyDir":{{}}}},{{"name":"kube-api-access-{1:05}","projected":{{"defaultMode":420,"sources":[{{"serviceAccountToken":{{"expirationSeconds":3607,"path":"token"}}}}]}}}}]}},"status":{{"phase":"Running","startTime":"2026-11-02T09:15:01Z","qosClass":"Burstable"}}}})",
      cluster, i,
      cluster % 3 == 0   ? "AWSCluster"
      : cluster % 3 == 1 ? "AzureCluster"
                         : "WelkraCluster",
      i % 7, cluster % 5);
}

std::string Node(int cluster, int i) {
  return fmt::format(
      R"({{"clusterName":"fleet/cluster-{0:04}","clusterID":"5f0c{0:04}","infraType":"{2}","@table":"ostrel_nodes","metadata":{{"creationTimestamp":"2026-10-01T08:00:00Z","name":"node-{1}"}},"spec":{{"providerID":"x://{1}"}},"status":{{"allocatable":{{"cpu":"8","memory":"32Gi"}},"capacity":{{"cpu":"8","memory":"32Gi"}},"conditions":null,"nodeInfo":{{"kubeletVersion":"v1.{3}.{1}"}}}}}})",
      cluster, i,
      cluster % 3 == 0   ? "AWSCluster"
      : cluster % 3 == 1 ? "AzureCluster"
                         : "WelkraCluster",
      26 + cluster % 4);
}

std::string Batch(int cluster, std::size_t bytes) {
  std::string body = "[";
  for (int i = 0; body.size() < bytes; ++i) body += (i ? "," : "") + Pod(cluster, i);
  return body + "]";
}

struct Ingest {
  double mb_per_s = 0;
  int refused = 0;
  std::size_t stored = 0, sent = 0;
};

Ingest RunIngest(const std::string& db, int clients, int batches, std::size_t batch_bytes) {
  Ingest result;
  dstest::ServerProcess server(db, {"--max-body", std::to_string(batch_bytes * 2)});
  if (!server.ok()) {
    fmt::print(stderr, "the datastore did not start:\n{}\n", server.log());
    result.refused = -1;
    return result;
  }
  std::vector<std::string> bodies;
  std::size_t records_per_body = 0;  // summed over the clients' bodies
  for (int c = 0; c < clients; ++c) bodies.push_back(Batch(c, batch_bytes));
  for (const auto& body : bodies) {
    for (auto at = body.find("\"@table\""); at != std::string::npos;
         at = body.find("\"@table\"", at + 1))
      ++records_per_body;
  }
  std::atomic<int> refused{0};
  std::atomic<std::size_t> bytes{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", server.port());
      client.set_read_timeout(300);
      client.set_write_timeout(300);
      for (int b = 0; b < batches; ++b) {
        auto res = client.Post("/ingest", bodies[static_cast<std::size_t>(c)], "application/json");
        if (!res || res->status != 200) {
          ++refused;
        } else {
          bytes += bodies[static_cast<std::size_t>(c)].size();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  server.Term();
  result.mb_per_s = static_cast<double>(bytes.load()) / 1e6 / seconds;
  result.refused = refused.load();
  result.sent = records_per_body * static_cast<std::size_t>(batches);
  auto store = datastore::OpenStore(db);
  if (store) result.stored = *(*store)->Count(*datastore::TableIndex("ostrel_pods"));
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 4, batches = 12, clusters = 3000;
  std::size_t batch_mb = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--clients") clients = v;
    if (a == "--batches") batches = v;
    if (a == "--batch-mb") batch_mb = static_cast<std::size_t>(v);
    if (a == "--clusters") clusters = v;
  }
  bool ok = true;
  dstest::TempDir dir;
  fmt::print("ingest: {} clients, each posting {} batches of {} MB of pod records\n", clients,
             batches, batch_mb);
  auto sqlite = RunIngest(dir.path() + "/ingest.db", clients, batches, batch_mb << 20);
  fmt::print("  SQLite:     {:7.1f} MB/s of request body, {} of {} records stored, {} refused\n",
             sqlite.mb_per_s, sqlite.stored, sqlite.sent, sqlite.refused);
  ok = ok && sqlite.refused == 0 && sqlite.stored == sqlite.sent;
  std::string why;
  auto* pg = dstest::Postgres::Shared(why);
  if (pg) {
    auto pgres = RunIngest(pg->NewDatabase(), clients, batches, batch_mb << 20);
    fmt::print("  PostgreSQL: {:7.1f} MB/s of request body, {} of {} records stored, {} refused\n",
               pgres.mb_per_s, pgres.stored, pgres.sent, pgres.refused);
    ok = ok && pgres.refused == 0 && pgres.stored == pgres.sent;
  } else {
    fmt::print("  PostgreSQL: not measured: {}\n", why);
  }

  // A fleet written straight into SQLite, then its report.
  const std::string fleet_db = dir.path() + "/fleet.db";
  {
    auto store = datastore::OpenStore(fleet_db);
    if (!store) return 1;
    for (int c = 0; c < clusters; ++c) {
      std::string nodes = "[", pods = "[";
      for (int i = 0; i < 3; ++i) nodes += (i ? "," : "") + Node(c, i);
      for (int i = 0; i < 40; ++i) pods += (i ? "," : "") + Pod(c, i);
      for (const auto& body : {nodes + "]", pods + "]"}) {
        auto batch = datastore::ParseBatch(body);
        if (!batch || !(*store)->Insert(*batch)) return 1;
      }
    }
  }
  auto store = datastore::OpenStore(fleet_db);
  datastore::ReportOptions options;
  options.now = std::chrono::system_clock::now();
  auto start = Clock::now();
  auto report = datastore::MakeReport(**store, options);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!report) return 1;
  fmt::print(
      "report: {} clusters ({} nodes, {} pods) in {:.2f} s, {:.2f} MB (targets: < 5 s, < 5 MB)\n",
      report->clusters, clusters * 3, clusters * 40, seconds,
      static_cast<double>(report->html.size()) / 1e6);
  ok = ok && seconds < 5 && report->html.size() < 5'000'000;
  fmt::print("ingest target: >= 50 MB/s into each backend\n");
  return ok ? 0 : 1;
}
