#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "app/bound.h"
#include "app/outcome.h"
#include "app/settings.h"
#include "app/task.h"
#include "collector/tessor/tessor.h"
#include "corvane/corvane.h"
#include "discovery/discovery.h"
#include "platform/flags/flags.h"
#include "platform/kube/kube.h"
#include "platform/log/log.h"

namespace {

void WriteAll(int fd, std::string_view rest) {
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  // A question the command line answers alone, whatever else is set.
  if (app::AsksForVersion(args)) {
    WriteAll(STDOUT_FILENO, "ostrel-telemetry " OSTREL_VERSION "\n");
    return 0;
  }
  // The environment comes first: a bad setting must stop the run before it
  // touches any cluster, the management cluster's start-up included.
  auto config = app::ReadEnvironment();
  if (!config) {
    WriteAll(STDERR_FILENO, "ostrel-telemetry: " + config.error().message() + "\n");
    return 1;
  }
  platform::kube::SetDefaultMaxResponseBytes(config->ApiMaxResponseBytes);
  corvane::Configure(config->Corvane);

  auto& flags = platform::flags::CommandLine();
  // Start-up comes before the command line: the logger is not configured
  // yet, so a failure goes to standard error as it is.
  if (auto s = discovery::StartUp(); !s) {
    WriteAll(STDERR_FILENO, "ostrel-telemetry: " + s.error().message() + "\n");
    return 1;
  }

  auto settings = app::ReadSettings(flags, args, std::move(*config));
  if (!settings) return settings.error().status;
  // A tool or a datastore that cannot work would fail every cluster in turn.
  if (auto s = app::CheckSetup(*settings); !s) {
    platform::log::Error(s.error());
    platform::log::Flush();
    return 1;
  }
  if (!settings->TessorImage.empty()) collector::tessor::SetTessorImage(settings->TessorImage);

  auto found = discovery::GetClusters(settings->Shard);
  if (!found) {
    platform::log::Error(found.error());
    platform::log::Flush();
    return 1;
  }

  const auto started = std::chrono::steady_clock::now();
  std::vector<app::ClusterOutcome> outcomes(found->Records.size());
  app::RunTasks(*settings, found->Records, app::RunBound(*settings), outcomes);
  outcomes = app::RunOutcomes(found->Clusters, std::move(outcomes));

  std::optional<int> shard;
  if (settings->Shard) shard = static_cast<int>(settings->Shard->Index);
  const int status = app::FinishRun(settings->Finish, outcomes, started, shard);
  platform::log::Flush();
  return status;
}
