#include "process/send_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "platform/http/loopback.h"

namespace process {
namespace {

using http_testing::EnvGuard;
using http_testing::LogCapture;
using http_testing::ServerThread;
using ::testing::HasSubstr;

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

TEST(SendDataTest, AnyAnswerIsSuccessAndTheUrlPasswordIsMasked) {
  EnvGuard env;
  struct Case {
    int status;
    std::string text;
  };
  for (const auto& c : {Case{500, "500 Internal Server Error"}, Case{404, "404 Not Found"},
                        Case{201, "201 Created"}}) {
    SCOPED_TRACE(c.text);
    Datastore store(c.status);
    ServerThread running(store.server);
    const std::string port = std::to_string(running.port());
    LogCapture log;

    ASSERT_TRUE(sendData("[]", "http://ingest:s3cret@127.0.0.1:" + port + "/ingest"));

    EXPECT_EQ(store.Received().size(), 1u);
    auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, "INFO");
    EXPECT_EQ(entries[0].message, "Sending the processed data to [http://ingest:xxxxx@127.0.0.1:" +
                                      port + "/ingest] with response [" + c.text + "]");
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
