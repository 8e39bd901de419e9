// Failures are values: every fallible operation returns Result<T>.
#pragma once

#include <expected>
#include <optional>
#include <source_location>
#include <span>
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
//
// An error gathers context as it travels up: each place that hands it on
// and has something to say about it adds a line, and only the place that
// reports it logs (platform::log writes the lines of context, oldest first,
// each where it was added, before the error itself). The text, code and
// reason never change on the way.
class Error {
 public:
  // One line of context and the place that added it.
  struct Context {
    std::string line;
    std::source_location where;
  };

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

  // The lines of context, oldest first.
  const std::vector<Context>& context() const { return context_; }
  // Adds a line of context; without one, the error's own text: the place
  // tells what failed there.
  Error& AddContext(std::string line,
                    std::source_location where = std::source_location::current()) & {
    context_.push_back({std::move(line), where});
    return *this;
  }
  Error& AddContext(std::source_location where = std::source_location::current()) & {
    return AddContext(message_, where);
  }
  Error&& AddContext(std::string line,
                     std::source_location where = std::source_location::current()) && {
    return std::move(AddContext(std::move(line), where));
  }
  Error&& AddContext(std::source_location where = std::source_location::current()) && {
    return std::move(AddContext(message_, where));
  }
  // Takes on the context of another error, after its own: what was said on
  // the way of a failure that this one now reports.
  Error& AddContextOf(const Error& other) & {
    context_.insert(context_.end(), other.context_.begin(), other.context_.end());
    return *this;
  }
  // The error without its context, once that has been logged.
  Error WithoutContext() const {
    Error e = *this;
    e.context_.clear();
    return e;
  }

  // An error made of parts, with the given text. Its code is the parts' code
  // when they all share one, else unspecified. It carries the parts' context,
  // in their order; the parts keep none.
  static Error Combined(std::string message, std::vector<Error> parts) {
    Error e(std::move(message));
    if (!parts.empty()) {
      e.code_ = parts.front().code();
      for (Error& part : parts) {
        if (part.code() != e.code_) e.code_ = ErrorCode::kUnspecified;
        e.AddContextOf(part);
        part.context_.clear();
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
  std::vector<Context> context_;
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

// r as it is, its error with a line of context (its own text) when it
// failed: for the place that passes a failure on and used to log it.
template <class T>
Result<T> WithContext(Result<T> r, std::source_location where = std::source_location::current()) {
  if (!r) r.error().AddContext(where);
  return r;
}

namespace internal {
template <class Range, class Get>
Status Combine(const Range& items, Get error_of) {
  std::string text;
  std::vector<Error> parts;
  for (const auto& item : items) {
    const Error* e = error_of(item);
    if (e == nullptr) continue;
    if (!parts.empty()) text += '\n';
    text += e->message();
    parts.push_back(*e);
  }
  if (parts.empty()) return {};
  return Fail(Error::Combined(std::move(text), std::move(parts)));
}
}  // namespace internal

// One error of the errors of independent items, or none when none failed:
// its text is theirs, in order, joined by line feeds, and its parts() are
// those errors.
inline Status Combine(std::span<const std::optional<Error>> errors) {
  return internal::Combine(errors, [](const auto& e) { return e ? &*e : nullptr; });
}
// The same over results: the failed ones count, the successful ones are
// passed over.
inline Status Combine(std::span<const Status> results) {
  return internal::Combine(results, [](const auto& r) { return r ? nullptr : &r.error(); });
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
