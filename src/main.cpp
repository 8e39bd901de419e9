#include <string>
#include <vector>

#include "app/settings.h"
#include "platform/flags/flags.h"
#include "platform/log/log.h"

int main(int argc, char** argv) {
  auto& flags = platform::flags::CommandLine();
  // Accepted for compatibility with other Kubernetes tools; the management
  // connection does not read it.
  flags.String("kubeconfig", "", "Paths to a kubeconfig. Only required if out-of-cluster.");

  std::vector<std::string> args(argv, argv + argc);
  auto settings = app::ReadSettings(flags, args);
  if (!settings) return settings.error().status;

  platform::log::Flush();
  return 0;
}
