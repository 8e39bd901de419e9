// Credentials in the built collector's hands: the kubeconfig and
// configuration files are owner-only from the moment they exist, no
// credential reaches the log, and the tool gets our environment unchanged.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "tools/fleetsim/corvane/server.h"

namespace {

const char* const kWorkloads = R"(management: mgmt
clusters:
  - name: mgmt
    namespace: ostrel-system
    ostrelVersion: '1'
    tessor: {generate: {namespaces: 1, podsPerNamespace: 1, nodes: 1}}
  - name: w1
    namespace: default
    ostrelVersion: '1'
    tessor: {generate: {namespaces: 1, podsPerNamespace: 1, nodes: 1}}
  - name: w2
    namespace: team-a
    ostrelVersion: '1'
    tessor: {generate: {namespaces: 1, podsPerNamespace: 1, nodes: 1}}
)";

// Watches a directory and notes the permission bits of every entry the
// moment it appears.
class CreationWatch {
 public:
  explicit CreationWatch(const std::string& dir) : dir_(dir) {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE) < 0)
      throw std::runtime_error("inotify");
    dir_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    thread_ = std::thread([this] { Loop(); });
  }
  ~CreationWatch() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(dir_fd_);
  }
  // Name to mode; an entry gone before it could be looked at is left out.
  std::map<std::string, mode_t> Modes() const {
    std::lock_guard lock(mu_);
    return modes_;
  }

 private:
  void Loop() {
    alignas(inotify_event) char buf[64 * 1024];
    while (!stop_) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      for (ssize_t at = 0; at < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->len == 0) continue;
        struct stat st {};
        if (::fstatat(dir_fd_, ev->name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        std::lock_guard lock(mu_);
        modes_.emplace(ev->name, st.st_mode);
      }
    }
  }

  std::string dir_;
  int fd_ = -1, dir_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, mode_t> modes_;
};

// With a umask that takes nothing away, a file made with the wrong mode and
// tightened afterwards would show it: every kubeconfig and configuration
// file is 0600, every work directory 0700, as soon as it exists and whenever
// the tool looks.
TEST(Secrets, KubeconfigAndConfigFilesAreOwnerOnlyFromTheStart) {
  e2e::Harness h;
  h.StartFleet(kWorkloads);
  std::map<std::string, mode_t> modes;
  e2e::Run run;
  {
    CreationWatch watch(h.tmp().string());
    e2e::CollectOptions options;
    options.umask = 0;
    run = h.Collect(options);
    // Let the watch take in the last events.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    modes = watch.Modes();
  }
  ASSERT_EQ(run.completed.status, 0) << run.completed.err;
  int kubeconfigs = 0, configs = 0, dirs = 0;
  for (const auto& [name, mode] : modes) {
    SCOPED_TRACE(name);
    // The thread sanitizer's runtime keeps a scratch file of its own there.
    if (name.starts_with("tsan.")) continue;
    if (name.starts_with("kubeconfig")) {
      ++kubeconfigs;
      EXPECT_TRUE(S_ISREG(mode));
      EXPECT_EQ(mode & 07777, 0600u);
    } else if (name.starts_with("tessor-config")) {
      ++configs;
      EXPECT_TRUE(S_ISREG(mode));
      EXPECT_EQ(mode & 07777, 0600u);
    } else if (name.starts_with("tessor")) {
      ++dirs;
      EXPECT_TRUE(S_ISDIR(mode));
      EXPECT_EQ(mode & 07777, 0700u);
    } else {
      ADD_FAILURE() << "an unexpected temporary entry";
    }
  }
  // All three clusters' files were seen (a file removed before the watch
  // looked would be missing here).
  EXPECT_EQ(kubeconfigs, 3);
  EXPECT_EQ(configs, 3);
  EXPECT_EQ(dirs, 3);

  for (const char* id : {"mgmt", "w1", "w2"}) {
    SCOPED_TRACE(id);
    auto calls = h.ToolCalls(id);
    ASSERT_EQ(calls.size(), 5u);  // delete, run, status, retrieve, delete
    for (const auto& call : calls) {
      EXPECT_EQ(call.kubeconfig_mode.value_or("missing"), "0600") << call.argv[0];
      if (call.argv[0] == "run") {
        EXPECT_EQ(call.config_mode.value_or("missing"), "0600");
      }
    }
  }
  EXPECT_EQ(h.Leftovers(), std::vector<std::string>{});
}

// The scan the harness makes of every run's output finds a secret wherever
// it stands; without this, the tests below could pass on a scan that never
// looks.
TEST(Secrets, TheLogScanFindsASecret) {
  e2e::Harness h;
  h.StartFleet(kWorkloads);
  auto secrets = h.Secrets();
  auto token = h.fleet().Token("w1");
  ASSERT_TRUE(token.has_value());
  ASSERT_NE(std::find(secrets.begin(), secrets.end(), *token), secrets.end());
  EXPECT_NONFATAL_FAILURE(
      e2e::ExpectNoSecret("INFO\tx.cpp:1\tBearer " + *token + "\n", secrets, "a log"), "a secret");
}

// Representative runs with every kind of credential the collector handles,
// on the paths that log the most: no credential appears in any line. The
// harness scans each run for the fleet's keys, tokens and kubeconfigs and
// for the secrets added here.
TEST(Secrets, NoCredentialInTheLog) {
  const std::string corvane_password = "pa55-Corvane-secret";  // in the Secret below
  const std::string datastore_password = "dat4st0re-Pa55";

  e2e::Harness h;
  h.StartFleet(R"(management: mgmt
clusters:
  - name: mgmt
    namespace: ostrel-system
    uid: uid-mgmt
    infrastructure: WelkraCluster
    ostrelVersion: '1'
    tessor: {generate: {namespaces: 1, podsPerNamespace: 1, nodes: 1}}
  - name: w1
    namespace: default
    ostrelVersion: '1'
    tessor: {generate: {namespaces: 1, podsPerNamespace: 1, nodes: 1}}
  - name: failing
    namespace: default
    ostrelVersion: '1'
    tessor: {commands: {run: {exit: 4, output: 'run failed'}}}
)");
  h.AddSecret(corvane_password);
  h.AddSecret(datastore_password);
  auto& fleet = h.fleet();

  // w1's kubeconfig Secret holds a bearer token instead of a client key.
  auto token_kubeconfig = fleet.Kubeconfig("w1", fleetsim::Credential::kToken);
  ASSERT_TRUE(token_kubeconfig.has_value());
  ASSERT_TRUE(fleet.DeleteObject("mgmt", "v1", "Secret", "default", "w1-kubeconfig").has_value());
  ASSERT_TRUE(
      fleet
          .AddObject("mgmt",
                     R"({"apiVersion":"v1","kind":"Secret","type":"cluster.x-k8s.io/secret",)"
                     R"("metadata":{"name":"w1-kubeconfig","namespace":"default"},)"
                     R"("data":{"value":")" +
                         e2e::Base64(*token_kubeconfig) + R"("}})")
          .has_value());

  // The Corvane server of the Welkra management cluster, and its credential.
  auto cert = fleet.CA().IssueServer("corvane", {"127.0.0.1"});
  ASSERT_TRUE(cert.has_value());
  fleetsim::corvane::Options corvane;
  corvane.instance_uuid = "4c4c4544-0031-3510-8052-b4c04f4e3232";
  corvane.user_name = "svc-ostrel";
  corvane.password = corvane_password;
  corvane.cert_pem = cert->cert_pem;
  corvane.key_pem = cert->key_pem;
  auto server = fleetsim::corvane::Server::Start(corvane);
  ASSERT_TRUE(server.has_value());
  e2e::AddCorvaneAccess(fleet, (*server)->URL());

  const std::string ca = "SSL_CERT_FILE=" + fleet.CACertPath();
  const std::string url_with_password = [&] {
    std::string url = h.sink().URL();  // http://127.0.0.1:PORT/ingest
    return url.insert(7, "ostrel:" + datastore_password + "@");
  }();
  e2e::RefusingPort refusing;
  std::string refusing_url = refusing.URL();
  refusing_url.insert(7, "ostrel:" + datastore_password + "@");

  struct Scenario {
    const char* name;
    std::string datastore_url;
    fleetsim::corvane::Answer login;
    int sink_status;
  };
  const Scenario scenarios[] = {
      {"all well", url_with_password, fleetsim::corvane::Answer::kNormal, 200},
      {"datastore answers 500, Corvane login faults", url_with_password,
       fleetsim::corvane::Answer::kFault, 500},
      {"datastore refuses, Corvane unavailable", refusing_url,
       fleetsim::corvane::Answer::kUnavailable, 200},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    (*server)->SetAnswers(fleetsim::corvane::Answer::kNormal, s.login);
    h.sink().status = s.sink_status;
    e2e::CollectOptions options;
    options.datastore_url = s.datastore_url;
    options.env = {ca};
    auto run = h.Collect(options);
    ASSERT_EQ(run.completed.status, 0) << run.completed.err.substr(0, 20000);
    // The runs did reach the places that could leak: the Corvane log-in,
    // w1 through its token, the datastore (with the URL masked), and the
    // failing tool's output.
    EXPECT_TRUE(run.Logged("INFO", "Getting Corvane client"));
    EXPECT_TRUE(run.Logged("INFO", "processing cluster: default/w1"));
    EXPECT_TRUE(run.Logged("ERROR", "Command output: run failed, Error: exit status 4."));
    if (s.datastore_url == url_with_password) {
      const std::string masked = "Sending the processed data to [http://ostrel:xxxxx@" +
                                 h.sink().URL().substr(7) + "] with response [" +
                                 (s.sink_status == 200 ? "200 OK" : "500 Internal Server Error") +
                                 "]";
      EXPECT_TRUE(run.Logged(s.sink_status == 200 ? "INFO" : "ERROR", masked))
          << run.completed.err.substr(0, 20000);
    } else {
      EXPECT_FALSE(run.Messages("ERROR").empty());
    }
    // The session cookies the Corvane server handed out are credentials too.
    for (const auto& cookie : (*server)->IssuedCookies())
      e2e::ExpectNoSecret(run.completed.err, {cookie.substr(cookie.find('=') + 1)},
                          "the log (a Corvane session cookie)");
  }
  // w1 was reached with its token.
  bool token_used = false;
  for (const auto& r : fleet.Requests())
    token_used = token_used || (r.cluster == "w1" && r.auth == fleetsim::Auth::kToken);
  EXPECT_TRUE(token_used);
}

// The tool inherits the collector's environment as it is: nothing of ours
// (no kubeconfig path, token or password) is added, nothing taken away.
TEST(Secrets, TheToolGetsOurEnvironmentUnchanged) {
  e2e::Harness h;
  h.StartFleet(kWorkloads);
  e2e::CollectOptions options;
  // Variables the collector itself reads pass through as they are.
  options.env = {"HTTP_TIMEOUT=30", "OSTREL_TOOL_TIMEOUT=120", "NABRIX_LOCALE=de_DE"};
  auto run = h.Collect(options);
  ASSERT_EQ(run.completed.status, 0) << run.completed.err;
  std::vector<std::string> given = run.env;
  std::sort(given.begin(), given.end());

  size_t calls = 0;
  for (const char* id : {"", "mgmt", "w1", "w2"}) {
    SCOPED_TRACE(id);
    for (const auto& call : h.ToolCalls(id)) {
      ++calls;
      EXPECT_EQ(call.env, given) << call.argv[0];
      for (const auto& e : call.env) e2e::ExpectNoSecret(e, h.Secrets(), "the tool's environment");
    }
  }
  // gen once per cluster, then five calls each.
  EXPECT_EQ(calls, 3u + 3u * 5u);
}

}  // namespace
