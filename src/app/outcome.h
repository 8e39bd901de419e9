// What each cluster's task came to, and what the run makes of them at its
// end: the summary line, the exit status and the pushed metrics.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clusters/cluster.h"
#include "platform/result.h"
#include "process/upload_tally.h"

namespace app {

// The step a cluster's collection failed in; the first one that failed.
enum class FailedStep { kNone, kToolRun, kProcessing, kUploadRefused, kClusterAPI };

std::string_view StepName(FailedStep step);

struct ClusterOutcome {
  clusters::ObjectKey key;
  // Set for a cluster found but not to be collected: why not.
  std::optional<std::string> skipped;
  FailedStep failed = FailedStep::kNone;
  process::UploadTally uploads;
  std::chrono::duration<double> seconds{0};  // from the task's start to its end
};

// When failed clusters end the run with status 3
// (OSTREL_EXIT_ON_CLUSTER_FAILURE).
enum class ExitRule {
  kNever,          // 0, false
  kAnyFailed,      // 1, true: any cluster failed
  kNoneCollected,  // all: none collected in full, though one was to be
};

// What the run's end does, as the run's configuration says.
struct RunOptions {
  ExitRule exit_on_failure = ExitRule::kNever;
  std::string pushgateway_url;  // OSTREL_PUSHGATEWAY_URL; empty: no push
};

// One line: how many clusters were found, collected in full and failed, and
// each failed one with its step. shard: the index of the run's shard, whose
// own share the outcomes are; nullopt when the run is not sharded.
std::string SummaryLine(const std::vector<ClusterOutcome>& outcomes, std::optional<int> shard);

// The metrics of the run in the Prometheus text format. The time of the last
// success (now) is only there when no cluster failed, so that a failed run
// leaves the earlier one standing.
std::string MetricsText(const std::vector<ClusterOutcome>& outcomes,
                        std::chrono::duration<double> run_duration,
                        std::chrono::system_clock::time_point now);

// The most of the Pushgateway's answer that is read; more fails the push.
inline constexpr std::size_t kMaxPushAnswerBytes = std::size_t{64} << 10;

// POSTs text to the Pushgateway at url under the job "ostrel_telemetry",
// grouped by shard when there is one. A POST replaces the metrics of the
// same names in the group and leaves the others, the last success included.
platform::Status PushMetrics(std::string_view url, std::optional<int> shard,
                             const std::string& text);

// The exit status of a run whose tasks have ended: 3 when the rule calls
// for it, else 0. A skipped cluster was not to be collected; every other one
// was, and failed unless it was collected in full.
int ExitStatus(ExitRule rule, const std::vector<ClusterOutcome>& outcomes);

// The run's end after its tasks: logs the summary, pushes the metrics when
// asked to, and returns the exit status (ExitStatus).
int FinishRun(const RunOptions& options, const std::vector<ClusterOutcome>& outcomes,
              std::chrono::steady_clock::time_point started, std::optional<int> shard = {});

}  // namespace app
