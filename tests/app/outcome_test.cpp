#include "app/outcome.h"

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/paths.h"
#include "support/subprocess.h"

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
  auto s = Samples(app::MetricsText(outcomes, std::chrono::seconds(40), now, nullptr));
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
  s = Samples(app::MetricsText({refused}, std::chrono::seconds(1), now, nullptr));
  EXPECT_FALSE(s.contains("ostrel_run_last_success_timestamp_seconds"));
  EXPECT_EQ(s["ostrel_run_clusters{outcome=\"collected\"}"], 0.0);
}

// Each cluster found that has a last full collection: now when collected in
// full, else the time the gateway held, whatever the cluster's outcome; a
// time held for a cluster no longer found is not pushed again. Without what
// the gateway held the name is not in the text at all, not even its HELP,
// so that the push leaves the gateway's series of it standing.
TEST(MetricsText, LastFullCollectionNowOrAsTheGatewayHeldIt) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  const std::vector<ClusterOutcome> outcomes = {
      Collected("team-a", "w1"), Failed("team-a", "w2", FailedStep::kToolRun),
      Failed("team-a", "new", FailedStep::kKubeconfigSecret), Skipped("b", "idle", "not ready"),
      Collected("b", "first")};
  const app::LastSuccesses held = {{{"team-a", "w1"}, 1'600'000'000.0},
                                   {{"team-a", "w2"}, 1'699'990'000.25},
                                   {{"b", "idle"}, 1'699'000'000.5},
                                   {{"b", "gone"}, 1'699'999'999.0}};
  const std::string name = "ostrel_cluster_last_success_timestamp_seconds";
  auto last = [&](const std::map<std::string, double>& samples) {
    std::map<std::string, double> out;
    for (const auto& [series, value] : samples) {
      if (series.starts_with(name + "{")) out[series.substr(name.size())] = value;
    }
    return out;
  };
  EXPECT_EQ(last(Samples(app::MetricsText(outcomes, std::chrono::seconds(3), now, &held))),
            (std::map<std::string, double>{
                {R"({cluster_namespace="team-a",cluster_name="w1"})", 1'700'000'000.0},
                {R"({cluster_namespace="team-a",cluster_name="w2"})", 1'699'990'000.25},
                {R"({cluster_namespace="b",cluster_name="idle"})", 1'699'000'000.5},
                {R"({cluster_namespace="b",cluster_name="first"})", 1'700'000'000.0}}));

  // Nothing held yet: the clusters collected now.
  const app::LastSuccesses none;
  EXPECT_EQ(last(Samples(app::MetricsText(outcomes, std::chrono::seconds(3), now, &none))).size(),
            2u);
  // The read-back failed: the name stays out, the rest is as always.
  const std::string without = app::MetricsText(outcomes, std::chrono::seconds(3), now, nullptr);
  EXPECT_EQ(without.find(name), std::string::npos);
  auto with = Samples(app::MetricsText(outcomes, std::chrono::seconds(3), now, &held));
  std::erase_if(with, [&](const auto& kv) { return kv.first.starts_with(name); });
  EXPECT_EQ(with, Samples(without));
}

// The gateway's answer to GET /api/v1/metrics, recorded from Debian's
// prometheus-pushgateway 1.5.1 (tests/data/fixtures/README.md): the run's
// group and the shards' are told apart by their labels exactly, a group
// with more labels or of another job is not the run's, values are Go's
// float texts and label values come unescaped.
TEST(ParseLastSuccesses, ReadsTheRunsGroupOfTheGatewaysAnswer) {
  const std::string recorded =
      testsupport::ReadFile(testsupport::DataDir() + "/fixtures/pushgateway/api-v1-metrics.json");
  ASSERT_FALSE(recorded.empty());
  struct Case {
    std::optional<int> shard;
    app::LastSuccesses want;
  };
  const Case cases[] = {
      {{},
       {{{"team-a", "w1"}, 1'700'000'000.5},
        {{"team-a", "w\"2\\"}, 1'699'990'000.25},
        {{"team-b", "idle"}, 1'699'900'000.0}}},
      {1, {{{"team-a", "w1"}, 1'700'000'100.125}}},
      {2, {}},  // the shard's group, without the name
      {3, {}},  // no group of that shard
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shard.value_or(-1));
    auto got = app::ParseLastSuccesses(recorded, c.shard);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // A gateway that holds nothing yet.
  auto empty = app::ParseLastSuccesses(R"({"status":"success","data":[]})", {});
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_TRUE(empty->empty());
}

// An answer that is not the gateway's list of groups, or one of whose
// times of the run's group is not a finite number, is an error: the push
// then leaves the name out rather than push a wrong time.
TEST(ParseLastSuccesses, RefusesWhatIsNotTheList) {
  auto group = [](const std::string& labels, const std::string& series) {
    return R"({"status":"success","data":[{"labels":)" + labels +
           R"(,"ostrel_cluster_last_success_timestamp_seconds":{"type":"GAUGE","metrics":[)" +
           series + "]}}]}";
  };
  const std::string run = R"({"job":"ostrel_telemetry"})";
  auto sample = [](const std::string& value) {
    return R"({"labels":{"cluster_name":"c","cluster_namespace":"n"},"value":)" + value + "}";
  };
  const std::string recorded =
      testsupport::ReadFile(testsupport::DataDir() + "/fixtures/pushgateway/api-v1-metrics.json");
  const std::string bad[] = {
      "",
      "404 page not found\n",
      recorded.substr(0, recorded.size() / 2),
      recorded + " {}",
      R"({"status":"error","errorType":"internal","error":"x"})",
      R"({"status":"success"})",
      R"({"status":"success","data":{}})",
      R"({"status":"success","data":[[]]})",
      R"([{"labels":{"job":"ostrel_telemetry"}}])",
      group(run, sample(R"("NaN")")),
      group(run, sample(R"("+Inf")")),
      group(run, sample(R"("1.7e+09 ")")),
      group(run, sample(R"("")")),
      group(run, sample("1.7e+09")),
      group(run, R"({"labels":{"cluster_namespace":"n"},"value":"1"})"),
      group(run, R"({"labels":{"cluster_name":"c","cluster_namespace":"n"}})"),
      group(R"({"job":1})", sample(R"("1")")),
      group(R"(["job","ostrel_telemetry"])", sample(R"("1")")),
  };
  for (const auto& answer : bad) {
    SCOPED_TRACE(answer.substr(0, 200));
    auto got = app::ParseLastSuccesses(answer, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(
        got.error().message().starts_with("the answer is not the Pushgateway's list of groups: "))
        << got.error().message();
  }
  // The same series are fine in a group that is not the run's, and good
  // ones in the run's.
  auto other = app::ParseLastSuccesses(group(R"({"job":"other"})", sample(R"("NaN")")), {});
  ASSERT_TRUE(other.has_value()) << other.error().message();
  EXPECT_TRUE(other->empty());
  auto good = app::ParseLastSuccesses(group(run, sample(R"("1.7000000005e+09")")), {});
  ASSERT_TRUE(good.has_value()) << good.error().message();
  EXPECT_EQ(*good, (app::LastSuccesses{{{"n", "c"}, 1'700'000'000.5}}));
}

}  // namespace
