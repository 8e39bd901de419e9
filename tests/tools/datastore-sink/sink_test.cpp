/*
 * Tests a store that takes JSON arrays of records and files each record in the SQLite table it
 * names, first through the library and then through the command. The fixture gives each test a new
 * folder and a database path in it. Tests write through the store or by HTTP to a child process,
 * then read the database back over a separate read-only connection, so they check what is in the
 * file and not just what the writer reports. For the command the order is spawn, wait for the port
 * file, post, signal, and then wait for the exit status.
 */
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "datastore-sink/store.h"
#include "platform/fs/fs.h"
#include "support/paths.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using Rows = std::vector<std::vector<std::string>>;

std::string SinkBin() {
  return testsupport::BinaryDir() + "/tools/datastore-sink/datastore-sink";
}

// Every row of a query, NULL as "NULL"; a failed query as one row "ERROR: ...".
Rows Query(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  Rows rows;
  // Read-only, so that looking at a database cannot create one: a missing file gives an error
  // here, not an empty database.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite can hand out a handle even when the open fails, so it is closed on this path too.
    // Closing null does nothing.
    sqlite3_close(db);
    return {{"ERROR: open"}};
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    rows.push_back({std::string("ERROR: ") + sqlite3_errmsg(db)});
  } else {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        // The text lives only until the next step or finalize, so it is copied at once. SQL NULL
        // comes as a null pointer and an empty string does not, which keeps the two apart in the
        // result.
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      rows.push_back(std::move(row));
    }
  }
  // The statement must go before the connection, because sqlite3_close refuses to close while a
  // statement is open. After a failed prepare stmt is null, which finalize accepts.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// A failed query comes through as one name starting with "ERROR: ", so it cannot be mistaken for a
// database without tables.
std::vector<std::string> Tables(const std::string& path) {
  std::vector<std::string> out;
  for (auto& row : Query(path, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"))
    out.push_back(row[0]);
  return out;
}

class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::fs::CreateTempDir(testsupport::TempFolder(), "sink-test-");
    // A fatal failure in SetUp keeps the test body from running, so the bodies use dir_ and db_
    // unchecked.
    ASSERT_TRUE(dir.has_value());
    dir_ = platform::fs::DirGuard(*dir);
    db_ = *dir + "/telemetry.db";
  }
  platform::fs::DirGuard dir_;
  std::string db_;
};

// Three records, two of them for ostrel_pods. Between them they hold an empty string, a null,
// absent members and a number where the others have text.
constexpr char kTwoTables[] = R"([
  {"@table":"ostrel_pods","clusterName":"c1","clusterID":"uid-1","mgmtClusterName":"mgmt",
   "ostrelInstanceID":"","infraType":"WelkraCluster","infraID":"uuid-9","ostrelVersion":"2.6",
   "entitlementAccountNumber":"EAN-1","envType":"prod","metadata":{"name":"p<1>","labels":{"a":"b"}}},
  {"@table":"ostrel_nodes","clusterName":"c1","metadata":{"name":"n1"},"envType":7},
  {"@table":"ostrel_pods","clusterName":"c2","clusterID":null,"metadata":{"name":"p2"}}
])";

TEST_F(SinkTest, StoresEveryRecordInTheTableItNames) {
  auto store = datastore_sink::Store::Open(db_);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  auto stored = (*store)->StoreBatch(kTwoTables);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_EQ(*stored, 3u);
  // An empty array is a valid batch: Batches() goes to 2 while Records() stays at 3.
  ASSERT_TRUE((*store)->StoreBatch("[]").has_value());
  EXPECT_EQ((*store)->Records(), 3);
  EXPECT_EQ((*store)->Batches(), 2);

  EXPECT_EQ(Tables(db_), (std::vector<std::string>{"ostrel_nodes", "ostrel_pods"}));
  // Every shared field has its column; absent and null members are NULL;
  // a value that is no text keeps its JSON form.
  EXPECT_EQ(
      Query(db_,
            "SELECT batch, clusterName, clusterID, mgmtClusterName, ostrelInstanceID, "
            "infraType, infraID, ostrelVersion, entitlementAccountNumber, envType "
            "FROM ostrel_pods ORDER BY id"),
      (Rows{{"1", "c1", "uid-1", "mgmt", "", "WelkraCluster", "uuid-9", "2.6", "EAN-1", "prod"},
            {"1", "c2", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL"}}));
  // The record column keeps the text as it was sent, so envType is still the number 7 there.
  EXPECT_EQ(
      Query(db_, "SELECT clusterName, envType, record FROM ostrel_nodes"),
      (Rows{
          {"c1", "7",
           R"({"@table":"ostrel_nodes","clusterName":"c1","metadata":{"name":"n1"},"envType":7})"}}));
  EXPECT_EQ(
      Query(db_, "SELECT json_extract(record, '$.metadata.name') FROM ostrel_pods ORDER BY id"),
      (Rows{{"p<1>"}, {"p2"}}));
}

TEST_F(SinkTest, RefusesABadBatchWhole) {
  auto store = datastore_sink::Store::Open(db_);
  ASSERT_TRUE(store.has_value());
  // This row creates ostrel_pods, so the checks after the loop can show that the refused batches
  // neither added to the table nor dropped it.
  ASSERT_TRUE((*store)->StoreBatch(R"([{"@table":"ostrel_pods","clusterName":"c0"}])").has_value());
  // Each body starts with a good record, which must not be stored either.
  const std::string good = R"({"@table":"ostrel_pods","clusterName":"c1"},)";
  // A table name is refused for a quote, a capital, a dash, a non-ASCII letter, no characters at
  // all, or 129 of them. The name sqlite_master is refused as well, though its characters are the
  // same kind as those of ostrel_pods.
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"[" + good + R"({"@table":"x\"; DROP TABLE ostrel_pods; --"}])", "is not made of"},
      {"[" + good + R"({"@table":"Ostrel_Pods"}])", "is not made of"},
      {"[" + good + R"({"@table":"ostrel-pods"}])", "is not made of"},
      {"[" + good + R"({"@table":""}])", "is not made of"},
      {"[" + good + R"({"@table":"sqlite_master"}])", "is not made of"},
      {"[" + good + R"({"@table":"ostrel_\u00e9"}])", "is not made of"},
      {"[" + good + R"({"@table":")" + std::string(129, 'a') + R"("}])", "is not made of"},
      {"[" + good + R"({"@table":7}])", "has no \"@table\" text"},
      {"[" + good + R"({"clusterName":"c2"}])", "has no \"@table\" text"},
      {"[" + good + R"("ostrel_pods"])", "is not a JSON object"},
      {"[" + good + "{", "is not JSON"},
      {R"({"@table":"ostrel_pods"})", "is not a JSON array"},
      {"", "is not JSON"},
  };
  // One store takes all the cases in turn, so a refusal that left it unusable would show in the
  // good batch at the end.
  for (const auto& c : cases) {
    auto stored = (*store)->StoreBatch(c.body);
    ASSERT_FALSE(stored.has_value()) << c.body;
    EXPECT_NE(stored.error().message().find(c.error), std::string::npos)
        << c.body << " -> " << stored.error().message();
  }
  EXPECT_EQ(Tables(db_), std::vector<std::string>{"ostrel_pods"});
  EXPECT_EQ(Query(db_, "SELECT clusterName FROM ostrel_pods"), Rows{{"c0"}});
  EXPECT_EQ((*store)->Records(), 1);
  // The longest name allowed is taken.
  ASSERT_TRUE((*store)->StoreBatch(R"([{"@table":")" + std::string(128, 'a') + R"("}])"));
}

TEST_F(SinkTest, ConcurrentBatchesAreAllStored) {
  auto store = datastore_sink::Store::Open(db_);
  ASSERT_TRUE(store.has_value());
  // 8 threads with 25 batches of two records make 200 batches and 400 records. One record of each
  // batch goes to shared, giving 200 rows there; the others spread over t0 to t4, 40 rows each.
  constexpr int kThreads = 8, kBatches = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the thread runs. The store is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int b = 0; b < kBatches; ++b) {
        // New tables appear while other threads insert into older ones.
        std::string body = R"([{"@table":"t)" + std::to_string(b % 5) + R"(","clusterName":"c)" +
                           std::to_string(t) + R"("},{"@table":"shared","clusterName":"x"}])";
        EXPECT_TRUE((*store)->StoreBatch(body).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ((*store)->Records(), 2 * kThreads * kBatches);
  // As many distinct batch numbers as rows means that no two batches were given the same number.
  EXPECT_EQ(Query(db_, "SELECT COUNT(*), COUNT(DISTINCT batch) FROM shared"),
            (Rows{{std::to_string(kThreads * kBatches), std::to_string(kThreads * kBatches)}}));
  EXPECT_EQ(Query(db_,
                  "SELECT (SELECT COUNT(*) FROM t0) + (SELECT COUNT(*) FROM t1) + "
                  "(SELECT COUNT(*) FROM t2) + (SELECT COUNT(*) FROM t3) + "
                  "(SELECT COUNT(*) FROM t4)"),
            Rows{{std::to_string(kThreads * kBatches)}});
}

// The command as a child process.
class Child {
 public:
  // The pointers in argv lead into the strings of args, so they are gathered after the insert,
  // which may move those strings.
  explicit Child(std::vector<std::string> args) {
    args.insert(args.begin(), SinkBin());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // On failure the pid is unspecified, so it is set back to -1, which means no child.
    if (posix_spawn(&pid_, SinkBin().c_str(), nullptr, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
  }
  // Ends and reaps a child that a failed test left behind. The check matters: after Wait() pid_ is
  // -1, and kill with -1 would signal every process the user may signal.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)Wait();
    }
  }
  // Stays true until Wait() has reaped the child, even if the process has already ended.
  bool Running() const { return pid_ > 0; }
  void Signal(int sig) const { ::kill(pid_, sig); }
  // The exit status, or 128 + signal.
  int Wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // A death by SIGKILL gives 128 + 9 = 137, which cannot pass for the 0, 1 or 2 that the tests
    // expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

// Waits for the port file; 0 when the sink never wrote it.
int WaitForPort(const std::string& path) {
  // 1000 tries 20 ms apart give the sink about 20 seconds.
  for (int i = 0; i < 1000; ++i) {
    // The file can exist before its text is written, so an empty one counts as not there yet.
    if (auto text = platform::fs::ReadFile(path); text && !text->empty()) return std::stoi(*text);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

TEST_F(SinkTest, CommandStoresPostsAndEndsCleanlyOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // Each run has its own port file; with a shared one the second run could read the port of the
    // first, which has ended.
    std::string port_file = dir_.path() + "/port-" + std::to_string(sig);
    Child child({"--db", db_, "--port", "0", "--port-file", port_file});
    ASSERT_TRUE(child.Running());
    int port = WaitForPort(port_file);
    ASSERT_GT(port, 0);
    httplib::Client client("127.0.0.1", port);
    auto res = client.Post("/ingest", kTwoTables, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"stored":3})");
    res = client.Post("/ingest", R"([{"@table":"a;b"}])", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_NE(res->body.find("a;b"), std::string::npos);
    child.Signal(sig);
    EXPECT_EQ(child.Wait(), 0);
  }
  // Both runs stored into the same file; the refused batch left nothing.
  EXPECT_EQ(Query(db_, "SELECT COUNT(*) FROM ostrel_pods"), Rows{{"4"}});
  // ostrel_pods has 4 rows because kTwoTables holds two pod records and each of the two runs
  // stored it once.
  EXPECT_EQ(Tables(db_), (std::vector<std::string>{"ostrel_nodes", "ostrel_pods"}));
}

TEST_F(SinkTest, CommandAnswersTheStatusAskedForWithoutStoring) {
  std::string port_file = dir_.path() + "/port";
  Child child({"--db=" + db_, "--port-file=" + port_file, "--status=503"});
  int port = WaitForPort(port_file);
  ASSERT_GT(port, 0);
  httplib::Client client("127.0.0.1", port);
  auto res = client.Post("/", kTwoTables, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
  // A missing database would give the name "ERROR: open", so an empty list also shows that the
  // file exists.
  EXPECT_TRUE(Tables(db_).empty());
}

TEST_F(SinkTest, CommandRejectsBadOptions) {
  const std::vector<std::vector<std::string>> cases = {
      {},                                 // no --db
      {"--db", db_, "--port", "65536"},   // port out of range
      {"--db", db_, "--port", "12x"},     // not a number
      {"--db", db_, "--status", "99"},    // no HTTP status
      {"--db", db_, "--verbose", "yes"},  // unknown option
      {"--db"},                           // no value
  };
  for (const auto& args : cases) {
    Child child(args);
    // Status 2 means a bad command line. The first case has no arguments, and back() on an empty
    // vector is undefined, hence the check.
    EXPECT_EQ(child.Wait(), 2) << (args.empty() ? "" : args.back());
  }
  // A database that cannot be opened ends the sink with status 1.
  Child child({"--db", dir_.path() + "/missing/dir/x.db"});
  EXPECT_EQ(child.Wait(), 1);
}

}  // namespace
