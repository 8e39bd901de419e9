// Fleets beyond one pod: the bound on collections that run at once, and a
// fleet split over several runs by OSTREL_SHARD_COUNT and the shard index.
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include "harness.h"
#include "support/subprocess.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kProcessing[] = "processing cluster: ";

// Every record the datastore received, each as its compact JSON text.
std::multiset<std::string> Records(const std::vector<e2e::Post>& posts) {
  std::multiset<std::string> out;
  simdjson::dom::parser parser;
  for (const auto& post : posts) {
    simdjson::dom::element doc;
    if (parser.parse(post.body).get(doc) || !doc.is_array()) {
      ADD_FAILURE() << "a body that is no JSON list reached the datastore";
      continue;
    }
    for (auto record : doc.get_array()) out.insert(simdjson::minify(record));
  }
  return out;
}

// The clusters whose task started, by their "processing cluster" lines.
std::vector<std::string> Processed(const e2e::Run& run) {
  std::vector<std::string> out;
  for (const auto& m : run.Messages("INFO"))
    if (m.starts_with(kProcessing)) out.push_back(m.substr(sizeof kProcessing - 1));
  return out;
}

// How many of the stand-in's calls ran at once at most, by the spans its
// calls.log holds: +1 at a start, -1 at an end, ends first where they tie.
// Every one of `clusters` made its six calls at least.
int DeepestOverlap(const e2e::Harness& h, size_t clusters) {
  const std::string log =
      testsupport::ReadFile((h.root() / "state/fake-tessor/calls.log").string());
  simdjson::dom::parser parser;
  std::vector<std::pair<std::int64_t, int>> edges;
  size_t calls = 0;
  for (size_t pos = 0; pos < log.size();) {
    size_t end = log.find('\n', pos);
    simdjson::dom::element line;
    if (parser.parse(log.substr(pos, end - pos)).get(line)) {
      ADD_FAILURE() << "calls.log: a line is no JSON";
      return -1;
    }
    edges.emplace_back(line["startNs"].get_int64().value(), +1);
    edges.emplace_back(line["endNs"].get_int64().value(), -1);
    ++calls;
    pos = end + 1;
  }
  EXPECT_GE(calls, clusters * 6) << "gen, delete, run, status, retrieve, delete for each cluster";
  std::sort(edges.begin(), edges.end());
  int alive = 0, deepest = 0;
  for (const auto& [at, step] : edges) deepest = std::max(deepest, alive += step);
  return deepest;
}

// A workload cluster with one small generated result and the Cluster API
// objects its enrichment looks up in the management cluster.
struct Fleet {
  std::string clusters;
  std::string objects;

  void Add(const std::string& name, const std::string& ns, const std::string& tessor = "") {
    clusters += "  - name: " + name + "\n    namespace: " + ns +
                "\n    ostrelVersion: '1'\n"
                "    tessor: {generate: {namespaces: 1, podsPerNamespace: 1, nodes: 1}" +
                tessor + "}\n";
    objects += Objects(name, ns);
  }

  static std::string Objects(const std::string& name, const std::string& ns) {
    return "      - object: {apiVersion: controlplane.cluster.x-k8s.io/v1beta1, kind: "
           "KubeadmControlPlane, metadata: {name: " +
           name + "-control-plane, namespace: " + ns +
           "}, spec: {replicas: 1, version: v1.30.1}}\n"
           "      - object: {apiVersion: cluster.x-k8s.io/v1beta1, kind: MachineDeployment, "
           "metadata: {name: " +
           name + "-md-0, namespace: " + ns +
           "}, spec: {replicas: 2, template: {spec: {version: v1.30.1}}}}\n";
  }

  // The management cluster "mgmt" first, collected like the others unless
  // `mgmt` makes it otherwise.
  std::string Yaml(const std::string& top = "", const std::string& mgmt = "") const {
    return "management: mgmt\n" + top +
           "clusters:\n"
           "  - name: mgmt\n    namespace: ostrel-system\n    ostrelVersion: '1'\n" +
           mgmt +
           "    tessor: {generate: {namespaces: 1, podsPerNamespace: 1, nodes: 1}}\n"
           "    objects:\n" +
           Objects("mgmt", "ostrel-system") + objects + clusters;
  }
};

// The kubeconfig Secret reads the management cluster served since the last
// ClearRequests, by path.
std::multiset<std::string> SecretReads(e2e::Harness& h) {
  std::multiset<std::string> out;
  for (const auto& r : h.fleet().Requests())
    if (r.cluster == "mgmt" && r.method == "GET" && r.path.find("/secrets/") != std::string::npos &&
        r.path.ends_with("-kubeconfig"))
      out.insert(r.path);
  return out;
}

// Discovery's WARN lines of clusters that are not ready.
std::vector<std::string> NotReady(const e2e::Run& run) {
  std::vector<std::string> out;
  for (const auto& m : run.Messages("WARN"))
    if (m.starts_with("The cluster ")) out.push_back(m);
  return out;
}

// Three shards run one after the other store exactly what one run stores:
// every cluster in exactly one shard, the management cluster's Cluster API
// records in its shard only. Each shard reads the Secrets of its own
// clusters only, so the three read each Secret exactly once, as one
// unsharded run does; each logs the WARN lines of its own clusters, and its
// summary counts those it found. The explicit OSTREL_SHARD_INDEX wins over
// the Job's JOB_COMPLETION_INDEX, and the Job's index alone changes nothing.
TEST(Sharding, ThreeShardsStoreWhatOneRunStores) {
  Fleet fleet;
  for (int i = 1; i <= 4; ++i) fleet.Add("w" + std::to_string(i), "team-a");
  for (int i = 5; i <= 8; ++i) fleet.Add("w" + std::to_string(i), "team-b");
  fleet.clusters += "  - {name: idle, namespace: team-b, phase: Provisioning}\n";
  fleet.objects += Fleet::Objects("idle", "team-b");
  e2e::Harness h;
  h.StartFleet(fleet.Yaml());

  h.fleet().ClearRequests();
  auto whole = h.Collect({}, {"JOB_COMPLETION_INDEX=1"});
  ASSERT_EQ(whole.completed.status, 0) << whole.completed.err.substr(0, 20000);
  ASSERT_THAT(whole.Messages("ERROR"), IsEmpty());
  const std::multiset<std::string> expected = Records(h.sink().Posts());
  std::vector<std::string> all = Processed(whole);
  ASSERT_EQ(all.size(), 9u);
  const auto whole_reads = SecretReads(h);
  EXPECT_EQ(whole_reads.size(), 9u);
  EXPECT_EQ(std::set<std::string>(whole_reads.begin(), whole_reads.end()).size(), 9u);
  EXPECT_EQ(NotReady(whole), std::vector<std::string>{"The cluster team-b/idle is not ready"});
  const size_t posts_of_whole = h.sink().Posts().size();

  const std::vector<std::vector<std::string>> shard_env = {
      {"OSTREL_SHARD_COUNT=3", "JOB_COMPLETION_INDEX=0"},
      {"OSTREL_SHARD_COUNT=3", "JOB_COMPLETION_INDEX=1"},
      {"OSTREL_SHARD_COUNT=3", "JOB_COMPLETION_INDEX=0", "OSTREL_SHARD_INDEX=2"}};
  std::vector<std::string> processed, warns;
  std::multiset<std::string> reads;
  size_t found = 0;
  for (size_t shard = 0; shard < shard_env.size(); ++shard) {
    SCOPED_TRACE("shard " + std::to_string(shard));
    h.fleet().ClearRequests();
    auto run = h.Collect({}, shard_env[shard]);
    ASSERT_EQ(run.completed.status, 0) << run.completed.err.substr(0, 20000);
    EXPECT_THAT(run.Messages("ERROR"), IsEmpty());
    auto mine = Processed(run);
    EXPECT_FALSE(mine.empty()) << "this fleet gives every shard a cluster";
    // The shard reads the Secret of each cluster it collects, and no other.
    std::multiset<std::string> expected_reads;
    for (const auto& key : mine) {
      const auto slash = key.find('/');
      expected_reads.insert("/api/v1/namespaces/" + key.substr(0, slash) + "/secrets/" +
                            key.substr(slash + 1) + "-kubeconfig");
    }
    const auto my_reads = SecretReads(h);
    EXPECT_EQ(my_reads, expected_reads);
    reads.insert(my_reads.begin(), my_reads.end());
    // K: the Cluster objects of this shard, as its summary counts them.
    const auto summary = run.Messages("INFO");
    const std::string head = "Run summary of shard " + std::to_string(shard) + ": ";
    auto line = std::find_if(summary.begin(), summary.end(),
                             [&](const std::string& m) { return m.starts_with(head); });
    ASSERT_NE(line, summary.end());
    const size_t k = std::stoul(line->substr(head.size()));
    EXPECT_GE(k, mine.size());
    found += k;
    EXPECT_TRUE(run.Logged("INFO", "shard " + std::to_string(shard) + " of 3: collecting " +
                                       std::to_string(k) + " of the 10 clusters found"));
    for (const auto& w : NotReady(run)) warns.push_back(w);
    processed.insert(processed.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  std::sort(processed.begin(), processed.end());
  EXPECT_EQ(processed, all) << "each cluster in exactly one shard";
  EXPECT_EQ(found, 10u);
  EXPECT_EQ(reads, whole_reads) << "each Secret read once by the shards together";
  EXPECT_EQ(warns, std::vector<std::string>{"The cluster team-b/idle is not ready"})
      << "a cluster's WARN lines belong to its shard alone";

  auto posts = h.sink().Posts();
  posts.erase(posts.begin(), posts.begin() + static_cast<std::ptrdiff_t>(posts_of_whole));
  EXPECT_EQ(Records(posts), expected);
}

// At most two collections at once: the stand-in's calls (each lasting
// 100 ms) never overlap more than two deep, yet do overlap two deep, and all
// ten clusters arrive.
TEST(Bound, TwoAtATimeCollectsAllTen) {
  Fleet fleet;
  for (int i = 1; i <= 10; ++i) fleet.Add("w" + std::to_string(i), "fleet");
  e2e::Harness h;
  // The management cluster is not collected here: its Cluster API objects
  // would add a task step the bound does not change.
  h.StartFleet(fleet.Yaml("tessor: {invocationTime: 100ms}\n", "    phase: Provisioning\n"));

  auto run = h.Collect({}, {"OSTREL_MAX_PARALLEL=2"});
  ASSERT_EQ(run.completed.status, 0) << run.completed.err.substr(0, 20000);
  EXPECT_THAT(run.Messages("ERROR"), IsEmpty());
  EXPECT_TRUE(run.Logged("INFO",
                         "collecting 10 clusters, at most 2 at a time (bound from "
                         "OSTREL_MAX_PARALLEL: 2, 96 MiB per tool run)"));
  EXPECT_EQ(Processed(run).size(), 10u);
  std::set<std::string> delivered;
  simdjson::dom::parser parser;
  for (const auto& record : Records(h.sink().Posts())) {
    std::string_view name;
    if (!parser.parse(record)["clusterName"].get(name)) delivered.emplace(name);
  }
  EXPECT_EQ(delivered.size(), 10u);

  EXPECT_EQ(DeepestOverlap(h, 10), 2);
}

// Without OSTREL_MAX_PARALLEL the bound comes from the memory: a tool run
// said to need 1 TiB fits once into any machine, so the four clusters are
// collected one at a time, and all of them arrive. The tool's measured peak
// is logged at the end: the stand-in keeps 128 MiB, past the collector's
// own peak, which a child's figure would include otherwise.
TEST(Bound, FromTheMemoryAndTheToolsSize) {
  Fleet fleet;
  for (int i = 1; i <= 4; ++i) fleet.Add("w" + std::to_string(i), "fleet");
  e2e::Harness h;
  h.StartFleet(fleet.Yaml("tessor: {residentMiB: 128, invocationTime: 50ms}\n",
                          "    phase: Provisioning\n"));

  // Two dozen weighty invocations one after another take minutes under
  // ThreadSanitizer.
  e2e::CollectOptions options;
  options.env = {"OSTREL_TOOL_MEMORY=1Ti"};
  options.limit = std::chrono::seconds(600);
  auto run = h.Collect(options);
  ASSERT_EQ(run.completed.status, 0) << run.completed.err.substr(0, 20000);
  EXPECT_THAT(run.Messages("ERROR"), IsEmpty());
  std::vector<std::string> bound, peak;
  for (const auto& m : run.Messages("INFO")) {
    if (m.starts_with("collecting ")) bound.push_back(m);
    if (m.starts_with("tool runs: ")) peak.push_back(m);
  }
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_THAT(bound[0], ::testing::MatchesRegex(
                            "collecting 4 clusters, at most 1 at a time \\(bound from (the "
                            "container's memory limit|the available memory): .+, 1 TiB per tool "
                            "run\\)"));
  // A sanitizer's quarantine can take the collector itself past the
  // stand-in's weight, and then no child's figure is its own.
  if (!e2e::kSanitized) {
    ASSERT_EQ(peak.size(), 1u);
  }
  for (const auto& line : peak) {
    const int mib = std::stoi(line.substr(std::string("tool runs: peak resident memory ").size()));
    EXPECT_GE(mib, 128) << line;
    EXPECT_LT(mib, 2048) << line;
  }
  EXPECT_EQ(Processed(run).size(), 4u);
  EXPECT_EQ(DeepestOverlap(h, 4), 1);
  std::set<std::string> delivered;
  simdjson::dom::parser parser;
  for (const auto& record : Records(h.sink().Posts())) {
    std::string_view name;
    if (!parser.parse(record)["clusterName"].get(name)) delivered.emplace(name);
  }
  EXPECT_EQ(delivered.size(), 4u);
}

}  // namespace
