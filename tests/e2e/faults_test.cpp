// The built collector against a fleet, a tool and a datastore that fail in
// every way they can: what it exits with, that it neither crashes nor hangs
// past its limits, that the healthy clusters' records all arrive and that no
// temporary file stays behind. The harness checks every run's output for
// the fleet's secrets.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

using e2e::Delivered;
using e2e::kAllTessorTables;
using e2e::kClusterScopedTables;

// A fleet file: the management cluster "anchor" in ostrel-system, then the
// given clusters. The anchor is not ready, so it gets no task of its own and
// the clusters under test are all there is to collect.
std::string FleetYaml(const std::string& clusters, const std::string& top = "") {
  return "management: anchor\n" + top +
         "clusters:\n"
         "  - {name: anchor, namespace: ostrel-system, phase: Provisioning}\n" +
         clusters;
}

// A workload cluster in "default" with one generated namespace and `tessor`,
// more keys of its tessor block.
std::string Workload(const std::string& name, const std::string& tessor = "") {
  return "  - name: " + name +
         "\n"
         "    namespace: default\n"
         "    ostrelVersion: '1'\n"
         "    tessor:\n"
         "      generate: {namespaces: 1, podsPerNamespace: 1, nodes: 1}\n" +
         tessor;
}

size_t CountContaining(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(part) != std::string::npos;
  }));
}

// What every run that got past discovery must show: it ended by itself with
// status 0, the healthy clusters' records all arrived, and nothing is left in
// TMPDIR or the working directory, nor a tool process running.
void ExpectCleanRun(const e2e::Harness& h, const e2e::Run& run,
                    const std::map<std::string, std::multiset<std::string>>& delivered,
                    const std::vector<std::string>& healthy) {
  EXPECT_FALSE(run.killed) << "the run hung";
  EXPECT_EQ(run.completed.status, 0) << run.completed.err.substr(0, 20000);
  for (const auto& key : healthy) {
    auto it = delivered.find(key);
    EXPECT_TRUE(it != delivered.end() && it->second == kAllTessorTables)
        << key << " did not deliver all its records";
  }
  EXPECT_EQ(h.Leftovers(), std::vector<std::string>{});
  EXPECT_EQ(h.StrayProcesses(), std::vector<int>{}) << "a tool process outlived the run";
}

// ---- The management cluster's API server ------------------------------------

// A fault of the management API server before the tasks start ends the run
// with status 1 and sends nothing: in the start-up discovery (plain text on
// standard error), in either Cluster listing or in a kubeconfig Secret read
// (logged). Only the resource list of one API group may fail: it is skipped
// and the run goes on.
TEST(ManagementApiFaults, BeforeTheTasksEndTheRunWithStatusOne) {
  struct Phase {
    const char* name;
    const char* regex;
    int status;
    bool logged;  // the logger exists by then
  };
  const Phase phases[] = {
      {"discovery: core versions", "^/api$", 1, false},
      {"discovery: core resources", "^/api/v1$", 1, false},
      {"discovery: API groups", "^/apis$", 1, false},
      {"discovery: one group's resources", "^/apis/cluster\\.x-k8s\\.io/v1beta1$", 0, true},
      {"Cluster list in ostrel-system",
       "^/apis/cluster\\.x-k8s\\.io/v1beta1/namespaces/ostrel-system/clusters$", 1, true},
      {"Cluster list of all namespaces", "^/apis/cluster\\.x-k8s\\.io/v1beta1/clusters$", 1, true},
      {"kubeconfig Secret read", "/secrets/w1-kubeconfig$", 1, true},
  };
  const std::pair<fleetsim::FaultAction, const char*> actions[] = {
      {fleetsim::FaultAction::kStatus, "500"},
      {fleetsim::FaultAction::kGarbage, "garbage"},
      {fleetsim::FaultAction::kTruncate, "truncated body"},
      {fleetsim::FaultAction::kClose, "connection closed"}};

  e2e::Harness h;
  h.StartFleet(FleetYaml(Workload("w1")));
  for (const auto& phase : phases) {
    for (auto [action, action_name] : actions) {
      SCOPED_TRACE(std::string(phase.name) + ": " + action_name);
      h.fleet().ClearFaults();
      ASSERT_TRUE(h.fleet()
                      .SetFault({.cluster = "anchor",
                                 .method = "GET",
                                 .path_regex = phase.regex,
                                 .action = action,
                                 .status = 500,
                                 .truncate_at = 40})
                      .has_value());
      const size_t posts_before = h.sink().Posts().size();
      auto run = h.Collect();
      if (phase.status == 0) {
        ExpectCleanRun(h, run, Delivered(h.sink().Posts(), posts_before), {"default/w1"});
        continue;
      }
      EXPECT_FALSE(run.killed) << "the run hung";
      EXPECT_EQ(run.completed.status, 1) << run.completed.err;
      EXPECT_EQ(h.sink().Posts().size(), posts_before);
      EXPECT_EQ(h.Leftovers(), std::vector<std::string>{});
      if (phase.logged) {
        // Logged where it arose and again by the run, before any task.
        EXPECT_GE(run.Messages("ERROR").size(), 2u) << run.completed.err;
        EXPECT_EQ(CountContaining(run.Messages("INFO"), "processing cluster"), 0u);
      } else {
        EXPECT_TRUE(run.completed.err.starts_with("ostrel-telemetry: ")) << run.completed.err;
      }
    }
  }
  // The same fleet without faults is collected in full: the faults above
  // were what stopped it.
  h.fleet().ClearFaults();
  const size_t posts_before = h.sink().Posts().size();
  auto run = h.Collect();
  ExpectCleanRun(h, run, Delivered(h.sink().Posts(), posts_before), {"default/w1"});
}

// ---- A workload cluster's API server ----------------------------------------

// The tool's pod list is a request without a deadline: the task of the
// cluster that never answers it waits (until the Job's deadline ends the
// run), while every other cluster finishes and delivers everything.
TEST(WorkloadApiFaults, PodListNeverAnsweredHoldsOnlyItsTask) {
  e2e::Harness h;
  h.StartFleet(FleetYaml(Workload("hung") + Workload("w1")));
  ASSERT_TRUE(h.fleet()
                  .SetFault({.cluster = "hung",
                             .method = "GET",
                             .path_prefix = "/api/v1/namespaces/tessor/pods",
                             .action = fleetsim::FaultAction::kHang})
                  .has_value());
  auto pod_list_asked = [&] {
    for (const auto& r : h.fleet().Requests())
      if (r.cluster == "hung" && r.method == "GET" && r.path == "/api/v1/namespaces/tessor/pods")
        return true;
    return false;
  };
  std::optional<std::chrono::steady_clock::time_point> settled;
  e2e::CollectOptions options;
  options.limit = 90s;
  // Once the others are done, give the hung task time to show that it waits.
  options.stop_when = [&] {
    auto delivered = Delivered(h.sink().Posts());
    bool others_done = delivered["default/w1"] == kAllTessorTables;
    if (!settled && others_done && pod_list_asked()) settled = std::chrono::steady_clock::now();
    return settled && std::chrono::steady_clock::now() - *settled > 3s;
  };
  auto run = h.Collect(options);
  ASSERT_TRUE(run.killed) << "the run ended although a request was never answered:\n"
                          << run.completed.err.substr(0, 20000);
  ASSERT_TRUE(settled.has_value()) << "the other clusters did not finish";
  auto delivered = Delivered(h.sink().Posts());
  EXPECT_EQ(delivered.count("default/hung"), 0u);
  // Only the waiting task's kubeconfig and configuration files remain.
  std::vector<std::string> left;
  for (const auto& p : h.Leftovers())
    left.push_back(std::filesystem::path(p).filename().string().substr(0, 10));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"kubeconfig", "tessor-con"}));
  // The task never got as far as its status polls.
  EXPECT_EQ(h.ToolCount("hung", "status"), 0);
}

// ---- The datastore ----------------------------------------------------------

// A datastore that refuses every connection fails every cluster at its first
// upload; the run still ends with status 0 and cleans up.
TEST(DatastoreFaults, RefusedConnectionsFailEveryClusterCleanly) {
  e2e::Harness h;
  h.StartFleet(FleetYaml(Workload("w1") + Workload("w2")));
  e2e::RefusingPort refusing;
  e2e::CollectOptions options;
  options.datastore_url = refusing.URL();
  auto run = h.Collect(options);
  ExpectCleanRun(h, run, {}, {});
  // Each task stops at its first upload: no second file is tried.
  for (const char* key : {"default/w1", "default/w2"})
    EXPECT_EQ(CountContaining(run.Messages("INFO"), std::string("processing cluster: ") + key), 1u);
  EXPECT_EQ(CountContaining(run.Messages("INFO"), "Sending the processed data"), 0u);
  EXPECT_GE(run.Messages("ERROR").size(), 2u);
}

// A datastore that stalls one cluster's upload past HTTP_TIMEOUT, or resets
// it in the middle of its body: that cluster's processing stops there, the
// files it sent before stay sent, the other clusters deliver everything.
TEST(DatastoreFaults, StalledOrResetUploadStopsOnlyItsCluster) {
  struct Case {
    const char* name;
    e2e::SinkFault fault;
    std::multiset<std::string> delivered_before;  // by the faulty cluster
  };
  const Case cases[] = {
      // The stall hits the cluster's first upload.
      {"stall", e2e::SinkFault::kStall, {}},
      // The reset hits its pods, a body of megabytes, after 16 KiB of it;
      // the files before pods in walk order went through.
      {"reset", e2e::SinkFault::kReset,
       [] {
         auto t = kClusterScopedTables;
         for (const char* x : {"ostrel_deployments", "ostrel_replicasets", "ostrel_configmaps"})
           t.insert(x);
         return t;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Harness h;
    // Many pods, so that the reset body is still being sent when it comes.
    h.StartFleet(
        FleetYaml(Workload("w1") +
                  "  - name: faulty\n    namespace: default\n    ostrelVersion: '1'\n"
                  "    tessor: {generate: {namespaces: 1, podsPerNamespace: 5000, nodes: 1}}\n"));
    e2e::RawSink sink;
    std::vector<std::string> markers = {R"("clusterName":"default/faulty")"};
    if (c.fault == e2e::SinkFault::kReset) markers.push_back(R"("@table":"ostrel_pods")");
    sink.SetFault(markers, c.fault);
    e2e::CollectOptions options;
    options.datastore_url = sink.URL();
    options.env = {"HTTP_TIMEOUT=2"};
    auto run = h.Collect(options);
    auto delivered = Delivered(sink.Posts());
    ExpectCleanRun(h, run, delivered, {"default/w1"});
    // At least once: see ABatchTheDatastoreReceivedIsNotSentAgain for why
    // not exactly once.
    EXPECT_GE(sink.Faulted(), 1);
    EXPECT_EQ(delivered["default/faulty"], c.delivered_before);
    EXPECT_FALSE(run.Messages("ERROR").empty());
  }
}

// A datastore that reads a whole batch and then closes the connection
// without an answer may well have stored it: the batch must not go out a
// second time, although it went out on a kept connection, which the HTTP
// library would otherwise retry.
TEST(DatastoreFaults, ABatchTheDatastoreReceivedIsNotSentAgain) {
  e2e::Harness h;
  h.StartFleet(FleetYaml(Workload("faulty")));
  e2e::RawSink sink;
  // Pods come after nine other files, on a connection that is kept open.
  sink.SetFault({R"("clusterName":"default/faulty")", R"("@table":"ostrel_pods")"},
                e2e::SinkFault::kCloseAfterBody);
  auto run = h.Collect({.datastore_url = sink.URL()});
  EXPECT_FALSE(run.killed);
  EXPECT_EQ(run.completed.status, 0);
  EXPECT_EQ(sink.Faulted(), 1) << "the batch was sent again";
  EXPECT_EQ(h.Leftovers(), std::vector<std::string>{});
}

// ---- The tool ----------------------------------------------------------------

// A tool invocation that never ends is killed at OSTREL_TOOL_TIMEOUT in every
// subcommand: its cluster's task fails, the final clean-up still runs (no
// tool pod stays), and the other clusters deliver everything.
TEST(ToolFaults, HangInEachSubcommandIsEndedByTheTimeLimit) {
  struct Row {
    const char* cluster;
    const char* subcommand;
    int deletes;  // clean-up invocations: the first one, then the final one
    int runs;
  };
  const Row rows[] = {
      {"hang-delete", "delete", 2, 0},
      {"hang-run", "run", 2, 1},
      {"hang-status", "status", 2, 1},
      {"hang-retrieve", "retrieve", 2, 1},
  };
  std::string clusters = Workload("w1");
  for (const auto& r : rows)
    clusters += Workload(
        r.cluster, std::string("      commands: {") + r.subcommand + ": {sleep: 10m, times: 1}}\n");
  e2e::Harness h;
  h.StartFleet(FleetYaml(clusters));
  auto run = h.Collect({.env = {"OSTREL_TOOL_TIMEOUT=3"}, .limit = 90s});
  auto delivered = Delivered(h.sink().Posts());
  ExpectCleanRun(h, run, delivered, {"default/w1"});
  // The time-out as each step logs it: the first clean-up in its own line,
  // by the driver and by the task (3); the run in "Command output: ...,
  // Error: ..." and by the task (2); the status poll only by the task, its
  // line before holds the (empty) output (1); the retrieval by the driver
  // and the task (2).
  EXPECT_EQ(CountContaining(run.Messages("ERROR"), "timed out after 3 s"), 3u + 2u + 1u + 2u)
      << run.completed.err.substr(0, 20000);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.cluster);
    EXPECT_EQ(delivered.count(std::string("default/") + r.cluster), 0u);
    EXPECT_EQ(h.ToolCount(r.cluster, "delete"), r.deletes);
    EXPECT_EQ(h.ToolCount(r.cluster, "run"), r.runs);
    EXPECT_FALSE(h.fleet().GetObject(r.cluster, "v1", "Pod", "tessor", "tessor").has_value())
        << "the tool's pod stayed";
  }
}

// The configuration template is the one invocation that names no cluster:
// hanging or printing 10 MB of garbage there fails the one task that asked.
TEST(ToolFaults, TemplateHangOrGarbageFailsOneTask) {
  const char* knobs[] = {"{sleep: 10m, times: 1}", "{garbageBytes: 10485760, times: 1}"};
  for (const char* knob : knobs) {
    SCOPED_TRACE(knob);
    e2e::Harness h;
    h.StartFleet(FleetYaml(Workload("w1") + Workload("w2"),
                           std::string("tessor: {commands: {gen: ") + knob + "}}\n"));
    auto run = h.Collect({.env = {"OSTREL_TOOL_TIMEOUT=3"}, .limit = 90s});
    auto delivered = Delivered(h.sink().Posts());
    EXPECT_FALSE(run.killed);
    EXPECT_EQ(run.completed.status, 0);
    EXPECT_EQ(h.Leftovers(), std::vector<std::string>{});
    EXPECT_EQ(h.StrayProcesses(), std::vector<int>{});
    // Exactly one cluster never got to clean-up and sent nothing.
    int failed = 0;
    for (const char* id : {"w1", "w2"}) {
      const std::string key = std::string("default/") + id;
      if (h.ToolCount(id, "delete") == 0) {
        ++failed;
        EXPECT_EQ(delivered.count(key), 0u) << key;
      } else {
        EXPECT_EQ(delivered[key], kAllTessorTables) << key;
      }
    }
    EXPECT_EQ(failed, 1);
    // The template's output is not logged.
    EXPECT_LT(run.completed.err.size(), 1u << 20);
  }
}

// 10 MB of garbage from each other subcommand: the output is read whole (the
// tool never blocks on a full pipe), the cluster fails cleanly, the rest of
// the fleet is collected. Where the specified log line holds the output, it
// holds all of it in one entry.
TEST(ToolFaults, TenMegabytesOfGarbageFromEachSubcommand) {
  constexpr size_t kBytes = 10 << 20;
  struct Row {
    const char* cluster;
    const char* knob;
    int deletes;
  };
  const Row rows[] = {
      {"junk-delete", "delete: {garbageBytes: 10485760, exit: 1}", 2},
      {"junk-run", "run: {garbageBytes: 10485760, exit: 1}", 2},
      {"junk-status", "status: {garbageBytes: 10485760}", 2},
      {"junk-retrieve", "retrieve: {garbageBytes: 10485760}", 2},
  };
  std::string clusters = Workload("w1");
  for (const auto& r : rows)
    clusters += Workload(r.cluster, std::string("      commands: {") + r.knob + "}\n");
  e2e::Harness h;
  h.StartFleet(FleetYaml(clusters));
  auto run = h.Collect();
  auto delivered = Delivered(h.sink().Posts());
  ExpectCleanRun(h, run, delivered, {"default/w1"});
  for (const auto& r : rows) {
    SCOPED_TRACE(r.cluster);
    EXPECT_EQ(delivered.count(std::string("default/") + r.cluster), 0u);
    EXPECT_EQ(h.ToolCount(r.cluster, "delete"), r.deletes);
  }
  // The clean-up's output twice (first and final clean-up), the run's once,
  // the retrieved "path" in the unpacking error twice; the status output is
  // not logged.
  size_t big = 0;
  for (const auto& e : run.log) big += e.message.size() >= kBytes - 1;
  EXPECT_EQ(big, 5u);
}

// Result archives that are damaged, crowded or huge, made by the tool at run
// time: each fails or passes its cluster cleanly, and the other clusters
// deliver everything.
TEST(ArchiveFaults, UnusualArchives) {
  struct Case {
    const char* name;
    const char* archive;                   // the tool's archive knobs
    std::multiset<std::string> delivered;  // by the cluster with that archive
  };
  const Case cases[] = {
      {"not gzip", "{damage: not-gzip}", {}},
      {"truncated", "{damage: truncated}", {}},
      // Unlisted files are skipped, one INFO line each; the listed ones go.
      {"100k tiny files", "{emptyFiles: 100000}", kAllTessorTables},
      // An unlisted 2 GiB file (a hole) is read and skipped.
      {"2 GiB unlisted entry", "{bigEntry: {path: meta/pod-logs.txt, size: 2147483648}}",
       kAllTessorTables},
      // A listed one fails to decode; the files before it went out.
      {"2 GiB pods file",
       "{bigEntry: {path: resources/ns/big/core_v1_pods.json, size: 2147483648}}",
       kClusterScopedTables},
      // A header that claims 2 GiB, and the stream ends a few bytes later.
      {"2 GiB claimed, stream cut",
       "{bigEntry: {path: resources/cluster/core_v1_nodes.json, size: 2147483648, claimOnly: "
       "true}}",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(__SANITIZE_THREAD__)
    // Reading 2 GiB through the thread sanitizer's interceptors takes minutes;
    // the plain and address-sanitized builds run these.
    if (std::string_view(c.archive).find("size: 2147483648}") != std::string_view::npos) continue;
#endif
    e2e::Harness h;
    h.StartFleet(FleetYaml(Workload("w1") +
                           Workload("odd", std::string("      archive: ") + c.archive + "\n")));
    // A byte budget above the big entries, which the default one refuses.
    auto run = h.Collect({}, {"OSTREL_ARCHIVE_MAX_BYTES=4294967296"});
    auto delivered = Delivered(h.sink().Posts());
    ExpectCleanRun(h, run, delivered, {"default/w1"});
    EXPECT_EQ(delivered["default/odd"], c.delivered);
    EXPECT_EQ(run.Messages("ERROR").empty(), c.delivered == kAllTessorTables)
        << run.completed.err.substr(0, 5000);
    EXPECT_EQ(h.ToolCount("odd", "retrieve"), 1);
  }
}

}  // namespace
