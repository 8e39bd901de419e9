// The input of the record targets: a type name, a line feed, then the
// source document.
#pragma once

#include <string_view>

#include "schemas/record_list.h"

namespace fuzz {

struct TypedSource {
  const schemas::RecordType* type = nullptr;  // nullptr: no such type
  std::string_view source;
};

inline TypedSource SplitTyped(std::string_view input) {
  const auto nl = input.find('\n');
  if (nl == std::string_view::npos) return {};
  return {schemas::FindRecordType(input.substr(0, nl)), input.substr(nl + 1)};
}

}  // namespace fuzz
