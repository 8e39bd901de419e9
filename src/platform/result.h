// Failures are values: every fallible operation returns Result<T>.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace platform {

// An error's text, plus the API's reason ("NotFound", "Forbidden", ...) when
// a Kubernetes API server gave one.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::string reason = {})
      : message_(std::move(message)), reason_(std::move(reason)) {}

  const std::string& message() const { return message_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string message_;
  std::string reason_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, std::string reason = {}) {
  return std::unexpected<Error>(Error(std::move(message), std::move(reason)));
}
inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace platform

template <>
struct fmt::formatter<platform::Error> : fmt::formatter<std::string_view> {
  auto format(const platform::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
