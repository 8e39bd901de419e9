// Failures are values: every fallible operation returns Result<T>.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace platform {

// What kind of failure an Error is, for callers that act on the kind. The
// message stays the only text that is logged or shown.
enum class ErrorCode {
  kUnspecified,
  // The reasons a Kubernetes API server gives that callers act on.
  kNotFound,
  kForbidden,
  kUnauthorized,
  kConflict,
  kAlreadyExists,
  kOtherApiReason,  // any other reason an API server gave
  kTimeout,
  kIO,
  kParse,
  kRefusedByPolicy,  // a configuration we will not follow
};

// An error's text and its kind; for an API server's error also the reason
// text it gave ("NotFound", "Forbidden", ...).
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  explicit Error(std::string message, ErrorCode code) : message_(std::move(message)), code_(code) {}
  // An API server's error: the code follows from its reason; an empty reason
  // is no reason.
  explicit Error(std::string message, std::string reason)
      : message_(std::move(message)), code_(CodeOfReason(reason)), reason_(std::move(reason)) {}

  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }
  // The API server's reason text, empty when none was given.
  const std::string& reason() const { return reason_; }
  // For an error made of the errors of several independent items, those
  // errors in order; else empty.
  const std::vector<Error>& parts() const { return parts_; }

  // An error made of parts, with the given text. Its code is the parts' code
  // when they all share one, else unspecified.
  static Error Combined(std::string message, std::vector<Error> parts) {
    Error e(std::move(message));
    if (!parts.empty()) {
      e.code_ = parts.front().code();
      for (const Error& part : parts) {
        if (part.code() != e.code_) e.code_ = ErrorCode::kUnspecified;
      }
    }
    e.parts_ = std::move(parts);
    return e;
  }

  static constexpr ErrorCode CodeOfReason(std::string_view reason) {
    if (reason.empty()) return ErrorCode::kUnspecified;
    if (reason == "NotFound") return ErrorCode::kNotFound;
    if (reason == "Forbidden") return ErrorCode::kForbidden;
    if (reason == "Unauthorized") return ErrorCode::kUnauthorized;
    if (reason == "Conflict") return ErrorCode::kConflict;
    if (reason == "AlreadyExists") return ErrorCode::kAlreadyExists;
    return ErrorCode::kOtherApiReason;
  }

 private:
  std::string message_;
  ErrorCode code_ = ErrorCode::kUnspecified;
  std::string reason_;
  std::vector<Error> parts_;
};

// std::expected itself is not [[nodiscard]], and an alias cannot be made so;
// this thin class is, so that a failure nobody looks at does not compile. It
// adds no state and no behaviour: it takes every constructor of
// std::expected and converts from it, so it is used exactly like one. Where
// ignoring a result is right, say why and cast it to void.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(std::string message, std::string reason) {
  return std::unexpected<Error>(Error(std::move(message), std::move(reason)));
}
inline std::unexpected<Error> Fail(std::string message, ErrorCode code) {
  return std::unexpected<Error>(Error(std::move(message), code));
}
inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(fmt::format(f, std::forward<Args>(args)...));
}

// Failf with a code.
template <class... Args>
std::unexpected<Error> Failf(ErrorCode code, fmt::format_string<Args...> f, Args&&... args) {
  return Fail(fmt::format(f, std::forward<Args>(args)...), code);
}

}  // namespace platform

template <>
struct fmt::formatter<platform::Error> : fmt::formatter<std::string_view> {
  auto format(const platform::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
