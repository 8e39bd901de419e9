// ostrel-datastore serve against clients that attack or overload it, over raw
// loopback sockets: oversized headers, bodies past the limit in every coding,
// trickling clients, refusals on kept-open connections, a stop while clients
// hang on, and what an operator sees (health, metrics, log). Whatever is
// refused stores nothing, and the server still takes a real batch afterwards.
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <simdjson.h>

#include "datastore/harness.h"
#include "datastore/store.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// Open writes this to the token file with a newline after it, while Head and PostBatch send it
// without one, so every accepted request also shows that the server drops the file's line end.
constexpr std::string_view kToken = "s3cret-token-for-tests";
// Serve passes this as --max-body, and the tests size their bodies around it: 65536 bytes, so 20
// pods fit and 1000 do not.
constexpr std::size_t kMaxBody = 64 * 1024;

// Doubled braces are fmt's escape for a literal brace. The index goes into both the name and the
// image, so the records of one batch differ, and the image's "registry.local" is the marker a
// later test looks for in the log.
std::string Pod(std::string_view cluster, int i) {
  return fmt::format(
      R"({{"clusterName":"{}","@table":"ostrel_pods","metadata":{{"name":"pod-{}"}},"spec":{{"containers":[{{"image":"registry.local/app:{}"}}]}}}})",
      cluster, i, i);
}

// The comma goes before each pod but the first, so n = 2 gives [pod-0,pod-1] and n = 0 would give
// a valid empty array.
std::string Batch(std::string_view cluster, int n) {
  std::string body = "[";
  for (int i = 0; i < n; ++i) body += (i ? "," : "") + Pod(cluster, i);
  return body + "]";
}

// extra must hold whole header lines, each ending in CRLF, because the CRLF added after it is the
// blank line that ends the header. The caller appends the body and must declare its length or
// coding in extra.
std::string Head(std::string_view extra, std::string_view method = "POST") {
  return fmt::format("{} /ingest HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n{}\r\n", method,
                     kToken, extra);
}

// Sends request `times` times over one connection while reading what comes
// back, until the server closes it (or 30 s pass).
dstest::Received SendUntilClosed(int port, const std::string& request, int times = 1) {
  int fd = dstest::Connect(port);
  if (fd < 0) return {};
  // Sending runs on its own thread because the server may answer and stop reading in the middle of
  // a request. A single thread blocked in send would then never get to the answer.
  std::thread sender([&] {
    for (int i = 0; i < times; ++i) {
      // A failed send is an expected end here: the server has closed the connection on the
      // remaining copies.
      if (!dstest::SendAll(fd, request)) break;
    }
  });
  auto got = dstest::ReadUntilClosed(fd, std::chrono::seconds(30));
  // The shutdown wakes a sender still blocked in send, for instance when the read gave up after 30
  // s, so that join returns. The close comes after join, or the descriptor's number could be
  // reused while the sender still writes to it.
  shutdown(fd, SHUT_RDWR);
  sender.join();
  close(fd);
  return got;
}

// Frames body as HTTP/1.1 chunks: the size in hex, CRLF, the data, CRLF, then a zero chunk as the
// end. With chunk = 100 a full piece starts with "64". chunk must be above zero or the loop would
// not advance; an empty body yields the end chunk alone.
std::string Chunked(std::string_view body, std::size_t chunk) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    auto part = body.substr(at, chunk);
    out += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
  }
  return out + "0\r\n\r\n";
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  // Window bits of 31 are 15 for the largest window plus 16, which makes zlib write a gzip header
  // and trailer instead of its own.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case size for this stream, so one deflate call with Z_FINISH must
  // reach Z_STREAM_END; the resize below cuts the string to what was really written.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Seconds with their fraction, from the steady clock, so a change of the system time cannot
// disturb the limits the tests check.
double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// An empty database of one backend and a token file; the server under test.
class DatastoreFixture {
 protected:
  // GTEST_SKIP and ASSERT_FALSE return from this function only. That is enough because it is the
  // last thing SetUp does, and GoogleTest leaves out the test body after a skip or a fatal failure
  // in SetUp. Nothing that must not run after a skip may follow the call there.
  void Open(const std::string& backend) {
    backend_ = backend;
    tmp_ = std::make_unique<dstest::TempDir>();
    if (backend == "postgresql") {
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

  // Puts the common options in front of the test's own: {"--request-timeout", "2"} becomes
  // --token-file, its path, --max-body, 65536, --request-timeout, 2. A function that returns a
  // value cannot use ASSERT, so a failed start is only recorded here and callers assert ok()
  // before they use the port.
  std::unique_ptr<dstest::ServerProcess> Serve(std::vector<std::string> args = {},
                                               std::vector<std::string> env = {}) {
    args.insert(args.begin(),
                {"--token-file", token_file_, "--max-body", std::to_string(kMaxBody)});
    auto server = std::make_unique<dstest::ServerProcess>(db_, args, env);
    EXPECT_TRUE(server->ok()) << server->log();
    return server;
  }

  // Counts through a store opened by the test itself, not through the server, and over every
  // record table, so a record that landed in the wrong table shows up too. A store that does not
  // open fails the test and counts as 0.
  std::size_t Stored() {
    auto store = datastore::OpenStore(db_);
    EXPECT_TRUE(store) << store.error().message();
    if (!store) return 0;
    std::size_t total = 0;
    for (std::size_t t = 0; t < datastore::kRecordTables.size(); ++t) total += *(*store)->Count(t);
    return total;
  }

  // The timeouts turn a server that hangs into a failed request after 30 s instead of a test that
  // never ends.
  static httplib::Client Client(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(30);
    client.set_read_timeout(30);
    client.set_write_timeout(30);
    return client;
  }

  // Returns the HTTP status, or -1 when no answer came at all. It never returns 0, which the test
  // with the locked database uses as "still waiting". The metrics test rebuilds the body from the
  // default cluster to know its length, so the two must stay the same.
  static int PostBatch(int port, int records, std::string_view cluster = "team/real") {
    auto res = Client(port).Post("/ingest", {{"Authorization", fmt::format("Bearer {}", kToken)}},
                                 Batch(cluster, records), "application/json");
    return res ? res->status : -1;
  }

  // After whatever a test did: the server stores a real batch, and only it.
  void ExpectServesARealBatch(dstest::ServerProcess& server, std::size_t stored_before) {
    EXPECT_EQ(PostBatch(server.port(), 3), 200) << server.log();
    // The count must match exactly: a record from an earlier refused request that was stored late
    // would break it as surely as a lost one.
    EXPECT_EQ(Stored(), stored_before + 3);
  }

  std::string backend_;
  std::unique_ptr<dstest::TempDir> tmp_;
  std::string db_, token_file_;
};

// The HTTP layer does not depend on the backend: SQLite.
class Hostile : public DatastoreFixture, public ::testing::Test {
 protected:
  void SetUp() override { Open("sqlite"); }
};

// The same setup for tests that must hold on either database. Each TEST_P runs once for each name
// in the instantiation at the end, and the PostgreSQL run is skipped where no such server can be
// had.
class HostileBackends : public DatastoreFixture, public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { Open(GetParam()); }
};

// Header lines without end, before any token: a 431 once the header passes
// its bytes or fields, and the server's memory stays where it was.
TEST_F(Hostile, EndlessHeaderLinesAreRefusedWithBoundedMemory) {
  auto server = Serve();
  ASSERT_TRUE(server->ok());
  // Taken once the server is up, so its start-up cost is left out. Comparing peaks also catches
  // memory that was taken and given back between the two readings.
  const long before = dstest::PeakKiB(server->pid());
  struct Case {
    std::string name, line;
  };
  // One case aims at the header's bytes with lines of 1012 bytes, the other at its number of
  // fields with lines of 6 bytes.
  const std::vector<Case> cases = {{"long lines", "X-Filler: " + std::string(1000, 'a') + "\r\n"},
                                   {"many short fields", "a: b\r\n"}};
  for (const auto& c : cases) {
    int fd = dstest::Connect(server->port());
    ASSERT_GE(fd, 0);
    // Filled with whole lines until it holds at least 64 KiB: 65 long lines make 65780 bytes,
    // 10923 short ones 65538. No blank line is ever sent, so the header stays unfinished.
    std::string chunk;
    while (chunk.size() < 64 * 1024) chunk += c.line;
    std::string answer;
    std::size_t sent = 0;
    bool open = dstest::SendAll(fd, "POST /ingest HTTP/1.1\r\nHost: x\r\n");
    // Up to 64 MiB of header lines, until the server answers or stops reading.
    while (open && sent < (std::size_t{64} << 20) && answer.find("\r\n\r\n") == std::string::npos) {
      open = dstest::SendAll(fd, chunk);
      sent += chunk.size();
      char buffer[4096];
      // A read that does not wait lets the loop go on sending while there is no answer, yet notice
      // one between two chunks.
      ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) answer.append(buffer, static_cast<std::size_t>(n));
    }
    auto rest = dstest::ReadUntilClosed(fd, std::chrono::seconds(30));
    close(fd);
    answer += rest.data;
    EXPECT_THAT(dstest::Statuses(answer), ElementsAre(431)) << c.name << ": " << answer;
    // The loop itself would go on to 64 MiB, so staying below 16 MiB shows that the server ended
    // it. The room above the header limit is for data that sits in socket buffers and was counted
    // as sent.
    EXPECT_LT(sent, std::size_t{16} << 20) << c.name << ": the server kept reading";
  }
  const long after = dstest::PeakKiB(server->pid());
  std::cout << fmt::format("peak memory before {} KiB, after {} KiB\n", before, after);
  EXPECT_LT(after - before, 32 * 1024) << "KiB more at the peak";
  EXPECT_EQ(Stored(), 0u);
  ExpectServesARealBatch(*server, 0);
}

// --max-body holds whatever the coding; compressed bodies are refused.
TEST_F(Hostile, BodyLimitHoldsForEveryCodingAndNothingCompressedIsDecoded) {
  auto server = Serve();
  ASSERT_TRUE(server->ok());
  // The assertion below keeps this batch well past the limit even if the text made by Pod gets
  // shorter.
  std::string big = Batch("team/big", 3000);
  ASSERT_GT(big.size(), 5 * kMaxBody);
  // 64 MiB of zeros in about 64 KiB: a small body that decodes to far more
  // than the limit.
  const std::string bomb = Gzip(std::string(std::size_t{64} << 20, '0'));
  // Two good pods, far below the limit before and after decoding, so size cannot be the reason for
  // refusing them.
  const std::string small = Gzip(Batch("team/gzip", 2));
  struct Case {
    std::string name, request;
    int status;
  };
  // Every request carries the token, so none can end in a 401. Plain bodies that are too big get
  // 413, a Content-Encoding gets 415 whatever the size, and gzip named as a transfer coding gets
  // 501.
  const std::vector<Case> cases = {
      {"chunked past the limit", Head("Transfer-Encoding: chunked\r\n") + Chunked(big, 16384), 413},
      {"one chunk past the limit",
       Head("Transfer-Encoding: chunked\r\n") + Chunked(big, big.size()), 413},
      {"gzip bomb",
       Head(fmt::format("Content-Encoding: gzip\r\nContent-Length: {}\r\n", bomb.size())) + bomb,
       415},
      {"gzip within the limit",
       Head(fmt::format("Content-Encoding: gzip\r\nContent-Length: {}\r\n", small.size())) + small,
       415},
      {"gzip chunked",
       Head("Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") + Chunked(bomb, 4096), 415},
      {"brotli", Head("Content-Encoding: br\r\nContent-Length: 4\r\n") + "abcd", 415},
      {"gzip as a transfer coding",
       Head("Transfer-Encoding: gzip, chunked\r\n") + Chunked(small, 4096), 501},
  };
  for (const auto& c : cases) {
    auto got = SendUntilClosed(server->port(), c.request);
    EXPECT_THAT(dstest::Statuses(got.data), ElementsAre(c.status)) << c.name << ": " << got.data;
    EXPECT_TRUE(got.closed) << c.name;
  }
  EXPECT_EQ(Stored(), 0u);
  // A chunked body within the limit is stored like any other.
  const std::string ok = Batch("team/chunked", 4);
  // This request asks for Connection: close, so the read below ends with the answer and does not
  // wait out its 30 s on a connection kept open.
  int fd = dstest::Connect(server->port());
  ASSERT_TRUE(dstest::SendAll(
      fd, Head("Transfer-Encoding: chunked\r\nConnection: close\r\n") + Chunked(ok, 100)));
  auto got = dstest::ReadUntilClosed(fd, std::chrono::seconds(30));
  close(fd);
  EXPECT_THAT(dstest::Statuses(got.data), ElementsAre(200)) << got.data;
  EXPECT_EQ(Stored(), 4u);
  ExpectServesARealBatch(*server, 4);
}

// Refused requests on a kept-open connection: one answer, then the
// connection ends; the bodies behind it are never read as requests.
TEST_F(Hostile, ARefusedRequestClosesItsConnection) {
  auto server = Serve();
  ASSERT_TRUE(server->ok());
  const std::string body = Batch("team/x", 20);
  const std::string oversized = Batch("team/x", 1000);
  struct Case {
    std::string name, request;
    int status;
  };
  // Each case has one thing wrong: the token, the method, the size or the syntax. The last body is
  // exactly the 5 bytes it declares, so the server has all of it and only parsing can fail.
  const std::vector<Case> cases = {
      {"no token",
       fmt::format("POST /ingest HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", body.size(),
                   body),
       401},
      {"wrong method", Head(fmt::format("Content-Length: {}\r\n", body.size()), "PUT") + body, 405},
      {"too large", Head(fmt::format("Content-Length: {}\r\n", oversized.size())) + oversized, 413},
      {"not JSON", Head("Content-Length: 5\r\n") + "[{,]x", 400},
  };
  for (const auto& c : cases) {
    // Three copies go out on one connection, and exactly one status may come back: a second would
    // mean that the server read on behind the refused request.
    auto got = SendUntilClosed(server->port(), c.request, 3);
    EXPECT_THAT(dstest::Statuses(got.data), ElementsAre(c.status)) << c.name << ": " << got.data;
    EXPECT_TRUE(got.closed) << c.name;
  }
  EXPECT_EQ(Stored(), 0u);
  // Each pod's image holds this text, so finding it would mean that a refused body was copied into
  // the log.
  EXPECT_THAT(server->log(), Not(HasSubstr("registry.local")));
  // 414 is the answer to an overlong request target, which is what a long JSON body would look
  // like if it were taken for a request line.
  EXPECT_THAT(server->log(), Not(HasSubstr("status=414")));
  ExpectServesARealBatch(*server, 0);
}

// Reads until text holds want (or 30 s pass).
std::string ReadUntil(int fd, std::string_view want) {
  std::string text;
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (text.find(want) == std::string::npos && Clock::now() < end) {
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 100 ms brings the loop back to its deadline even when the server stays
    // silent.
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // On a timeout or a closed connection this is whatever arrived, perhaps nothing, and the
  // caller's match then fails. It may also run on past want, since a read takes up to 4096 bytes.
  return text;
}

// A client that asks before sending its body hears "100 Continue" only when
// its token is good.
TEST_F(Hostile, ContinueOnlyAfterTheToken) {
  auto server = Serve();
  ASSERT_TRUE(server->ok());
  const std::string body = Batch("team/expect", 2);
  const std::string expect =
      fmt::format("Expect: 100-continue\r\nContent-Length: {}\r\n", body.size());
  int fd = dstest::Connect(server->port());
  ASSERT_TRUE(dstest::SendAll(fd, Head(expect)));
  EXPECT_THAT(ReadUntil(fd, "\r\n\r\n"), ::testing::StartsWith("HTTP/1.1 100 Continue\r\n"));
  ASSERT_TRUE(dstest::SendAll(fd, body));
  // Waits for the JSON body and not for the blank line, because header and body may arrive in
  // separate reads.
  EXPECT_THAT(ReadUntil(fd, "{\"stored\":2}"), ::testing::StartsWith("HTTP/1.1 200"));
  close(fd);

  fd = dstest::Connect(server->port());
  // The body is announced but never sent, so the server has to refuse on the header alone.
  ASSERT_TRUE(dstest::SendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\n" + expect + "\r\n"));
  auto refused = dstest::ReadUntilClosed(fd, std::chrono::seconds(30));
  close(fd);
  EXPECT_THAT(dstest::Statuses(refused.data), ElementsAre(401)) << refused.data;
  EXPECT_EQ(Stored(), 2u);
}

// Clients that send a byte now and then: 32 in their header without a
// token, 32 in their body with one.
class Tricklers {
 public:
  // Even clients send a full header with the token and open a JSON array; odd ones stop inside a
  // header line. The declared 60000 bytes stay below the limit, so size is no reason to refuse
  // them. Failed connections are left out, which is why a test can check connected().
  Tricklers(int port, int count) {
    for (int i = 0; i < count; ++i) {
      int fd = dstest::Connect(port);
      if (fd < 0) continue;
      dstest::SendAll(fd, i % 2 ? "POST /ingest HTTP/1.1\r\nHost: x\r\nX-Slow: "
                                : Head("Content-Length: 60000\r\n") + "[");
      fds_.push_back(fd);
    }
    // Started only once fds_ is complete: from here on neither thread changes the list, so it
    // needs no lock, and stop_ is the only thing written across threads.
    thread_ = std::thread([this] {
      while (!stop_) {
        // A space is valid both in the header value and after the "[". At one byte every 200 ms
        // the body would need more than three hours, so no client finishes by itself. MSG_NOSIGNAL
        // keeps a connection the server has closed from killing the test with SIGPIPE.
        for (int fd : fds_) (void)::send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  ~Tricklers() {
    stop_ = true;
    // The thread has to be gone before the descriptors are closed, or it could send into a number
    // that has been reused.
    thread_.join();
    for (int fd : fds_) close(fd);
  }
  std::size_t connected() const { return fds_.size(); }
  // How many the server has closed.
  int Closed() const {
    int closed = 0;
    for (int fd : fds_) {
      char c;
      // Peeking leaves the data in place, so Closed can be called again and again. Zero means an
      // orderly close, and an error other than "nothing there yet", such as a reset, counts as
      // closed too. A client with unread data still counts as open.
      ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
    }
    return closed;
  }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The probe and a real POST are answered at once while 64 clients trickle.
TEST_P(HostileBackends, TricklingClientsHoldNeitherTheProbeNorAPost) {
  auto server = Serve();
  ASSERT_TRUE(server->ok());
  Tricklers tricklers(server->port(), 64);
  ASSERT_EQ(tricklers.connected(), 64u);
  // Gives the server time to take in all the connections, so that the probe really meets 64 held
  // ones.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto start = Clock::now();
  auto health = Client(server->port()).Get("/healthz");
  const double healthz = Since(start);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  start = Clock::now();
  EXPECT_EQ(PostBatch(server->port(), 3), 200);
  const double post = Since(start);
  std::cout << fmt::format("with 64 trickling clients: /healthz {:.3f} s, POST {:.3f} s\n", healthz,
                           post);
  // Well under a second on an idle machine; slack for a loaded one.
  EXPECT_LT(healthz, 5.0);
  EXPECT_LT(post, 5.0);
  EXPECT_EQ(Stored(), 3u);
}

// Every request has a deadline for its header and for the whole of it.
TEST_F(Hostile, TricklingClientsAreCutAtTheRequestDeadline) {
  auto server = Serve({"--request-timeout", "2"});
  ASSERT_TRUE(server->ok());
  auto start = Clock::now();
  Tricklers tricklers(server->port(), 4);
  while (tricklers.Closed() < 4 && Since(start) < 30)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double took = Since(start);
  std::cout << fmt::format("tricklers cut after {:.2f} s\n", took);
  EXPECT_EQ(tricklers.Closed(), 4) << server->log();
  // The lower bound shows that the clients were cut by the 2 s deadline and not turned away at
  // once; it sits below 2 to leave room for timing.
  EXPECT_GE(took, 1.5);
  EXPECT_LT(took, 10.0);
  EXPECT_THAT(server->log(), HasSubstr("POST /ingest - records=0 status=408"));
  EXPECT_EQ(Stored(), 0u);
  ExpectServesARealBatch(*server, 0);
}

// SIGTERM while clients trickle, in their header and in their body: the
// server ends within its grace, not when the clients please.
TEST_F(Hostile, StopsPromptlyWhileClientsTrickle) {
  auto server = Serve();
  ASSERT_TRUE(server->ok());
  Tricklers tricklers(server->port(), 8);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto start = Clock::now();
  server->Signal(SIGTERM);
  // Status 0 means that the server handled the signal and left by itself. The tricklers live until
  // the end of the test, so they are still sending throughout this wait.
  EXPECT_EQ(server->Wait(), 0);
  const double took = Since(start);
  std::cout << fmt::format("stopped {:.2f} s after SIGTERM\n", took);
  EXPECT_LT(took, 15.0);
  EXPECT_EQ(Stored(), 0u);
}

// Storing waits for the database; the probe does not wait for storing.
TEST_F(Hostile, TheProbeIsAnsweredWhileABatchWaitsForTheDatabase) {
  auto server = Serve();
  ASSERT_TRUE(server->ok());
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &holder), SQLITE_OK);
  // BEGIN IMMEDIATE takes SQLite's write lock at once without changing anything, so the server's
  // own write has to wait until the ROLLBACK below.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::atomic<int> post_status{0};
  std::thread post([&] { post_status = PostBatch(server->port(), 2); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto start = Clock::now();
  auto health = Client(server->port()).Get("/healthz");
  const double took = Since(start);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_LT(took, 5.0);
  // Read after the probe's answer: a 0 proves that the batch was still waiting when the probe came
  // back, so the two really overlapped.
  EXPECT_EQ(post_status.load(), 0) << "the batch did not wait for the database";
  // The lock must go before the join, because the posting thread cannot get its 200 while the lock
  // is held.
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  post.join();
  EXPECT_EQ(post_status.load(), 200);
  EXPECT_EQ(Stored(), 2u);
}

// /healthz asks the database: a SQLite file gone or replaced fails it;
// /livez asks only the process.
TEST_F(Hostile, TheProbeFailsWhenTheSQLiteFileGoesAway) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> harm;
  };
  const std::vector<Case> cases = {
      {"removed", [](const std::string& db) { std::filesystem::remove(db); }},
      {"replaced by something else",
       [](const std::string& db) {
         // Removing first makes the new text a different file under the same path. Writing over
         // the old one would instead change the very file the server may have open.
         std::filesystem::remove(db);
         std::ofstream(db) << "not a database";
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Each case gets a database file of its own, since the one before it was destroyed. Serve and
    // harm both use db_, so it has to be set before either runs.
    db_ = fmt::format("{}/telemetry-{}.db", tmp_->path(), i);
    auto server = Serve();
    ASSERT_TRUE(server->ok());
    auto before = Client(server->port()).Get("/healthz");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->status, 200) << c.name;
    c.harm(db_);
    auto after = Client(server->port()).Get("/healthz");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 503) << c.name;
    EXPECT_THAT(server->log(), HasSubstr("health probe")) << c.name;
    // The process itself still answers.
    auto alive = Client(server->port()).Get("/livez");
    ASSERT_TRUE(alive);
    EXPECT_EQ(alive->status, 200) << c.name;
  }
}

TEST(HostileProbe, TheProbeFailsWhenPostgreSQLStops) {
  std::string why;
  // Starts a PostgreSQL of its own, because stopping the shared one would take it away from the
  // other tests.
  auto pg = dstest::Postgres::Start(why);
  if (!pg) GTEST_SKIP() << "PostgreSQL: " << why;
  const std::string db = pg->NewDatabase();
  ASSERT_FALSE(db.empty());
  dstest::ServerProcess server(db, {"--no-token"});
  ASSERT_TRUE(server.ok()) << server.log();
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(60);
  auto up = client.Get("/healthz");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200);
  pg.reset();  // stops it
  auto down = client.Get("/healthz");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 503);
}

// /metrics: behind the token, in Prometheus text, with what happened.
TEST_P(HostileBackends, MetricsCountRequestsRecordsBytesDurationsAndStoreErrors) {
  auto server = Serve();
  ASSERT_TRUE(server->ok());
  auto client = Client(server->port());
  auto anonymous = client.Get("/metrics");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  const std::string batch = Batch("team/m", 3);
  auto res = client.Post("/ingest", {{"Authorization", fmt::format("Bearer {}", kToken)}}, batch,
                         "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // The pods table gone: the next batch cannot be stored.
  ASSERT_TRUE(dstest::ExecSQL(db_, "DROP VIEW ostrel_pods_latest; DROP TABLE ostrel_pods"));
  // The body is as good as the first, so the failure is reported as the server's own, 503, and not
  // as a fault of the request.
  EXPECT_EQ(PostBatch(server->port(), 2), 503);
  auto metrics = client.Get("/metrics", {{"Authorization", fmt::format("Bearer {}", kToken)}});
  ASSERT_TRUE(metrics);
  ASSERT_EQ(metrics->status, 200);
  EXPECT_THAT(metrics->get_header_value("Content-Type"), HasSubstr("text/plain; version=0.0.4"));
  const std::string& text = metrics->body;
  // Both batches count as received, including the one that could not be stored.
  const std::size_t bytes = batch.size() + Batch("team/real", 2).size();
  // Three requests came before this reading: the 401, the 200 and the 503. The reading itself is
  // not in its own numbers, hence a count of 3. The line end in each expected text keeps a value
  // such as 3 from matching 30.
  for (const std::string& line : {
           std::string("ostrel_datastore_requests_total{status=\"200\"} 1\n"),
           std::string("ostrel_datastore_requests_total{status=\"401\"} 1\n"),
           std::string("ostrel_datastore_requests_total{status=\"503\"} 1\n"),
           std::string("ostrel_datastore_records_stored_total{table=\"ostrel_pods\"} 3\n"),
           std::string("ostrel_datastore_records_stored_total{table=\"ostrel_nodes\"} 0\n"),
           fmt::format("ostrel_datastore_received_bytes_total {}\n", bytes),
           std::string("ostrel_datastore_request_duration_seconds_bucket{le=\"+Inf\"} 3\n"),
           std::string("ostrel_datastore_request_duration_seconds_count 3\n"),
           std::string("ostrel_datastore_store_errors_total 1\n"),
           std::string("# TYPE ostrel_datastore_request_duration_seconds histogram\n"),
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
}

// A token is required unless --no-token says otherwise; a blank one is an
// error, never "no token".
TEST_F(Hostile, TokenSettingsAtStartUp) {
  const std::string blank_file = tmp_->path() + "/blank";
  std::ofstream(blank_file) << "  \n\t\n";
  struct Refused {
    std::string name;
    std::vector<std::string> args, env;
    std::string message;
  };
  // These start ServerProcess directly, because Serve would add a token file to every one of them.
  // Each message is a piece of the error expected in the log, so a start that fails for some other
  // reason does not pass.
  const std::vector<Refused> refused = {
      {"blank environment", {}, {"OSTREL_DATASTORE_TOKEN=  "}, "OSTREL_DATASTORE_TOKEN is set but"},
      {"empty environment", {}, {"OSTREL_DATASTORE_TOKEN="}, "OSTREL_DATASTORE_TOKEN is set but"},
      {"blank file", {"--token-file", blank_file}, {}, "is empty or blank"},
      {"no token at all", {}, {}, "--no-token"},
      {"--no-token with a token",
       {"--no-token", "--token-file", token_file_},
       {},
       "--no-token, yet"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args = c.args;
    dstest::ServerProcess server(db_, args, c.env);
    EXPECT_FALSE(server.ok()) << c.name;
    EXPECT_THAT(server.log(), HasSubstr(c.message)) << c.name << ": " << server.log();
  }
  {
    // Each server lives in its own block, so it is gone before the next one opens the same
    // database.
    dstest::ServerProcess server(db_, {"--token-file", token_file_});
    ASSERT_TRUE(server.ok());
    EXPECT_THAT(server.log(), HasSubstr(", token required"));
    auto res = Client(server.port()).Post("/", Batch("team/a", 1), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
  }
  {
    dstest::ServerProcess server(db_, {"--no-token"});
    ASSERT_TRUE(server.ok());
    EXPECT_THAT(server.log(), HasSubstr("no token required (--no-token)"));
    auto res = Client(server.port()).Post("/", Batch("team/a", 1), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  // The same batch was posted to both servers, and only the one started with --no-token took it.
  EXPECT_EQ(Stored(), 1u);
}

// OSTREL_LOG_FORMAT=json: every entry one JSON object, the access line too.
TEST_F(Hostile, JsonLogFormat) {
  auto server = Serve({}, {"OSTREL_LOG_FORMAT=json"});
  ASSERT_TRUE(server->ok());
  EXPECT_EQ(PostBatch(server->port(), 2), 200);
  // The server is ended before its log is parsed, so that the last entry is complete.
  EXPECT_EQ(server->Term(), 0);
  std::istringstream lines(server->log());
  std::string line;
  int entries = 0;
  bool access = false;
  simdjson::dom::parser parser;
  while (std::getline(lines, line)) {
    simdjson::dom::element entry;
    ASSERT_EQ(parser.parse(line).get(entry), simdjson::SUCCESS) << line;
    // This view points into the parser's memory and holds only until the next parse, so it is used
    // up within the same round.
    std::string_view message;
    ASSERT_EQ(entry["message"].get_string().get(message), simdjson::SUCCESS) << line;
    access = access || message.find("127.0.0.1 POST /ingest ostrel_pods records=2 status=200") !=
                           std::string_view::npos;
    ++entries;
  }
  // Without a minimum, an empty log would pass the loop above with nothing checked.
  EXPECT_GE(entries, 3);
  EXPECT_TRUE(access) << server->log();
}

// Passwords of a PostgreSQL connection text never reach the log, neither in
// the start-up line nor in libpq's errors.
TEST(HostileLog, PostgreSQLPasswordsStayOutOfTheLog) {
  std::string why;
  auto* pg = dstest::Postgres::Shared(why);
  if (!pg) GTEST_SKIP() << "PostgreSQL: " << why;
  const std::string db = pg->NewDatabase();
  ASSERT_FALSE(db.empty());
  {
    // The parameters are joined with "&", which relies on the connection text from NewDatabase
    // already having a query part.
    dstest::ServerProcess server(db + "&password=hunter2&sslpassword=sw0rdf1sh", {"--no-token"});
    ASSERT_TRUE(server.ok()) << server.log();
    EXPECT_THAT(server.log(), HasSubstr("password=xxxxx&sslpassword=xxxxx"));
    EXPECT_THAT(server.log(), Not(HasSubstr("hunter2")));
    EXPECT_THAT(server.log(), Not(HasSubstr("sw0rdf1sh")));
  }
  // The host directory is meant not to exist, so each start fails and its error gets logged. The
  // password stands in the user part, in the user part with a broken percent escape, and in the
  // query.
  for (const std::string& bad : {
           std::string("postgresql://ostrel:hunter2@/nodb?host=/nonexistent-ostrel-dir"),
           std::string("postgresql://ostrel:hun%zzter2@/nodb?host=/nonexistent-ostrel-dir"),
           std::string("postgresql:///nodb?host=/nonexistent-ostrel-dir&password=hunter2"),
       }) {
    dstest::ServerProcess server(bad, {"--no-token"});
    EXPECT_FALSE(server.ok()) << bad;
    EXPECT_THAT(server.log(), Not(HasSubstr("hunter2"))) << server.log();
    // The broken escape splits the password, so "hunter2" would not match it and this piece has to
    // be looked for separately.
    EXPECT_THAT(server.log(), Not(HasSubstr("hun%zz"))) << server.log();
    // The mask has to be there, which shows that the connection text was logged with its password
    // replaced, not just left out.
    EXPECT_THAT(server.log(), HasSubstr("xxxxx")) << server.log();
  }
}

// The lambda uses the backend's name as the test's suffix, so a failure reads .../postgresql and
// not .../1. GoogleTest takes only letters, digits and underscores there, which a new backend name
// must respect.
INSTANTIATE_TEST_SUITE_P(Backends, HostileBackends, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& p) { return p.param; });

}  // namespace
