// The per-cluster collection task and the counter the run waits on.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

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

}  // namespace app
