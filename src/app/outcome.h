// What each cluster's task came to, and what the run makes of them at its
// end: the summary line, the exit status and the pushed metrics.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clusters/cluster.h"
#include "discovery/discovery.h"
#include "platform/http/http.h"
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

// One line: how many clusters were found, collected in full, failed and
// skipped, then each failed one with its step and each skipped one with its
// reason. shard: the index of the run's shard, whose own share the outcomes
// are; nullopt when the run is not sharded.
std::string SummaryLine(const std::vector<ClusterOutcome>& outcomes, std::optional<int> shard);

// The time of each cluster's last full collection, in Unix seconds, by its
// namespace and name.
using LastSuccesses = std::map<std::pair<std::string, std::string>, double>;

// The run's group of metrics in the Prometheus text format: its start, end
// and duration, the clusters by outcome and each cluster's figures. The time
// of the last success (now) is only there when at least one cluster was
// collected in full, so that a run that collected none leaves the earlier
// one standing. Each cluster's last full collection is there for every
// cluster that has one: now for those collected in full, the time in
// earlier for the others. Without earlier the name is left out altogether,
// so that the push leaves the gateway's values of it as they are.
std::string MetricsText(const std::vector<ClusterOutcome>& outcomes,
                        std::chrono::duration<double> run_duration,
                        std::chrono::system_clock::time_point now, const LastSuccesses* earlier);

// The last full collections that the Pushgateway holds in the run's group
// (labels exactly job="ostrel_telemetry", and shard="I" when sharded), from
// its answer to GET /api/v1/metrics; none when it has no such group. An
// answer that is not that list of groups, or a time that is not a finite
// number, is an error.
platform::Result<LastSuccesses> ParseLastSuccesses(std::string answer, std::optional<int> shard);

// The most of the Pushgateway's list of groups that is read; more fails the
// read-back. The list takes about 800 bytes a cluster (8 MB for 10,000),
// so this is enough for some 80,000. Parsing it may take four times its
// size again, so a hostile gateway can make the run's end use about 320 MiB.
inline constexpr std::size_t kMaxReadBackBytes = std::size_t{64} << 20;
// The most of the Pushgateway's answer to a push that is read; more fails
// the push.
inline constexpr std::size_t kMaxPushAnswerBytes = std::size_t{64} << 10;

// Asks the Pushgateway at url (its base URL) for the last full collections
// it holds in the run's group; an answer of more than max_answer bytes, one
// with a status outside 2xx and one that does not parse are errors.
platform::Result<LastSuccesses> ReadLastSuccesses(platform::http::Client& client,
                                                  std::string_view url, std::optional<int> shard,
                                                  std::size_t max_answer = kMaxReadBackBytes);

// Pushes the run's group to the Pushgateway at url: reads back the last full
// collections it holds there, then POSTs the run's metrics, over one client.
// A POST replaces the metrics of the names it carries and leaves the others:
// a cluster no longer found drops out, and when the read-back fails (a WARN
// says why) the last full collections are not pushed, so the gateway keeps
// the ones it has. A failed push is returned.
platform::Status PushMetrics(std::string_view url, const std::vector<ClusterOutcome>& outcomes,
                             std::chrono::duration<double> run_duration,
                             std::chrono::system_clock::time_point now, std::optional<int> shard);

// The exit status of a run whose tasks have ended: 3 when the rule calls
// for it, else 0. A skipped cluster was not to be collected; every other one
// was, and failed unless it was collected in full.
int ExitStatus(ExitRule rule, const std::vector<ClusterOutcome>& outcomes);

// The run's end after its tasks: logs the summary, pushes the metrics when
// asked to, and returns the exit status (ExitStatus).
int FinishRun(const RunOptions& options, const std::vector<ClusterOutcome>& outcomes,
              std::chrono::steady_clock::time_point started, std::optional<int> shard = {});

}  // namespace app
