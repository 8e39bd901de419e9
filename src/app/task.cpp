#include "app/task.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "collector/tessor/tessor.h"
#include "platform/fs/fs.h"
#include "platform/log/log.h"
#include "process/clusterapi.h"
#include "process/tessor.h"
#include "process/upload_tally.h"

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

// The steps after the tool's run, over its result archive.
FailedStep Process(const Settings& settings, const clusters::Cluster& cluster,
                   const process::UploadTally& uploads, const std::string& archive) {
  if (auto s = process::TessorData(cluster, settings.DatastoreURL, settings.Labels, archive); !s) {
    plog::Error(s.error());
    return FailedStep::kProcessing;
  }
  FailedStep failed = uploads.batches_refused > 0 ? FailedStep::kUploadRefused : FailedStep::kNone;
  if (cluster.IsMgmtCluster) {
    const auto refused_before = uploads.batches_refused;
    if (auto s = process::ClusterAPIObjectsData(cluster, settings.DatastoreURL); !s) {
      plog::Error(s.error());
      if (failed == FailedStep::kNone) failed = FailedStep::kClusterAPI;
    } else if (failed == FailedStep::kNone && uploads.batches_refused > refused_before) {
      failed = FailedStep::kUploadRefused;
    }
  }
  return failed;
}

// The step the collection failed in, the first one that did; a batch the
// datastore refused fails its step though the walk goes on.
FailedStep Collect(const Settings& settings, const clusters::Cluster& cluster,
                   const process::UploadTally& uploads) {
  plog::Info("processing cluster: {}", cluster.ObjectKey);
  auto archive = collector::tessor::CollectData(cluster, settings.TessorBinPath);
  if (!archive) {
    plog::Error(archive.error());
    return FailedStep::kToolRun;
  }
  // The archive is ours from here on, whatever the way out.
  platform::fs::FileGuard archive_file(*archive);
  const FailedStep failed = Process(settings, cluster, uploads, archive_file.path());
  // Not reported: the path is whatever the tool printed, often no file at all
  // when the tool failed, and a left-over archive holds no credential.
  (void)archive_file.Remove();
  return failed;
}

}  // namespace

void RunTask(const Settings& settings, const clusters::Cluster& cluster, Completion& done) {
  ClusterOutcome outcome;
  RunTask(settings, cluster, done, outcome);
}

void RunTask(const Settings& settings, const clusters::Cluster& cluster, Completion& done,
             ClusterOutcome& outcome) {
  {
    const auto started = std::chrono::steady_clock::now();
    plog::ClusterScope in_cluster(cluster.ObjectKey.String());
    process::UploadTallyScope tally(outcome.uploads);
    outcome.key = cluster.ObjectKey;
    // Running out of memory ends this cluster's task, not the run; what the
    // task made is gone by the time the failure gets here.
    try {
      outcome.failed = Collect(settings, cluster, outcome.uploads);
    } catch (const std::bad_alloc&) {
      plog::Error("cannot collect cluster {}: out of memory", cluster.ObjectKey);
      outcome.failed = FailedStep::kProcessing;
    }
    outcome.seconds = std::chrono::steady_clock::now() - started;
  }
  done.Done();
}

void RunTasks(const Settings& settings, const std::vector<clusters::Cluster>& records,
              std::optional<std::size_t> max_parallel, std::vector<ClusterOutcome>& outcomes) {
  Completion done;
  // A task that waits for its turn is pending all the same.
  for (std::size_t i = 0; i < records.size(); ++i) done.Add();
  // The next record to start, for the bounded workers; it must outlive them.
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  if (!max_parallel) {
    threads.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
      threads.emplace_back([&, i] { RunTask(settings, records[i], done, outcomes[i]); });
  } else {
    plog::Info("collecting {} clusters, at most {} at a time", records.size(), *max_parallel);
    // Each worker takes the next record in discovery order once its last
    // task has ended, so a task starts as soon as another ends.
    const std::size_t workers = std::min(*max_parallel, records.size());
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < records.size();)
          RunTask(settings, records[i], done, outcomes[i]);
      });
    }
  }
  done.Wait();
  for (auto& t : threads) t.join();
}

}  // namespace app
