// The error of a failed Kubernetes API request from its status code (300
// plus the first byte) and body (the rest): always a message.
#include <cstddef>
#include <cstdint>

#include "fuzz.h"
#include "platform/kube/kube.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return -1;
  const long status = 300 + data[0];
  const auto body = fuzz::Bytes(data + 1, size - 1);
  const auto error =
      platform::kube::internal::ErrorFromResponse(status, body, "get", "clusters", "workload");
  fuzz::Check(!error.message().empty(), "an error without a message");
  return 0;
}
