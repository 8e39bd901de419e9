#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/outcome.h"
#include "app/settings.h"
#include "app/task.h"
#include "collector/tessor/tessor.h"
#include "corvane/corvane.h"
#include "discovery/discovery.h"
#include "discovery/shard.h"
#include "platform/flags/flags.h"
#include "platform/log/log.h"

namespace {

void WriteStderr(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The bound and the shard come first: a wrong one must stop the run before
  // it touches any cluster, the management cluster's start-up included.
  auto limits = app::ReadRunLimits();
  if (!limits) {
    WriteStderr("ostrel-telemetry: " + limits.error().message() + "\n");
    return 1;
  }
  auto& flags = platform::flags::CommandLine();
  // Start-up comes before the command line: the logger is not configured
  // yet, so a failure goes to standard error as it is.
  if (auto s = discovery::StartUp(); !s) {
    WriteStderr("ostrel-telemetry: " + s.error().message() + "\n");
    return 1;
  }
  corvane::ReadLocale();

  auto settings = app::ReadSettings(flags, std::vector<std::string>(argv, argv + argc));
  if (!settings) return settings.error().status;
  if (!settings->TessorImage.empty()) collector::tessor::SetTessorImage(settings->TessorImage);

  auto found = discovery::GetClusters(limits->Shard);
  if (!found) {
    platform::log::Error(found.error());
    platform::log::Flush();
    return 1;
  }

  const auto started = std::chrono::steady_clock::now();
  std::vector<app::ClusterOutcome> outcomes(found->Records.size());
  app::RunTasks(*settings, found->Records, limits->MaxParallel, outcomes);
  outcomes = app::RunOutcomes(found->Clusters, std::move(outcomes));

  std::optional<int> shard;
  if (limits->Shard) shard = static_cast<int>(limits->Shard->Index);
  const int status = app::FinishRun(app::ReadRunOptions(), outcomes, started, shard);
  platform::log::Flush();
  return status;
}
