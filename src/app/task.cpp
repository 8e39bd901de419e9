#include "app/task.h"

#include <unistd.h>

#include <new>

#include "collector/tessor/tessor.h"
#include "platform/log/log.h"
#include "process/clusterapi.h"
#include "process/tessor.h"

namespace app {

namespace plog = platform::log;

void Completion::Add() {
  std::lock_guard lock(mu_);
  ++pending_;
}

void Completion::Done() {
  std::lock_guard lock(mu_);
  if (--pending_ == 0) cv_.notify_all();
}

void Completion::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return pending_ == 0; });
}

namespace {

// Removes the result archive when the task ends, whatever the way out; a
// failure to remove it is ignored.
class ArchiveRemover {
 public:
  explicit ArchiveRemover(std::string path) : path_(std::move(path)) {}
  ~ArchiveRemover() { ::unlink(path_.c_str()); }
  ArchiveRemover(const ArchiveRemover&) = delete;
  ArchiveRemover& operator=(const ArchiveRemover&) = delete;

 private:
  std::string path_;
};

void Collect(const Settings& settings, const clusters::Cluster& cluster) {
  plog::Info("processing cluster: {}", cluster.ObjectKey);
  auto archive = collector::tessor::CollectData(cluster, settings.TessorBinPath);
  if (!archive) {
    plog::Error(archive.error());
    return;
  }
  ArchiveRemover remover(*archive);
  if (auto s = process::TessorData(cluster, settings.DatastoreURL, settings.Labels, *archive); !s) {
    plog::Error(s.error());
    return;
  }
  if (cluster.IsMgmtCluster) {
    if (auto s = process::ClusterAPIObjectsData(cluster, settings.DatastoreURL); !s) {
      plog::Error(s.error());
    }
  }
}

}  // namespace

void RunTask(const Settings& settings, const clusters::Cluster& cluster, Completion& done) {
  // Running out of memory ends this cluster's task, not the run; what the
  // task made is gone by the time the failure gets here.
  try {
    Collect(settings, cluster);
  } catch (const std::bad_alloc&) {
    plog::Error("cannot collect cluster {}: out of memory", cluster.ObjectKey);
  }
  done.Done();
}

}  // namespace app
