#include "utils/errors.h"

#include <string>

namespace utils {
namespace {

template <class Range, class Get>
platform::Status Combine(const Range& items, Get error_of) {
  std::string text;
  bool any = false;
  for (const auto& item : items) {
    const platform::Error* e = error_of(item);
    if (e == nullptr) continue;
    if (any) text += '\n';
    text += e->message();
    any = true;
  }
  if (!any) return {};
  return platform::Fail(std::move(text));
}

}  // namespace

platform::Status NewCombinedError(std::span<const std::optional<platform::Error>> errors) {
  return Combine(errors, [](const auto& e) { return e ? &*e : nullptr; });
}

platform::Status NewCombinedError(std::span<const platform::Status> results) {
  return Combine(results, [](const auto& r) { return r ? nullptr : &r.error(); });
}

}  // namespace utils
