// Finding element boundaries of a large top-level array without parsing it,
// so that it can be decoded a window at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::json::internal {

struct Boundary {
  enum Kind { kComma, kClose, kEnd };
  Kind kind;
  std::size_t pos;  // offset of the comma or the closing bracket
};

// `from` lies inside the document's top-level array, outside any string and
// nested value (just after "[" or after a comma between elements). Returns
// the last comma between elements that lies less than `window` bytes after
// `from` (or, when there is none, the first one after that), or the closing
// bracket of the array if that comes first; kEnd when the document ends
// inside the array.
Boundary FindBoundary(std::string_view doc, std::size_t from, std::size_t window);

}  // namespace platform::json::internal
