// The run's configuration: every setting of the command line and of the
// environment, read once at start-up, strictly, into one value that the
// tasks, the tool runs, the processing and the run's end are handed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/outcome.h"
#include "clusters/cluster.h"
#include "corvane/corvane.h"
#include "discovery/shard.h"
#include "platform/archive/archive.h"
#include "platform/exec/exec.h"
#include "platform/flags/flags.h"
#include "platform/kube/kube.h"
#include "platform/result.h"
#include "process/tessor.h"

namespace app {

inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

struct RunConfig {
  // The command line.
  std::string TessorBinPath;
  std::string DatastoreURL;
  std::string TessorImage;  // empty: the built-in default
  clusters::Labels Labels;

  // The environment.
  std::optional<std::size_t> MaxParallel;  // unset: the bound the memory allows
  std::uint64_t ToolMemory = 96 * kMiB;    // the peak of one tool run, for that bound
  std::chrono::seconds ToolTimeout = platform::exec::kDefaultTimeout;  // zero or less: none
  platform::archive::Limits ArchiveLimits = process::kDefaultArchiveLimits;
  std::size_t ApiMaxResponseBytes = platform::kube::kDefaultMaxResponseBytes;
  bool AllowKubeconfigExec = false;
  bool JsonLogs = false;
  bool Colour = true;
  std::optional<discovery::Shard> Shard;  // unset: every cluster
  corvane::Settings Corvane;
  RunOptions Finish;
};

inline constexpr char kMaxParallelVariable[] = "OSTREL_MAX_PARALLEL";
inline constexpr char kToolMemoryVariable[] = "OSTREL_TOOL_MEMORY";
inline constexpr char kToolTimeoutVariable[] = "OSTREL_TOOL_TIMEOUT";
inline constexpr char kArchiveMaxBytesVariable[] = "OSTREL_ARCHIVE_MAX_BYTES";
inline constexpr char kArchiveMaxEntriesVariable[] = "OSTREL_ARCHIVE_MAX_ENTRIES";
inline constexpr char kLogFormatVariable[] = "OSTREL_LOG_FORMAT";
inline constexpr char kExitOnFailureVariable[] = "OSTREL_EXIT_ON_CLUSTER_FAILURE";
inline constexpr char kPushgatewayVariable[] = "OSTREL_PUSHGATEWAY_URL";
inline constexpr char kShardCountVariable[] = "OSTREL_SHARD_COUNT";
inline constexpr char kShardIndexVariable[] = "OSTREL_SHARD_INDEX";
inline constexpr char kJobCompletionIndexVariable[] = "JOB_COMPLETION_INDEX";

// Reads a variable of the environment; nullptr when it is unset.
using Getenv = std::function<const char*(const char*)>;

// Every setting of the environment, each checked against the forms it
// accepts. The first one that is set but not valid fails it all, with
// `VARIABLE="value" is not valid: <accepted forms>` (a URL's password
// masked), or for the shard settings a message of their own.
platform::Result<RunConfig> ReadEnvironment(const Getenv& env);
platform::Result<RunConfig> ReadEnvironment();  // ours

// Whether the command line asks for the version alone: `--version` or
// `-version` among the options, where the option parser would read it.
bool AsksForVersion(const std::vector<std::string>& argv);

// The status the run must end with when the settings cannot be made.
struct Exit {
  int status;
};

// Help text of the option "kubeconfig"; the option itself has no effect (the
// management connection's configuration comes from the environment).
inline constexpr char kKubeconfigFlagUsage[] =
    "Paths to a kubeconfig. Only required if out-of-cluster.";

// Registers the program's options on flags, parses argv (program name
// first), configures the logger as config says, checks the required options
// and parses the labels into config. Messages of the option parser go to
// standard error, the others to the log; on failure the caller ends the run
// with the status.
std::expected<RunConfig, Exit> ReadSettings(platform::flags::FlagSet& flags,
                                            const std::vector<std::string>& argv,
                                            RunConfig config = {});

// What must hold before any cluster is touched: the tool path names an
// executable regular file (along PATH when it holds no slash) and the
// datastore URL is http:// or https:// with a host. The error names the
// option (the URL's password masked).
platform::Status CheckSetup(const RunConfig& config);

platform::Result<clusters::Labels> processLabels(std::string_view text);

}  // namespace app
