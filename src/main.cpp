#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "app/task.h"
#include "collector/tessor/tessor.h"
#include "corvane/corvane.h"
#include "discovery/discovery.h"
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
  if (auto s = discovery::StartUp(flags); !s) {
    WriteStderr("ostrel-telemetry: " + s.error().message() + "\n");
    return 1;
  }
  corvane::ReadLocale();

  auto settings = app::ReadSettings(flags, std::vector<std::string>(argv, argv + argc));
  if (!settings) return settings.error().status;
  if (!settings->TessorImage.empty()) collector::tessor::SetTessorImage(settings->TessorImage);

  auto records = discovery::GetClusters();
  if (!records) {
    platform::log::Error(records.error());
    platform::log::Flush();
    return 1;
  }

  app::Completion done;
  std::vector<std::thread> tasks;
  tasks.reserve(records->size());
  for (const auto& record : *records) {
    done.Add();
    tasks.emplace_back(app::RunTask, std::cref(*settings), std::cref(record), std::ref(done));
  }
  done.Wait();
  for (auto& t : tasks) t.join();

  platform::log::Flush();
  return 0;
}
