// The per-cluster collection task and the counter the run waits on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/outcome.h"
#include "app/settings.h"
#include "clusters/cluster.h"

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

// Collects one cluster: runs the tool, processes its archive and, for a
// management cluster, its Cluster API objects. Failures are logged, never
// returned; the archive is removed on every way out.
void RunTask(const Settings& settings, const clusters::Cluster& cluster, Completion& done);
// The same, recording what the task came to in outcome before it lowers the
// counter. Its log entries name the cluster (in the JSON layout).
void RunTask(const Settings& settings, const clusters::Cluster& cluster, Completion& done,
             ClusterOutcome& outcome);

// One task per record, each on a thread of its own and all at once, or with
// max_parallel at most that many at once, the others starting in the
// records' order as earlier ones end. Returns when every task has ended;
// outcomes (one per record) then holds what each came to.
void RunTasks(const Settings& settings, const std::vector<clusters::Cluster>& records,
              std::optional<std::size_t> max_parallel, std::vector<ClusterOutcome>& outcomes);

}  // namespace app
