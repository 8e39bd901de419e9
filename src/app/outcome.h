// What each cluster's task came to, and what the run makes of them at its
// end: the summary line, the exit status and the pushed metrics.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clusters/cluster.h"
#include "discovery/discovery.h"
#include "platform/result.h"
#include "process/upload_tally.h"

namespace app {

// The step a cluster's collection failed in; the first one that failed.
enum class FailedStep {
  kNone,
  kKubeconfigSecret,
  kToolRun,
  kProcessing,
  kUploadRefused,
  kClusterAPI
};

std::string_view StepName(FailedStep step);

// What became of one cluster that discovery found: collected in full, failed
// at a step, or skipped.
struct ClusterOutcome {
  clusters::ObjectKey key;
  FailedStep failed = FailedStep::kNone;
  // Why the cluster was not to be collected this run: "not ready" or "no
  // kubeconfig"; unset for those that were.
  std::optional<std::string> skipped;
  process::UploadTally uploads;
  std::chrono::duration<double> seconds{0};  // from the task's start to its end
};

// Every cluster found, in discovery's order: for those with a record the
// outcome of its task (collected: one per record, in the records' order),
// the others as discovery left them.
std::vector<ClusterOutcome> RunOutcomes(const std::vector<discovery::Found>& found,
                                        std::vector<ClusterOutcome> collected);

// The run's options from the environment.
struct RunOptions {
  bool json_logs = false;        // OSTREL_LOG_FORMAT=json
  bool exit_on_failure = false;  // OSTREL_EXIT_ON_CLUSTER_FAILURE=1
  std::string pushgateway_url;   // OSTREL_PUSHGATEWAY_URL; empty: no push
};
RunOptions ReadRunOptions();

// One line: how many clusters were found, collected in full, failed and
// skipped, then each failed one with its step and each skipped one with its
// reason. shard: the index of the run's shard, whose own share the outcomes
// are; nullopt when the run is not sharded.
std::string SummaryLine(const std::vector<ClusterOutcome>& outcomes, std::optional<int> shard);

// The run's group of metrics in the Prometheus text format: its start, end
// and duration, the clusters by outcome and each cluster's figures. The time
// of the last success (now) is only there when at least one cluster was
// collected in full, so that a run that collected none leaves the earlier
// one standing.
std::string MetricsText(const std::vector<ClusterOutcome>& outcomes,
                        std::chrono::duration<double> run_duration,
                        std::chrono::system_clock::time_point now);

// One group of the Pushgateway under the job "ostrel_telemetry".
struct MetricsGroup {
  // The grouping labels after the job's, as name and value, in order.
  std::vector<std::pair<std::string, std::string>> labels;
  std::string text;
};

// What a run pushes: its own group (grouped by shard when there is one)
// first, then a group of its own for each cluster collected in full with
// the time of that collection (now), which no other run's push replaces.
std::vector<MetricsGroup> MetricsGroups(const std::vector<ClusterOutcome>& outcomes,
                                        std::chrono::duration<double> run_duration,
                                        std::chrono::system_clock::time_point now,
                                        std::optional<int> shard);

// The most of the Pushgateway's answer that is read; more fails the push.
inline constexpr std::size_t kMaxPushAnswerBytes = std::size_t{64} << 10;

// POSTs each group in order to the Pushgateway at url, over one connection
// kept from push to push. A POST replaces the metrics of the same names in
// its group and leaves the others, the last success included. The first
// push that fails ends the pushing and is returned.
platform::Status PushMetrics(std::string_view url, const std::vector<MetricsGroup>& groups);

// The run's end after its tasks: logs the summary, pushes the metrics when
// asked to, and returns the exit status: 3 when asked to report a failed
// cluster so and one failed, else 0.
int FinishRun(const RunOptions& options, const std::vector<ClusterOutcome>& outcomes,
              std::chrono::steady_clock::time_point started, std::optional<int> shard = {});

}  // namespace app
