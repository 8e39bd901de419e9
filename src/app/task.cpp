#include "app/task.h"

#include <chrono>
#include <new>
#include <thread>

#include "collector/capi/kinds.h"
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
FailedStep Process(const RunConfig& config, const clusters::Cluster& cluster,
                   const process::UploadTally& uploads, const std::string& archive) {
  if (auto s = process::TessorData(cluster, config.DatastoreURL, config.Labels, archive,
                                   config.ArchiveLimits);
      !s) {
    plog::Error(s.error());
    return FailedStep::kProcessing;
  }
  FailedStep failed = uploads.batches_refused > 0 ? FailedStep::kUploadRefused : FailedStep::kNone;
  if (cluster.IsMgmtCluster) {
    const auto refused_before = uploads.batches_refused;
    if (auto s = process::ClusterAPIObjectsData(
            cluster, config.DatastoreURL,
            collector::capi::SecretKubeconfigPolicy(config.AllowKubeconfigExec));
        !s) {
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
FailedStep Collect(const RunConfig& config, const collector::tessor::Tool& tool,
                   const clusters::Cluster& cluster, const process::UploadTally& uploads) {
  plog::Info("processing cluster: {}", cluster.ObjectKey);
  auto archive = collector::tessor::CollectData(cluster, tool);
  if (!archive) {
    plog::Error(archive.error());
    return FailedStep::kToolRun;
  }
  // The archive is ours from here on, whatever the way out.
  platform::fs::FileGuard archive_file(*archive);
  const FailedStep failed = Process(config, cluster, uploads, archive_file.path());
  // Not reported: the path is whatever the tool printed, often no file at all
  // when the tool failed, and a left-over archive holds no credential.
  (void)archive_file.Remove();
  return failed;
}

}  // namespace

collector::tessor::Tool ToolOf(const RunConfig& config,
                               std::function<void(std::uint64_t)> on_peak_rss) {
  return {.path = config.TessorBinPath,
          .timeout = config.ToolTimeout,
          .allow_kubeconfig_exec = config.AllowKubeconfigExec,
          .on_peak_rss = std::move(on_peak_rss)};
}

void RunTask(const RunConfig& config, const collector::tessor::Tool& tool,
             const clusters::Cluster& cluster, Completion& done, ClusterOutcome& outcome) {
  {
    const auto started = std::chrono::steady_clock::now();
    plog::ClusterScope in_cluster(cluster.ObjectKey.String());
    process::UploadTallyScope tally(outcome.uploads);
    outcome.key = cluster.ObjectKey;
    // Running out of memory ends this cluster's task, not the run; what the
    // task made is gone by the time the failure gets here.
    try {
      outcome.failed = Collect(config, tool, cluster, outcome.uploads);
    } catch (const std::bad_alloc&) {
      plog::Error("cannot collect cluster {}: out of memory", cluster.ObjectKey);
      outcome.failed = FailedStep::kProcessing;
    }
    outcome.seconds = std::chrono::steady_clock::now() - started;
  }
  done.Done();
}

void RunTasks(const RunConfig& config, const std::vector<clusters::Cluster>& records,
              const Bound& bound, std::vector<ClusterOutcome>& outcomes) {
  plog::Info(BoundLine(records.size(), bound, config.ToolMemory));
  Capacity capacity(bound, config.ToolMemory);
  const collector::tessor::Tool tool =
      ToolOf(config, [&capacity](std::uint64_t bytes) { capacity.RecordPeak(bytes); });
  Completion done;
  // A task that waits for its turn is pending all the same.
  for (std::size_t i = 0; i < records.size(); ++i) done.Add();
  // The bounded workers' turns: the next record to start and the tasks
  // running; they must outlive the workers.
  std::mutex mu;
  std::condition_variable turn;
  std::size_t next = 0, running = 0;
  std::vector<std::thread> threads;
  if (!bound.max_parallel || records.size() <= *bound.max_parallel) {
    threads.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
      threads.emplace_back([&, i] { RunTask(config, tool, records[i], done, outcomes[i]); });
  } else {
    // Each worker takes the next record in discovery order once a task has
    // ended and the capacity, which the tool's measured peak may have
    // lowered meanwhile, has room for one more.
    threads.reserve(*bound.max_parallel);
    for (std::size_t w = 0; w < *bound.max_parallel; ++w) {
      threads.emplace_back([&] {
        for (;;) {
          std::size_t i;
          {
            std::unique_lock lock(mu);
            turn.wait(lock, [&] { return next == records.size() || running < capacity.Now(); });
            if (next == records.size()) return;
            i = next++;
            ++running;
          }
          RunTask(config, tool, records[i], done, outcomes[i]);
          {
            std::lock_guard lock(mu);
            --running;
          }
          turn.notify_all();
        }
      });
    }
  }
  done.Wait();
  for (auto& t : threads) t.join();
  if (const std::uint64_t peak = capacity.Peak(); peak > 0) {
    plog::Info("tool runs: peak resident memory {} MiB", (peak + kMiB - 1) / kMiB);
  }
}

}  // namespace app
