// The run's settings: the options of the command line and the labels map.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clusters/cluster.h"
#include "discovery/shard.h"
#include "platform/flags/flags.h"
#include "platform/result.h"

namespace app {

struct Settings {
  std::string TessorBinPath;
  std::string DatastoreURL;
  std::string TessorImage;
  clusters::Labels Labels;
};

// The status the run must end with when the settings cannot be made.
struct Exit {
  int status;
};

// Help text of the option "kubeconfig"; the option itself has no effect (the
// management connection's configuration comes from the environment).
inline constexpr char kKubeconfigFlagUsage[] =
    "Paths to a kubeconfig. Only required if out-of-cluster.";

// Registers the program's options on flags, parses argv (program name
// first) and checks them. Messages of the option parser go to standard error,
// the others to the log; on failure the caller ends the run with the status.
std::expected<Settings, Exit> ReadSettings(platform::flags::FlagSet& flags,
                                           const std::vector<std::string>& argv);

platform::Result<clusters::Labels> processLabels(std::string_view text);

inline constexpr char kMaxParallelVariable[] = "OSTREL_MAX_PARALLEL";
inline constexpr char kShardCountVariable[] = "OSTREL_SHARD_COUNT";
inline constexpr char kShardIndexVariable[] = "OSTREL_SHARD_INDEX";
inline constexpr char kJobCompletionIndexVariable[] = "JOB_COMPLETION_INDEX";

// How much of the fleet this run collects, and how much of it at once, as
// the environment tells it.
struct RunLimits {
  std::optional<std::size_t> MaxParallel;  // unset: every task at once
  std::optional<discovery::Shard> Shard;   // unset: every cluster
};

// Reads OSTREL_MAX_PARALLEL and the shard settings; an error names the
// variable and its value.
platform::Result<RunLimits> ReadRunLimits();

}  // namespace app
