/*
 * Tests the HTTP helpers from the pure functions up to real requests. Timeout parsing and header
 * spelling are checked by tables; SendHTTPRequest is run against loopback servers that record what
 * arrived, with the log captured to see what a call reports. The failure cases also count
 * connections, which tells requests refused before connecting from those that timed out.
 */
#include "utils/httputils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "support/log_capture.h"
#include "support/loopback.h"

namespace utils {
namespace {

using http_testing::EnvGuard;
using http_testing::RawRequest;
using http_testing::RawServer;
using ::testing::HasSubstr;
using testsupport::LogCapture;

TEST(ParseHTTPTimeoutTest, Table) {
  using std::chrono::seconds;
  // An empty result means no time limit, which differs from the 60 seconds used when the value is
  // unset or malformed.
  const std::optional<seconds> kNone;
  const std::optional<seconds> kMax = seconds::max();
  struct Case {
    const char* value;
    std::optional<seconds> want;
  };
  // Three rules meet here. Anything but an optional single sign and digits gives 60 s, even with a
  // stray space; zero and negatives give no limit, however large; positives past the range are
  // capped at seconds::max().
  const Case cases[] = {
      {nullptr, seconds(60)},
      {"", seconds(60)},
      {"abc", seconds(60)},
      {"1.5", seconds(60)},
      {" 30", seconds(60)},
      {"30 ", seconds(60)},
      {"0x1f", seconds(60)},
      {"+", seconds(60)},
      {"-", seconds(60)},
      {"+-3", seconds(60)},
      {"30", seconds(30)},
      {"+30", seconds(30)},
      {"007", seconds(7)},
      {"0", kNone},
      {"-0", kNone},
      {"-5", kNone},
      {"-99999999999999999999999", kNone},
      {"9223372036854775807", kMax},
      {"99999999999999999999999", kMax},
  };
  for (const auto& c : cases) {
    // Streaming a null char pointer is not allowed, so the unset case gets a text of its own.
    EXPECT_EQ(ParseHTTPTimeout(c.value), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(CanonicalHeaderKeyTest, Table) {
  // A letter is raised at the start and after each hyphen and lowered elsewhere; an underscore
  // starts no new word, so "x_y" becomes "X_y". A key with a space is no valid header name and
  // comes back unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"content-type", "Content-Type"},
      {"ACCEPT", "Accept"},
      {"x-REQUEST-id", "X-Request-Id"},
      {"etag", "Etag"},
      {"a--b", "A--B"},
      {"x_y", "X_y"},
      {"-lead", "-Lead"},
      {"bad name", "bad name"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(SendHTTPRequestTest, SendsCanonicalHeadersAndTheBodyAndSkipsTheResponseBody) {
  EnvGuard env;
  // The answer's head promises more body than follows: reading it would fail.
  RawServer server([](const RawRequest&) -> std::optional<std::string> {
    return "HTTP/1.1 202 Accepted\r\nContent-Length: 50\r\n\r\nshort";
  });
  LogCapture log;
  // "Accept" and "accept" are two keys of the map but one header on the wire. The map sorts upper
  // case first, so "accept" comes last and its "x" is the value expected below.
  const std::map<std::string, std::string> headers = {
      {"content-type", "application/json"}, {"x-TRACE-id", "t1"}, {"Accept", "y"}, {"accept", "x"}};
  auto response = SendHTTPRequest("PATCH", server.Url("/r"), "[1,2]", headers);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status_text, "202 Accepted");
  EXPECT_EQ(response->body, "");

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line, "PATCH /r HTTP/1.1");
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& [k, v] : seen[0].headers) {
    // Host contains the server's port, which can't be written into the expected list.
    if (k != "Host") sent.emplace_back(k, v);
  }
  // The match is exact, so a header added by the HTTP library, such as User-Agent, would fail it.
  // Content-Length is 5 for the five bytes of "[1,2]".
  EXPECT_THAT(sent, ::testing::UnorderedElementsAre(
                        std::pair<std::string, std::string>{"Content-Type", "application/json"},
                        std::pair<std::string, std::string>{"X-Trace-Id", "t1"},
                        std::pair<std::string, std::string>{"Accept", "x"},
                        std::pair<std::string, std::string>{"Content-Length", "5"}));
  EXPECT_EQ(seen[0].body, "[1,2]");
  EXPECT_TRUE(log.Entries().empty());
}

// A POST with an empty string still goes out, but must not announce a chunked body or a content
// type.
TEST(SendHTTPRequestTest, EmptyBodyIsNoBody) {
  EnvGuard env;
  RawServer server([](const RawRequest&) { return http_testing::Response("200 OK"); });
  ASSERT_TRUE(SendHTTPRequest("POST", server.Url(), "", {}));
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].Header("Transfer-Encoding"), std::nullopt);
  EXPECT_EQ(seen[0].Header("Content-Type"), std::nullopt);
}

TEST(SendHTTPRequestTest, FailuresAreLoggedOnceAndReturned) {
  EnvGuard env;
  // Answering nullopt leaves the client waiting, so only its own time-out can end the call.
  RawServer stalled([](const RawRequest&) -> std::optional<std::string> { return std::nullopt; });
  struct Case {
    std::string name;
    std::string method;
    std::string url;
    std::string timeout;
    std::string error;
    int connections;  // what the server saw
  };
  const Case cases[] = {
      {"time-out", "POST", stalled.Url("/slow"), "1", "time-out of 1s exceeded", 1},
      {"no scheme", "POST", "127.0.0.1:" + std::to_string(stalled.port()) + "/x", "1",
       "missing scheme", 0},
      {"bad method", "BAD METHOD", stalled.Url(), "1", "invalid method", 0},
  };
  // The server is shared by all cases and its count never resets, so the expected total is
  // accumulated: 1 after the time-out, and still 1 after the two requests that are refused before
  // connecting.
  int connections = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set ahead of each call, since the limit is taken from the environment; "1" keeps the stalled
    // case short.
    env.Set("HTTP_TIMEOUT", c.timeout);
    // Created anew for each case, so the single entry expected below belongs to this call.
    LogCapture log;
    auto response = SendHTTPRequest(c.method, c.url, "[]", {});
    ASSERT_FALSE(response);
    EXPECT_THAT(response.error().message(), HasSubstr(c.error));
    auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, "ERROR");
    EXPECT_EQ(entries[0].message, response.error().message());
    connections += c.connections;
    EXPECT_EQ(stalled.Connections(), connections);
  }
}

}  // namespace
}  // namespace utils
