// The run's configuration from outside: a bad setting or an unusable tool
// or datastore stops the run before it touches a cluster; the accepted forms
// take effect; the exit forms; NO_COLOR; --version.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include "app/bound.h"
#include "app/settings.h"
#include "app/task.h"
#include "harness.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/paths.h"
#include "support/subprocess.h"

namespace fs = std::filesystem;

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Every tool run fails.
const char kFailingFleet[] = R"(management: mgmt
tessor: {commands: {run: {exit: 3, output: 'simulated failure'}}}
clusters:
  - {name: mgmt, namespace: ostrel-system, ostrelVersion: '1'}
  - {name: bad, namespace: default, ostrelVersion: '1'}
)";

// Nothing to collect: the management cluster is not ready.
const char kNothingToCollect[] = R"(management: mgmt
clusters:
  - {name: mgmt, namespace: ostrel-system, phase: Provisioning}
)";

// The stand-in's calls so far, of every cluster.
size_t ToolCallsSoFar(const e2e::Harness& h) {
  const fs::path log = h.root() / "state/fake-tessor/calls.log";
  if (!fs::exists(log)) return 0;
  const std::string text = testsupport::ReadFile(log.string());
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The clusters ("namespace/name") whose records reached the sink from post
// `from` on.
std::set<std::string> ClustersDelivered(e2e::Harness& h, size_t from) {
  std::set<std::string> out;
  for (const auto& [cluster, tables] : e2e::Delivered(h.sink().Posts(), from)) out.insert(cluster);
  return out;
}

// Whether every request made so far is one of the start-up's: a GET of a
// discovery document of the management cluster (/api, /api/v1, /apis,
// /apis/GROUP/VERSION), never a list of objects nor a Secret.
bool OnlyStartUpRequests(e2e::Harness& h) {
  for (const auto& r : h.fleet().Requests()) {
    const auto segments = std::count(r.path.begin(), r.path.end(), '/');
    if (r.method != "GET" || !r.path.starts_with("/api") || segments > 3) {
      ADD_FAILURE() << r.method << " " << r.path << " of cluster " << r.cluster;
      return false;
    }
  }
  return true;
}

// A setting that is not one of the forms its variable accepts ends the run
// with status 1 and one line on standard error, before any request to any
// cluster and before any tool call.
TEST(RunConfig, BadSettingsStopTheRunBeforeItTouchesACluster) {
  struct Case {
    std::vector<std::string> env;
    std::string message;
  };
  const Case cases[] = {
      {{"OSTREL_MAX_PARALLEL=0"}, R"(OSTREL_MAX_PARALLEL="0" is not valid: a positive integer)"},
      {{"OSTREL_MAX_PARALLEL=-2"}, R"(OSTREL_MAX_PARALLEL="-2" is not valid: a positive integer)"},
      {{"OSTREL_MAX_PARALLEL=4x"}, R"(OSTREL_MAX_PARALLEL="4x" is not valid: a positive integer)"},
      {{"OSTREL_MAX_PARALLEL= 4"}, R"(OSTREL_MAX_PARALLEL=" 4" is not valid: a positive integer)"},
      {{"OSTREL_MAX_PARALLEL="}, R"(OSTREL_MAX_PARALLEL="" is not valid: a positive integer)"},
      {{"OSTREL_MAX_PARALLEL=18446744073709551616"},
       R"(OSTREL_MAX_PARALLEL="18446744073709551616" is not valid: a positive integer)"},
      {{"OSTREL_TOOL_TIMEOUT=abc"},
       R"(OSTREL_TOOL_TIMEOUT="abc" is not valid: an integer number of seconds (0 or negative: )"
       "no limit)"},
      {{"OSTREL_TOOL_MEMORY=-1"},
       R"(OSTREL_TOOL_MEMORY="-1" is not valid: a positive byte size, a Kubernetes quantity )"
       "such as 96Mi, 1Gi, 100M or 1048576"},
      {{"OSTREL_ARCHIVE_MAX_BYTES=1Gx"},
       R"(OSTREL_ARCHIVE_MAX_BYTES="1Gx" is not valid: a byte size, a Kubernetes quantity such )"
       "as 512Mi, 1Gi, 100M or 1048576 (0: no limit)"},
      {{"OSTREL_ARCHIVE_MAX_ENTRIES=many"},
       R"(OSTREL_ARCHIVE_MAX_ENTRIES="many" is not valid: a non-negative integer (0: no limit))"},
      {{"OSTREL_API_MAX_RESPONSE_MIB=0"},
       R"(OSTREL_API_MAX_RESPONSE_MIB="0" is not valid: a positive integer number of MiB)"},
      {{"OSTREL_ALLOW_KUBECONFIG_EXEC=yes"},
       R"(OSTREL_ALLOW_KUBECONFIG_EXEC="yes" is not valid: 1, true, 0 or false)"},
      {{"OSTREL_LOG_FORMAT=JSON"}, R"(OSTREL_LOG_FORMAT="JSON" is not valid: text or json)"},
      {{"OSTREL_EXIT_ON_CLUSTER_FAILURE=yes"},
       R"(OSTREL_EXIT_ON_CLUSTER_FAILURE="yes" is not valid: 0, false, 1, true or all)"},
      {{"OSTREL_PUSHGATEWAY_URL=pushgateway:9091"},
       R"(OSTREL_PUSHGATEWAY_URL="pushgateway:9091" is not valid: an http:// or https:// URL)"},
      // The shard settings keep their own messages.
      {{"OSTREL_SHARD_COUNT=0", "OSTREL_SHARD_INDEX=0"},
       R"(OSTREL_SHARD_COUNT must be a positive integer, not "0")"},
      {{"OSTREL_SHARD_COUNT=three", "OSTREL_SHARD_INDEX=0"},
       R"(OSTREL_SHARD_COUNT must be a positive integer, not "three")"},
      {{"OSTREL_SHARD_COUNT=3"},
       "OSTREL_SHARD_COUNT is 3 but no shard index is given: set JOB_COMPLETION_INDEX (an "
       "Indexed Job does) or OSTREL_SHARD_INDEX"},
      {{"OSTREL_SHARD_COUNT=3", "JOB_COMPLETION_INDEX=3"},
       "JOB_COMPLETION_INDEX 3 is not below OSTREL_SHARD_COUNT 3"},
      {{"OSTREL_SHARD_COUNT=3", "JOB_COMPLETION_INDEX=0", "OSTREL_SHARD_INDEX=7"},
       "OSTREL_SHARD_INDEX 7 is not below OSTREL_SHARD_COUNT 3"},
      {{"OSTREL_SHARD_COUNT=3", "OSTREL_SHARD_INDEX=-1"},
       R"(OSTREL_SHARD_INDEX must be a shard index from 0 to 2, not "-1")"},
      {{"OSTREL_SHARD_COUNT=3", "JOB_COMPLETION_INDEX=one"},
       R"(JOB_COMPLETION_INDEX must be a shard index from 0 to 2, not "one")"},
      {{"OSTREL_SHARD_INDEX=1"}, "OSTREL_SHARD_INDEX is set but OSTREL_SHARD_COUNT is not"},
  };
  e2e::Harness h;
  h.StartFleet(e2e::kFleetWithFailingTool);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    h.fleet().ClearRequests();
    auto run = h.Collect({}, c.env);
    EXPECT_EQ(run.completed.status, 1);
    EXPECT_EQ(run.completed.err, "ostrel-telemetry: " + c.message + "\n");
    EXPECT_THAT(h.fleet().Requests(), IsEmpty());
  }
  EXPECT_EQ(ToolCallsSoFar(h), 0u);
  EXPECT_THAT(h.sink().Posts(), IsEmpty());
}

// A tool that cannot run or a datastore URL that is no http(s) URL would
// fail every cluster in turn: the run stops after the command line with
// status 1 and one ERROR line naming the option, having made no request but
// the start-up's and no tool call.
TEST(RunConfig, UnusableToolOrDatastoreStopsTheRunAtStartUp) {
  e2e::Harness h;
  h.StartFleet(e2e::kFleetWithFailingTool);

  const fs::path plain = h.root() / "plain-tessor";
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  const std::string sink = h.sink().URL();  // http://127.0.0.1:PORT/ingest
  struct Case {
    std::string tool;  // empty: the stand-in
    std::string url;   // empty: the sink's
    std::string error;
  };
  const Case cases[] = {
      {"/nonexistent/tessor", "",
       R"(-tessor-bin-path "/nonexistent/tessor" names no executable file: No such file or )"
       "directory"},
      {plain.string(), "",
       "-tessor-bin-path \"" + plain.string() +
           "\" names no executable file: it is not executable"},
      {h.root().string(), "",
       "-tessor-bin-path \"" + h.root().string() +
           "\" names no executable file: it is a directory"},
      {"no-such-tessor-tool", "",
       R"(-tessor-bin-path "no-such-tessor-tool" names no executable file: no executable file )"
       "of that name along PATH"},
      {"", sink.substr(7),
       "-datastore-url \"" + sink.substr(7) +
           "\" is not an http:// or https:// URL: invalid URL: missing scheme"},
      {"", "ftp://ostrel:pa55-Datastore@" + sink.substr(7),
       "-datastore-url \"ftp://ostrel:xxxxx@" + sink.substr(7) +
           "\" is not an http:// or https:// URL: the scheme is ftp"},
  };
  h.AddSecret("pa55-Datastore");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    h.fleet().ClearRequests();
    e2e::CollectOptions options;
    if (!c.tool.empty()) options.args = {"-tessor-bin-path", c.tool};
    options.datastore_url = c.url;
    auto run = h.Collect(options);
    EXPECT_EQ(run.completed.status, 1) << run.completed.err.substr(0, 5000);
    EXPECT_THAT(run.Messages("ERROR"), ElementsAre(c.error));
    EXPECT_THAT(run.Messages("INFO"), IsEmpty());
    EXPECT_FALSE(h.fleet().Requests().empty()) << "the start-up reached the management cluster";
    EXPECT_TRUE(OnlyStartUpRequests(h));
  }
  EXPECT_EQ(ToolCallsSoFar(h), 0u);
  EXPECT_THAT(h.sink().Posts(), IsEmpty());
}

// Byte sizes are Kubernetes quantities: 1Gi is the default budget written
// out, and every cluster arrives; 1Ki is too small for any cluster's results.
TEST(RunConfig, ArchiveBudgetAsAQuantity) {
  e2e::Harness h;
  h.StartFleet(e2e::kFleetWithFailingTool);
  auto run = h.Collect({}, {"OSTREL_ARCHIVE_MAX_BYTES=1Gi"});
  ASSERT_EQ(run.completed.status, 0) << run.completed.err.substr(0, 20000);
  EXPECT_EQ(ClustersDelivered(h, 0), (std::set<std::string>{"ostrel-system/mgmt", "team-a/good"}));

  const size_t before = h.sink().Posts().size();
  auto small = h.Collect({}, {"OSTREL_ARCHIVE_MAX_BYTES=1Ki"});
  ASSERT_EQ(small.completed.status, 0) << small.completed.err.substr(0, 20000);
  EXPECT_THAT(ClustersDelivered(h, before), IsEmpty());
  size_t over = 0;
  for (const auto& m : small.Messages("ERROR"))
    over += m.find("it unpacks to more than 1024 bytes") != std::string::npos;
  EXPECT_GE(over, 2u);
}

// The bound follows the tool's measured peak as its invocations end. Planned
// with tool runs of 16 MiB, two collections fit the budget; the stand-in
// keeps 24 MiB, so once its first invocation has ended only one fits, and
// every cluster after the first two is collected alone. All of them arrive.
// In-process, with the run's own task runner.
TEST(RunConfig, BoundFollowsTheToolsMeasuredPeak) {
  // A sanitizer's memory takes this process past the stand-in's peak at
  // times, and a child's figure that this process's peak reaches is not given.
  if (e2e::kSanitized) GTEST_SKIP() << "the tool's peak is hidden by this process's own";
  e2e::Harness h;
  std::string yaml = "tessor: {residentMiB: 24}\nclusters:\n";
  std::vector<std::string> ids;
  for (int i = 1; i <= 5; ++i) {
    ids.push_back("w" + std::to_string(i));
    yaml += "  - {name: " + ids.back() +
            ", tessor: {generate: {namespaces: 1, podsPerNamespace: 1, nodes: 1}}}\n";
  }
  h.StartFleet(yaml);
  const fs::path state = h.root() / "state";
  testsupport::EnvGuard fleet_file("FLEETSIM_FLEET", (state / "fleet.yaml").string());
  testsupport::EnvGuard fleet_state("FLEETSIM_STATE", state.string());
  testsupport::EnvGuard tmpdir("TMPDIR", h.tmp().string());
  const fs::path cwd = fs::current_path();
  fs::current_path(h.work());  // where the tool leaves its archives

  std::vector<clusters::Cluster> records;
  for (const auto& id : ids) {
    clusters::Cluster c;
    c.ObjectKey = {"default", id};
    c.ClusterID = "uid-" + id;
    c.Kubeconfig = h.fleet().Kubeconfig(id).value();
    records.push_back(std::move(c));
  }
  app::RunConfig config;
  config.TessorBinPath = testsupport::BinaryDir() + "/tools/fake-tessor/fake-tessor";
  config.DatastoreURL = h.sink().URL();
  config.ToolMemory = 16 * app::kMiB;
  app::Bound bound;
  bound.max_parallel = 2;
  bound.budget = 2 * (app::kCollectorPerCollection + config.ToolMemory);
  bound.source = "a test's budget: 36 MiB";
  std::vector<app::ClusterOutcome> outcomes(records.size());
  testsupport::LogCapture log;
  app::RunTasks(config, records, bound, outcomes);
  fs::current_path(cwd);

  for (const auto& o : outcomes) EXPECT_EQ(o.failed, app::FailedStep::kNone) << o.key.String();
  EXPECT_EQ(ClustersDelivered(h, 0).size(), ids.size());
  const auto infos = log.Messages("INFO");
  EXPECT_EQ(infos.front(),
            "collecting 5 clusters, at most 2 at a time (bound from a test's budget: 36 MiB, 16 "
            "MiB per tool run)");
  ASSERT_TRUE(infos.back().starts_with("tool runs: peak resident memory ")) << infos.back();
  EXPECT_GE(std::stoi(infos.back().substr(32)), 24) << infos.back();

  // Each cluster's span, from its first call to the end of its last.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> spans;
  simdjson::dom::parser parser;
  const std::string calls = testsupport::ReadFile((state / "fake-tessor/calls.log").string());
  for (size_t pos = 0; pos < calls.size();) {
    const size_t end = calls.find('\n', pos);
    simdjson::dom::element line;
    ASSERT_FALSE(parser.parse(calls.substr(pos, end - pos)).get(line));
    pos = end + 1;
    const std::string id{std::string_view(line["cluster"])};
    if (id.empty()) continue;  // gen config names no cluster
    const std::int64_t start = line["startNs"].get_int64().value();
    const std::int64_t stop = line["endNs"].get_int64().value();
    auto it = spans.try_emplace(id, start, stop).first;
    it->second.first = std::min(it->second.first, start);
    it->second.second = std::max(it->second.second, stop);
  }
  ASSERT_EQ(spans.size(), ids.size());
  std::vector<std::pair<std::int64_t, std::int64_t>> by_start;
  for (const auto& [id, span] : spans) by_start.push_back(span);
  std::sort(by_start.begin(), by_start.end());
  // The first two ran together; from the third on, each starts after every
  // earlier one has ended.
  EXPECT_LT(by_start[1].first, by_start[0].second) << "the first two at once";
  for (size_t i = 2; i < by_start.size(); ++i) {
    for (size_t j = 0; j < i; ++j)
      EXPECT_GT(by_start[i].first, by_start[j].second) << i << " " << j;
  }
}

// What each form of OSTREL_EXIT_ON_CLUSTER_FAILURE makes of a fleet with one
// failing cluster among healthy ones, of one where every cluster fails and of
// one with nothing to collect. Status 3 comes only once the healthy
// clusters have sent everything.
TEST(RunConfig, ExitForms) {
  struct Fleet {
    const char* name;
    const char* yaml;
    std::set<std::string> delivered;
    // unset, 0, false, 1, true, all
    std::vector<int> status;
  };
  const Fleet fleets[] = {
      {"one failing",
       e2e::kFleetWithFailingTool,
       {"ostrel-system/mgmt", "team-a/good"},
       {0, 0, 0, 3, 3, 0}},
      {"every one failing", kFailingFleet, {}, {0, 0, 0, 3, 3, 3}},
      {"nothing to collect", kNothingToCollect, {}, {0, 0, 0, 0, 0, 0}},
  };
  const std::vector<std::vector<std::string>> forms = {{},
                                                       {"OSTREL_EXIT_ON_CLUSTER_FAILURE=0"},
                                                       {"OSTREL_EXIT_ON_CLUSTER_FAILURE=false"},
                                                       {"OSTREL_EXIT_ON_CLUSTER_FAILURE=1"},
                                                       {"OSTREL_EXIT_ON_CLUSTER_FAILURE=true"},
                                                       {"OSTREL_EXIT_ON_CLUSTER_FAILURE=all"}};
  for (const Fleet& f : fleets) {
    SCOPED_TRACE(f.name);
    e2e::Harness h;
    h.StartFleet(f.yaml);
    for (size_t i = 0; i < forms.size(); ++i) {
      SCOPED_TRACE(::testing::PrintToString(forms[i]));
      const size_t before = h.sink().Posts().size();
      auto run = h.Collect({}, forms[i]);
      EXPECT_EQ(run.completed.status, f.status[i]) << run.completed.err.substr(0, 20000);
      EXPECT_EQ(ClustersDelivered(h, before), f.delivered);
    }
  }
}

// NO_COLOR set and not empty: the levels without their colour sequences, and
// no escape character anywhere; set but empty: in colour as always.
TEST(RunConfig, NoColor) {
  e2e::Harness h;
  h.StartFleet(e2e::kFleetWithFailingTool);
  auto plain = h.Collect({}, {"NO_COLOR=1"});
  ASSERT_EQ(plain.completed.status, 0) << plain.completed.err.substr(0, 20000);
  EXPECT_EQ(plain.completed.err.find('\x1b'), std::string::npos);
  EXPECT_TRUE(plain.Logged("INFO", "processing cluster: team-a/good"));
  EXPECT_THAT(plain.Messages("ERROR"), ::testing::Contains(HasSubstr("exit status 3")));
  EXPECT_NE(plain.completed.err.find("\tINFO\t"), std::string::npos);
  EXPECT_NE(plain.completed.err.find("\tERROR\t"), std::string::npos);

  auto coloured = h.Collect({}, {"NO_COLOR="});
  ASSERT_EQ(coloured.completed.status, 0);
  EXPECT_NE(coloured.completed.err.find("\t\x1b[34mINFO\x1b[0m\t"), std::string::npos);
  EXPECT_NE(coloured.completed.err.find("\t\x1b[31mERROR\x1b[0m\t"), std::string::npos);
}

// --version answers from the command line alone: no management cluster (this
// one cannot be reached), no setting (this one is bad), no other option.
TEST(RunConfig, Version) {
  const fs::path dir = fs::temp_directory_path() / ("version-test-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string kubeconfig = (dir / "kubeconfig").string();
  std::ofstream(kubeconfig)
      << "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: "
         "https://127.0.0.1:1\nusers:\n- name: u\n  user:\n    token: t\ncontexts:\n- "
         "name: x\n  context: {cluster: c, user: u}\ncurrent-context: x\n";
  const std::string binary = testsupport::BinaryDir() + "/ostrel-telemetry";
  const std::vector<std::string> env = {"KUBECONFIG=" + kubeconfig, "OSTREL_TOOL_TIMEOUT=abc"};
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"ostrel-telemetry", "--version"},
           {"ostrel-telemetry", "-version"},
           {"ostrel-telemetry", "-tessor-bin-path", "/nonexistent", "--version", "-h"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto got = testsupport::Run(binary, args, env);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "ostrel-telemetry " OSTREL_VERSION "\n");
    EXPECT_EQ(got.err, "");
  }
  EXPECT_STREQ(OSTREL_VERSION, "0.1.0");
  // Anything else still needs the settings and the management cluster first.
  auto help = testsupport::Run(binary, {"ostrel-telemetry", "-h"}, env);
  EXPECT_EQ(help.status, 1);
  EXPECT_THAT(help.err, HasSubstr("OSTREL_TOOL_TIMEOUT=\"abc\" is not valid"));
  fs::remove_all(dir);
}

}  // namespace
