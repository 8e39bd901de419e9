// ostrel-datastore serve against both backends: what it stores, what it
// refuses (storing nothing of it), many clients at once, and a crash in the
// middle of a large batch.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "datastore/harness.h"
#include "datastore/store.h"
#include "support/subprocess.h"

namespace {

using ::testing::HasSubstr;

constexpr std::string_view kToken = "s3cret-token-for-tests";
constexpr std::size_t kMaxBody = 64 * 1024;

std::string Pod(std::string_view cluster, int i, std::string_view extra = "") {
  return fmt::format(
      R"({{"clusterName":"{}","clusterID":"id-{}","mgmtClusterName":"ostrel-system/mgmt","infraType":"WelkraCluster","@table":"ostrel_pods","metadata":{{"name":"pod-{}","namespace":"ns \"q\" <&> é 中"}},"spec":{{"containers":[{{"image":"registry.local/app:{}"}}],"numOfVolumes":2}},"status":{{"phase":"Running","ratio":0.25,"flag":true,"none":null}}{}}})",
      cluster, cluster, i, i % 3, extra);
}

std::string Batch(std::string_view cluster, int n, int from = 0) {
  std::string body = "[";
  for (int i = 0; i < n; ++i) body += (i ? "," : "") + Pod(cluster, from + i);
  return body + "]";
}

std::string Bearer() {
  return fmt::format("Bearer {}", kToken);
}

// Each test gets an empty database of the parameter's kind.
class IngestTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<dstest::TempDir>();
    if (GetParam() == "postgresql") {
      std::string why;
      auto* pg = dstest::Postgres::Shared(why);
      if (!pg) GTEST_SKIP() << "PostgreSQL: " << why;
      db_ = pg->NewDatabase();
      ASSERT_FALSE(db_.empty());
    } else {
      db_ = tmp_->path() + "/telemetry.db";
    }
    token_file_ = tmp_->path() + "/token";
    std::ofstream(token_file_) << kToken << "\n";
  }

  std::unique_ptr<dstest::ServerProcess> Serve(std::vector<std::string> args = {}) {
    // The options given here come last and so override these.
    args.insert(args.begin(),
                {"--token-file", token_file_, "--max-body", std::to_string(kMaxBody)});
    auto server = std::make_unique<dstest::ServerProcess>(db_, args);
    EXPECT_TRUE(server->ok()) << server->log();
    return server;
  }

  std::size_t Stored() {
    auto store = datastore::OpenStore(db_);
    EXPECT_TRUE(store) << store.error().message();
    std::size_t total = 0;
    for (std::size_t t = 0; t < datastore::kRecordTables.size(); ++t) total += *(*store)->Count(t);
    return total;
  }

  // The latest snapshot of pods, canonical JSON by pod name.
  std::map<std::string, std::string> LatestPods() {
    auto store = datastore::OpenStore(db_);
    std::map<std::string, std::string> out;
    auto st = (*store)->ForEachLatest(*datastore::TableIndex("ostrel_pods"),
                                      [&](const datastore::LatestRow& row) {
                                        std::string canonical = dstest::Canonical(row.json);
                                        out[canonical] = std::string(row.cluster);
                                      });
    EXPECT_TRUE(st) << st.error().message();
    return out;
  }

  std::unique_ptr<dstest::TempDir> tmp_;
  std::string db_, token_file_;
};

TEST_P(IngestTest, StoresAcceptedBatchesExactlyAndRefusesBadOnesWhole) {
  auto server = Serve();
  ASSERT_TRUE(server->ok());
  httplib::Client client("127.0.0.1", server->port());
  const std::string basic_ok =
      httplib::make_basic_authentication_header("ostrel", std::string(kToken)).second;
  const std::string basic_bad = httplib::make_basic_authentication_header("ostrel", "wrong").second;

  struct Case {
    std::string name, body, authorization;
    int status;
    std::string reason;  // part of the one-line answer
  };
  const std::string good = Batch("team/a", 3);
  std::string oversized = "[";
  for (int i = 0; oversized.size() < kMaxBody + 10; ++i)
    oversized += (i ? "," : "") + Pod("team/a", i);
  oversized += "]";
  const std::vector<Case> refused = {
      {"malformed", "[{\"clusterName\":", Bearer(), 400, "not valid JSON"},
      {"not an array", Pod("team/a", 1), Bearer(), 400, "not a JSON array"},
      {"unknown table after a good record",
       "[" + Pod("team/a", 1) +
           R"(,{"clusterName":"team/a","@table":"ostrel_pods\"; DROP TABLE ostrel_pods; --"}])",
       Bearer(), 400, "record 1: unknown table"},
      {"missing shared field", "[" + Pod("team/a", 1) + R"(,{"@table":"ostrel_pods"}])", Bearer(),
       400, "record 1 has no \"clusterName\""},
      {"shared field not text", R"([{"clusterName":7,"@table":"ostrel_pods"}])", Bearer(), 400,
       "\"clusterName\" is not text"},
      {"NUL in a record", "[" + Pod("team/a", 1, R"(,"x":"a\u0000b")") + "]", Bearer(), 400, "NUL"},
      {"oversized", oversized, Bearer(), 413, "larger than"},
      {"no credential", good, "", 401, "token"},
      {"wrong bearer", good, "Bearer nope", 401, "token"},
      {"wrong basic password", good, basic_bad, 401, "token"},
  };
  for (const auto& c : refused) {
    httplib::Headers headers;
    if (!c.authorization.empty()) headers.emplace("Authorization", c.authorization);
    auto res = client.Post("/ingest", headers, c.body, "application/json");
    ASSERT_TRUE(res) << c.name << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
    EXPECT_THAT(res->body, HasSubstr(c.reason)) << c.name;
    EXPECT_EQ(std::count(res->body.begin(), res->body.end(), '\n'), 1)
        << c.name << ": " << res->body;
  }
  EXPECT_EQ(Stored(), 0u);

  // Accepted through either form of the credential, on any path.
  const std::string mixed =
      "[" + Pod("team/b", 9) +
      R"(,{"clusterName":"team/b","@table":"ostrel_nodes","metadata":{"name":"n1"}}])";
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {good, Bearer()}, {mixed, basic_ok}, {"[]", Bearer()}};
  for (const auto& [body, authorization] : accepted) {
    auto res =
        client.Post("/any/path", {{"Authorization", authorization}}, body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
  }
  EXPECT_EQ(Stored(), 5u);
  std::map<std::string, std::string> want;
  for (int i = 0; i < 3; ++i) want[dstest::Canonical(Pod("team/a", i))] = "team/a";
  want[dstest::Canonical(Pod("team/b", 9))] = "team/b";
  EXPECT_EQ(LatestPods(), want);

  // The access line names client, method, path, table, count, status and
  // duration, never content or token.
  const std::string log = server->log();
  EXPECT_THAT(log, ::testing::ContainsRegex(
                       "127\\.0\\.0\\.1 POST /any/path ostrel_pods records=3 status=200 "
                       "duration=[0-9]+ms"));
  EXPECT_THAT(log, HasSubstr("127.0.0.1 POST /any/path mixed records=2 status=200"));
  EXPECT_THAT(log, HasSubstr("127.0.0.1 POST /ingest - records=0 status=401"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(kToken)));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("registry.local")));
  EXPECT_EQ(server->Term(), 0);
}

// Text that the stores' bulk formats must carry through unchanged: control
// characters, backslashes, what COPY's text form reads as NULL, non-ASCII;
// records with white space lose only that.
TEST_P(IngestTest, StoresEveryTextExactly) {
  auto server = Serve();
  ASSERT_TRUE(server->ok());
  struct Sent {
    std::string record;          // as posted
    std::string stored;          // the record without white space; "" when it has none
    std::string cluster, infra;  // the shared fields decoded
  };
  const std::vector<Sent> sent = {
      {R"({"clusterName":"tab\there","infraType":"\\N","@table":"ostrel_pods","x":"\\N"})", "",
       "tab\there", "\\N"},
      {R"({"clusterName":"line\nfeed\r\\","infraType":"\\.","@table":"ostrel_pods","y":["\t\\t"]})",
       "", "line\nfeed\r\\", "\\."},
      {R"({"clusterName":"é 中 \ud83d\ude00 \u00e9\/","@table":"ostrel_pods","z":"\"q\""})", "",
       "é 中 \xf0\x9f\x98\x80 é/", ""},
      {"{ \"clusterName\" : \"spaced out\",\n\t\"@table\" : \"ostrel_pods\" , \"w\" : [ 1 , \"a "
       "b\" ] }",
       R"({"clusterName":"spaced out","@table":"ostrel_pods","w":[1,"a b"]})", "spaced out", ""},
  };
  std::string body = "[";
  for (const auto& s : sent) body += (body.size() > 1 ? "," : "") + s.record;
  body += "]";
  httplib::Client client("127.0.0.1", server->port());
  auto res = client.Post("/", {{"Authorization", Bearer()}}, body, "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;

  auto store = datastore::OpenStore(db_);
  ASSERT_TRUE(store);
  std::map<std::string, std::pair<std::string, std::string>> got;  // by cluster
  auto st = (*store)->ForEachLatest(
      *datastore::TableIndex("ostrel_pods"), [&](const datastore::LatestRow& row) {
        got[std::string(row.cluster)] = {std::string(row.infra_type), std::string(row.json)};
      });
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(got.size(), sent.size());
  for (const auto& s : sent) {
    ASSERT_TRUE(got.contains(s.cluster)) << s.record;
    const auto& [infra, json] = got[s.cluster];
    EXPECT_EQ(infra, s.infra) << s.record;
    // PostgreSQL gives JSONB back in its own layout; SQLite the stored text.
    const std::string& stored = s.stored.empty() ? s.record : s.stored;
    if (GetParam() == "sqlite") {
      EXPECT_EQ(json, stored);
    } else {
      EXPECT_EQ(dstest::Canonical(json), dstest::Canonical(stored));
    }
  }
}

// The database refuses a row in the middle of a batch that writes to two
// tables: nothing of the batch stays, and the next batch is stored.
TEST_P(IngestTest, ARowTheDatabaseRefusesUndoesTheWholeBatch) {
  auto server = Serve({"--max-body", std::to_string(16 << 20)});
  ASSERT_TRUE(server->ok());
  ASSERT_TRUE(dstest::ExecSQL(
      db_, GetParam() == "sqlite"
               ? "CREATE TRIGGER refuse BEFORE INSERT ON ostrel_pods WHEN NEW.\"envType\" = "
                 "'refused' BEGIN SELECT RAISE(ABORT, 'refused'); END"
               : "ALTER TABLE ostrel_pods ADD CONSTRAINT refuse CHECK (\"envType\" IS DISTINCT "
                 "FROM 'refused')"));
  const std::string node = R"({"clusterName":"team/r","@table":"ostrel_nodes"})";
  std::string good = "[" + node;
  // Over a megabyte, so the refused row is not in the first piece sent.
  for (int i = 0; i < 5000; ++i) good += "," + Pod("team/r", i);
  const std::string bad =
      good + "," + Pod("team/r", 5000, R"(,"envType":"refused")") + "," + Pod("team/r", 5001) + "]";
  good += "]";
  httplib::Client client("127.0.0.1", server->port());
  client.set_read_timeout(300);  // a slow machine under a sanitizer
  client.set_write_timeout(300);
  auto res = client.Post("/", {{"Authorization", Bearer()}}, bad, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503) << res->body;
  EXPECT_EQ(Stored(), 0u);
  res = client.Post("/", {{"Authorization", Bearer()}}, good, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(Stored(), 5001u);
}

// A collection sends one table of a cluster in several batches; the latest
// snapshot is all of them, and none of an earlier collection.
TEST_P(IngestTest, LatestSnapshotIsEachClustersMostRecentCollection) {
  auto server = Serve();
  ASSERT_TRUE(server->ok());
  httplib::Client client("127.0.0.1", server->port());
  auto post = [&](const std::string& body) {
    auto res = client.Post("/", {{"Authorization", Bearer()}}, body, "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
  };
  post(Batch("team/a", 3));
  post(Batch("team/b", 2));
  // Both collections so far happened an hour ago.
  ASSERT_TRUE(dstest::ExecSQL(
      db_,
      GetParam() == "sqlite"
          ? "UPDATE ostrel_pods SET received = strftime('%Y-%m-%dT%H:%M:%fZ', received, '-1 hour')"
          : "UPDATE ostrel_pods SET received = received - interval '1 hour'"));
  post(Batch("team/a", 1, 100));
  post(Batch("team/a", 1, 101));
  EXPECT_EQ(Stored(), 7u);  // history is kept
  std::map<std::string, std::string> want = {{dstest::Canonical(Pod("team/a", 100)), "team/a"},
                                             {dstest::Canonical(Pod("team/a", 101)), "team/a"},
                                             {dstest::Canonical(Pod("team/b", 0)), "team/b"},
                                             {dstest::Canonical(Pod("team/b", 1)), "team/b"}};
  EXPECT_EQ(LatestPods(), want);
}

TEST_P(IngestTest, ConcurrentClientsAreAllStored) {
  auto server = Serve();
  ASSERT_TRUE(server->ok());
  constexpr int kClients = 12, kPosts = 8, kRecords = 5;
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", server->port());
      for (int p = 0; p < kPosts; ++p) {
        auto res = client.Post("/", {{"Authorization", Bearer()}},
                               Batch(fmt::format("team/c{}", c), kRecords, p * kRecords),
                               "application/json");
        if (res && res->status == 200) ++ok;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kClients * kPosts);
  EXPECT_EQ(Stored(), static_cast<std::size_t>(kClients * kPosts * kRecords));
}

// Sends a large batch over a raw socket and kills the server with SIGKILL
// while it reads or stores it; the batch is then stored whole or not at all.
TEST_P(IngestTest, KillDuringALargeBatchLeavesNoPartialBatch) {
  constexpr int kRecords = 40000;
  const std::string body = Batch("team/big", kRecords);
  const std::string head = fmt::format(
      "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n",
      Bearer(), body.size());
  // Half the body, the whole body and a pause, the whole body and a longer one.
  const std::vector<std::pair<std::size_t, int>> plans = {
      {body.size() / 2, 100}, {body.size(), 50}, {body.size(), 300}};
  std::size_t before = 0;
  for (const auto& [send, pause_ms] : plans) {
    auto server = Serve({"--max-body", std::to_string(body.size() + 1)});
    ASSERT_TRUE(server->ok());
    int fd = dstest::Connect(server->port());
    ASSERT_GE(fd, 0);
    dstest::SendAll(fd, head + body.substr(0, send));
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    server->Kill9();
    close(fd);
    std::size_t now = Stored();
    EXPECT_TRUE(now == before || now == before + kRecords)
        << "sent " << send << " bytes, paused " << pause_ms << " ms: " << now - before
        << " records stored";
    before = now;
  }
}

// Opens a connection to the server and sends the start of a POST.
int StartPost(int port, const std::string& head, std::string_view part) {
  int fd = dstest::Connect(port);
  if (fd >= 0) dstest::SendAll(fd, head + std::string(part));
  return fd;
}

// SIGTERM in the middle of a batch: the batch is still read, stored and
// answered, and the server then ends with status 0.
TEST_P(IngestTest, StopOnSIGTERMFinishesTheBatchInFlight) {
  auto server = Serve({"--max-body", std::to_string(64 << 20)});
  ASSERT_TRUE(server->ok());
  constexpr int kRecords = 5000;
  const std::string body = Batch("team/stop", kRecords);
  const std::string head = fmt::format(
      "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n",
      Bearer(), body.size());
  int fd = StartPost(server->port(), head, std::string_view(body).substr(0, body.size() / 2));
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  server->Signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string_view rest = std::string_view(body).substr(body.size() / 2);
  ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  std::string answer(256, '\0');
  ssize_t n = ::recv(fd, answer.data(), answer.size(), MSG_WAITALL);
  close(fd);
  answer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(server->Wait(), 0);
  EXPECT_EQ(Stored(), static_cast<std::size_t>(kRecords));
}

// TLS from certificate and key files; the client verifies the server.
TEST_P(IngestTest, ServesTLSFromCertificateAndKeyFiles) {
  const std::string cert = tmp_->path() + "/tls.crt", key = tmp_->path() + "/tls.key";
  auto made = testsupport::Run(
      "/usr/bin/openssl",
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
       "-keyout", key, "-out", cert});
  ASSERT_EQ(made.status, 0) << made.err;
  auto server = Serve({"--tls-cert", cert, "--tls-key", key});
  ASSERT_TRUE(server->ok());
  EXPECT_THAT(server->log(), HasSubstr("listening on https://"));
  httplib::SSLClient client("127.0.0.1", server->port());
  client.set_ca_cert_path(cert.c_str());
  client.enable_server_certificate_verification(true);
  auto res =
      client.Post("/", {{"Authorization", Bearer()}}, Batch("team/tls", 2), "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Stored(), 2u);
  // Plain HTTP gets no answer from a TLS port.
  httplib::Client plain("127.0.0.1", server->port());
  auto refused =
      plain.Post("/", {{"Authorization", Bearer()}}, Batch("team/tls", 2), "application/json");
  EXPECT_TRUE(!refused || refused->status >= 400);
  EXPECT_EQ(Stored(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Backends, IngestTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& p) { return p.param; });

}  // namespace
