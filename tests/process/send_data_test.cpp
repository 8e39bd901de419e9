#include "process/send_data.h"

#include "process/upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>

#include "platform/log/log.h"
#include "support/log_capture.h"
#include "support/loopback.h"

namespace process {
namespace {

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
  Datastore store(200);
  ServerThread running(store.server);
  // Bytes as they are: non-ASCII, escapes, a line feed.
  const std::string body = "[{\"name\":\"caf\xc3\xa9\",\"x\":\"\\u003c\\u0026\"},\n{}]";
  LogCapture log;

  Uploader uploader({.url = running.Url("/ingest")});
  auto sent = sendData(uploader, body, 2);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->batches_accepted, 1);
  EXPECT_EQ(sent->records_sent, 2);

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
  // No run identity unless the run has one.
  EXPECT_FALSE(req.has_header("X-Ostrel-Run-Id"));
  EXPECT_FALSE(req.has_header("X-Ostrel-Shard"));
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
    Uploader with_password({.url = "http://ingest:s3cret@127.0.0.1:" + port + "/ingest"});
    auto tally = sendData(with_password, R"([{"a":"x,]}"},{"b":[1,2]},null])", 3);
    ASSERT_TRUE(tally);
    Uploader plain({.url = "http://127.0.0.1:" + port + "/ingest"});
    ASSERT_TRUE(sendData(plain, "[]", 0));

    EXPECT_EQ(store.Received().size(), 2u);
    auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, c.level);
    EXPECT_EQ(entries[0].message, "Sending the processed data to [http://ingest:xxxxx@127.0.0.1:" +
                                      port + "/ingest] with response [" + c.text + "]");
    const bool accepted = c.level == "INFO";
    EXPECT_EQ(tally->batches_accepted, accepted ? 1 : 0);
    EXPECT_EQ(tally->batches_refused, accepted ? 0 : 1);
    EXPECT_EQ(tally->records_sent, accepted ? 3 : 0);
  }
}

// A failure to get an answer is said by the uploader and by sendData, each
// in a line of context that the one who reports it writes before it.
TEST(SendDataTest, FailureComesBackWithALineOfEveryLayer) {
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
    Uploader uploader({.url = c.url, .timeout = std::chrono::seconds(1)});
    auto sent = sendData(uploader, "[{}]", 1);
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().message(), HasSubstr(c.error));
    EXPECT_TRUE(log.Entries().empty());
    platform::log::Error(sent.error());
    auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 3u);
    for (const auto& e : entries) {
      EXPECT_EQ(e.level, "ERROR");
      EXPECT_EQ(e.message, sent.error().message());
    }
  }
  EXPECT_TRUE(store.Received().empty());
}

TEST(UploaderTest, PostsTheBatchWithTheRunIdentityAndSkipsTheResponseBody) {
  // The answer's head promises more body than follows: reading it would fail.
  http_testing::RawServer server([](const http_testing::RawRequest&) -> std::optional<std::string> {
    return "HTTP/1.1 202 Accepted\r\nContent-Length: 50\r\n\r\nshort";
  });
  LogCapture log;
  Uploader uploader({.url = server.Url("/r"), .run_id = "run-1", .shard = "2/5"});
  auto response = uploader.Post("[1,2]");
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status_text, "202 Accepted");
  EXPECT_EQ(response->body, "");

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line, "POST /r HTTP/1.1");
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& [k, v] : seen[0].headers) {
    if (k != "Host") sent.emplace_back(k, v);
  }
  EXPECT_THAT(sent, ::testing::UnorderedElementsAre(
                        std::pair<std::string, std::string>{"Content-Type", "application/json"},
                        std::pair<std::string, std::string>{"Accept", "*/*"},
                        std::pair<std::string, std::string>{"X-Ostrel-Run-Id", "run-1"},
                        std::pair<std::string, std::string>{"X-Ostrel-Shard", "2/5"},
                        std::pair<std::string, std::string>{"Content-Length", "5"}));
  EXPECT_EQ(seen[0].body, "[1,2]");
  EXPECT_TRUE(log.Entries().empty());
}

// Other exchanges (the Pushgateway's) share the client and the time limit,
// but never carry the run's identity.
TEST(UploaderTest, OtherExchangesGoWithoutTheRunIdentity) {
  http_testing::RawServer server(
      [](const http_testing::RawRequest&) { return http_testing::Response("200 OK"); });
  Uploader uploader({.url = server.Url("/ingest"), .run_id = "run-1", .shard = "0/2"});
  platform::http::Request request;
  request.method = "POST";
  request.url = server.Url("/metrics");
  request.body = "x 1\n";
  ASSERT_TRUE(uploader.Do(request));
  ASSERT_TRUE(uploader.Post(""));
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("X-Ostrel-Run-Id"), std::nullopt);
  EXPECT_EQ(seen[0].Header("X-Ostrel-Shard"), std::nullopt);
  // An empty batch is no body.
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].Header("Transfer-Encoding"), std::nullopt);
  EXPECT_EQ(seen[1].Header("X-Ostrel-Run-Id"), "run-1");
}

TEST(UploaderTest, RunIdsAreRandomVersion4Uuids) {
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = NewRunId();
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace process
