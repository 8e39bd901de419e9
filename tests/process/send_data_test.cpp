#include "process/send_data.h"

#include "process/upload_tally.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "support/log_capture.h"
#include "support/loopback.h"

namespace process {
namespace {

using http_testing::EnvGuard;
using http_testing::ServerThread;
using ::testing::HasSubstr;
using testsupport::LogCapture;

// A datastore that records what it receives and answers with a set status.
struct Datastore {
  explicit Datastore(int status) {
    server.Post("/ingest", [this, status](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu);
        received.push_back(req);
      }
      res.status = status;
      res.set_content("{\"stored\":true}", "application/json");
    });
  }
  std::vector<httplib::Request> Received() {
    std::lock_guard lock(mu);
    return received;
  }

  httplib::Server server;
  std::mutex mu;
  std::vector<httplib::Request> received;
};

TEST(SendDataTest, PostsTheBodyAsJsonAndLogsTheAnswer) {
  EnvGuard env;
  Datastore store(200);
  ServerThread running(store.server);
  // Bytes as they are: non-ASCII, escapes, a line feed.
  const std::string body = "[{\"name\":\"caf\xc3\xa9\",\"x\":\"\\u003c\\u0026\"},\n{}]";
  LogCapture log;

  ASSERT_TRUE(sendData(body, running.Url("/ingest")));

  auto received = store.Received();
  ASSERT_EQ(received.size(), 1u);
  const auto& req = received[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/ingest");
  EXPECT_EQ(req.get_header_value("Accept"), "*/*");
  EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(req.get_header_value("Content-Length"), std::to_string(body.size()));
  EXPECT_FALSE(req.has_header("Transfer-Encoding"));
  EXPECT_FALSE(req.has_header("Content-Encoding"));
  EXPECT_EQ(req.body, body);

  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, "INFO");
  EXPECT_EQ(entries[0].message, "Sending the processed data to [" + running.Url("/ingest") +
                                    "] with response [200 OK]");
}

// Every answer is a delivery as far as the caller goes; one outside 2xx is
// logged at ERROR and counted as refused, so the batch's loss is seen.
TEST(SendDataTest, AnyAnswerIsSuccessRefusalsReadAsErrorsAndTheUrlPasswordIsMasked) {
  EnvGuard env;
  struct Case {
    int status;
    std::string text;
    std::string level;
  };
  for (const auto& c :
       {Case{500, "500 Internal Server Error", "ERROR"}, Case{404, "404 Not Found", "ERROR"},
        Case{413, "413 Payload Too Large", "ERROR"}, Case{201, "201 Created", "INFO"}}) {
    SCOPED_TRACE(c.text);
    Datastore store(c.status);
    ServerThread running(store.server);
    const std::string port = std::to_string(running.port());
    LogCapture log;
    UploadTally tally;
    {
      UploadTallyScope scope(tally);
      ASSERT_TRUE(sendData(R"([{"a":"x,]}"},{"b":[1,2]},null])",
                           "http://ingest:s3cret@127.0.0.1:" + port + "/ingest"));
    }
    ASSERT_TRUE(sendData("[]", "http://127.0.0.1:" + port + "/ingest"));  // counted nowhere

    EXPECT_EQ(store.Received().size(), 2u);
    auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, c.level);
    EXPECT_EQ(entries[0].message, "Sending the processed data to [http://ingest:xxxxx@127.0.0.1:" +
                                      port + "/ingest] with response [" + c.text + "]");
    const bool accepted = c.level == "INFO";
    EXPECT_EQ(tally.batches_accepted, accepted ? 1 : 0);
    EXPECT_EQ(tally.batches_refused, accepted ? 0 : 1);
    EXPECT_EQ(tally.records_sent, accepted ? 3 : 0);
  }
}

TEST(SendDataTest, CountsTheElementsOfTheBody) {
  struct Case {
    std::string_view body;
    std::int64_t count;
  };
  for (const auto& c :
       {Case{"[]", 0}, Case{" [ ]", 0}, Case{"[{}]", 1}, Case{"[{},{}]", 2},
        Case{R"([{"k":"a\",\"b,"},[[],{}],"],[", 7])", 4}, Case{"{\"a\":1}", 0}, Case{"", 0}}) {
    EXPECT_EQ(CountArrayElements(c.body), c.count) << c.body;
  }
}

TEST(SendDataTest, FailureIsLoggedByEveryLayerAndReturned) {
  EnvGuard env;
  env.Set("HTTP_TIMEOUT", "1");
  http_testing::RawServer stalled(
      [](const http_testing::RawRequest&) -> std::optional<std::string> { return std::nullopt; });
  Datastore store(200);
  ServerThread running(store.server);
  const std::string host_only = "127.0.0.1:" + std::to_string(running.port()) + "/ingest";
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {host_only, "missing scheme"},
      {stalled.Url("/ingest"), "time-out of 1s exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    LogCapture log;
    auto sent = sendData("[{}]", c.url);
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().message(), HasSubstr(c.error));
    auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& e : entries) {
      EXPECT_EQ(e.level, "ERROR");
      EXPECT_EQ(e.message, sent.error().message());
    }
  }
  EXPECT_TRUE(store.Received().empty());
}

}  // namespace
}  // namespace process
