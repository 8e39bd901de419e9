// fleetsim --fleet FILE --state DIR [--port N]: serves a simulated fleet
// until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fleetsim/fleetsim.h"

namespace {

constexpr std::string_view kUsage =
    "usage: fleetsim --fleet FILE --state DIR [--port N]\n"
    "Serves the clusters of FILE on 127.0.0.1 and writes port, kubeconfig,\n"
    "ca.crt and fleet.yaml into DIR; runs until SIGINT or SIGTERM.\n";

int Usage(std::string_view error) {
  if (!error.empty()) fmt::print(stderr, "fleetsim: {}\n", error);
  fmt::print(stderr, "{}", kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fleetsim::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    }
    std::string value;
    std::string_view name = arg;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return Usage(fmt::format("{} needs a value", arg));
    }
    if (name == "--fleet") {
      options.fleet_file = value;
    } else if (name == "--state") {
      options.state_dir = value;
    } else if (name == "--port") {
      try {
        size_t used = 0;
        int port = std::stoi(value, &used);
        if (used != value.size() || port < 0 || port > 65535) throw std::out_of_range("port");
        options.port = port;
      } catch (const std::exception&) {
        return Usage(fmt::format("bad port {:?}", value));
      }
    } else {
      return Usage(fmt::format("unknown option {}", name));
    }
  }
  if (options.fleet_file.empty() || options.state_dir.empty())
    return Usage("--fleet and --state are required");

  // Blocked before any thread starts, so only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto fleet = fleetsim::Fleet::Start(options);
  if (!fleet) {
    fmt::print(stderr, "fleetsim: {}\n", fleet.error().message());
    return 1;
  }
  fmt::print(stderr, "fleetsim: serving {} clusters at {}\n", (*fleet)->Spec().clusters.size(),
             (*fleet)->BaseURL());
  int sig = 0;
  sigwait(&signals, &sig);
  fleet->reset();
  return 0;
}
