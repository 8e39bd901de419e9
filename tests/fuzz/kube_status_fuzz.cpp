// The error of a failed Kubernetes API request from its status code (300
// plus the first byte) and body (the rest): always a message, on one line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.h"
#include "platform/kube/kube.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return -1;
  const long status = 300 + data[0];
  const auto body = fuzz::Bytes(data + 1, size - 1);
  const auto error =
      platform::kube::internal::ErrorFromResponse(status, body, "get", "clusters", "workload");
  fuzz::Check(!error.message().empty(), "an error without a message");
  // Whatever the server sent, the message stays within one log entry.
  fuzz::Check(error.message().find_first_of("\n\r") == std::string::npos,
              "a line break from the server in the message");
  return 0;
}
