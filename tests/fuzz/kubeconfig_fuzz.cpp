// Client configuration from kubeconfig bytes: any document loads or fails,
// no exception escapes, deep nesting ends in an error, the data-only policy
// never lets a file or a plugin through, and the strict reading a Secret's
// kubeconfig gets only ever refuses: what it accepts means the same under
// the operator's policy.
#include <cstddef>
#include <cstdint>

#include "fuzz.h"
#include "platform/kube/kube.h"

namespace {

bool SameExec(const platform::kube::ExecConfig& a, const platform::kube::ExecConfig& b) {
  return a.Command == b.Command && a.Args == b.Args && a.Env == b.Env &&
         a.ApiVersion == b.ApiVersion && a.InteractiveMode == b.InteractiveMode &&
         a.ProvideClusterInfo == b.ProvideClusterInfo && a.InstallHint == b.InstallHint &&
         a.ClusterConfigJson == b.ClusterConfigJson;
}

bool Same(const platform::kube::Config& a, const platform::kube::Config& b) {
  return a.Host == b.Host && a.CAData == b.CAData && a.Insecure == b.Insecure &&
         a.TLSServerName == b.TLSServerName && a.ProxyURL == b.ProxyURL &&
         a.CertData == b.CertData && a.KeyData == b.KeyData && a.BearerToken == b.BearerToken &&
         a.BearerTokenFile == b.BearerTokenFile && a.Username == b.Username &&
         a.Password == b.Password && a.Namespace == b.Namespace &&
         a.Exec.has_value() == b.Exec.has_value() && (!a.Exec || SameExec(*a.Exec, *b.Exec));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::Bytes(data, size);
  auto config = platform::kube::ConfigFromKubeconfig(bytes);
  if (config) fuzz::Check(!config->Host.empty(), "a configuration without a server");
  // As from a Secret: nothing that reaches a file or runs a command passes.
  auto secret = platform::kube::ConfigFromKubeconfig(bytes, {.DataOnly = true, .AllowExec = false});
  if (secret) {
    fuzz::Check(secret->BearerTokenFile.empty() && !secret->Exec,
                "a Secret's kubeconfig with a token file or a plugin");
    fuzz::Check(config.has_value(), "a Secret's kubeconfig that the operator's policy refuses");
    fuzz::Check(Same(*secret, *config), "a Secret's kubeconfig read two ways");
  }
  // With plugins allowed the strict reading still means what the operator's
  // reading does, and a second reading the same as the first.
  auto with_exec =
      platform::kube::ConfigFromKubeconfig(bytes, {.DataOnly = true, .AllowExec = true});
  if (with_exec) {
    fuzz::Check(config.has_value() && Same(*with_exec, *config),
                "a Secret's kubeconfig with plugins read two ways");
    auto again = platform::kube::ConfigFromKubeconfig(bytes, {.DataOnly = true, .AllowExec = true});
    fuzz::Check(again.has_value() && Same(*with_exec, *again), "a kubeconfig read twice differs");
  }
  return 0;
}
