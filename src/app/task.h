// The per-cluster collection task and the counter the run waits on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/bound.h"
#include "app/outcome.h"
#include "app/settings.h"
#include "clusters/cluster.h"
#include "collector/tessor/tessor.h"

namespace app {

// Raised by the run before it starts a task, lowered by the task as its very
// last action; Wait returns once it is back at zero.
class Completion {
 public:
  void Add();
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long pending_ = 0;
};

// The tool as the run's configuration says to run it; each invocation's
// peak memory is told to on_peak_rss (may be empty).
collector::tessor::Tool ToolOf(const RunConfig& config,
                               std::function<void(std::uint64_t)> on_peak_rss = {});

// Collects one cluster with tool: runs it, processes its archive and, for a
// management cluster, its Cluster API objects, and records what the task
// came to in outcome before it lowers the counter. Failures are logged, never
// returned; the archive is removed on every way out. Its log entries name
// the cluster (in the JSON layout).
void RunTask(const RunConfig& config, const collector::tessor::Tool& tool,
             const clusters::Cluster& cluster, Completion& done, ClusterOutcome& outcome);

// One task per record, each on a thread of its own and all at once when the
// records are no more than the bound, else at most that many at once (fewer
// once the tool's measured peak calls for it), the others starting in the
// records' order as earlier ones end. Logs the bound before the first task
// and the tool's measured peak after the last. Returns when every task has
// ended; outcomes (one per record) then holds what each came to.
void RunTasks(const RunConfig& config, const std::vector<clusters::Cluster>& records,
              const Bound& bound, std::vector<ClusterOutcome>& outcomes);

}  // namespace app
