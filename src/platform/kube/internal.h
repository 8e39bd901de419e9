// Helpers shared by the files of this module.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/writer.h"
#include "platform/kube/kube.h"
#include "platform/result.h"

namespace platform::kube::internal {

// text as a JSON string literal, quotes included.
inline std::string QuoteJson(std::string_view text) {
  return platform::json::Quoted(text);
}

// What an exec credential plugin returned.
struct Credential {
  std::string Token;
  std::string CertData;
  std::string KeyData;
  std::optional<std::chrono::system_clock::time_point> Expiry;  // none: until rejected
};

// How long one run of a credential plugin may take, and how much it may
// print to standard output (an ExecCredential is a few KiB) or error.
struct PluginLimits {
  std::chrono::seconds timeout{60};
  std::size_t max_output = std::size_t{1} << 20;
};
// The limits of every run; tests lower them before any client runs a plugin.
PluginLimits& ExecPluginLimits();

// Runs the configured plugin for the cluster of config and reads its
// ExecCredential.
Result<Credential> RunExecPlugin(const ExecConfig& exec, const Config& config);

}  // namespace platform::kube::internal
