#include "app/outcome.h"

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using app::ClusterOutcome;
using app::FailedStep;

ClusterOutcome Collected(const std::string& ns, const std::string& name) {
  ClusterOutcome o;
  o.key = {ns, name};
  return o;
}

ClusterOutcome Failed(const std::string& ns, const std::string& name, FailedStep step) {
  ClusterOutcome o = Collected(ns, name);
  o.failed = step;
  return o;
}

ClusterOutcome Skipped(const std::string& ns, const std::string& name, const std::string& why) {
  ClusterOutcome o = Collected(ns, name);
  o.skipped = why;
  return o;
}

// Every cluster found is counted once; failed ones with their step, skipped
// ones with their reason, each list in the outcomes' order.
TEST(SummaryLine, CountsEveryClusterFound) {
  struct Case {
    std::vector<ClusterOutcome> outcomes;
    std::optional<int> shard;
    std::string want;
  };
  const Case cases[] = {
      {{}, {}, "Run summary: 0 clusters found, 0 collected in full, 0 failed, 0 skipped"},
      {{Collected("a", "c1"), Collected("a", "c2")},
       {},
       "Run summary: 2 clusters found, 2 collected in full, 0 failed, 0 skipped"},
      {{Collected("default", "c1"), Collected("default", "c2"), Collected("default", "c3"),
        Failed("default", "c4", FailedStep::kToolRun), Skipped("default", "c5", "not ready")},
       {},
       "Run summary: 5 clusters found, 3 collected in full, 1 failed, 1 skipped: default/c4 (tool "
       "run); skipped default/c5 (not ready)"},
      {{Failed("a", "x", FailedStep::kKubeconfigSecret), Collected("a", "y"),
        Failed("b", "z", FailedStep::kUploadRefused)},
       2,
       "Run summary of shard 2: 3 clusters found, 1 collected in full, 2 failed, 0 skipped: a/x "
       "(kubeconfig secret), b/z (upload refused)"},
      {{Skipped("a", "x", "no kubeconfig"), Collected("a", "y"), Skipped("a", "z", "not ready")},
       {},
       "Run summary: 3 clusters found, 1 collected in full, 0 failed, 2 skipped: skipped a/x (no "
       "kubeconfig), a/z (not ready)"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::SummaryLine(c.outcomes, c.shard), c.want);
}

// The tasks' outcomes take the places of the records among every cluster
// found, in discovery's order; the others are failed or skipped as found.
TEST(RunOutcomes, MergesTheTasksIntoDiscoverysOrder) {
  using discovery::Finding;
  const std::vector<discovery::Found> found = {
      {{"a", "idle"}, Finding::kNotReady},           {{"a", "c1"}, Finding::kRecord},
      {{"a", "locked"}, Finding::kUnreadableSecret}, {{"b", "c2"}, Finding::kRecord},
      {{"b", "bare"}, Finding::kNoKubeconfig},
  };
  std::vector<ClusterOutcome> tasks = {Collected("a", "c1"),
                                       Failed("b", "c2", FailedStep::kProcessing)};
  tasks[0].uploads.records_sent = 7;
  const auto all = app::RunOutcomes(found, tasks);
  ASSERT_EQ(all.size(), 5u);
  std::vector<std::string> keys;
  for (const auto& o : all) keys.push_back(o.key.String());
  EXPECT_EQ(keys, (std::vector<std::string>{"a/idle", "a/c1", "a/locked", "b/c2", "b/bare"}));
  EXPECT_EQ(all[0].skipped, "not ready");
  EXPECT_EQ(all[1].uploads.records_sent, 7);
  EXPECT_EQ(all[2].failed, FailedStep::kKubeconfigSecret);
  EXPECT_FALSE(all[2].skipped);
  EXPECT_EQ(all[3].failed, FailedStep::kProcessing);
  EXPECT_EQ(all[4].skipped, "no kubeconfig");
  EXPECT_EQ(app::StepName(FailedStep::kKubeconfigSecret), "kubeconfig secret");
}

// The samples of a text by "name{labels}" (or the bare name); every sample
// follows the HELP and TYPE lines of its name.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string typed;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# TYPE ")) {
      typed = line.substr(7, line.find(' ', 7) - 7);
      continue;
    }
    if (line.starts_with("#")) continue;
    const auto space = line.rfind(' ');
    const std::string series = line.substr(0, space);
    EXPECT_EQ(series.substr(0, series.find('{')), typed) << line;
    EXPECT_FALSE(out.contains(series)) << line;
    out[series] = std::stod(line.substr(space + 1));
  }
  return out;
}

TEST(MetricsText, RunAndClusterFigures) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  ClusterOutcome ok = Collected("team-a", "w\"1");
  ok.uploads.records_sent = 12;
  ok.seconds = std::chrono::milliseconds(2500);
  ClusterOutcome refused = Failed("team-a", "w2", FailedStep::kUploadRefused);
  refused.uploads.batches_refused = 3;
  const std::vector<ClusterOutcome> outcomes = {
      ok, refused, Skipped("b", "idle", "not ready"),
      Failed("b", "locked", FailedStep::kKubeconfigSecret)};
  auto s = Samples(app::MetricsText(outcomes, std::chrono::seconds(40), now));
  EXPECT_EQ(s["ostrel_run_end_timestamp_seconds"], 1'700'000'000.0);
  EXPECT_EQ(s["ostrel_run_start_timestamp_seconds"], 1'699'999'960.0);
  EXPECT_EQ(s["ostrel_run_duration_seconds"], 40.0);
  EXPECT_EQ(s["ostrel_run_clusters{outcome=\"collected\"}"], 1.0);
  EXPECT_EQ(s["ostrel_run_clusters{outcome=\"failed\"}"], 2.0);
  EXPECT_EQ(s["ostrel_run_clusters{outcome=\"skipped\"}"], 1.0);
  EXPECT_EQ(s["ostrel_run_last_success_timestamp_seconds"], 1'700'000'000.0);
  auto of = [&](const std::string& metric, const std::string& ns, const std::string& name) {
    const std::string series =
        metric + "{cluster_namespace=\"" + ns + "\",cluster_name=\"" + name + "\"}";
    EXPECT_TRUE(s.contains(series)) << series;
    return s[series];
  };
  EXPECT_EQ(of("ostrel_cluster_success", "team-a", "w\\\"1"), 1.0);
  EXPECT_EQ(of("ostrel_cluster_records_sent", "team-a", "w\\\"1"), 12.0);
  EXPECT_EQ(of("ostrel_cluster_collection_seconds", "team-a", "w\\\"1"), 2.5);
  EXPECT_EQ(of("ostrel_cluster_success", "team-a", "w2"), 0.0);
  EXPECT_EQ(of("ostrel_cluster_batches_refused", "team-a", "w2"), 3.0);
  EXPECT_EQ(of("ostrel_cluster_skipped", "team-a", "w2"), 0.0);
  EXPECT_EQ(of("ostrel_cluster_skipped", "b", "idle"), 1.0);
  EXPECT_EQ(of("ostrel_cluster_success", "b", "idle"), 0.0);
  EXPECT_EQ(of("ostrel_cluster_skipped", "b", "locked"), 0.0);
  EXPECT_EQ(of("ostrel_cluster_success", "b", "locked"), 0.0);
  EXPECT_EQ(s.size(), 7u + 5u * 4u);

  // No cluster collected in full: no last success, so the earlier stays.
  s = Samples(app::MetricsText({refused}, std::chrono::seconds(1), now));
  EXPECT_FALSE(s.contains("ostrel_run_last_success_timestamp_seconds"));
  EXPECT_EQ(s["ostrel_run_clusters{outcome=\"collected\"}"], 0.0);
}

// The run's group first (by shard when sharded), then one group for each
// cluster collected in full, holding the time of that collection alone.
TEST(MetricsGroups, TheRunsGroupThenOnePerClusterCollected) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  const std::vector<ClusterOutcome> outcomes = {
      Collected("team-a", "w1"), Failed("team-a", "w2", FailedStep::kToolRun),
      Skipped("b", "idle", "no kubeconfig"), Collected("b", "w3")};
  for (std::optional<int> shard : {std::optional<int>{}, std::optional<int>{5}}) {
    const auto groups = app::MetricsGroups(outcomes, std::chrono::seconds(3), now, shard);
    ASSERT_EQ(groups.size(), 3u);
    using Labels = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(groups[0].labels, (shard ? Labels{{"shard", "5"}} : Labels{}));
    EXPECT_EQ(groups[0].text, app::MetricsText(outcomes, std::chrono::seconds(3), now));
    EXPECT_EQ(groups[1].labels, (Labels{{"cluster_namespace", "team-a"}, {"cluster_name", "w1"}}));
    EXPECT_EQ(groups[2].labels, (Labels{{"cluster_namespace", "b"}, {"cluster_name", "w3"}}));
    for (size_t i = 1; i < groups.size(); ++i) {
      EXPECT_EQ(Samples(groups[i].text),
                (std::map<std::string, double>{
                    {"ostrel_cluster_last_success_timestamp_seconds", 1'700'000'000.0}}));
    }
  }
}

}  // namespace
