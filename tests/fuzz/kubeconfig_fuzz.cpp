// Client configuration from kubeconfig bytes: any document loads or fails,
// no exception escapes, and the data-only policy never lets a file or a
// plugin through.
#include <cstddef>
#include <cstdint>

#include "fuzz.h"
#include "platform/kube/kube.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = platform::kube::ConfigFromKubeconfig(fuzz::Bytes(data, size));
  if (config) fuzz::Check(!config->Host.empty(), "a configuration without a server");
  // As from a Secret: nothing that reaches a file or runs a command passes.
  auto secret = platform::kube::ConfigFromKubeconfig(fuzz::Bytes(data, size),
                                                     {.DataOnly = true, .AllowExec = false});
  if (secret) {
    fuzz::Check(secret->BearerTokenFile.empty() && !secret->Exec,
                "a Secret's kubeconfig with a token file or a plugin");
    fuzz::Check(config.has_value(), "a Secret's kubeconfig that the operator's policy refuses");
  }
  return 0;
}
