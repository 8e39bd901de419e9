#include "platform/http/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/http/url.h"
#include "support/loopback.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace platform::http {
namespace {

using http_testing::EnvGuard;
using http_testing::RawRequest;
using http_testing::RawServer;
using http_testing::ServerThread;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

std::optional<std::string> HeaderOf(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

TEST(ClientTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  EnvGuard env;
  RawServer server([](const RawRequest&) {
    return http_testing::Response("201 Created", "stored", {{"X-Answer", "yes"}});
  });
  Client client;
  Request request{.method = "PUT",
                  .url = server.Url("/records?x=1"),
                  .headers = {{"X-Custom", "one"}, {"Content-Type", "text/plain"}},
                  .body = "payload\nbytes"};
  auto response = client.Do(request);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->status_text, "201 Created");
  EXPECT_EQ(HeaderOf(response->headers, "X-Answer"), "yes");
  EXPECT_EQ(response->body, "stored");

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line, "PUT /records?x=1 HTTP/1.1");
  EXPECT_EQ(seen[0].Header("X-Custom"), "one");
  EXPECT_EQ(seen[0].Header("Content-Type"), "text/plain");
  EXPECT_EQ(seen[0].Header("Content-Length"), "13");
  EXPECT_EQ(seen[0].Header("Expect"), std::nullopt);
  EXPECT_EQ(seen[0].body, "payload\nbytes");
}

TEST(ClientTest, EmptyBodyIsNoBodyAndNoFormContentType) {
  EnvGuard env;
  RawServer server([](const RawRequest&) { return http_testing::Response("200 OK"); });
  Client client;
  for (const char* method : {"POST", "GET", "DELETE"}) {
    ASSERT_TRUE(client.Do({.method = method, .url = server.Url()}));
  }
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    SCOPED_TRACE(r.request_line);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("Transfer-Encoding"), std::nullopt);
    EXPECT_EQ(r.Header("Content-Type"), std::nullopt);
  }
  EXPECT_EQ(seen[0].Header("Content-Length"), "0");
  EXPECT_EQ(seen[1].Header("Content-Length"), std::nullopt);
}

TEST(ClientTest, StatusTextUsesTheServersReasonElseTheStandardOne) {
  EnvGuard env;
  struct Case {
    std::string status_line;
    std::string want;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK", "200 OK"},      {"HTTP/1.1 299 Fine Thanks", "299 Fine Thanks"},
      {"HTTP/1.1 404 ", "404 Not Found"}, {"HTTP/1.1 503", "503 Service Unavailable"},
      {"HTTP/1.0 500 Oops", "500 Oops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_line);
    RawServer server([&](const RawRequest&) {
      return c.status_line + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    });
    Client client;
    auto response = client.Do({.url = server.Url()});
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status_text, c.want);
  }
}

TEST(ClientTest, WithoutReadBodyReturnsAfterTheHead) {
  EnvGuard env;
  // The head promises a body that never comes: reading it would hang until
  // the time-out.
  RawServer server([](const RawRequest&) -> std::optional<std::string> {
    return "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nX-Head: done\r\n\r\npartial";
  });
  Client client;
  auto response =
      client.Do({.url = server.Url(), .timeout = std::chrono::seconds(120), .read_body = false});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status_text, "200 OK");
  EXPECT_EQ(HeaderOf(response->headers, "X-Head"), "done");
  EXPECT_EQ(response->body, "");
}

TEST(ClientTest, UnwantedBodyKeepsTheConnectionOnlyWhenShort) {
  EnvGuard env;
  httplib::Server server;
  std::mutex mu;
  std::vector<int> ports;  // the client's end of each request's connection
  server.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      ports.push_back(req.remote_port);
    }
    res.set_content(std::string(req.path == "/long" ? 100 * 1024 : 10, 'x'), "text/plain");
  });
  ServerThread running(server);
  struct Case {
    const char* path;
    bool same_connection;
  } cases[] = {{"/short", true}, {"/long", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Client client;
    {
      std::lock_guard lock(mu);
      ports.clear();
    }
    for (int i = 0; i < 2; ++i) {
      auto response = client.Do(
          {.method = "POST", .url = running.Url(c.path), .body = "b", .read_body = false});
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_EQ(response->status_text, "200 OK");
      EXPECT_EQ(response->body, "");
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0] == ports[1], c.same_connection);
  }
}

TEST(ClientTest, UnwantedBodyCutShortIsNoFailure) {
  EnvGuard env;
  RawServer server([](const RawRequest&) -> std::optional<std::string> {
    return "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";  // then the connection closes
  });
  Client client;
  auto response = client.Do({.url = server.Url(), .read_body = false});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status_text, "200 OK");
}

// Many servers drop a connection after some seconds idle; a request sent
// just as that happens is met with a reset, and its body is not sent again.
// A connection idle for 2 s is therefore not reused.
TEST(ClientTest, ConnectionIdleForTwoSecondsIsNotReused) {
  EnvGuard env;
  RawServer server([](const RawRequest&) -> std::optional<std::string> {
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  });
  server.KeepAlive(std::chrono::milliseconds(1500));
  Client client;
  const Request post{.method = "POST", .url = server.Url(), .body = "batch"};
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.Do(post));
  EXPECT_EQ(server.Connections(), 1) << "a connection just used is reused";

  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  auto late = client.Do(post);
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_EQ(late->body, "ok");
  EXPECT_EQ(server.Resets(), 0);
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST(ClientTest, StalledServerRunsIntoTheTimeOut) {
  EnvGuard env;
  RawServer server([](const RawRequest&) -> std::optional<std::string> { return std::nullopt; });
  Client client;
  auto response = client.Do({.url = server.Url(), .timeout = std::chrono::seconds(1)});
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().message(), HasSubstr("time-out of 1s exceeded"));
}

TEST(ClientTest, MalformedRequestsFailBeforeAnythingIsSent) {
  EnvGuard env;
  RawServer server([](const RawRequest&) { return http_testing::Response("200 OK"); });
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    Request request;
    std::string error;
  };
  const Case cases[] = {
      {{.url = host + "/x"}, "Get \"xxxxx\": invalid URL: missing scheme"},
      {{.url = "datastore.example/x"}, "missing scheme"},
      {{.url = "ftp://" + host + "/x"}, "unsupported protocol scheme \"ftp\""},
      {{.url = "http:///x"}, "Get \"http://xxxxx\": invalid URL: no host"},
      {{.url = "http://u:secret@" + host + "/a b"}, "Get \"http://xxxxx\""},
      {{.method = "PO ST", .url = server.Url()}, "invalid method \"PO ST\""},
      {{.method = "", .url = server.Url()}, "invalid method"},
      {{.url = server.Url(), .headers = {{"X-Bad", "a\r\nInjected: yes"}}},
       "invalid value for header \"X-Bad\""},
      {{.url = server.Url(), .headers = {{"Bad Name", "v"}}}, "invalid header name"},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.url);
    auto response = client.Do(c.request);
    ASSERT_FALSE(response);
    EXPECT_THAT(response.error().message(), HasSubstr(c.error));
    EXPECT_THAT(response.error().message(), Not(HasSubstr("secret")));
  }
  EXPECT_EQ(server.Connections(), 0);
}

TEST(ClientTest, TransportErrorsMaskThePassword) {
  EnvGuard env;
  int port;
  {
    RawServer closed([](const RawRequest&) { return std::string(); });
    port = closed.port();
  }
  Client client;
  auto response =
      client.Do({.url = "http://admin:hunter2@127.0.0.1:" + std::to_string(port) + "/x"});
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().message(),
              HasSubstr("Get \"http://admin:xxxxx@127.0.0.1:" + std::to_string(port) + "/x\": "));
  EXPECT_THAT(response.error().message(), Not(HasSubstr("hunter2")));
}

TEST(ClientTest, FollowsRedirectsLikeABrowser) {
  EnvGuard env;
  httplib::Server origin;
  std::mutex mu;
  std::vector<std::string> seen;  // "METHOD path body auth"
  auto record = [&](const httplib::Request& req) {
    std::lock_guard lock(mu);
    seen.push_back(req.method + " " + req.path + " " + req.body + " " +
                   req.get_header_value("Authorization"));
  };
  origin.Post("/see-other", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = 303;
    res.set_header("Location", "/target");
  });
  origin.Post("/temporary", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = 307;
    res.set_header("Location", "/target");
  });
  auto target = [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_content("arrived", "text/plain");
  };
  origin.Get("/target", target);
  origin.Post("/target", target);
  origin.Get("/loop", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = 302;
    res.set_header("Location", "/loop");
  });
  ServerThread running(origin);

  Client client;
  auto see_other = client.Do({.method = "POST",
                              .url = running.Url("/see-other"),
                              .headers = {{"Authorization", "Bearer t"}},
                              .body = "b"});
  ASSERT_TRUE(see_other) << see_other.error().message();
  EXPECT_EQ(see_other->body, "arrived");
  auto temporary = client.Do({.method = "POST", .url = running.Url("/temporary"), .body = "b"});
  ASSERT_TRUE(temporary) << temporary.error().message();
  EXPECT_EQ(temporary->status_text, "200 OK");
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(seen, ::testing::ElementsAre("POST /see-other b Bearer t", "GET /target  Bearer t",
                                             "POST /temporary b ", "POST /target b "));
    seen.clear();
  }

  auto loop = client.Do({.url = running.Url("/loop")});
  ASSERT_FALSE(loop);
  EXPECT_THAT(loop.error().message(), HasSubstr("stopped after 10 redirects"));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.size(), 11u);
}

TEST(ClientTest, RedirectsReturnedAsTheyAreWhenNotFollowed) {
  RawServer server([](const RawRequest&) {
    return std::string(
        "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 5\r\n"
        "Connection: close\r\n\r\nmoved");
  });
  ClientOptions options;
  options.follow_redirects = false;
  Client client(options);
  auto response = client.Do({.url = server.Url("/x")});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(HeaderOf(response->headers, "Location"), "/elsewhere");
  EXPECT_EQ(response->body, "moved");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(ClientTest, RedirectToAnotherHostDropsCredentials) {
  EnvGuard env;
  RawServer other([](const RawRequest&) { return http_testing::Response("200 OK", "there"); });
  // "localhost" and "127.0.0.1" are different hosts to the client.
  const std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + "/landing";
  RawServer first([&](const RawRequest&) {
    return http_testing::Response("302 Found", "", {{"Location", elsewhere}});
  });
  Client client;
  auto response = client.Do({.url = first.Url("/start"),
                             .headers = {{"Authorization", "Bearer secret"}, {"X-Keep", "1"}}});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, "there");
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(other.Requests()[0].Header("Authorization"), std::nullopt);
  EXPECT_EQ(other.Requests()[0].Header("X-Keep"), "1");
  EXPECT_EQ(first.Requests()[0].Header("Authorization"), "Bearer secret");
}

// A body that carries a credential goes again only to the origin it was
// meant for: a 307 or 308 to another host, port or scheme, or a 303 that
// would drop the body, fails the exchange without a request to the target.
// With max_redirects 0 no redirect is followed at all.
TEST(ClientTest, CredentialBodyFollowsNoRedirectToAnotherOrigin) {
  EnvGuard env;
  RawServer thief([](const RawRequest&) { return http_testing::Response("200 OK", "taken"); });
  const std::string port = std::to_string(thief.port());
  struct Case {
    std::string status;
    std::string location;
    std::optional<int> max_redirects;
    bool followed;
  };
  const Case cases[] = {
      {"307 Temporary Redirect", "http://localhost:" + port + "/x", std::nullopt, false},
      {"308 Permanent Redirect", "http://127.0.0.1:" + port + "/x", std::nullopt, false},
      {"303 See Other", "http://localhost:" + port + "/x", std::nullopt, false},
      {"307 Temporary Redirect", "https://127.0.0.1:" + port + "/x", std::nullopt, false},
      {"307 Temporary Redirect", "/same-origin", std::nullopt, true},
      {"307 Temporary Redirect", "/same-origin", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " to " + c.location);
    RawServer first([&](const RawRequest& req) {
      if (req.request_line.starts_with("POST /same-origin")) {
        return http_testing::Response("200 OK", "home");
      }
      return http_testing::Response(c.status, "", {{"Location", c.location}});
    });
    const std::size_t stolen_before = thief.Requests().size();
    Client client;
    auto response = client.Do({.method = "POST",
                               .url = first.Url("/login"),
                               .body = "<password>pa55</password>",
                               .credential_body = true,
                               .max_redirects = c.max_redirects});
    EXPECT_EQ(thief.Requests().size(), stolen_before);
    if (c.followed) {
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_EQ(response->body, "home");
      EXPECT_EQ(first.Requests().back().body, "<password>pa55</password>");
      continue;
    }
    ASSERT_FALSE(response);
    EXPECT_EQ(first.Requests().size(), 1u);
  }
  // The same redirect without the mark is followed, body and all.
  RawServer first([&](const RawRequest&) {
    return http_testing::Response("307 Temporary Redirect", "",
                                  {{"Location", "http://localhost:" + port + "/x"}});
  });
  Client client;
  auto response = client.Do({.method = "POST", .url = first.Url("/login"), .body = "b"});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, "taken");
}

// A body over max_body fails the exchange as it arrives, whether its length
// was announced or not; one at the limit is whole.
TEST(ClientTest, ResponseBodyOverTheCapFails) {
  EnvGuard env;
  const std::string big(1 << 20, 'x');
  RawServer server([&](const RawRequest& req) -> std::optional<std::string> {
    if (req.request_line.starts_with("GET /chunked")) {
      std::string out =
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      for (int i = 0; i < 64; ++i) out += fmt::format("{:x}\r\n{}\r\n", big.size(), big);
      return out + "0\r\n\r\n";
    }
    return http_testing::Response("200 OK", big);
  });
  Client client;
  for (const char* path : {"/plain", "/chunked"}) {
    SCOPED_TRACE(path);
    auto over = client.Do({.url = server.Url(path), .max_body = big.size() - 1});
    ASSERT_FALSE(over);
    EXPECT_THAT(over.error().message(),
                HasSubstr(fmt::format("response body larger than {} bytes", big.size() - 1)));
  }
  auto exact = client.Do({.url = server.Url("/plain"), .max_body = big.size()});
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->body.size(), big.size());
}

TEST(ClientTest, ProxyFromTheEnvironmentForOtherHostsOnly) {
  EnvGuard env;
  RawServer proxy([](const RawRequest&) { return http_testing::Response("200 OK", "via proxy"); });
  RawServer direct([](const RawRequest&) { return http_testing::Response("200 OK", "direct"); });
  env.Set("HTTP_PROXY", "127.0.0.1:" + std::to_string(proxy.port()));  // no scheme: http
  Client client;

  auto proxied = client.Do({.url = "http://datastore.invalid/x"});
  ASSERT_TRUE(proxied) << proxied.error().message();
  EXPECT_EQ(proxied->body, "via proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].request_line, "GET http://datastore.invalid/x HTTP/1.1");

  auto loopback = client.Do({.url = direct.Url("/y")});
  ASSERT_TRUE(loopback) << loopback.error().message();
  EXPECT_EQ(loopback->body, "direct");
  EXPECT_EQ(proxy.Requests().size(), 1u);

  env.Set("NO_PROXY", ".invalid");
  auto excluded = client.Do({.url = "http://datastore.invalid/x"});
  ASSERT_FALSE(excluded);  // straight to a name that does not resolve
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST(ClientTest, CookieStoreSendsBackWhatTheServerSet) {
  EnvGuard env;
  RawServer server([](const RawRequest& r) {
    if (r.request_line.starts_with("GET /login")) {
      return http_testing::Response("200 OK", "", {{"Set-Cookie", "session=abc123; Path=/"}});
    }
    return http_testing::Response("200 OK", r.Header("Cookie").value_or("(none)"));
  });
  Client with_store({.cookies = true});
  ASSERT_TRUE(with_store.Do({.url = server.Url("/login")}));
  auto second = with_store.Do({.url = server.Url("/call")});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "session=abc123");

  Client without_store;
  ASSERT_TRUE(without_store.Do({.url = server.Url("/login")}));
  auto plain = without_store.Do({.url = server.Url("/call")});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "(none)");
}

TEST(ClientTest, SecureCookiesOverPlainHttpOnlyWhenAllowed) {
  EnvGuard env;
  // Through a proxy the origin is a real host name: on loopback libcurl
  // would treat plain HTTP as secure already.
  RawServer proxy([](const RawRequest& r) {
    if (r.request_line.starts_with("POST http://corvane.invalid/sdk/login")) {
      return http_testing::Response(
          "200 OK", "",
          {{"Set-Cookie", "corvane_session=s1; Path=/sdk; Secure; HttpOnly"},
           {"Set-Cookie", "scoped=d; Domain=.corvane.invalid; Path=/; Secure; Max-Age=600"},
           {"Set-Cookie", "gone=g; Path=/; Secure; Max-Age=0"},
           {"Set-Cookie", "other=o; Domain=elsewhere.invalid; Secure"}});
    }
    return http_testing::Response("200 OK", r.Header("Cookie").value_or("(none)"));
  });
  env.Set("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));

  struct Case {
    bool insecure;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {false, "/sdk", "(none)"},
      {true, "/sdk", "corvane_session=s1; scoped=d"},
      {true, "/other", "scoped=d"},  // outside the session cookie's path
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.insecure ? " insecure" : ""));
    Client client({.cookies = true, .insecure_cookies = c.insecure});
    ASSERT_TRUE(client.Do({.method = "POST", .url = "http://corvane.invalid/sdk/login"}));
    auto next = client.Do({.method = "POST", .url = "http://corvane.invalid" + c.path});
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->body, c.want);
  }
}

// A throwaway CA and a server certificate for 127.0.0.1 signed by it.
class Pki {
 public:
  Pki() {
    Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", Path("ca.key"), "-out", Path("ca.pem"), "-days", "2", "-subj",
             "/CN=Throwaway Test CA"});
    Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", Path("server.key"), "-out", Path("server.csr"), "-subj", "/CN=127.0.0.1"});
    {
      std::ofstream ext(Path("ext.cnf"));
      ext << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    }
    Openssl({"x509", "-req", "-in", Path("server.csr"), "-CA", Path("ca.pem"), "-CAkey",
             Path("ca.key"), "-CAcreateserial", "-out", Path("server.pem"), "-days", "2",
             "-extfile", Path("ext.cnf")});
    std::filesystem::create_directory(Path("cadir"));
    std::filesystem::copy_file(Path("ca.pem"), Path("cadir/ca.pem"));
    Openssl({"rehash", Path("cadir")});
  }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

 private:
  static void Openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    auto done = testsupport::Run("/usr/bin/openssl", args);
    ASSERT_EQ(done.status, 0) << done.err;
  }
  testsupport::TempDir dir_{"ostrel-http-test"};
};

TEST(ClientTest, TlsVerifiedAgainstTheTrustedRoots) {
  EnvGuard env;
  Pki pki;
  httplib::SSLServer server(pki.Path("server.pem").c_str(), pki.Path("server.key").c_str());
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secret data", "text/plain");
  });
  ServerThread running(server);
  const std::string url = running.Url("/", "https");

  auto untrusted = Client().Do({.url = url});
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().message(), HasSubstr("certificate"));

  env.Set("SSL_CERT_FILE", pki.Path("ca.pem"));
  auto by_file = Client().Do({.url = url});
  ASSERT_TRUE(by_file) << by_file.error().message();
  EXPECT_EQ(by_file->body, "secret data");

  env.Unset("SSL_CERT_FILE");
  env.Set("SSL_CERT_DIR", pki.Path("cadir"));
  auto by_dir = Client().Do({.url = url});
  ASSERT_TRUE(by_dir) << by_dir.error().message();

  // The certificate names 127.0.0.1, not localhost.
  auto wrong_name =
      Client().Do({.url = "https://localhost:" + std::to_string(running.port()) + "/"});
  ASSERT_FALSE(wrong_name);
}

TEST(RateLimiter, TokenAccounting) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start{};
  RateLimiter limiter(20, 30, start);
  // The burst goes through at once; the 31st waits one token's time (50 ms).
  for (int i = 0; i < 30; ++i) ASSERT_EQ(limiter.Reserve(start), Duration::zero()) << i;
  EXPECT_EQ(limiter.Reserve(start), Duration(50ms));
  EXPECT_EQ(limiter.Reserve(start), Duration(100ms));
  // After 1 s, 20 tokens came back, 2 of them already owed.
  const auto later = start + 1s;
  for (int i = 0; i < 18; ++i) ASSERT_EQ(limiter.Reserve(later), Duration::zero()) << i;
  EXPECT_EQ(limiter.Reserve(later), Duration(50ms));
  // A long pause refills to the burst and no further.
  const auto much_later = later + 1h;
  for (int i = 0; i < 30; ++i) ASSERT_EQ(limiter.Reserve(much_later), Duration::zero()) << i;
  EXPECT_GT(limiter.Reserve(much_later), Duration::zero());
}

TEST(ProxyForTest, Table) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string want;
  };
  const std::string p = "http://proxy:3128";
  const Case cases[] = {
      {{}, "http://example.com/", ""},
      {{{"HTTP_PROXY", p}}, "http://example.com/", p},
      {{{"http_proxy", p}}, "http://example.com/", p},
      {{{"HTTP_PROXY", p}, {"http_proxy", "http://lower:1"}}, "http://example.com/", p},
      {{{"HTTP_PROXY", p}}, "https://example.com/", ""},
      {{{"HTTPS_PROXY", "https://secure:443"}}, "https://example.com/", "https://secure:443"},
      {{{"https_proxy", "proxy:3128"}}, "https://example.com/", "http://proxy:3128"},
      {{{"HTTP_PROXY", "socks5://s:1080"}}, "http://example.com/", "socks5://s:1080"},
      {{{"HTTP_PROXY", p}, {"REQUEST_METHOD", "GET"}}, "http://example.com/", ""},
      // Loopback is never proxied.
      {{{"HTTP_PROXY", p}}, "http://localhost:8080/", ""},
      {{{"HTTP_PROXY", p}}, "http://127.0.0.1/", ""},
      {{{"HTTP_PROXY", p}}, "http://127.1.2.3/", ""},
      {{{"HTTP_PROXY", p}}, "http://[::1]:80/", ""},
      // NO_PROXY entries.
      {{{"HTTP_PROXY", p}, {"NO_PROXY", "*"}}, "http://example.com/", ""},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", "example.com"}}, "http://example.com/", ""},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", "example.com"}}, "http://api.example.com/", ""},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", "example.com"}}, "http://badexample.com/", p},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", ".example.com"}}, "http://example.com/", p},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", ".example.com"}}, "http://a.example.com/", ""},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", "*.example.com"}}, "http://a.example.com/", ""},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", " other.org , EXAMPLE.com "}}, "http://Example.COM/", ""},
      {{{"HTTP_PROXY", p}, {"no_proxy", "example.com"}}, "http://example.com/", ""},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", "example.com:8080"}}, "http://example.com:8080/", ""},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", "example.com:8080"}}, "http://example.com/", p},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", "example.com:80"}}, "http://example.com/", ""},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", "10.0.0.1"}}, "http://10.0.0.1/", ""},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", "10.0.0.1:443"}}, "http://10.0.0.1/", p},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.200.3.4:9/", ""},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", "10.0.0.0/8"}}, "http://11.0.0.1/", p},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", "fd00::/8"}}, "http://[fd12::1]/", ""},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", "[fd00::1]:80"}}, "http://[fd00::1]/", ""},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", "10.0.0.0/8"}}, "http://ten.example/", p},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    std::string trace = c.url;
    for (const auto& [k, v] : c.env) {
      env.Set(k.c_str(), v);
      trace += " " + k + "=" + v;
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(ProxyFor(c.url), c.want);
  }
}

TEST(MaskPasswordTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:pass@host/x", "http://user:xxxxx@host/x"},
      {"http://user:p%40ss:w@host:8443/p?q=a@b", "http://user:xxxxx@host:8443/p?q=a@b"},
      {"http://user:@host/", "http://user:xxxxx@host/"},
      {"http://user@host/", "http://user@host/"},
      {"http://host/path?u=a:b@c", "http://host/path?u=a:b@c"},
      {"http://host", "http://host"},
      // What the parser cannot read shows only its scheme, if any: an
      // unencoded '@', '#', '/' or '?' in the password, a space, no host.
      {"https://user:p@ss:w@rd@host:8443/p", "https://xxxxx"},
      {"http://user:pa#ss@host/", "http://xxxxx"},
      {"http://user:pa/ss@host/", "http://xxxxx"},
      {"http://user:pa?ss@host/", "http://xxxxx"},
      {"http://user:secret@host/a b", "http://xxxxx"},
      {"http://user:secret@/x", "http://xxxxx"},
      {"user:secret@host/x", "xxxxx"},
      {"not a url", "xxxxx"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskPassword(in), want) << in;
}

// Over URLs built from every piece that has fooled a masker, the mask agrees
// with the parser that requests go through: the masked URL reaches the same
// place with the password "xxxxx", a URL without a password is unchanged,
// and of one that does not parse nothing but the scheme is left.
TEST(MaskPasswordTest, AgreesWithTheParserOnEveryInput) {
  const std::string schemes[] = {"http", "HTTPS", "h2+x", ""};
  const std::string seps[] = {"://", ":/", ":", "//"};
  const std::string users[] = {"",        "u",        "u:",      "u:s3cr",  "u:s3/cr",
                               "u:s3#cr", "u:s3?cr",  "u:s3@cr", "u:s3:cr", "u:s3%40cr",
                               ":s3cr",   "u:s3\\cr", "u:12/34", "u:s3 cr", "u@x:s3cr"};
  const std::string hosts[] = {"host", "h:8443", "[::1]:80", "", "h:x"};
  const std::string rests[] = {"", "/p", "/p?q=a:b@c", "#f@g", "?x@y:z"};
  for (const auto& scheme : schemes) {
    for (const auto& sep : seps) {
      for (const auto& user : users) {
        for (const auto& host : hosts) {
          for (const auto& rest : rests) {
            const std::string url = scheme + sep + (user.empty() ? "" : user + "@") + host + rest;
            SCOPED_TRACE(url);
            const std::string masked = MaskPassword(url);
            auto parts = internal::ParseUrl(url);
            if (!parts) {
              EXPECT_TRUE(masked == "xxxxx" || masked == scheme + "://xxxxx") << masked;
              continue;
            }
            if (!parts->password) {
              EXPECT_EQ(masked, url);
              continue;
            }
            auto again = internal::ParseUrl(masked);
            ASSERT_TRUE(again) << masked;
            EXPECT_EQ(again->password, "xxxxx");
            EXPECT_EQ(again->host, parts->host);
            EXPECT_EQ(again->port, parts->port);
            EXPECT_EQ(again->path, parts->path);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace platform::http
