/*
 * Folds the errors found in a list into one status; both overloads run the same template and
 * differ only in the lambda, which yields a pointer to an item's error or null to skip it.
 */
#include "utils/errors.h"

#include <string>
#include <vector>

namespace utils {
namespace {

template <class Range, class Get>
platform::Status Combine(const Range& items, Get error_of) {
  std::string text;
  std::vector<platform::Error> parts;
  for (const auto& item : items) {
    const platform::Error* e = error_of(item);
    if (e == nullptr) continue;
    // Tests parts, not text, so a first error with an empty message still gets its separator.
    if (!parts.empty()) text += '\n';
    text += e->message();
    parts.push_back(*e);
  }
  if (parts.empty()) return {};
  return platform::Fail(platform::Error::Combined(std::move(text), std::move(parts)));
}

}  // namespace

platform::Status NewCombinedError(std::span<const std::optional<platform::Error>> errors) {
  return Combine(errors, [](const auto& e) { return e ? &*e : nullptr; });
}

platform::Status NewCombinedError(std::span<const platform::Status> results) {
  return Combine(results, [](const auto& r) { return r ? nullptr : &r.error(); });
}

}  // namespace utils
