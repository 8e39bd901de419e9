// Drives the external diagnostics tool against one cluster through its
// command line and returns the path of the result archive it downloads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "clusters/cluster.h"
#include "platform/exec/exec.h"
#include "platform/result.h"

namespace collector::tessor {

inline constexpr std::string_view kDefaultTessorImage =
    "registry.ostrel.dev/ostrel/tessor:v0.20.0_korvel.2";

// The container image the tool is told to use. Set once by the run before
// any task starts; only read afterwards.
void SetTessorImage(std::string image);
const std::string& TessorImage();

// How the tool is run.
struct Tool {
  std::string path{};  // a path, or a name looked up along PATH
  // The time limit of each invocation; zero or less: none.
  std::chrono::seconds timeout = platform::exec::kDefaultTimeout;
  // Whether the cluster's kubeconfig may run exec credential plugins, for
  // the tool as for us.
  bool allow_kubeconfig_exec = false;
  // Told the peak resident memory (bytes) of every invocation that ran, on
  // the calling thread as it ends; may be empty.
  std::function<void(std::uint64_t)> on_peak_rss{};
};

// Runs the tool against the cluster and returns the archive path it
// printed, relative paths being relative to our working directory. The
// archive belongs to the caller. Temporary files are gone when this returns.
platform::Result<std::string> CollectData(const clusters::Cluster& cluster, const Tool& tool);

}  // namespace collector::tessor
