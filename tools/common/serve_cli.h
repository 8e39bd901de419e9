// What the long-running stand-ins (fleetsim, datastore-sink) share: options
// written "--name VALUE" or "--name=VALUE", -h, and serving until SIGINT or
// SIGTERM.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/flags/flags.h"

namespace serve_cli {

// Prints the error and the usage text on standard error; the exit status.
inline int Usage(std::string_view tool, std::string_view usage, std::string_view error) {
  if (!error.empty()) fmt::print(stderr, "{}: {}\n", tool, error);
  fmt::print(stderr, "{}", usage);
  return 2;
}

// Hands every option to on_option, which answers an error text or "". An
// exit status when main is to end here (-h, or a bad command line); nullopt
// to go on.
inline std::optional<int> ParseOptions(
    int argc, char** argv, std::string_view tool, std::string_view usage,
    const std::function<std::string(std::string_view name, const std::string& value)>& on_option) {
  auto options = platform::flags::ParseLongOptions({argv + 1, argv + argc}, {"-h", "--help"});
  if (!options) return Usage(tool, usage, options.error().message());
  for (const auto& [name, value] : *options) {
    if (name == "-h" || name == "--help") {
      fmt::print("{}", usage);
      return 0;
    }
    if (std::string error = on_option(name, value); !error.empty()) {
      return Usage(tool, usage, error);
    }
  }
  return std::nullopt;
}

// text as a whole number in [low, high].
inline bool ParseInt(const std::string& text, int low, int high, int& out) {
  try {
    std::size_t used = 0;
    int v = std::stoi(text, &used);
    if (used != text.size() || v < low || v > high) return false;
    out = v;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Made before any thread starts, so that only Wait sees SIGINT and SIGTERM.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  void Wait() const {
    int sig = 0;
    sigwait(&set_, &sig);
  }

 private:
  sigset_t set_;
};

}  // namespace serve_cli
