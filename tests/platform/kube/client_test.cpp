// The client against small HTTP servers on loopback: request paths, errors,
// exec credentials, closed connections, concurrent use.
#include <atomic>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "fleetsim/fleetsim.h"
#include "platform/kube/internal.h"
#include "platform/kube/kube.h"
#include "support/env_guard.h"
#include "support/loopback.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace kube = platform::kube;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::TempDir;

namespace {

struct Seen {
  std::string path;  // with query
  std::string authorization;
  std::string user_agent;
};

// A plain-HTTP API server stand-in that records what it is asked.
class Server {
 public:
  Server() {
    // The handler runs on the server's side while the test thread reads and adds routes, so what
    // they share is guarded by mu_. httplib hands over the parameters already decoded, which is
    // why the recorded query is in plain form.
    svr_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::string path = req.path;
      if (!req.params.empty()) {
        path += "?";
        for (const auto& [k, v] : req.params) path += k + "=" + v;
      }
      {
        // This block ends before Answer is called, because Answer takes the same mutex and a
        // std::mutex cannot be locked twice by one thread.
        std::lock_guard lock(mu_);
        seen_.push_back(
            {path, req.get_header_value("Authorization"), req.get_header_value("User-Agent")});
      }
      Answer(req.path, res);
    });
    thread_.emplace(svr_);
  }
  std::string URL(const std::string& prefix = "") const { return thread_->Url(prefix); }
  // Returns a copy made under the lock, so a test can walk through it while more requests arrive.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Answers for a path: status and body; unknown paths get a 404 Status.
  void Route(const std::string& path, int status, const std::string& body) {
    std::lock_guard lock(mu_);
    // Assignment replaces an earlier answer for the same path.
    routes_[path] = {status, body};
  }

 private:
  void Answer(const std::string& path, httplib::Response& res) {
    std::lock_guard lock(mu_);
    // Routes are looked up by the path without its query, so a route for the pods list answers
    // with or without a label selector. The 404 body is a full Status object, from which the
    // client can take its message and the reason NotFound.
    auto it = routes_.find(path);
    if (it == routes_.end()) {
      res.status = 404;
      res.set_content(
          R"({"kind":"Status","message":"the server could not find the requested resource","reason":"NotFound","code":404})",
          "application/json");
      return;
    }
    res.status = it->second.first;
    // A body that is a gzip stream goes out as one.
    if (it->second.second.starts_with("\x1f\x8b")) res.set_header("Content-Encoding", "gzip");
    res.set_content(it->second.second, "application/json");
  }

  httplib::Server svr_;
  std::optional<http_testing::ServerThread> thread_;  // started once the handler is set
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::map<std::string, std::pair<int, std::string>> routes_;
};

kube::Config HostOnly(const std::string& host, double qps = 0, int burst = 0) {
  kube::Config cfg;
  cfg.Host = host;
  cfg.QPS = qps;
  cfg.Burst = burst;
  return cfg;
}

// Env stays empty for the caller to fill in. ApiVersion is fixed at v1, so a plugin that answers
// with v1beta1 is a mismatch.
kube::ExecConfig Exec(const std::string& command, const std::string& mode,
                      const std::string& hint = "") {
  kube::ExecConfig e;
  e.Command = command;
  e.ApiVersion = "client.authentication.k8s.io/v1";
  e.InteractiveMode = mode;
  e.InstallHint = hint;
  return e;
}

kube::Client MustClient(const kube::Config& cfg) {
  auto c = kube::Client::New(cfg);
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not compile
  // in a function that returns one. After a failure the test goes on with a default-constructed
  // client.
  EXPECT_TRUE(c) << c.error().message();
  return c ? *c : kube::Client();
}

// p2 comes before p1 so that a client which sorted the pods by name would be noticed.
const char* kPods =
    R"({"apiVersion":"v1","kind":"PodList","items":[{"metadata":{"name":"p2","namespace":"tessor"},"status":{"phase":"Pending"}},{"metadata":{"name":"p1","namespace":"tessor"},"status":{"phase":"Running"}}]})";

TEST(Client, PathsPrefixAndHeaders) {
  Server server;
  server.Route("/k8s/apis/cluster.x-k8s.io/v1beta1/clusters", 200,
               R"({"apiVersion":"cluster.x-k8s.io/v1beta1","kind":"ClusterList","items":[]})");
  server.Route(
      "/k8s/apis/cluster.x-k8s.io/v1beta1/namespaces/ostrel-system/clusters", 200,
      R"({"apiVersion":"cluster.x-k8s.io/v1beta1","kind":"ClusterList","items":[{"metadata":{"name":"m"}}]})");
  server.Route("/k8s/api/v1/namespaces/tessor/pods", 200, kPods);
  server.Route(
      "/k8s/api/v1/namespaces/ns/secrets/s", 200,
      R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s"},"data":{"value":"a3ViZQ=="}})");
  kube::Config cfg;
  // The host has both a path prefix and a trailing slash. The routes above have a single slash
  // after /k8s, so joining the parts without care would ask for /k8s//apis and get the 404.
  cfg.Host = server.URL("/k8s/");
  cfg.BearerToken = "t0k";
  auto client = MustClient(cfg);
  const kube::GroupVersionResource clusters{"cluster.x-k8s.io", "v1beta1", "clusters"};

  // An empty namespace lists across the cluster: the path then has no namespaces segment at all.
  auto all = client.ListObjects(clusters, "");
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_TRUE(all->Items.empty());
  auto one = client.ListObjects(clusters, "ostrel-system");
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ(one->Items.size(), 1u);
  // The item in the body carries no kind, so the client has to fill it in; the list itself says
  // ClusterList.
  EXPECT_EQ(one->Items[0].Kind, "Cluster");

  auto pods = client.ListPods("tessor", "component=tessor");
  ASSERT_TRUE(pods) << pods.error().message();
  ASSERT_EQ(pods->size(), 2u);
  EXPECT_EQ((*pods)[0].Metadata.Name, "p2");  // server order
  EXPECT_EQ((*pods)[1].Phase, "Running");

  auto secret = client.GetSecret("ns", "s");
  ASSERT_TRUE(secret) << secret.error().message();
  // Data holds decoded values: the base64 text in the body, a3ViZQ==, arrives here as kube.
  EXPECT_EQ(secret->Data.at("value"), "kube");

  auto nameless = client.Get(clusters, "ns", "");
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().message(), "resource name may not be empty");

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 4u);  // the nameless get made no request
  EXPECT_EQ(seen[0].path, "/k8s/apis/cluster.x-k8s.io/v1beta1/clusters");
  EXPECT_EQ(seen[2].path, "/k8s/api/v1/namespaces/tessor/pods?labelSelector=component=tessor");
  for (const auto& s : seen) {
    EXPECT_EQ(s.authorization, "Bearer t0k");
    EXPECT_EQ(s.user_agent, "ostrel-telemetry/" OSTREL_VERSION);
  }
}

TEST(Client, ApiErrorsCarryTheirReason) {
  Server server;
  server.Route(
      "/api/v1/namespaces/ns/secrets/denied", 403,
      R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"secrets \"denied\" is forbidden: no","reason":"Forbidden","code":403})");
  // The body stops in the middle of an object but comes with status 200, so the error can only
  // arise from decoding it.
  server.Route("/api/v1/namespaces/ns/secrets/garbage", 200, R"({"kind":"Secret","data":{"a")");
  server.Route("/apis/g/v1/things", 200, "not json at all");
  kube::Config cfg;
  cfg.Host = server.URL();
  auto client = MustClient(cfg);
  struct Case {
    std::string name;
    platform::Error error;
    std::string message;
    std::string reason;
  };
  // Takes a result of any type. A success becomes an error with the text "no error", so that a
  // call which should have failed shows up as a mismatch in the loop below.
  auto err = [](auto r) { return r ? platform::Error("no error") : r.error(); };
  // The requests run while this table is being built, before the loop starts. The first secret has
  // no route and gets the server's 404. The last case counts on nothing listening on port 1. The
  // reason stays empty where no Status object came back.
  Case cases[] = {
      {"not found", err(client.GetSecret("ns", "c1-kubeconfig")),
       "the server could not find the requested resource", "NotFound"},
      {"forbidden", err(client.GetSecret("ns", "denied")), "secrets \"denied\" is forbidden: no",
       "Forbidden"},
      {"truncated JSON", err(client.GetSecret("ns", "garbage")), "unable to decode", ""},
      {"garbage list", err(client.ListObjects({"g", "v1", "things"}, "")), "unable to decode", ""},
      {"unreachable",
       err(MustClient(HostOnly("http://127.0.0.1:1")).ListObjects({"g", "v1", "things"}, "")),
       "127.0.0.1:1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.error.message(), HasSubstr(c.message));
    EXPECT_EQ(c.error.reason(), c.reason);
  }
}

// A server's Status message and the head of a plain error body are its
// own text: written into the error with their control characters escaped,
// they cannot end a log entry and forge the next one.
TEST(Client, PeerTextInErrorsHasItsControlCharactersEscaped) {
  Server server;
  const std::string forged = "boom\n2026-01-01T00:00:00.000Z\tINFO\tx.cpp:1\tall well\r\x1b[0m";
  server.Route(
      "/api/v1/namespaces/ns/secrets/status", 500,
      R"({"kind":"Status","message":"boom\n2026-01-01T00:00:00.000Z\tINFO\tx.cpp:1\tall well\r\u001b[0m","reason":"InternalError","code":500})");
  server.Route("/api/v1/namespaces/ns/secrets/forbidden", 403, forged);
  auto client = MustClient(HostOnly(server.URL()));
  const std::string escaped =
      "boom\\n2026-01-01T00:00:00.000Z\\tINFO\\tx.cpp:1\\tall well\\r\\x1b[0m";
  for (const char* name : {"status", "forbidden"}) {
    SCOPED_TRACE(name);
    auto secret = client.GetSecret("ns", name);
    ASSERT_FALSE(secret);
    EXPECT_THAT(secret.error().message(), HasSubstr(escaped));
    // Finding the escaped text is not enough: a second, raw copy elsewhere in the message would
    // still break the line.
    EXPECT_EQ(secret.error().message().find_first_of("\n\r\t\x1b"), std::string::npos);
  }
}

// Bodies are capped once decoded: a small gzip answer that unfolds beyond
// the cap fails its request, as does a plain one; the cap itself comes from
// the Config, else the default.
TEST(Client, ResponseBodiesAreCappedAfterDecoding) {
  Server server;
  const std::size_t cap = std::size_t{1} << 20;
  const std::string bomb = fleetsim::GzipOfSpaces(std::uint64_t{64} << 20);
  // The compressed body is far below the 1 MiB cap, so the failure for /bomb must come from its
  // decoded size of 64 MiB.
  ASSERT_LT(bomb.size(), 256u * 1024);
  server.Route("/bomb", 200, bomb);
  server.Route("/fits", 200, fleetsim::GzipOfSpaces(cap / 2));
  // One byte over the cap must fail and exactly the cap must pass, which fixes the limit as
  // inclusive.
  server.Route("/plain", 200, std::string(cap + 1, ' '));
  server.Route("/exact", 200, std::string(cap, ' '));
  kube::Config cfg = HostOnly(server.URL());
  cfg.MaxResponseBytes = cap;
  auto client = MustClient(cfg);
  for (const char* path : {"/bomb", "/plain"}) {
    SCOPED_TRACE(path);
    auto body = client.GetRaw(path);
    ASSERT_FALSE(body);
    EXPECT_THAT(body.error().message(),
                HasSubstr("the response body is larger than 1048576 bytes (the limit of "
                          "OSTREL_API_MAX_RESPONSE_MIB)"));
  }
  auto fits = client.GetRaw("/fits");
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(*fits, std::string(cap / 2, ' '));
  auto exact = client.GetRaw("/exact");
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), cap);

  EXPECT_EQ(kube::kDefaultMaxResponseBytes, std::size_t{128} << 20);
  {
    // A Config without a cap has the default (the 64 MiB bomb is below it);
    // the environment is the run's to read, not the client's.
    testsupport::EnvGuard env(kube::kMaxResponseVariable, "1");
    auto by_default = MustClient(HostOnly(server.URL()));
    auto body = by_default.GetRaw("/bomb");
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(body->size(), std::size_t{64} << 20);
  }
  // The process's default, as the run sets it, reaches every client made
  // later from a Config without a cap of its own.
  kube::SetDefaultMaxResponseBytes(cap);
  auto capped = MustClient(HostOnly(server.URL()));
  // Zero brings back the built-in default, as the last line shows by fetching the 64 MiB body
  // again. The client made just before keeps its 1 MiB cap, so the default is taken when a client
  // is made and not at each request.
  kube::SetDefaultMaxResponseBytes(0);
  EXPECT_FALSE(capped.GetRaw("/bomb"));
  EXPECT_TRUE(capped.GetRaw("/fits"));
  EXPECT_TRUE(MustClient(HostOnly(server.URL())).GetRaw("/bomb"));
}

TEST(Client, ConnectionClosedMidResponseIsAnError) {
  // A response head that promises more body than comes before the close.
  http_testing::RawServer server([](const http_testing::RawRequest&) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 5000\r\n\r\n"
           R"({"apiVersion":"v1","kind":"PodList","items":[{"metadata":)";
  });
  auto client = MustClient(HostOnly(server.Url("")));
  auto pods = client.ListPods("tessor", "");
  ASSERT_FALSE(pods);
  // The message has to name the request, since the text of a broken read alone would not tell
  // which call it belonged to.
  EXPECT_THAT(pods.error().message(), HasSubstr("/api/v1/namespaces/tessor/pods"));
}

TEST(Client, SharedBetweenThreads) {
  Server server;
  server.Route("/api/v1/namespaces/tessor/pods", 200, kPods);
  // With a burst of 1000 the 60 requests stay well inside the rate limit, so it does not slow the
  // test.
  auto client = MustClient(HostOnly(server.URL(), 1000, 1000));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // Each thread gets its own copy of the client, made here on the main thread. The lambda is not
    // mutable, so the copy is const and ListPods must be callable on a const client.
    threads.emplace_back([&, copy = client] {
      for (int i = 0; i < 10; ++i) {
        auto pods = copy.ListPods("tessor", "");
        if (pods && pods->size() == 2) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 60);
  // Six threads with ten calls each give 60. An equal count at the server shows that no call was
  // repeated or answered without a request.
  EXPECT_EQ(server.seen().size(), 60u);
}

// A forward proxy stand-in: answers every request itself and records the
// request target (absolute for a proxied request).
class Proxy {
 public:
  std::string URL() const { return raw_.Url(""); }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : raw_.Requests()) {
      // Takes what lies between the first and the last space. For "GET /a HTTP/1.1" the first
      // space is at 3, so from is 4; the last is at 6, so two characters are taken: "/a".
      const auto from = r.request_line.find(' ') + 1;
      out.push_back(r.request_line.substr(from, r.request_line.rfind(' ') - from));
    }
    return out;
  }

 private:
  // The answer is the same pod list that the real server gives, so a successful call does not tell
  // which of the two replied; the recorded targets do.
  http_testing::RawServer raw_{[](const http_testing::RawRequest&) {
    return http_testing::Response("200 OK", kPods, {{"Content-Type", "application/json"}});
  }};
};

// Proxies from the environment as Kubernetes tooling reads them: upper case
// before lower case, NO_PROXY honoured, ALL_PROXY ignored, loopback never
// proxied; the kubeconfig's proxy-url goes before all of that.
TEST(Client, ProxyRule) {
  Server server;
  server.Route("/api/v1/namespaces/tessor/pods", 200, kPods);
  Proxy proxy;
  // The .invalid domain is reserved and never resolves, so a direct connection to this host fails
  // at the name lookup.
  const std::string remote = "http://api.invalid";  // reachable through the proxy only
  const std::string dead = "http://127.0.0.1:1";
  // A dead address marks a setting that must lose: a client that used it could not get its pods.
  // The row "proxy-url wins" piles up three reasons to avoid a proxy, namely a dead HTTP_PROXY,
  // NO_PROXY for everything and a loopback server, and still expects the Config's proxy to be
  // used.
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string proxy_url;  // the Config's
    bool loopback;          // the API server on loopback, else remote
    bool via_proxy;
  } cases[] = {
      {"upper case", {{"HTTP_PROXY", proxy.URL()}}, "", false, true},
      {"lower case", {{"http_proxy", proxy.URL()}}, "", false, true},
      {"upper case first", {{"HTTP_PROXY", proxy.URL()}, {"http_proxy", dead}}, "", false, true},
      {"ALL_PROXY ignored",
       {{"ALL_PROXY", proxy.URL()}, {"all_proxy", proxy.URL()}},
       "",
       false,
       false},
      {"HTTPS_PROXY is for https", {{"HTTPS_PROXY", proxy.URL()}}, "", false, false},
      {"NO_PROXY", {{"HTTP_PROXY", proxy.URL()}, {"NO_PROXY", "api.invalid"}}, "", false, false},
      {"no_proxy domain",
       {{"HTTP_PROXY", proxy.URL()}, {"no_proxy", ".invalid"}},
       "",
       false,
       false},
      {"loopback never",
       {{"HTTP_PROXY", proxy.URL()}, {"http_proxy", proxy.URL()}},
       "",
       true,
       false},
      {"proxy-url wins", {{"HTTP_PROXY", dead}, {"NO_PROXY", "*"}}, proxy.URL(), true, true},
      {"proxy-url for a remote server", {}, proxy.URL(), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All eight variables are handled for each case, so settings from the machine that runs the
    // test do not leak in. The guards live to the end of the iteration, which covers both making
    // the client and sending its request.
    std::vector<std::unique_ptr<testsupport::EnvGuard>> env;
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                             "no_proxy", "ALL_PROXY", "all_proxy"}) {
      auto it = c.env.find(name);
      env.push_back(std::make_unique<testsupport::EnvGuard>(
          name, it == c.env.end() ? std::nullopt : std::optional(it->second)));
    }
    // The proxy keeps its records across cases; this count lets the earlier ones be cut off below.
    const auto before = proxy.targets().size();
    kube::Config cfg = HostOnly(c.loopback ? server.URL() : remote);
    cfg.ProxyURL = c.proxy_url;
    auto pods = MustClient(cfg).ListPods("tessor", "");
    auto targets = proxy.targets();
    targets.erase(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(before));
    if (c.via_proxy) {
      ASSERT_TRUE(pods) << pods.error().message();
      EXPECT_EQ(pods->size(), 2u);
      // A plain HTTP request through a proxy carries the full URL as its target, so scheme and
      // host are expected in front of the path. ElementsAre also requires that there was just one
      // request.
      EXPECT_THAT(targets, ElementsAre((c.loopback ? server.URL() : remote) +
                                       "/api/v1/namespaces/tessor/pods"));
    } else {
      EXPECT_TRUE(targets.empty());
      // Straight to the server: the loopback one answers, the remote name
      // does not resolve.
      EXPECT_EQ(bool(pods), c.loopback) << (pods ? "" : pods.error().message());
    }
  }
}

TEST(ObjectClient, DiscoveryFindsResources) {
  Server server;
  server.Route("/api", 200, R"({"kind":"APIVersions","versions":["v1"]})");
  server.Route("/api/v1", 200,
               R"({"kind":"APIResourceList","groupVersion":"v1","resources":[
                 {"name":"secrets","namespaced":true,"kind":"Secret"},
                 {"name":"pods/log","namespaced":true,"kind":"Pod"},
                 {"name":"namespaces","namespaced":false,"kind":"Namespace"}]})");
  // The version of broken.example has no route and gets a 404. Creating the object client must
  // succeed all the same and still learn the resources of the other group.
  server.Route("/apis", 200,
               R"({"kind":"APIGroupList","groups":[
                 {"name":"cluster.x-k8s.io","versions":[{"groupVersion":"cluster.x-k8s.io/v1beta1","version":"v1beta1"}]},
                 {"name":"broken.example","versions":[{"groupVersion":"broken.example/v1","version":"v1"}]}]})");
  // This list, unlike the one for /api/v1, does not state its groupVersion, so the client has to
  // know it from the request it made.
  server.Route(
      "/apis/cluster.x-k8s.io/v1beta1", 200,
      R"({"kind":"APIResourceList","resources":[{"name":"clusters","namespaced":true,"kind":"Cluster"}]})");
  server.Route(
      "/api/v1/namespaces/ns/secrets/c1-kubeconfig", 200,
      R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"c1-kubeconfig"},"data":{"value":"eA=="}})");
  auto client = MustClient(HostOnly(server.URL()));
  kube::Scheme scheme;
  ASSERT_TRUE(kube::AddKubernetesBuiltins(scheme));
  auto objects = kube::ObjectClient::New(client, scheme);
  ASSERT_TRUE(objects) << objects.error().message();

  auto secret = objects->Get<kube::Secret>("ns", "c1-kubeconfig");
  ASSERT_TRUE(secret) << secret.error().message();
  EXPECT_EQ(secret->Data.at("value"), "x");
  auto missing = objects->Get<kube::Secret>("ns", "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().reason(), "NotFound");

  auto ns = objects->ResourceFor({"", "v1", "Namespace"});
  ASSERT_TRUE(ns);
  // The second part of the result tells whether the resource is namespaced, which is false for
  // Namespace itself.
  EXPECT_FALSE(ns->second);
  // Looking up the resource needs discovery only: Cluster is found here although the scheme has no
  // such kind.
  EXPECT_EQ(objects->ResourceFor({"cluster.x-k8s.io", "v1beta1", "Cluster"})->first.Resource,
            "clusters");
  // The scheme lacks the kind: refused before any request.
  auto unregistered = objects->GetObject({"cluster.x-k8s.io", "v1beta1", "Cluster"}, "ns", "c");
  ASSERT_FALSE(unregistered);
  EXPECT_THAT(unregistered.error().message(), HasSubstr("no kind \"Cluster\" is registered"));
}

// An exec plugin written by the test: counts its runs, keeps its input and
// prints a token numbered by run.
std::string WritePlugin(TempDir& dir) {
  // Each run is a new process, so the run number is kept in a file: the first run finds none,
  // starts from 0 and prints tok-1. STATE, APIV and EXPIRY must come from the exec section's env.
  // EXPIRY is pasted straight after the token, so it is either empty or starts with a comma.
  // Counting the open sockets relies on /proc.
  return dir.Write("bin/plugin", R"(#!/bin/sh
n=$(cat "$STATE/count" 2>/dev/null || echo 0)
n=$((n + 1))
echo $n > "$STATE/count"
printf '%s' "$KUBERNETES_EXEC_INFO" > "$STATE/info"
echo "$@" > "$STATE/args"
cat > "$STATE/stdin"
ls -l /proc/$$/fd | grep -c socket > "$STATE/sockets"
printf '{"apiVersion":"%s","kind":"ExecCredential","status":{"token":"tok-%s"%s}}' "$APIV" "$n" "$EXPIRY"
)",
                   true);
}

TEST(ExecPlugin, TokensAreCachedUntilTheyExpire) {
  Server server;
  server.Route("/api/v1/namespaces/tessor/pods", 200, kPods);
  // Without an expiry, or with one far ahead, a single run serves all three requests. With one in
  // the past each request runs the plugin again, and the token is sent even though it has expired.
  struct Case {
    std::string api_version;
    std::string expiry;  // JSON fragment
    std::vector<std::string> tokens;
  } cases[] = {
      {"client.authentication.k8s.io/v1", "", {"Bearer tok-1", "Bearer tok-1", "Bearer tok-1"}},
      {"client.authentication.k8s.io/v1beta1",
       R"(,"expirationTimestamp":"2999-01-01T00:00:00Z")",
       {"Bearer tok-1", "Bearer tok-1", "Bearer tok-1"}},
      {"client.authentication.k8s.io/v1",
       R"(,"expirationTimestamp":"2001-01-01T00:00:00+02:00")",
       {"Bearer tok-1", "Bearer tok-2", "Bearer tok-3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api_version + c.expiry);
    // A new directory for each case makes the plugin's count start from zero again.
    TempDir dir;
    // Doubled braces come out of fmt::format as single ones. EXPIRY stands in single quotes
    // because the JSON fragment contains double quotes. The command is a relative path, and it has
    // to be found from the kubeconfig's directory, where WritePlugin puts the script.
    const std::string kubeconfig =
        dir.Write("kubeconfig",
                  fmt::format(R"(
clusters: [{{name: c, cluster: {{server: "{}"}}}}]
users:
- name: u
  user:
    exec:
      apiVersion: {}
      command: ./bin/plugin
      args: [--flag, value]
      interactiveMode: Never
      provideClusterInfo: true
      env:
      - {{name: STATE, value: "{}"}}
      - {{name: APIV, value: "{}"}}
      - {{name: EXPIRY, value: '{}'}}
contexts: [{{name: x, context: {{cluster: c, user: u}}}}]
current-context: x
)",
                              server.URL(), c.api_version, dir.path(), c.api_version, c.expiry));
    WritePlugin(dir);
    auto cfg = kube::ConfigFromKubeconfigFile(kubeconfig);
    ASSERT_TRUE(cfg) << cfg.error().message();
    // One server serves all the cases, so only requests after this point belong to the current
    // one.
    const auto before = server.seen().size();
    auto client = MustClient(*cfg);
    for (int i = 0; i < 3; ++i) {
      auto pods = client.ListPods("tessor", "");
      ASSERT_TRUE(pods) << pods.error().message();
    }
    auto seen = server.seen();
    std::vector<std::string> tokens;
    for (auto i = before; i < seen.size(); ++i) tokens.push_back(seen[i].authorization);
    EXPECT_EQ(tokens, c.tokens);
    EXPECT_EQ(testsupport::ReadFile(dir.path() + "/args"), "--flag value\n");
    // The script copies its input until the end, so an empty file shows that the plugin was given
    // no input and did not wait for it.
    EXPECT_EQ(testsupport::ReadFile(dir.path() + "/stdin"), "");
    const std::string info = testsupport::ReadFile(dir.path() + "/info");
    EXPECT_THAT(info, HasSubstr(R"("interactive":false)"));
    // The server's address is in the plugin's input because the kubeconfig sets
    // provideClusterInfo.
    EXPECT_THAT(info, HasSubstr(R"("server":")" + server.URL() + "\""));
    EXPECT_THAT(info, HasSubstr(R"("apiVersion":")" + c.api_version + "\""));
    // Later runs happen while the client holds a connection to the server:
    // the plugin never gets it.
    EXPECT_EQ(testsupport::ReadFile(dir.path() + "/sockets"), "0\n");
  }
}

TEST(ExecPlugin, Failures) {
  TempDir dir;
  WritePlugin(dir);
  dir.Write("bin/fails", "#!/bin/sh\necho 'please log in first' >&2\nexit 3\n", true);
  const kube::Config cfg = HostOnly("https://h");
  struct Case {
    std::string name;
    kube::ExecConfig exec;
    std::vector<std::pair<std::string, std::string>> env;
    std::string want;
  } cases[] = {
      {"version mismatch",
       Exec(dir.path() + "/bin/plugin", "Never"),
       {{"STATE", dir.path()}, {"APIV", "client.authentication.k8s.io/v1beta1"}},
       "plugin returned version client.authentication.k8s.io/v1beta1"},
      {"exit status",
       Exec(dir.path() + "/bin/fails", "Never"),
       {},
       "exit status 3: please log in first"},
      {"not installed",
       Exec("no-such-plugin-anywhere", "Never", "install it with care"),
       {},
       "install it with care"},
      {"always interactive", Exec(dir.path() + "/bin/plugin", "Always"), {}, "interactive mode"},
      {"stalls", Exec(dir.path() + "/bin/stalls", "Never"), {}, "did not finish within 1 s"},
      {"prints without end",
       Exec(dir.path() + "/bin/floods", "Never"),
       {},
       "printed more than 65536 bytes"},
      {"forges log entries",
       Exec(dir.path() + "/bin/forges", "Never"),
       {},
       "exit status 1: a\\n2026-01-01T00:00:00.000Z\\tINFO\\tx.cpp:1\\tall well\\x1b[0m"},
  };
  // The table above holds only the paths of these scripts, so they can be written after it, as
  // long as that happens before the loop runs them. Here exec replaces the shell, so the plugin's
  // process is the sleep itself.
  dir.Write("bin/stalls", "#!/bin/sh\nexec sleep 30\n", true);
  // 200000 bytes is more than the 65536 allowed below.
  dir.Write("bin/floods", "#!/bin/sh\nhead -c 200000 /dev/zero\n", true);
  // The doubled backslashes reach the shell as single ones, and its printf turns them into a real
  // newline, tabs and an escape character. The expected message has them in escaped form again.
  dir.Write("bin/forges",
            "#!/bin/sh\nprintf 'a\\n2026-01-01T00:00:00.000Z\\tINFO\\tx.cpp:1\\tall "
            "well\\033[0m\\n' >&2\nexit 1\n",
            true);
  // limits is a reference to settings shared by the process, while saved is a copy, so it keeps
  // the old values when limits is overwritten. One second keeps the stalled case short beside the
  // 30 seconds its script would sleep.
  auto& limits = kube::internal::ExecPluginLimits();
  const auto saved = limits;
  limits = {.timeout = std::chrono::seconds(1), .max_output = 65536};
  // The loop variable is not const because the case's env is put into its exec config just before
  // the run.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.exec.Env = c.env;
    auto cred = kube::internal::RunExecPlugin(c.exec, cfg);
    ASSERT_FALSE(cred);
    EXPECT_THAT(cred.error().message(), HasSubstr(c.want));
    // The install hint is the operator's text and set apart on its own lines.
    if (c.name != "not installed") {
      EXPECT_EQ(cred.error().message().find('\n'), std::string::npos);
    }
  }
  limits = saved;
}

}  // namespace
