// ostrel-datastore under load: request bodies ingested per second into SQLite
// and into a throwaway PostgreSQL, beside the same rows stored the simplest
// fast way each database has, and the time and size of the report of a
// 3,000-cluster fleet.
//
// Per backend, over the same rows: the anchor (a minimal C loop into SQLite:
// one transaction, one prepared statement; `psql \copy` for PostgreSQL),
// ParseBatch + Insert in this process (no HTTP), and POSTs to the server.
//
//   datastore_bench [--clients N] [--batches N] [--batch-mb N] [--clusters N]
//                   [--rounds N] [--only sqlite|postgresql]
//
// With several rounds, each figure is the median, and each ratio the median
// of the rounds' ratios to the anchor.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "datastore/harness.h"
#include "datastore/report.h"
#include "datastore/schema.h"
#include "datastore/store.h"
#include "support/subprocess.h"

namespace {

using Clock = std::chrono::steady_clock;

// A pod record of about 1 KiB, as the collector sends them.
std::string Pod(int cluster, int i) {
  // Doubled braces come out as single literal ones, and the numbered arguments are reused
  // throughout the text. For cluster 7 and i 12 the record has fleet/cluster-0007, AzureCluster (7
  // % 3 is 1), team-5 (12 % 7) and image tag 2.12 (7 % 5 is 2). The pod's name carries i, so names
  // within one batch differ.
  return fmt::format(
      R"({{"clusterName":"fleet/cluster-{0:04}","clusterID":"5f0c{0:04}-7d1e-4c1a-9a40-0242ac12{0:04}","mgmtClusterName":"ostrel-system/mgmt","ostrelInstanceID":"8e3a2b6c-1d4f-4b8e-a2c9-77f1e0d3b5a1","infraType":"{2}","infraID":"4c4c4544-0051-3810-8044-b7c04f503532","ostrelVersion":"0.1.0","entitlementAccountNumber":"EAN-0042","envType":"prod","@table":"ostrel_pods","replicaSetRef":"app-{1}-7d9f8c6b5","metadata":{{"creationTimestamp":"2026-11-02T09:14:55Z","name":"app-{1}-7d9f8c6b5-x{1:05}","namespace":"team-{3}","ownerReferences":[{{"kind":"ReplicaSet","name":"app-{1}-7d9f8c6b5"}}]}},"spec":{{"containers":[{{"image":"registry.example.com/team-{3}/app:{4}.{1}"}},{{"image":"registry.example.com/platform/sidecar-proxy:1.22.{4}"}}],"dnsPolicy":"ClusterFirst","restartPolicy":"Always","schedulerName":"default-scheduler","numOfVolumes":3,"volumes":[{{"name":"config","configMap":{{"name":"app-{1}-config","defaultMode":420}}}},{{"name":"data","emptyDir":{{}}}},{{"name":"kube-api-access-{1:05}","projected":{{"defaultMode":420,"sources":[{{"serviceAccountToken":{{"expirationSeconds":3607,"path":"token"}}}}]}}}}]}},"status":{{"phase":"Running","startTime":"2026-11-02T09:15:01Z","qosClass":"Burstable"}}}})",
      cluster, i,
      cluster % 3 == 0   ? "AWSCluster"
      : cluster % 3 == 1 ? "AzureCluster"
                         : "WelkraCluster",
      i % 7, cluster % 5);
}

// Minor versions run from v1.26 to v1.29 by cluster, so that a fleet mixes them: cluster 7, node 2
// reports v1.29.2.
std::string Node(int cluster, int i) {
  return fmt::format(
      R"({{"clusterName":"fleet/cluster-{0:04}","clusterID":"5f0c{0:04}","infraType":"{2}","@table":"ostrel_nodes","metadata":{{"creationTimestamp":"2026-10-01T08:00:00Z","name":"node-{1}"}},"spec":{{"providerID":"x://{1}"}},"status":{{"allocatable":{{"cpu":"8","memory":"32Gi"}},"capacity":{{"cpu":"8","memory":"32Gi"}},"conditions":null,"nodeInfo":{{"kubeletVersion":"v1.{3}.{1}"}}}}}})",
      cluster, i,
      cluster % 3 == 0   ? "AWSCluster"
      : cluster % 3 == 1 ? "AzureCluster"
                         : "WelkraCluster",
      26 + cluster % 4);
}

// The size is tested before a record is added, so the body passes `bytes` by up to about one
// record instead of stopping short of it. The comma goes before each record but the first, which
// keeps the array valid JSON wherever the loop ends.
std::string Batch(int cluster, std::size_t bytes) {
  std::string body = "[";
  for (int i = 0; body.size() < bytes; ++i) body += (i ? "," : "") + Pod(cluster, i);
  return body + "]";
}

// A request body with the room after it that lets ParseBatch parse in place,
// as the server reads bodies.
class Body {
 public:
  // size_ is declared before bytes_ and so is initialised first, while `text` still has its
  // length. Swapping the two members would read the size of a string already moved from.
  explicit Body(std::string text) : size_(text.size()), bytes_(std::move(text)) {
    bytes_.append(datastore::kBodyPadding, ' ');
  }
  // Leaves the padding out, so sizes, rates and posted bodies count the JSON alone. The view holds
  // as long as this Body stays where it is.
  std::string_view text() const { return {bytes_.data(), size_}; }

 private:
  std::size_t size_;
  std::string bytes_;
};

// The dereference relies on the schema having this table. Stored counts its rows, so the anchors
// have to write to the same one.
const std::size_t kPods = *datastore::TableIndex("ostrel_pods");

// What every way of ingesting is given: each client posts its body `batches`
// times. The anchors store the same rows, taken apart beforehand.
struct Load {
  // `clients` must equal bodies.size(), since the client threads use their number as an index into
  // bodies.
  int clients = 0, batches = 0;
  std::vector<Body> bodies;              // one per client
  std::vector<datastore::Batch> parsed;  // of bodies, same order
  // Both totals are already multiplied by `batches`. With 4 clients, 12 batches and 8 MiB bodies,
  // bytes is a little over 402.6 million.
  std::size_t bytes = 0, records = 0;    // over all posts
};

struct Figure {
  double mb_per_s = 0;
  bool ok = false;  // every record stored, nothing refused
  std::string note;
};

// ok stays false and the rate 0, so Series::Add keeps the note and leaves the rate out of the
// medians.
Figure Failed(std::string note) {
  Figure f;
  f.note = std::move(note);
  return f;
}

// MB here means 10^6 bytes, while --batch-mb counts in units of 2^20: 402.7 million bytes in 4
// seconds give about 100.7 MB/s.
Figure Rate(const Load& load, double seconds, std::size_t stored) {
  Figure f;
  f.mb_per_s = static_cast<double>(load.bytes) / 1e6 / seconds;
  // Equality, not "at least": rows left from an earlier run would fail the figure just as lost
  // ones do, so the database must be new.
  f.ok = stored == load.records;
  if (!f.ok) f.note = fmt::format("{} of {} records stored", stored, load.records);
  return f;
}

// Counts through a store of its own, after the clock has stopped. A database that cannot be opened
// or counted gives 0, which Rate then reports as "0 of N records stored".
std::size_t Stored(const std::string& db) {
  auto store = datastore::OpenStore(db);
  if (!store) return 0;
  auto n = (*store)->Count(kPods);
  return n ? *n : 0;
}

// A new database with the datastore's schema and nothing in it.
bool MakeSchema(const std::string& db) {
  // The store closes when this returns, so the anchors start with no other connection of this
  // process to the database.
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
  // In SQLite the synchronous setting belongs to the connection, so it has to be set again here
  // whatever the datastore's own connection used.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  std::string sql =
      fmt::format("INSERT INTO ostrel_pods (batch, received, {}, record) VALUES (?, ?",
                  datastore::internal::SharedColumns());
  // The two placeholders already written are for batch and received. The `<=` adds one more than
  // there are shared fields, and that last one is for record.
  for (std::size_t f = 0; f <= datastore::kSharedFields.size(); ++f) sql += ", ?";
  sql += ")";
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  const std::string received = "2026-11-02T09:15:01.000000Z";
  auto start = Clock::now();
  bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  // Stands for the batch number, one per posted body: with 4 clients the second pass starts at 5,
  // so repeats of a body stay apart.
  std::int64_t id = 0;
  for (int b = 0; b < load.batches; ++b) {
    for (const auto& batch : load.parsed) {
      ++id;
      for (const auto& record : batch.records) {
        // SQLite numbers parameters from 1. The binds below must follow the column list: batch,
        // received, the shared fields, then record.
        int p = 1;
        sqlite3_bind_int64(stmt, p++, id);
        // SQLITE_STATIC makes SQLite use the caller's bytes without copying them. `received` and
        // the parsed batches outlive the statement, which is what this needs.
        sqlite3_bind_text(stmt, p++, received.data(), static_cast<int>(received.size()),
                          SQLITE_STATIC);
        for (const auto& field : record.shared) {
          if (field) {
            sqlite3_bind_text(stmt, p++, field->data(), static_cast<int>(field->size()),
                              SQLITE_STATIC);
          } else {
            // sqlite3_reset keeps earlier bindings, so without an explicit null an absent field
            // would take the value of the row before.
            sqlite3_bind_null(stmt, p++);
          }
        }
        sqlite3_bind_text(stmt, p, record.json.data(), static_cast<int>(record.json.size()),
                          SQLITE_STATIC);
        // Once a step fails, the `&&` skips the remaining ones and the loop merely runs out.
        ok = ok && sqlite3_step(stmt) == SQLITE_DONE;
        // The statement must be reset before the next row, since SQLite refuses to bind to one
        // that has been stepped and not reset.
        sqlite3_reset(stmt);
      }
    }
  }
  // The commit is inside the timed span because that is where the synchronous write is paid for.
  // After a failure it is skipped, and closing the connection rolls the transaction back.
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The statement goes first: sqlite3_close refuses to close a connection that still has one.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (!ok) return Failed("the C loop failed");
  return Rate(load, seconds, Stored(path));
}

// Escapes one value for COPY's text format, where tab ends a column and newline a row. A tab
// becomes backslash and t, and a backslash is doubled, so a value that reads \N stays text and
// does not turn into a null.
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
    // Built before the clock starts and released at the end of the block, so the timed part starts
    // from a finished file.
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
              // Written raw, past AppendCopyText, because the unescaped \N is COPY's null. A field
              // that is present but empty is left as an empty column, which is an empty string.
              text += "\\N";
            }
          }
          text += '\t';
          AppendCopyText(text, record.json);
          text += '\n';
        }
      }
    }
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before psql opens it.
    std::ofstream(file, std::ios::binary) << text;
  }
  // The column order must match the order in which the lines were written above. \copy reads the
  // file in psql itself, so the server needs no access to the directory.
  const std::string copy = fmt::format("\\copy ostrel_pods (batch, {}, record) from '{}'",
                                       datastore::internal::SharedColumns(), file);
  auto start = Clock::now();
  // -X keeps a personal psqlrc from changing the run. The time includes starting psql and
  // connecting, a fixed cost that weighs less the larger the load.
  auto run =
      testsupport::Run(psql, {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", url, "-c", copy});
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Removed before the status is looked at, so a failed copy leaves no file behind either.
  std::remove(file.c_str());
  if (run.status != 0) return Failed("psql: " + run.err);
  return Rate(load, seconds, Stored(url));
}

// ParseBatch and Insert, one thread per client, as the server runs them.
Figure InProcess(const Load& load, const std::string& db) {
  // Opened before the clock starts, and shared by all client threads, which call Insert on it
  // concurrently.
  auto store = datastore::OpenStore(db);
  if (!store) return Failed(store.error().message());
  std::atomic<int> failed{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < load.clients; ++c) {
    // c is captured by value because the loop changes it while threads are starting. The rest is
    // captured by reference and lives until the joins below.
    threads.emplace_back([&, c] {
      for (int b = 0; b < load.batches; ++b) {
        auto batch = datastore::ParseBatch(load.bodies[static_cast<std::size_t>(c)].text(), true);
        // Insert runs only on a body that parsed. A failure is counted and the thread goes on, so
        // the note can give the number of failed batches.
        if (!batch || !(*store)->Insert(*batch)) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Closes the store before Stored opens its own and before Drop removes the database; PostgreSQL
  // refuses to drop one that still has sessions.
  store->reset();
  Figure f = Rate(load, seconds, Stored(db));
  // Replaces the note about missing records, as the failed batches are their cause.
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
  // A rate of 0 means that some body did not parse to the records counted in main, so the time
  // would not stand for the full work.
  return records == load.records ? static_cast<double>(load.bytes) / 1e6 / seconds : 0;
}

// POSTs to ostrel-datastore serve, one connection per client.
Figure ThroughHTTP(const Load& load, const std::string& db) {
  // One limit serves all clients, though it is taken from the first body: Batch stops at the same
  // target for each, so the bodies differ by about a record at most, far less than the factor of
  // two.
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
        // An empty result means that no response came, for instance on a timeout, so it is tested
        // before the status is read.
        if (!res || res->status != 200) ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The server is stopped before the rows are counted and the database dropped, but after the time
  // is taken, so shutting down costs the figure nothing.
  server.Term();
  Figure f = Rate(load, seconds, Stored(db));
  if (refused) f = Failed(fmt::format("{} batches refused", refused.load()));
  return f;
}

constexpr double kGoalMBps = 100, kGoalRatio = 0.5;

// A database measured once, gone: a round's three take a few GB.
void Drop(const dstest::Postgres* pg, const std::string& db) {
  if (!db.starts_with("postgresql://")) {
    // SQLite databases reuse one path in every measurement, so a file left here would add its rows
    // to the next count. The write-ahead log and shared-memory files may be gone already, and
    // remove's result is ignored.
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((db + suffix).c_str());
    return;
  }
  const std::size_t from = db.find("@/") + 2;
  // Sent over the server's own URL, because PostgreSQL cannot drop the database a session is
  // connected to.
  if (pg) (void)dstest::ExecSQL(pg->url(), "DROP DATABASE " + db.substr(from, db.find('?') - from));
}

// Works on a copy, so the caller's values keep the order of the rounds. {80, 120, 100} gives 100,
// {80, 100} gives 90, and an empty list 0.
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

  // One failed round marks the whole series as failed, whatever the later ones do, and the first
  // reason is the one kept. If only the anchor failed, the rate is kept without a ratio.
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
    // The anchor's own series is added with a null anchor and so has no ratios; it shows the plain
    // rate.
    if (ratios.empty()) return fmt::format("{:7.1f}", Median(rates));
    return fmt::format("{:7.1f} ({:.2f})", Median(rates), Median(ratios));
  }
  // The median of the ratios is not the ratio of the medians, which could come from different
  // rounds. Without a single ratio the goal counts as not met.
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
  // Creates, measures and drops in turn, so one database exists at a time. An empty name from
  // new_db means that none could be made.
  auto measure = [&](const Way& way) {
    const std::string db = new_db();
    Figure f = db.empty() ? Failed("no database") : way(db);
    Drop(pg, db);
    return f;
  };
  // Has to run first, since both other ways are compared with this round's anchor.
  const Figure anchor = measure(anchor_way);
  backend.anchor.Add(anchor, nullptr);
  backend.in_process.Add(measure([&](const std::string& db) { return InProcess(load, db); }),
                         &anchor);
  backend.http.Add(measure([&](const std::string& db) { return ThroughHTTP(load, db); }), &anchor);
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 4, batches = 12, clusters = 3000, rounds = 1;
  std::size_t batch_mb = 8;
  std::string_view only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    // atoi gives 0 for text that is not a number, which the check below turns away for the options
    // that need a positive one.
    int v = std::atoi(argv[i + 1]);
    if (a == "--clients") clients = v;
    if (a == "--batches") batches = v;
    if (a == "--batch-mb") batch_mb = static_cast<std::size_t>(v);
    if (a == "--clusters") clusters = v;
    if (a == "--rounds") rounds = v;
    if (a == "--only") only = argv[i + 1];
  }
  if (clients < 1 || batches < 1 || batch_mb < 1 || rounds < 1 ||
      (!only.empty() && only != "sqlite" && only != "postgresql")) {
    fmt::print(stderr,
               "--clients, --batches, --batch-mb and --rounds take a positive number, --only "
               "sqlite or "
               "postgresql\n");
    return 2;
  }
  dstest::TempDir dir;

  Load load;
  load.clients = clients;
  load.batches = batches;
  load.bodies.reserve(static_cast<std::size_t>(clients));  // parsed points into them
  for (int c = 0; c < clients; ++c) {
    load.bodies.emplace_back(Batch(c, batch_mb << 20));
    auto parsed = datastore::ParseBatch(load.bodies.back().text());
    if (!parsed) return 1;
    load.bytes += load.bodies.back().text().size() * static_cast<std::size_t>(batches);
    load.records += parsed->records.size() * static_cast<std::size_t>(batches);
    // Moved last, because the line above still reads its records.
    load.parsed.push_back(std::move(*parsed));
  }
  fmt::print(
      "ingest: {} clients, each posting {} batches of {} MB of pod records ({:.0f} MB, {} "
      "records)\n",
      clients, batches, batch_mb, static_cast<double>(load.bytes) / 1e6, load.records);
  fmt::print("  ParseBatch alone, one thread: {:.0f} MB/s\n", ParseRate(load));
  std::vector<Backend> backends;
  if (only != "postgresql") backends.push_back({"SQLite", {}, {}, {}, {}});
  dstest::Postgres* pg = nullptr;
  if (only != "sqlite") {
    backends.push_back({"PostgreSQL", {}, {}, {}, {}});
    // Gets the skipped text by reference to say why there is no server. With pg null the rounds
    // pass this backend over and the table prints that reason.
    pg = dstest::Postgres::Shared(backends.back().skipped);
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
  // `ok` decides the exit status. The two goals are only printed, so a slow but complete run can
  // still exit with 0.
  bool ok = true, in_process_goal = true, http_goal = true;
  for (const Backend& b : backends) {
    if (!b.skipped.empty()) {
      fmt::print("  {:<11} not measured: {}\n", b.name, b.skipped);
      // A backend that was asked for but could not be measured fails the run.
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

  // A fleet written straight into SQLite, then its report.
  const std::string fleet_db = dir.path() + "/fleet.db";
  {
    // Closed at the end of this block, so the report reads the fleet through a store opened
    // afresh.
    auto store = datastore::OpenStore(fleet_db);
    if (!store) return 1;
    for (int c = 0; c < clusters; ++c) {
      std::string nodes = "[", pods = "[";
      // Three nodes and 40 pods per cluster, in two batches: the default 3,000 clusters make 9,000
      // nodes and 120,000 pods over 6,000 inserts.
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
  // Started after the store is open, so the figure covers making the report and not opening the
  // database.
  auto start = Clock::now();
  auto report = datastore::MakeReport(**store, options);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!report) return 1;
  fmt::print(
      "report: {} clusters ({} nodes, {} pods) in {:.2f} s, {:.2f} MB (targets: < 5 s, < 5 MB)\n",
      report->clusters, clusters * 3, clusters * 40, seconds,
      static_cast<double>(report->html.size()) / 1e6);
  // Unlike the ingest goals, these two limits count towards the exit status.
  ok = ok && seconds < 5 && report->html.size() < 5'000'000;
  return ok ? 0 : 1;
}
