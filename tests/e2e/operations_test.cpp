// What an operator sees of a run: refused batches as errors, the run
// summary, the exit status on a failed cluster, the metrics pushed to a real
// Pushgateway, and the JSON log layout.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <simdjson.h>

#include "app/outcome.h"
#include "harness.h"
#include "platform/http/http.h"
#include "platform/log/log.h"
#include "support/loopback.h"

namespace fs = std::filesystem;

namespace {

const char kHealthyFleet[] = R"(management: mgmt
clusters:
  - {name: mgmt, namespace: ostrel-system, ostrelVersion: '1'}
  - name: good
    namespace: team-a
    ostrelVersion: '1'
    tessor: {generate: {namespaces: 1, podsPerNamespace: 2, nodes: 1}}
)";

std::vector<std::string> Starting(const std::vector<std::string>& messages,
                                  const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& m : messages)
    if (m.starts_with(prefix)) out.push_back(m);
  return out;
}

std::string Summary(const e2e::Run& run) {
  auto lines = Starting(run.Messages("INFO"), "Run summary");
  EXPECT_EQ(lines.size(), 1u) << run.completed.err.substr(0, 20000);
  return lines.empty() ? std::string() : lines[0];
}

// The records the sink received, counted by their "clusterName".
std::map<std::string, int> RecordsByCluster(const std::vector<e2e::Post>& posts) {
  simdjson::dom::parser parser;
  std::map<std::string, int> out;
  for (const auto& post : posts) {
    for (auto record : parser.parse(post.body).get_array()) {
      out[std::string(std::string_view(record["clusterName"]))]++;
    }
  }
  return out;
}

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// A real Pushgateway on a free loopback port, its storage in a temporary
// folder; stopped and reaped with the object.
class Pushgateway {
 public:
  static constexpr char kBinary[] = "/usr/bin/prometheus-pushgateway";

  explicit Pushgateway(const fs::path& dir) {
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port_ = FreeLoopbackPort();
      const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
      const std::string store = "--persistence.file=" + (dir / "pushgateway.data").string();
      std::vector<std::string> args = {kBinary, listen, store, "--log.level=error"};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      pid_t pid = 0;
      if (::posix_spawn(&pid, kBinary, nullptr, nullptr, argv.data(), environ) != 0) return;
      pid_ = pid;
      if (!WaitReady()) Stop();
    }
  }
  ~Pushgateway() { Stop(); }
  Pushgateway(const Pushgateway&) = delete;
  Pushgateway& operator=(const Pushgateway&) = delete;

  bool running() const { return pid_ > 0; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::string Scrape() const {
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Get("/metrics");
    return res && res->status == 200 ? res->body : std::string();
  }

 private:
  bool WaitReady() {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(std::chrono::milliseconds(200));
    for (int i = 0; i < 100; ++i) {
      auto res = client.Get("/-/ready");
      if (res && res->status == 200) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // the port was taken meanwhile
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

// The value of the one sample of metric whose labels include every one of
// labels (written name="value"); nullopt when there is none.
std::optional<double> Sample(const std::string& scraped, const std::string& metric,
                             const std::vector<std::string>& labels) {
  std::istringstream in(scraped);
  std::optional<double> found;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(metric + "{") && !line.starts_with(metric + " ")) continue;
    const auto space = line.rfind(' ');
    const std::string head = line.substr(0, space);
    bool all = true;
    for (const auto& l : labels) all = all && head.find(l) != std::string::npos;
    if (!all) continue;
    EXPECT_FALSE(found.has_value()) << "two samples: " << line;
    found = std::stod(line.substr(space + 1));
  }
  return found;
}

class Operations : public ::testing::Test {
 protected:
  e2e::Harness h;
};

// A datastore that refuses every batch: each answer is an ERROR line, the
// walk still sends everything, and the summary names every cluster with the
// step; only with OSTREL_EXIT_ON_CLUSTER_FAILURE=1 does the run end with 3.
TEST_F(Operations, RefusingDatastoreReadsAsFailure) {
  h.StartFleet(kHealthyFleet);
  auto ok = h.Collect({}, {"OSTREL_EXIT_ON_CLUSTER_FAILURE=1"});
  ASSERT_EQ(ok.completed.status, 0) << ok.completed.err;
  EXPECT_EQ(Summary(ok), "Run summary: 2 clusters found, 2 collected in full, 0 failed, 0 skipped");
  const size_t batches = h.sink().Posts().size();
  ASSERT_GT(batches, 2u);

  h.sink().status = 500;
  for (const char* exit_env : {"", "OSTREL_EXIT_ON_CLUSTER_FAILURE=1"}) {
    SCOPED_TRACE(exit_env);
    const size_t before = h.sink().Posts().size();
    auto refused =
        h.Collect({}, std::string(exit_env).empty() ? std::vector<std::string>{}
                                                    : std::vector{std::string(exit_env)});
    EXPECT_EQ(refused.completed.status, std::string(exit_env).empty() ? 0 : 3);
    EXPECT_EQ(h.sink().Posts().size() - before, batches);
    const std::string line =
        "Sending the processed data to [" + h.sink().URL() + "] with response [";
    EXPECT_EQ(Starting(refused.Messages("ERROR"), line),
              std::vector<std::string>(batches, line + "500 Internal Server Error]"));
    EXPECT_EQ(Starting(refused.Messages("INFO"), line), std::vector<std::string>{});
    const std::string summary = Summary(refused);
    EXPECT_TRUE(
        summary.starts_with("Run summary: 2 clusters found, 0 collected in full, 2 failed, 0 "
                            "skipped: "))
        << summary;
    EXPECT_NE(summary.find("ostrel-system/mgmt (upload refused)"), std::string::npos) << summary;
    EXPECT_NE(summary.find("team-a/good (upload refused)"), std::string::npos) << summary;
  }
}

// A kubeconfig Secret the collector may not read fails that cluster alone:
// its ERROR line once, the other clusters collected in full, status 0. The
// summary counts every cluster found: the skipped ones with their reason,
// and one without a version annotation as collected. Only when every Secret
// read fails does the run end as before: status 1, nothing sent, no task.
TEST_F(Operations, UnreadableSecretFailsOnlyItsCluster) {
  // The management cluster is not ready: its Cluster API objects would log
  // lookups that fail.
  h.StartFleet(R"(management: mgmt
clusters:
  - {name: mgmt, namespace: ostrel-system, phase: Provisioning}
  - name: good
    namespace: team-a
    ostrelVersion: '1'
    tessor: {generate: {namespaces: 1, podsPerNamespace: 1, nodes: 1}}
  - {name: locked, namespace: team-a, ostrelVersion: '1', kubeconfigSecret: forbidden}
  - {name: idle, namespace: team-b, phase: Provisioning}
  - {name: bare, namespace: team-b, ostrelVersion: '1', kubeconfigSecret: missing}
  - {name: empty, namespace: team-b, ostrelVersion: '1', kubeconfigSecret: no-value}
  - name: unversioned
    namespace: team-b
    tessor: {generate: {namespaces: 1, podsPerNamespace: 1, nodes: 1}}
)");
  auto run = h.Collect();
  ASSERT_EQ(run.completed.status, 0) << run.completed.err.substr(0, 20000);
  const auto delivered = e2e::Delivered(h.sink().Posts());
  for (const char* key : {"team-a/good", "team-b/unversioned"}) {
    auto it = delivered.find(key);
    EXPECT_TRUE(it != delivered.end() && it->second == e2e::kAllTessorTables) << key;
  }
  EXPECT_EQ(RecordsByCluster(h.sink().Posts()).count("team-a/locked"), 0u);
  EXPECT_EQ(h.ToolCalls("locked").size(), 0u);
  const auto errors = run.Messages("ERROR");
  ASSERT_EQ(errors.size(), 1u) << run.completed.err.substr(0, 20000);
  EXPECT_TRUE(errors[0].starts_with("secrets \"locked-kubeconfig\" is forbidden: ")) << errors[0];
  EXPECT_EQ(
      Summary(run),
      "Run summary: 7 clusters found, 2 collected in full, 1 failed, 4 skipped: team-a/locked "
      "(kubeconfig secret); skipped ostrel-system/mgmt (not ready), team-b/idle (not ready), "
      "team-b/bare (no kubeconfig), team-b/empty (no kubeconfig)");

  // Every Secret read refused: the run ends before any task.
  ASSERT_TRUE(h.fleet()
                  .SetFault({.cluster = "mgmt",
                             .method = "GET",
                             .path_regex = "/secrets/[^/]*-kubeconfig$",
                             .action = fleetsim::FaultAction::kStatus,
                             .status = 403})
                  .has_value());
  const size_t posts_before = h.sink().Posts().size();
  auto none = h.Collect();
  EXPECT_EQ(none.completed.status, 1) << none.completed.err.substr(0, 20000);
  EXPECT_EQ(h.sink().Posts().size(), posts_before);
  EXPECT_THAT(Starting(none.Messages("INFO"), "processing cluster"), ::testing::IsEmpty());
  EXPECT_THAT(Starting(none.Messages("INFO"), "Run summary"), ::testing::IsEmpty());
  // One ERROR per Secret read (five were ready), then the first once more by
  // the run.
  const auto refused = none.Messages("ERROR");
  ASSERT_EQ(refused.size(), 6u) << none.completed.err.substr(0, 20000);
  EXPECT_EQ(refused.back(), refused.front());
}

// A failed cluster changes the exit status only when asked for, and only
// once every other cluster has sent all it had.
TEST_F(Operations, ExitOnClusterFailure) {
  h.StartFleet(e2e::kFleetWithFailingTool);
  struct Case {
    std::vector<std::string> env;
    int status;
  };
  const Case cases[] = {{{}, 0},
                        {{"OSTREL_EXIT_ON_CLUSTER_FAILURE=1"}, 3},
                        {{"OSTREL_EXIT_ON_CLUSTER_FAILURE=0"}, 0}};
  std::optional<std::map<std::string, int>> first;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const size_t before = h.sink().Posts().size();
    auto run = h.Collect({}, c.env);
    EXPECT_EQ(run.completed.status, c.status) << run.completed.err.substr(0, 20000);
    auto posts = h.sink().Posts();
    auto sent =
        RecordsByCluster({posts.begin() + static_cast<std::ptrdiff_t>(before), posts.end()});
    EXPECT_EQ(sent.count("default/bad"), 0u);
    EXPECT_GT(sent["team-a/good"], 0);
    if (!first) first = sent;
    EXPECT_EQ(sent, *first);
    EXPECT_EQ(
        Summary(run),
        "Run summary: 3 clusters found, 2 collected in full, 1 failed, 0 skipped: default/bad "
        "(tool run)");
  }
}

// A cluster built from a ClusterClass has neither "<name>-control-plane" nor
// "<name>-md-0": its lookups fail, are logged with its name, and its record
// goes without them; every other Cluster record is enriched and sent.
TEST_F(Operations, ClusterClassStyleClusterLeavesTheOthersSent) {
  auto objects = [](const std::string& name, const std::string& ns) {
    return "      - object: {apiVersion: controlplane.cluster.x-k8s.io/v1beta1, kind: "
           "KubeadmControlPlane, metadata: {name: " +
           name + "-control-plane, namespace: " + ns +
           "}, spec: {replicas: 3, version: v1.30.1, machineTemplate: {infrastructureRef: "
           "{kind: AWSMachineTemplate, name: " +
           name + "-cp}}}}\n" +
           "      - object: {apiVersion: cluster.x-k8s.io/v1beta1, kind: MachineDeployment, "
           "metadata: {name: " +
           name + "-md-0, namespace: " + ns +
           "}, spec: {replicas: 2, template: {spec: {version: v1.30.1, infrastructureRef: "
           "{kind: AWSMachineTemplate, name: " +
           name + "-md}}}}}\n";
  };
  h.StartFleet(
      "management: mgmt\nclusters:\n"
      "  - name: mgmt\n    namespace: ostrel-system\n    infrastructure: AWSCluster\n"
      "    ostrelVersion: '2.0'\n    kinds:\n"
      "      - {apiVersion: infrastructure.cluster.x-k8s.io/v1beta1, kind: AWSCluster}\n"
      "      - {apiVersion: infrastructure.cluster.x-k8s.io/v1beta1, kind: "
      "AWSMachineTemplate}\n    objects:\n" +
      objects("mgmt", "ostrel-system") + objects("w1", "default") +
      "  - {name: w1, namespace: default, ostrelVersion: '1.0'}\n"
      "  - {name: cc, namespace: team-b, ostrelVersion: '1.0'}\n");
  auto run = h.Collect({}, {"OSTREL_EXIT_ON_CLUSTER_FAILURE=1"});
  ASSERT_EQ(run.completed.status, 0) << run.completed.err.substr(0, 20000);

  simdjson::dom::parser parser;
  std::map<std::string, std::pair<std::string, int64_t>> md;  // name -> machine deployment
  int cluster_posts = 0;
  for (const auto& post : h.sink().Posts()) {
    auto records = parser.parse(post.body).get_array();
    if (records.size() == 0 || std::string_view(records.at(0)["@table"]) != "ostrel_clusters")
      continue;
    ++cluster_posts;
    for (auto r : records) {
      auto ref = r["spec"]["machineDeploymentRef"];
      md[std::string(std::string_view(r["metadata"]["name"]))] = {
          std::string(std::string_view(ref["name"])), int64_t(ref["replicas"])};
    }
  }
  EXPECT_EQ(cluster_posts, 1);
  using Ref = std::pair<std::string, int64_t>;
  EXPECT_EQ(md, (std::map<std::string, Ref>{
                    {"mgmt", {"mgmt-md-0", 2}}, {"w1", {"w1-md-0", 2}}, {"cc", {"cc-md-0", 0}}}));
  const auto errors = run.Messages("ERROR");
  EXPECT_EQ(Starting(errors, "Cluster team-b/cc goes without its control plane: ").size(), 1u);
  EXPECT_EQ(Starting(errors, "Cluster team-b/cc goes without its machine deployment: ").size(), 1u);
  EXPECT_EQ(Starting(errors, "Cluster ").size(), 2u);
  EXPECT_EQ(Summary(run),
            "Run summary: 3 clusters found, 3 collected in full, 0 failed, 0 skipped");
}

// Between the collector and a Pushgateway: answers the read-back (GET
// /api/v1/metrics) with a 500 and hands every push on to the gateway,
// keeping its body.
class FailingReadBack {
 public:
  explicit FailingReadBack(const std::string& gateway) : gateway_(gateway) {
    server_.Get("/api/v1/metrics", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("broken", "text/plain");
    });
    server_.Post(R"(/metrics/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        pushes_.push_back(req.body);
      }
      httplib::Client client(gateway_);
      auto forwarded = client.Post(req.path, req.body, req.get_header_value("Content-Type"));
      res.status = forwarded ? forwarded->status : 502;
      if (forwarded) res.set_content(forwarded->body, "text/plain");
    });
    thread_.emplace(server_);
  }
  std::string URL() const { return thread_->Url(""); }
  std::vector<std::string> Pushes() const {
    std::lock_guard lock(mu_);
    return pushes_;
  }

 private:
  std::string gateway_;
  httplib::Server server_;
  std::optional<http_testing::ServerThread> thread_;
  mutable std::mutex mu_;
  std::vector<std::string> pushes_;
};

// What the Pushgateway holds after each run: the run's start, end and
// counts, every cluster found with its outcome of the last run (the skipped
// ones too), the time of each cluster's last full collection, carried
// through a run in which that cluster failed, and the run's last success,
// kept through a run that collected none. A run whose read-back fails
// leaves every last full collection as it was; a cluster no longer found
// drops out.
TEST_F(Operations, PushgatewayReceivesWhatTheRunDid) {
  if (!fs::exists(Pushgateway::kBinary)) GTEST_SKIP() << "no prometheus-pushgateway";
  Pushgateway gateway(h.root());
  ASSERT_TRUE(gateway.running());
  h.StartFleet(std::string(kHealthyFleet) +
               "  - {name: idle, namespace: team-b, phase: Provisioning}\n"
               "  - {name: bare, namespace: team-b, kubeconfigSecret: missing}\n");
  const std::vector<std::string> env = {"OSTREL_PUSHGATEWAY_URL=" + gateway.URL() + "/"};
  const std::string job = "job=\"ostrel_telemetry\"";
  auto cluster = [&](const std::string& ns, const std::string& name) {
    return std::vector<std::string>{job, "cluster_namespace=\"" + ns + "\"",
                                    "cluster_name=\"" + name + "\""};
  };
  const auto mgmt = cluster("ostrel-system", "mgmt"), good = cluster("team-a", "good"),
             idle = cluster("team-b", "idle"), bare = cluster("team-b", "bare");
  auto outcome = [&](const std::string& scraped, const char* which) {
    return Sample(scraped, "ostrel_run_clusters", {job, std::string("outcome=\"") + which + "\""});
  };
  auto last_success_of = [&](const std::string& scraped, const std::vector<std::string>& labels) {
    return Sample(scraped, "ostrel_cluster_last_success_timestamp_seconds", labels);
  };

  const double before_first = static_cast<double>(std::time(nullptr));
  auto ok = h.Collect({}, env);
  ASSERT_EQ(ok.completed.status, 0) << ok.completed.err.substr(0, 20000);
  EXPECT_THAT(Starting(ok.Messages("WARN"), "Reading the metrics back"), ::testing::IsEmpty());
  auto sent = RecordsByCluster(h.sink().Posts());
  std::string scraped = gateway.Scrape();
  for (const auto& [labels, key] :
       {std::pair{mgmt, "ostrel-system/mgmt"}, std::pair{good, "team-a/good"}}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(Sample(scraped, "ostrel_cluster_success", labels), 1.0) << scraped;
    EXPECT_EQ(Sample(scraped, "ostrel_cluster_skipped", labels), 0.0);
    EXPECT_EQ(Sample(scraped, "ostrel_cluster_records_sent", labels), sent[key]);
    EXPECT_EQ(Sample(scraped, "ostrel_cluster_batches_refused", labels), 0.0);
    EXPECT_GT(Sample(scraped, "ostrel_cluster_collection_seconds", labels).value_or(0), 0.0);
    EXPECT_GE(last_success_of(scraped, labels).value_or(0), before_first - 1);
  }
  for (const auto& labels : {idle, bare}) {
    EXPECT_EQ(Sample(scraped, "ostrel_cluster_skipped", labels), 1.0) << scraped;
    EXPECT_EQ(Sample(scraped, "ostrel_cluster_success", labels), 0.0);
    EXPECT_EQ(Sample(scraped, "ostrel_cluster_records_sent", labels), 0.0);
    EXPECT_FALSE(last_success_of(scraped, labels));
  }
  EXPECT_EQ(outcome(scraped, "collected"), 2.0);
  EXPECT_EQ(outcome(scraped, "failed"), 0.0);
  EXPECT_EQ(outcome(scraped, "skipped"), 2.0);
  const auto start = Sample(scraped, "ostrel_run_start_timestamp_seconds", {job});
  const auto end = Sample(scraped, "ostrel_run_end_timestamp_seconds", {job});
  const auto duration = Sample(scraped, "ostrel_run_duration_seconds", {job});
  ASSERT_TRUE(start && end && duration) << scraped;
  EXPECT_GE(*start, before_first - 1);
  EXPECT_NEAR(*end - *start, *duration, 0.01);
  EXPECT_LE(*end, static_cast<double>(std::time(nullptr)) + 1);
  const auto last_success = Sample(scraped, "ostrel_run_last_success_timestamp_seconds", {job});
  EXPECT_EQ(last_success, end);
  EXPECT_EQ(last_success_of(scraped, mgmt), end);
  const auto good_first = last_success_of(scraped, good);
  const auto mgmt_first = last_success_of(scraped, mgmt);

  // good's tool cannot start: it fails, mgmt is collected. good's last full
  // collection is carried over from the first run; mgmt's and the run's
  // move on.
  ASSERT_TRUE(h.fleet()
                  .SetFault({.cluster = "good",
                             .path_prefix = "/api/v1/namespaces/tessor/pods",
                             .action = fleetsim::FaultAction::kStatus,
                             .status = 500})
                  .has_value());
  auto partial = h.Collect({}, env);
  ASSERT_EQ(partial.completed.status, 0);
  EXPECT_EQ(Summary(partial),
            "Run summary: 4 clusters found, 1 collected in full, 1 failed, 2 skipped: team-a/good "
            "(tool run); skipped team-b/idle (not ready), team-b/bare (no kubeconfig)");
  scraped = gateway.Scrape();
  EXPECT_EQ(Sample(scraped, "ostrel_cluster_success", good), 0.0) << scraped;
  EXPECT_EQ(last_success_of(scraped, good), good_first);
  EXPECT_GT(last_success_of(scraped, mgmt).value_or(0), mgmt_first.value_or(0));
  EXPECT_EQ(outcome(scraped, "collected"), 1.0);
  EXPECT_EQ(outcome(scraped, "failed"), 1.0);
  EXPECT_GT(Sample(scraped, "ostrel_run_last_success_timestamp_seconds", {job}).value_or(0),
            *last_success);
  const auto mgmt_second = last_success_of(scraped, mgmt);
  const auto success_second = Sample(scraped, "ostrel_run_last_success_timestamp_seconds", {job});

  // A datastore that refuses everything: no cluster collected in full, and
  // every time of a last success stays.
  h.fleet().ClearFaults();
  h.sink().status = 503;
  const size_t before = h.sink().Posts().size();
  auto refused = h.Collect({}, env);
  ASSERT_EQ(refused.completed.status, 0);
  auto posts = h.sink().Posts();
  std::map<std::string, int> batches;
  simdjson::dom::parser parser;
  for (size_t i = before; i < posts.size(); ++i) {
    auto records = parser.parse(posts[i].body).get_array();
    if (records.size() > 0) batches[std::string(std::string_view(records.at(0)["clusterName"]))]++;
  }
  scraped = gateway.Scrape();
  for (const auto& [labels, key] :
       {std::pair{mgmt, "ostrel-system/mgmt"}, std::pair{good, "team-a/good"}}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(Sample(scraped, "ostrel_cluster_success", labels), 0.0) << scraped;
    EXPECT_EQ(Sample(scraped, "ostrel_cluster_records_sent", labels), 0.0);
    EXPECT_GE(Sample(scraped, "ostrel_cluster_batches_refused", labels).value_or(0), batches[key]);
  }
  EXPECT_EQ(last_success_of(scraped, good), good_first);
  EXPECT_EQ(last_success_of(scraped, mgmt), mgmt_second);
  EXPECT_EQ(outcome(scraped, "collected"), 0.0);
  EXPECT_EQ(outcome(scraped, "failed"), 2.0);
  EXPECT_EQ(Sample(scraped, "ostrel_run_last_success_timestamp_seconds", {job}), success_second);

  // Both collected in full, but the read-back fails: a WARN says why, the
  // push carries no last full collection, and the gateway keeps those it
  // had while the rest of the group moves on.
  h.sink().status = 200;
  FailingReadBack proxy(gateway.URL());
  auto unread = h.Collect({}, {"OSTREL_PUSHGATEWAY_URL=" + proxy.URL()});
  ASSERT_EQ(unread.completed.status, 0) << unread.completed.err.substr(0, 20000);
  EXPECT_EQ(Starting(unread.Messages("WARN"), "Reading the metrics back"),
            std::vector<std::string>{
                "Reading the metrics back from the Pushgateway failed: [" + proxy.URL() +
                "/api/v1/metrics] got the response [500 Internal Server Error]; pushing without "
                "ostrel_cluster_last_success_timestamp_seconds, whose values there stay as they "
                "are"});
  EXPECT_THAT(Starting(unread.Messages("ERROR"), "Pushing the metrics"), ::testing::IsEmpty());
  const auto pushes = proxy.Pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].find("ostrel_cluster_last_success_timestamp_seconds"), std::string::npos);
  scraped = gateway.Scrape();
  EXPECT_EQ(outcome(scraped, "collected"), 2.0) << scraped;
  EXPECT_EQ(Sample(scraped, "ostrel_cluster_success", good), 1.0);
  EXPECT_EQ(last_success_of(scraped, good), good_first);
  EXPECT_EQ(last_success_of(scraped, mgmt), mgmt_second);
  EXPECT_GT(Sample(scraped, "ostrel_run_last_success_timestamp_seconds", {job}).value_or(0),
            success_second.value_or(0));

  // good is no longer found: every series of it drops out of the group, its
  // last full collection too; mgmt's moves on.
  ASSERT_TRUE(h.fleet()
                  .DeleteObject("mgmt", "cluster.x-k8s.io/v1beta1", "Cluster", "team-a", "good")
                  .has_value());
  auto shrunk = h.Collect({}, env);
  ASSERT_EQ(shrunk.completed.status, 0) << shrunk.completed.err.substr(0, 20000);
  EXPECT_EQ(Summary(shrunk),
            "Run summary: 3 clusters found, 1 collected in full, 0 failed, 2 skipped: skipped "
            "team-b/idle (not ready), team-b/bare (no kubeconfig)");
  scraped = gateway.Scrape();
  EXPECT_EQ(scraped.find("cluster_name=\"good\""), std::string::npos) << scraped;
  EXPECT_GT(last_success_of(scraped, mgmt).value_or(0), mgmt_second.value_or(0));
  EXPECT_FALSE(last_success_of(scraped, idle));
  EXPECT_FALSE(last_success_of(scraped, bare));
}

// Each shard pushes into its own group and reads back only that group: a
// cluster that another shard collected (as after the number of shards
// changed) has no last full collection in this shard's group until this
// shard collects it.
TEST(OperationsPush, ShardsAreGroupsOfTheirOwn) {
  if (!fs::exists(Pushgateway::kBinary)) GTEST_SKIP() << "no prometheus-pushgateway";
  const fs::path dir = fs::temp_directory_path() / ("ops-pgw-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    Pushgateway gateway(dir);
    ASSERT_TRUE(gateway.running());
    auto one = [](const std::string& name, app::FailedStep failed) {
      app::ClusterOutcome o;
      o.key = {"ns", name};
      o.failed = failed;
      return std::vector<app::ClusterOutcome>{o};
    };
    const auto now = std::chrono::system_clock::now();
    ASSERT_TRUE(app::PushMetrics(gateway.URL(), one("c0", app::FailedStep::kNone),
                                 std::chrono::seconds(4), now, 0)
                    .has_value());
    ASSERT_TRUE(app::PushMetrics(gateway.URL(), one("c2", app::FailedStep::kClusterAPI),
                                 std::chrono::seconds(4), now, 2)
                    .has_value());
    std::string scraped = gateway.Scrape();
    EXPECT_EQ(Sample(scraped, "ostrel_cluster_success", {"cluster_name=\"c0\"", "shard=\"0\""}),
              1.0)
        << scraped;
    EXPECT_EQ(Sample(scraped, "ostrel_cluster_success", {"cluster_name=\"c2\"", "shard=\"2\""}),
              0.0);
    EXPECT_EQ(Sample(scraped, "ostrel_run_duration_seconds", {"shard=\"2\""}), 4.0);
    EXPECT_TRUE(Sample(scraped, "ostrel_run_last_success_timestamp_seconds", {"shard=\"0\""}));
    EXPECT_FALSE(Sample(scraped, "ostrel_run_last_success_timestamp_seconds", {"shard=\"2\""}));
    const auto c0 = Sample(scraped, "ostrel_cluster_last_success_timestamp_seconds",
                           {"cluster_name=\"c0\"", "shard=\"0\""});
    EXPECT_TRUE(c0);
    EXPECT_FALSE(
        Sample(scraped, "ostrel_cluster_last_success_timestamp_seconds", {"cluster_name=\"c2\""}));

    // c0 fails in shard 2 and in the unsharded group: neither has a time
    // for it; shard 0's stays.
    for (std::optional<int> shard : {std::optional<int>{2}, std::optional<int>{}}) {
      ASSERT_TRUE(app::PushMetrics(gateway.URL(), one("c0", app::FailedStep::kToolRun),
                                   std::chrono::seconds(1), std::chrono::system_clock::now(), shard)
                      .has_value());
    }
    scraped = gateway.Scrape();
    EXPECT_EQ(
        Sample(scraped, "ostrel_cluster_last_success_timestamp_seconds", {"cluster_name=\"c0\""}),
        c0)
        << scraped;
    EXPECT_EQ(Sample(scraped, "ostrel_cluster_success", {"cluster_name=\"c0\"", "shard=\"2\""}),
              0.0);
    // A refused push is an error.
    EXPECT_FALSE(app::PushMetrics(gateway.URL() + "/nothing-here", {}, std::chrono::seconds(1),
                                  std::chrono::system_clock::now(), {})
                     .has_value());
  }
  fs::remove_all(dir);
}

// One read-back of the gateway's groups, then one push of the run's group,
// over one connection: the push carries each cluster's last full collection,
// now or as the gateway held it in this very group. When the read-back
// fails, whatever the reason, a WARN says why and the push carries none.
TEST(OperationsPush, OneReadBackThenOnePushOverOneConnection) {
  std::atomic<int> get_status{200};
  std::mutex mu;
  std::string list;  // the gateway's answer to the read-back
  http_testing::RawServer gateway(
      [&](const http_testing::RawRequest& r) -> std::optional<std::string> {
        std::string status = "202 Accepted", body;
        if (r.request_line.starts_with("GET ")) {
          std::lock_guard lock(mu);
          status = get_status == 200 ? "200 OK" : "500 Internal Server Error";
          body = list;
        }
        return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
      });
  gateway.KeepAlive(std::chrono::seconds(30));
  const std::string held = R"({"status":"success","data":[
    {"labels":{"job":"ostrel_telemetry","shard":"1"},"last_push_successful":true,
     "ostrel_cluster_last_success_timestamp_seconds":{"type":"GAUGE","metrics":[
       {"labels":{"cluster_name":"c1","cluster_namespace":"ns","job":"ostrel_telemetry","shard":"1"},"value":"1.6000000005e+09"},
       {"labels":{"cluster_name":"gone","cluster_namespace":"ns","job":"ostrel_telemetry","shard":"1"},"value":"1.6e+09"}]}},
    {"labels":{"job":"ostrel_telemetry"},
     "ostrel_cluster_last_success_timestamp_seconds":{"type":"GAUGE","metrics":[
       {"labels":{"cluster_name":"c2","cluster_namespace":"ns","job":"ostrel_telemetry"},"value":"1.5e+09"}]}}]})";
  std::vector<app::ClusterOutcome> outcomes(3);
  for (size_t i = 0; i < outcomes.size(); ++i) outcomes[i].key = {"ns", "c" + std::to_string(i)};
  outcomes[1].failed = app::FailedStep::kToolRun;
  outcomes[2].skipped = "not ready";
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

  std::vector<std::string> warnings;
  platform::log::SetSinkForTesting([&](std::string_view entry) {
    if (entry.find("WARN") != std::string_view::npos) warnings.emplace_back(entry);
  });
  struct Case {
    int get_status;
    std::string list;
    std::string why;  // in the WARN; empty: none
  };
  const std::string get_url = gateway.Url("/api/v1/metrics");
  const Case cases[] = {
      {200, held, ""},
      {500, held, "[" + get_url + "] got the response [500 Internal Server Error]"},
      {200, "{\"status\":\"success\",\"data\":[", "[" + get_url + "]: the answer is not the "},
      {200, "", "[" + get_url + "]: the answer is not the "},
  };
  const std::string name = "ostrel_cluster_last_success_timestamp_seconds";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    {
      std::lock_guard lock(mu);
      get_status = c.get_status;
      list = c.list;
    }
    const size_t before = gateway.Requests().size();
    const int connections = gateway.Connections();
    warnings.clear();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        app::PushMetrics(gateway.Url(), outcomes, std::chrono::seconds(1), now, 1).has_value());
    const auto took = std::chrono::steady_clock::now() - started;
    const auto requests = gateway.Requests();
    ASSERT_EQ(requests.size() - before, 2u);
    // The client drops a connection idle for a second; on a machine loaded
    // enough to take that long, the push may come on a new one.
    const int opened = gateway.Connections() - connections;
    if (took < std::chrono::seconds(1)) {
      EXPECT_EQ(opened, 1);
    } else {
      EXPECT_LE(opened, 2);
    }
    EXPECT_EQ(requests[before].request_line, "GET /api/v1/metrics HTTP/1.1");
    EXPECT_EQ(requests[before + 1].request_line,
              "POST /metrics/job/ostrel_telemetry/shard/1 HTTP/1.1");
    const std::string& pushed = requests[before + 1].body;
    if (c.why.empty()) {
      EXPECT_THAT(warnings, ::testing::IsEmpty());
      std::vector<std::string> carried;
      std::istringstream in(pushed);
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with(name + "{")) carried.push_back(line.substr(name.size()));
      }
      EXPECT_EQ(carried, (std::vector<std::string>{
                             R"({cluster_namespace="ns",cluster_name="c0"} 1700000000.000)",
                             R"({cluster_namespace="ns",cluster_name="c1"} 1600000000.500)"}))
          << pushed;
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(warnings[0].find("Reading the metrics back from the Pushgateway failed: " + c.why),
                std::string::npos)
          << warnings[0];
      EXPECT_NE(warnings[0].find("; pushing without " + name +
                                 ", whose values there stay as "
                                 "they are"),
                std::string::npos)
          << warnings[0];
      EXPECT_EQ(pushed.find(name), std::string::npos) << pushed;
      EXPECT_NE(pushed.find("ostrel_cluster_success{"), std::string::npos);
    }
  }
  platform::log::SetSinkForTesting(nullptr);
}

// The read-back's failures, each with its reason: no connection, a status
// outside 2xx, an answer over its cap.
TEST(OperationsPush, ReadBackFailuresSayWhy) {
  std::atomic<std::size_t> size{0};
  http_testing::RawServer gateway([&](const http_testing::RawRequest&) {
    std::string body = R"({"status":"success","data":[]})";
    body.resize(std::max(body.size(), size.load()), ' ');
    return http_testing::Response("200 OK", body);
  });
  platform::http::Client client;
  for (std::size_t n : {std::size_t{1024}, std::size_t{1025}}) {
    size = n;
    auto read = app::ReadLastSuccesses(client, gateway.Url(), {}, 1024);
    if (n <= 1024) {
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_TRUE(read->empty());
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), "Get \"" + gateway.Url("/api/v1/metrics") +
                                          "\": response body larger than 1024 bytes");
  }
  http_testing::RawServer refusing([](const http_testing::RawRequest&) {
    return http_testing::Response("404 Not Found", "404 page not found\n");
  });
  auto read = app::ReadLastSuccesses(client, refusing.Url() + "/", {});
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(),
            "[" + refusing.Url("/api/v1/metrics") + "] got the response [404 Not Found]");
  const int closed = FreeLoopbackPort();
  read = app::ReadLastSuccesses(client, "http://127.0.0.1:" + std::to_string(closed), {});
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().message().starts_with(
      "Get \"http://127.0.0.1:" + std::to_string(closed) + "/api/v1/metrics\": "))
      << read.error().message();
}

// The gateway's answer to the push is read up to 64 KiB: a longer one fails
// the push, whatever its status, and says so.
TEST(OperationsPush, AnAnswerOverTheCapFailsThePush) {
  std::atomic<std::size_t> answer{0};
  http_testing::RawServer gateway([&](const http_testing::RawRequest& r) {
    if (r.request_line.starts_with("GET ")) {
      return http_testing::Response("200 OK", R"({"status":"success","data":[]})");
    }
    return http_testing::Response("200 OK", std::string(answer.load(), 'x'));
  });
  for (std::size_t size :
       {app::kMaxPushAnswerBytes, app::kMaxPushAnswerBytes + 1, std::size_t{8} << 20}) {
    SCOPED_TRACE(size);
    answer = size;
    auto pushed = app::PushMetrics(gateway.Url(), {}, std::chrono::seconds(1),
                                   std::chrono::system_clock::now(), {});
    if (size <= app::kMaxPushAnswerBytes) {
      EXPECT_TRUE(pushed.has_value()) << pushed.error().message();
      continue;
    }
    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(pushed.error().message(), "Post \"" + gateway.Url("/metrics/job/ostrel_telemetry") +
                                            "\": response body larger than 65536 bytes");
  }
  EXPECT_EQ(gateway.Requests().size(), 6u);
}

// Every JSON entry parses (Collect checks each line) and names the cluster
// whose task wrote it; without the variable the line layout is as always.
TEST_F(Operations, JsonLogsAndTheDefaultLayout) {
  h.StartFleet(e2e::kFleetWithFailingTool);
  auto json = h.Collect({}, {"OSTREL_LOG_FORMAT=json"});
  ASSERT_EQ(json.completed.status, 0) << json.completed.err.substr(0, 20000);
  std::set<std::string> processing;
  bool tool_error = false, summary = false;
  for (const auto& e : json.log) {
    if (e.message.starts_with("processing cluster: ")) {
      EXPECT_EQ(e.cluster, e.message.substr(20));
      processing.insert(e.cluster);
    }
    if (e.level == "ERROR" && e.message.find("exit status 3") != std::string::npos) {
      tool_error = true;
      EXPECT_EQ(e.cluster, "default/bad");
    }
    if (e.message.starts_with("Run summary: ")) {
      summary = true;
      EXPECT_EQ(e.cluster, "");
    }
  }
  EXPECT_EQ(processing,
            (std::set<std::string>{"ostrel-system/mgmt", "team-a/good", "default/bad"}));
  EXPECT_TRUE(tool_error);
  EXPECT_TRUE(summary);

  // The harness checks the line layout of every entry of a default run.
  auto text = h.Collect();
  ASSERT_EQ(text.completed.status, 0);
  EXPECT_EQ(text.completed.err.find("{\"timestamp\""), std::string::npos);
  EXPECT_TRUE(text.Logged("ERROR", "exit status 3"));
  EXPECT_EQ(Summary(text), Summary(json));
}

}  // namespace
