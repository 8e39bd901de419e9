#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/outcome.h"
#include "app/settings.h"
#include "app/task.h"
#include "clusters/discovery.h"
#include "collector/tessor/tessor.h"
#include "corvane/corvane.h"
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
  auto& flags = platform::flags::CommandLine();
  // Start-up comes before the command line: the logger is not configured
  // yet, so a failure goes to standard error as it is.
  if (auto s = clusters::StartUp(flags); !s) {
    WriteStderr("ostrel-telemetry: " + s.error().message() + "\n");
    return 1;
  }
  corvane::ReadLocale();

  auto settings = app::ReadSettings(flags, std::vector<std::string>(argv, argv + argc));
  if (!settings) return settings.error().status;
  if (!settings->TessorImage.empty()) collector::tessor::SetTessorImage(settings->TessorImage);

  auto records = clusters::GetClusters();
  if (!records) {
    platform::log::Error(records.error());
    platform::log::Flush();
    return 1;
  }

  const auto started = std::chrono::steady_clock::now();
  std::vector<app::ClusterOutcome> outcomes(records->size());
  app::Completion done;
  std::vector<std::thread> tasks;
  tasks.reserve(records->size());
  for (size_t i = 0; i < records->size(); ++i) {
    done.Add();
    tasks.emplace_back([&, i] { app::RunTask(*settings, (*records)[i], done, outcomes[i]); });
  }
  done.Wait();
  for (auto& t : tasks) t.join();

  const int status = app::FinishRun(app::ReadRunOptions(), outcomes, started);
  platform::log::Flush();
  return status;
}
