// ostrel-datastore under load: request bodies ingested per second into SQLite
// and into a throwaway PostgreSQL, beside the same rows stored the simplest
// fast way each database has; then, per backend, a fleet of 3,000 clusters
// collected several times: the time and size of its report, the time of
// prune --keep-runs 1 and how long a batch waits meanwhile, and the time of
// the upgrade of the same fleet stored as schema version 1.
//
// Per backend, over the same rows: the anchor (a minimal C loop into SQLite:
// one transaction, one prepared statement; `psql \copy` for PostgreSQL),
// ParseBatch + Insert in this process (no HTTP), and POSTs to the server.
//
//   datastore_bench [--clients N] [--batches N] [--batch-mb N] [--clusters N]
//                   [--runs N] [--rounds N] [--only sqlite|postgresql]
//                   [--ingest 0] [--fleet 0]
//
// With several rounds, each figure is the median, and each ratio the median
// of the rounds' ratios to the anchor.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <httplib.h>

#include "datastore/fleet.h"
#include "datastore/harness.h"
#include "datastore/prune.h"
#include "datastore/report.h"
#include "datastore/schema.h"
#include "datastore/store.h"
#include "support/paths.h"
#include "support/subprocess.h"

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
      R"({{"clusterName":"fleet/cluster-{0:04}","clusterID":"5f0c{0:04}-7d1e-4c1a-9a40-0242ac12{0:04}","mgmtClusterName":"ostrel-system/mgmt","infraType":"{2}","@table":"ostrel_nodes","metadata":{{"creationTimestamp":"2026-10-01T08:00:00Z","name":"node-{1}"}},"spec":{{"providerID":"x://{1}"}},"status":{{"allocatable":{{"cpu":"8","memory":"32Gi"}},"capacity":{{"cpu":"8","memory":"32Gi"}},"conditions":null,"nodeInfo":{{"kubeletVersion":"v1.{3}.{1}"}}}}}})",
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

// A request body with the room after it that lets ParseBatch parse in place,
// as the server reads bodies.
class Body {
 public:
  explicit Body(std::string text) : size_(text.size()), bytes_(std::move(text)) {
    bytes_.append(datastore::kBodyPadding, ' ');
  }
  std::string_view text() const { return {bytes_.data(), size_}; }

 private:
  std::size_t size_;
  std::string bytes_;
};

const std::size_t kPods = *datastore::TableIndex("ostrel_pods");

// What every way of ingesting is given: each client posts its body `batches`
// times. The anchors store the same rows, taken apart beforehand.
struct Load {
  int clients = 0, batches = 0;
  std::vector<Body> bodies;              // one per client
  std::vector<datastore::Batch> parsed;  // of bodies, same order
  std::size_t bytes = 0, records = 0;    // over all posts
};

struct Figure {
  double mb_per_s = 0;
  bool ok = false;  // every record stored, nothing refused
  std::string note;
};

Figure Failed(std::string note) {
  Figure f;
  f.note = std::move(note);
  return f;
}

Figure Rate(const Load& load, double seconds, std::size_t stored) {
  Figure f;
  f.mb_per_s = static_cast<double>(load.bytes) / 1e6 / seconds;
  f.ok = stored == load.records;
  if (!f.ok) f.note = fmt::format("{} of {} records stored", stored, load.records);
  return f;
}

std::size_t Stored(const std::string& db) {
  auto store = datastore::OpenStore(db);
  if (!store) return 0;
  auto n = (*store)->Count(kPods);
  return n ? *n : 0;
}

// A new database with the datastore's schema and nothing in it.
bool MakeSchema(const std::string& db) {
  auto store = datastore::OpenStore(db);
  if (!store) fmt::print(stderr, "{}\n", store.error().message());
  return store.has_value();
}

// The minimal C loop: one transaction, one prepared statement, the settings
// the datastore uses (write-ahead log, synchronous commits).
Figure SQLiteAnchor(const Load& load, const std::string& path) {
  if (!MakeSchema(path)) return Failed("no schema");
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  std::string sql =
      fmt::format("INSERT INTO ostrel_pods (batch, received, {}, record) VALUES (?, ?",
                  datastore::internal::SharedColumns());
  for (std::size_t f = 0; f <= datastore::kSharedFields.size(); ++f) sql += ", ?";
  sql += ")";
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  const std::string received = "2026-11-02T09:15:01.000000Z";
  auto start = Clock::now();
  bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  std::int64_t id = 0;
  for (int b = 0; b < load.batches; ++b) {
    for (const auto& batch : load.parsed) {
      ++id;
      for (const auto& record : batch.records) {
        int p = 1;
        sqlite3_bind_int64(stmt, p++, id);
        sqlite3_bind_text(stmt, p++, received.data(), static_cast<int>(received.size()),
                          SQLITE_STATIC);
        for (const auto& field : record.shared) {
          if (field) {
            sqlite3_bind_text(stmt, p++, field->data(), static_cast<int>(field->size()),
                              SQLITE_STATIC);
          } else {
            sqlite3_bind_null(stmt, p++);
          }
        }
        sqlite3_bind_text(stmt, p, record.json.data(), static_cast<int>(record.json.size()),
                          SQLITE_STATIC);
        ok = ok && sqlite3_step(stmt) == SQLITE_DONE;
        sqlite3_reset(stmt);
      }
    }
  }
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (!ok) return Failed("the C loop failed");
  return Rate(load, seconds, Stored(path));
}

void AppendCopyText(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\\' || c == '\t' || c == '\n' || c == '\r') out += '\\';
    out += c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : c;
  }
}

// psql \copy of the same rows, written beforehand as COPY text.
Figure PostgresAnchor(const Load& load, const std::string& url, const std::string& psql,
                      const std::string& dir) {
  if (!MakeSchema(url)) return Failed("no schema");
  const std::string file = dir + "/rows.copy";
  {
    std::string text;
    std::int64_t id = 0;
    for (int b = 0; b < load.batches; ++b) {
      for (const auto& batch : load.parsed) {
        ++id;
        for (const auto& record : batch.records) {
          text += std::to_string(id);
          for (const auto& field : record.shared) {
            text += '\t';
            if (field) {
              AppendCopyText(text, *field);
            } else {
              text += "\\N";
            }
          }
          text += '\t';
          AppendCopyText(text, record.json);
          text += '\n';
        }
      }
    }
    std::ofstream(file, std::ios::binary) << text;
  }
  const std::string copy = fmt::format("\\copy ostrel_pods (batch, {}, record) from '{}'",
                                       datastore::internal::SharedColumns(), file);
  auto start = Clock::now();
  auto run =
      testsupport::Run(psql, {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", url, "-c", copy});
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::remove(file.c_str());
  if (run.status != 0) return Failed("psql: " + run.err);
  return Rate(load, seconds, Stored(url));
}

// ParseBatch and Insert, one thread per client, as the server runs them.
Figure InProcess(const Load& load, const std::string& db) {
  auto store = datastore::OpenStore(db);
  if (!store) return Failed(store.error().message());
  std::atomic<int> failed{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < load.clients; ++c) {
    threads.emplace_back([&, c] {
      for (int b = 0; b < load.batches; ++b) {
        auto batch = datastore::ParseBatch(load.bodies[static_cast<std::size_t>(c)].text(), true);
        if (!batch || !(*store)->Insert(*batch)) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  store->reset();
  Figure f = Rate(load, seconds, Stored(db));
  if (failed) f = Failed(fmt::format("{} batches failed", failed.load()));
  return f;
}

// ParseBatch alone on one thread: what checking the bodies costs.
double ParseRate(const Load& load) {
  std::size_t records = 0;
  auto start = Clock::now();
  for (int b = 0; b < load.batches; ++b) {
    for (const auto& body : load.bodies) {
      auto batch = datastore::ParseBatch(body.text(), true);
      records += batch ? batch->records.size() : 0;
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return records == load.records ? static_cast<double>(load.bytes) / 1e6 / seconds : 0;
}

// POSTs to ostrel-datastore serve, one connection per client.
Figure ThroughHTTP(const Load& load, const std::string& db) {
  dstest::ServerProcess server(
      db, {"--no-token", "--max-body", std::to_string(load.bodies[0].text().size() * 2)});
  if (!server.ok()) return Failed("the datastore did not start: " + server.log());
  std::atomic<int> refused{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < load.clients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", server.port());
      client.set_read_timeout(300);
      client.set_write_timeout(300);
      for (int b = 0; b < load.batches; ++b) {
        const std::string_view body = load.bodies[static_cast<std::size_t>(c)].text();
        auto res = client.Post("/ingest", body.data(), body.size(), "application/json");
        if (!res || res->status != 200) ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  server.Term();
  Figure f = Rate(load, seconds, Stored(db));
  if (refused) f = Failed(fmt::format("{} batches refused", refused.load()));
  return f;
}

constexpr double kGoalMBps = 100, kGoalRatio = 0.5;

// A database measured once, gone: a round's three take a few GB.
void Drop(const dstest::Postgres* pg, const std::string& db) {
  if (!db.starts_with("postgresql://")) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((db + suffix).c_str());
    return;
  }
  const std::size_t from = db.find("@/") + 2;
  if (pg) (void)dstest::ExecSQL(pg->url(), "DROP DATABASE " + db.substr(from, db.find('?') - from));
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// One way of ingesting over the rounds; ratios are to the anchor of the same
// round, so that a machine whose speed drifts compares like with like.
struct Series {
  std::vector<double> rates, ratios;
  std::string failure;

  void Add(const Figure& f, const Figure* anchor) {
    if (!f.ok) {
      if (failure.empty()) failure = f.note.empty() ? "failed" : f.note;
      return;
    }
    rates.push_back(f.mb_per_s);
    if (anchor && anchor->ok) ratios.push_back(f.mb_per_s / anchor->mb_per_s);
  }
  bool ok() const { return failure.empty(); }
  std::string Shown() const {
    if (!ok()) return "failed: " + failure;
    if (ratios.empty()) return fmt::format("{:7.1f}", Median(rates));
    return fmt::format("{:7.1f} ({:.2f})", Median(rates), Median(ratios));
  }
  bool MeetsGoal() const {
    return ok() && !ratios.empty() && Median(rates) >= kGoalMBps && Median(ratios) >= kGoalRatio;
  }
};

struct Backend {
  std::string name;
  Series anchor, in_process, http;
  std::string skipped;  // why it was not measured
};

using Way = std::function<Figure(const std::string& db)>;

// One round of the three ways into one backend, each into a new database.
void Round(Backend& backend, const Load& load, const std::function<std::string()>& new_db,
           const Way& anchor_way, const dstest::Postgres* pg) {
  auto measure = [&](const Way& way) {
    const std::string db = new_db();
    Figure f = db.empty() ? Failed("no database") : way(db);
    Drop(pg, db);
    return f;
  };
  const Figure anchor = measure(anchor_way);
  backend.anchor.Add(anchor, nullptr);
  backend.in_process.Add(measure([&](const std::string& db) { return InProcess(load, db); }),
                         &anchor);
  backend.http.Add(measure([&](const std::string& db) { return ThroughHTTP(load, db); }), &anchor);
}

// ---- the fleet: report, prune, upgrade ------------------------------------

constexpr int kNodesPerCluster = 3, kPodsPerCluster = 40, kClustersPerBody = 100;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string RunId(int run) {
  return fmt::format("00000000-0000-4000-8000-{:012}", run);
}

// The fleet collected `runs` times, each run a day after the one before and
// the last one now: every cluster's nodes and pods, a body per table and
// kClustersPerBody clusters, each posted with its run.
bool FillFleet(const std::string& db, int clusters, int runs) {
  auto store = datastore::OpenStore(db);
  if (!store) {
    fmt::print(stderr, "{}\n", store.error().message());
    return false;
  }
  for (int run = 0; run < runs; ++run) {
    if (run > 0 && !dstest::Backdate(db, std::chrono::hours(24))) return false;
    for (int first = 0; first < clusters; first += kClustersPerBody) {
      std::string nodes = "[", pods = "[";
      for (int c = first; c < std::min(clusters, first + kClustersPerBody); ++c) {
        for (int i = 0; i < kNodesPerCluster; ++i)
          nodes += (nodes.size() > 1 ? "," : "") + Node(c, i);
        for (int i = 0; i < kPodsPerCluster; ++i) pods += (pods.size() > 1 ? "," : "") + Pod(c, i);
      }
      for (const std::string& body : {nodes + "]", pods + "]"}) {
        auto batch = datastore::ParseBatch(body);
        if (!batch) return false;
        batch->origin.run = RunId(run);
        if (auto st = (*store)->Insert(*batch); !st) {
          fmt::print(stderr, "{}\n", st.error().message());
          return false;
        }
      }
    }
  }
  return true;
}

// The same fleet as version 1 stored it: the tables made by that version's
// statements, a batch number per table and cluster (SQLite: the id of its
// first row; PostgreSQL: one sequence), the runs a day apart.
bool FillVersion1(const std::string& db, int clusters, int runs, const std::string& psql,
                  const std::string& dir) {
  const bool pg = db.starts_with("postgresql://");
  const std::string schema =
      testsupport::ReadFile(testsupport::SourceDir() + "/tests/datastore/data/schema-v1-" +
                            (pg ? "postgresql" : "sqlite") + ".sql");
  if (schema.empty() || !dstest::ExecSQL(db, schema)) return false;
  const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  // Every row, table by table: batch, received, shared fields, record.
  struct Row {
    std::string table;
    std::int64_t batch;
    std::string received;
    datastore::Record record;
  };
  std::vector<std::string> bodies;  // the records point into them: never moved
  bodies.reserve(static_cast<std::size_t>(2 * clusters * runs));
  std::vector<datastore::Batch> parsed;
  std::int64_t batch = 0, id = 0;
  std::vector<Row> rows;
  for (int run = 0; run < runs; ++run) {
    const std::string received =
        fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", now - std::chrono::hours(24 * (runs - 1 - run)));
    for (int c = 0; c < clusters; ++c) {
      std::string nodes = "[", pods = "[";
      for (int i = 0; i < kNodesPerCluster; ++i) nodes += (i ? "," : "") + Node(c, i);
      for (int i = 0; i < kPodsPerCluster; ++i) pods += (i ? "," : "") + Pod(c, i);
      for (std::string body : {nodes + "]", pods + "]"}) {
        bodies.push_back(std::move(body));
        auto b = datastore::ParseBatch(std::string_view(bodies.back()));
        if (!b) return false;
        ++batch;
        const std::int64_t first = id + 1;
        for (const auto& record : b->records) {
          ++id;
          rows.push_back({std::string(datastore::kRecordTables[record.table]), pg ? batch : first,
                          received, record});
        }
        parsed.push_back(std::move(*b));
      }
    }
  }
  if (!pg) {
    sqlite3* s = nullptr;
    sqlite3_open(db.c_str(), &s);
    bool ok = sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    std::map<std::string, sqlite3_stmt*> inserts;
    for (const Row& r : rows) {
      sqlite3_stmt*& stmt = inserts[r.table];
      if (!stmt) {
        std::string sql =
            fmt::format("INSERT INTO \"{}\" (id, batch, received, {}, record) VALUES (?, ?, ?",
                        r.table, datastore::internal::SharedColumns());
        for (std::size_t f = 0; f <= datastore::kSharedFields.size(); ++f) sql += ", ?";
        sqlite3_prepare_v2(s, (sql + ")").c_str(), -1, &stmt, nullptr);
      }
      int p = 1;
      sqlite3_bind_int64(stmt, p++, &r - rows.data() + 1);
      sqlite3_bind_int64(stmt, p++, r.batch);
      sqlite3_bind_text(stmt, p++, r.received.c_str(), -1, SQLITE_TRANSIENT);
      for (const auto& field : r.record.shared) {
        if (field) {
          sqlite3_bind_text(stmt, p++, field->data(), static_cast<int>(field->size()),
                            SQLITE_STATIC);
        } else {
          sqlite3_bind_null(stmt, p++);
        }
      }
      sqlite3_bind_text(stmt, p, r.record.json.data(), static_cast<int>(r.record.json.size()),
                        SQLITE_STATIC);
      ok = ok && sqlite3_step(stmt) == SQLITE_DONE;
      sqlite3_reset(stmt);
    }
    for (auto& [table, stmt] : inserts) sqlite3_finalize(stmt);
    ok = ok && sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(s);
    return ok;
  }
  // PostgreSQL: one COPY per table through psql, as the anchor does.
  std::map<std::string, std::string> text;
  for (const Row& r : rows) {
    std::string& out = text[r.table];
    out += fmt::format("{}\t{}", r.batch, r.received);
    for (const auto& field : r.record.shared) {
      out += '\t';
      if (field) {
        AppendCopyText(out, *field);
      } else {
        out += "\\N";
      }
    }
    out += '\t';
    AppendCopyText(out, r.record.json);
    out += '\n';
  }
  for (const auto& [table, copy_text] : text) {
    const std::string file = dir + "/v1.copy";
    std::ofstream(file, std::ios::binary) << copy_text;
    auto run =
        testsupport::Run(psql, {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", db, "-c",
                                fmt::format("\\copy \"{}\" (batch, received, {}, record) from '{}'",
                                            table, datastore::internal::SharedColumns(), file)});
    std::remove(file.c_str());
    if (run.status != 0) {
      fmt::print(stderr, "psql: {}\n", run.err);
      return false;
    }
  }
  return dstest::ExecSQL(db, fmt::format("SELECT setval('ostrel_batches', {})", batch));
}

struct FleetFigures {
  std::string skipped;
  double fill = 0, gather = 0, gather_cpu = 0, fleet_page = 0, cluster_pages = 0, prune = 0,
         upgrade = 0;
  std::size_t fleet_bytes = 0, cluster_bytes = 0, records = 0;
  datastore::PruneResult pruned;
  double wait_median_ms = 0, wait_max_ms = 0;  // a batch stored while prune runs
  std::size_t waits = 0;
  bool ok = false;
};

FleetFigures MeasureFleet(const std::function<std::string()>& new_db, int clusters, int runs,
                          const std::string& psql, const std::string& dir,
                          const dstest::Postgres* pg) {
  FleetFigures f;
  const std::string db = new_db();
  auto start = Clock::now();
  if (db.empty() || !FillFleet(db, clusters, runs)) {
    f.skipped = "the fleet could not be stored";
    return f;
  }
  f.fill = Since(start);
  {
    auto store = datastore::OpenStore(db);
    if (!store) return f;
    for (std::size_t t = 0; t < datastore::kRecordTables.size(); ++t)
      f.records += *(*store)->Count(t);
    datastore::FleetOptions options;
    options.now = std::chrono::system_clock::now();
    start = Clock::now();
    const std::clock_t cpu = std::clock();
    auto fleet = datastore::GatherFleet(**store, options);
    if (!fleet) return f;
    f.gather = Since(start);
    f.gather_cpu = static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
    start = Clock::now();
    f.fleet_bytes = datastore::RenderFleetPage(*fleet, {"c/", ".html", "../r.html"}).size();
    f.fleet_page = Since(start);
    start = Clock::now();
    for (const auto& cluster : fleet->clusters) {
      if (cluster.latest)
        f.cluster_bytes +=
            datastore::RenderClusterPage(*fleet, cluster, {"", "", "../r.html"}).size();
    }
    f.cluster_pages = Since(start);

    // prune --keep-runs 1 while a small batch is stored again and again.
    auto writer = datastore::OpenStore(db);
    if (!writer) return f;
    std::string body = "[";
    for (int i = 0; i < kPodsPerCluster; ++i) body += (i ? "," : "") + Pod(clusters, i);
    body += "]";
    std::atomic<bool> done{false};
    std::vector<double> waits;
    bool stored = true;
    std::thread ingest([&] {
      while (!done.load()) {
        auto batch = datastore::ParseBatch(std::string_view(body));
        batch->origin.run = RunId(runs);
        const auto at = Clock::now();
        stored = stored && (*writer)->Insert(*batch).has_value();
        waits.push_back(Since(at) * 1000);
      }
    });
    datastore::PruneOptions prune;
    prune.keep_runs = 1;
    prune.now = std::chrono::system_clock::now();
    start = Clock::now();
    auto pruned = datastore::Prune(**store, prune);
    f.prune = Since(start);
    done = true;
    ingest.join();
    if (!pruned || !stored) return f;
    f.pruned = *pruned;
    std::sort(waits.begin(), waits.end());
    f.waits = waits.size();
    if (!waits.empty()) {
      f.wait_median_ms = waits[waits.size() / 2];
      f.wait_max_ms = waits.back();
    }
  }
  Drop(pg, db);

  const std::string v1 = new_db();
  if (v1.empty() || !FillVersion1(v1, clusters, runs, psql, dir)) {
    f.skipped = "the version 1 fleet could not be stored";
    return f;
  }
  start = Clock::now();
  auto upgraded = datastore::OpenStore(v1);
  f.upgrade = Since(start);
  if (!upgraded) {
    fmt::print(stderr, "{}\n", upgraded.error().message());
    return f;
  }
  upgraded->reset();
  Drop(pg, v1);
  f.ok = true;
  return f;
}

// The ingest figures of both backends; false when a way failed or a backend
// could not be measured.
bool Ingest(const dstest::TempDir& dir, int clients, int batches, std::size_t batch_mb, int rounds,
            std::string_view only, dstest::Postgres* pg, const std::string& pg_why) {
  Load load;
  load.clients = clients;
  load.batches = batches;
  load.bodies.reserve(static_cast<std::size_t>(clients));  // parsed points into them
  for (int c = 0; c < clients; ++c) {
    load.bodies.emplace_back(Batch(c, batch_mb << 20));
    auto parsed = datastore::ParseBatch(load.bodies.back().text());
    if (!parsed) return false;
    load.bytes += load.bodies.back().text().size() * static_cast<std::size_t>(batches);
    load.records += parsed->records.size() * static_cast<std::size_t>(batches);
    load.parsed.push_back(std::move(*parsed));
  }
  fmt::print(
      "ingest: {} clients, each posting {} batches of {} MB of pod records ({:.0f} MB, {} "
      "records)\n",
      clients, batches, batch_mb, static_cast<double>(load.bytes) / 1e6, load.records);
  fmt::print("  ParseBatch alone, one thread: {:.0f} MB/s\n", ParseRate(load));
  std::vector<Backend> backends;
  if (only != "postgresql") backends.push_back({"SQLite", {}, {}, {}, {}});
  if (only != "sqlite") {
    backends.push_back({"PostgreSQL", {}, {}, {}, {}});
    backends.back().skipped = pg_why;
  }
  for (int round = 0; round < rounds; ++round) {
    for (Backend& backend : backends) {
      if (backend.name == "SQLite") {
        Round(
            backend, load, [&] { return dir.path() + "/ingest.db"; },
            [&](const std::string& db) { return SQLiteAnchor(load, db); }, nullptr);
      } else if (pg) {
        Round(
            backend, load, [&] { return pg->NewDatabase(); },
            [&](const std::string& db) {
              return PostgresAnchor(load, db, pg->bin() + "/psql", dir.path());
            },
            pg);
      }
    }
  }

  fmt::print("  MB/s of request body, median of {} round{} (ratio to the anchor)\n", rounds,
             rounds == 1 ? "" : "s");
  fmt::print("  {:<11} {:>7}  {:>16}  {:>16}\n", "", "anchor", "in-process", "through HTTP");
  bool ok = true, in_process_goal = true, http_goal = true;
  for (const Backend& b : backends) {
    if (!b.skipped.empty()) {
      fmt::print("  {:<11} not measured: {}\n", b.name, b.skipped);
      ok = in_process_goal = http_goal = false;
      continue;
    }
    fmt::print("  {:<11} {:>7}  {:>16}  {:>16}\n", b.name, b.anchor.Shown(), b.in_process.Shown(),
               b.http.Shown());
    ok = ok && b.anchor.ok() && b.in_process.ok() && b.http.ok();
    in_process_goal = in_process_goal && b.in_process.MeetsGoal();
    http_goal = http_goal && b.http.MeetsGoal();
  }
  fmt::print(
      "  anchors: SQLite through a C loop (one transaction, one prepared statement), PostgreSQL "
      "through psql \\copy\n"
      "  in-process: ParseBatch and Insert, no HTTP\n");
  auto verdict = [](bool met) { return met ? "met" : "not met"; };
  fmt::print("  goal, >= {:.0f} MB/s and >= {:.1f} of the anchor: in-process {}, through HTTP {}\n",
             kGoalMBps, kGoalRatio, verdict(in_process_goal), verdict(http_goal));

  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 4, batches = 12, clusters = 3000, runs = 4, rounds = 1, ingest = 1, fleet = 1;
  std::size_t batch_mb = 8;
  std::string_view only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--clients") clients = v;
    if (a == "--batches") batches = v;
    if (a == "--batch-mb") batch_mb = static_cast<std::size_t>(v);
    if (a == "--clusters") clusters = v;
    if (a == "--rounds") rounds = v;
    if (a == "--runs") runs = v;
    if (a == "--ingest") ingest = v;
    if (a == "--fleet") fleet = v;
    if (a == "--only") only = argv[i + 1];
  }
  if (clients < 1 || batches < 1 || batch_mb < 1 || rounds < 1 || runs < 1 || clusters < 1 ||
      (!only.empty() && only != "sqlite" && only != "postgresql")) {
    fmt::print(stderr,
               "--clients, --batches, --batch-mb, --clusters, --runs and --rounds take a positive "
               "number, --only sqlite or postgresql\n");
    return 2;
  }
  dstest::TempDir dir;

  std::string pg_why;
  dstest::Postgres* pg = only == "sqlite" ? nullptr : dstest::Postgres::Shared(pg_why);
  bool ok = true;
  if (ingest) ok = Ingest(dir, clients, batches, batch_mb, rounds, only, pg, pg_why);
  if (!fleet) return ok ? 0 : 1;
  fmt::print(
      "fleet: {} clusters of {} nodes and {} pods, collected {} times a day apart (run by run, "
      "{} clusters per body)\n",
      clusters, kNodesPerCluster, kPodsPerCluster, runs, kClustersPerBody);
  for (const std::string name : {"SQLite", "PostgreSQL"}) {
    if ((name == "SQLite" && only == "postgresql") || (name == "PostgreSQL" && only == "sqlite"))
      continue;
    if (name == "PostgreSQL" && !pg) {
      fmt::print("  {}: not measured: {}\n", name, pg_why);
      ok = false;
      continue;
    }
    const auto new_db = [&]() -> std::string {
      if (pg) return name == "SQLite" ? dir.path() + "/fleet.db" : pg->NewDatabase();
      return dir.path() + "/fleet.db";
    };
    const FleetFigures f = MeasureFleet(new_db, clusters, runs, pg ? pg->bin() + "/psql" : "",
                                        dir.path(), name == "SQLite" ? nullptr : pg);
    if (!f.ok) {
      fmt::print("  {}: failed: {}\n", name, f.skipped.empty() ? "see above" : f.skipped);
      ok = false;
      continue;
    }
    fmt::print("  {}: {} records stored in {:.1f} s\n", name, f.records, f.fill);
    fmt::print(
        "    report: gathered in {:.2f} s ({:.2f} s of CPU), fleet page {:.2f} s ({:.2f} MB), {} "
        "cluster pages {:.2f} s ({:.1f} MB) (targets: gathered and fleet page < 5 s, < 5 MB)\n",
        f.gather, f.gather_cpu, f.fleet_page, static_cast<double>(f.fleet_bytes) / 1e6, clusters,
        f.cluster_pages, static_cast<double>(f.cluster_bytes) / 1e6);
    fmt::print(
        "    prune --keep-runs 1: {} collections, {} records in {} transactions, {:.1f} s; a "
        "batch of {} pods meanwhile stored in {:.0f} ms (median of {}), {:.0f} ms at most\n",
        f.pruned.collections, f.pruned.records, f.pruned.transactions, f.prune, kPodsPerCluster,
        f.wait_median_ms, f.waits, f.wait_max_ms);
    fmt::print("    upgrade from version 1 of the same fleet: {:.1f} s\n", f.upgrade);
    ok = ok && f.gather + f.fleet_page < 5 && f.fleet_bytes < 5'000'000;
  }
  return ok ? 0 : 1;
}
