// Client configuration from kubeconfig bytes: any document loads or fails,
// no exception escapes.
#include <cstddef>
#include <cstdint>

#include "fuzz.h"
#include "platform/kube/kube.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = platform::kube::ConfigFromKubeconfig(fuzz::Bytes(data, size));
  if (config) fuzz::Check(!config->Host.empty(), "a configuration without a server");
  return 0;
}
