// A strict check of JSON syntax (RFC 8259) for text that the decoder would
// otherwise skip unread: values of keys without a member, and everything
// around them. Byte-level encoding (UTF-8) is left to the parser.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace platform::json::internal {

// Deeper documents fail, as with common decoders, so that nothing that
// recurses over a value can run out of stack.
inline constexpr std::size_t kMaxDepth = 10000;

struct SyntaxError {
  std::size_t offset;     // of the offending byte in the text checked
  std::string_view what;  // "a trailing comma", "an invalid number", ...
};

enum class Grammar {
  kDocument,  // one value, whitespace around it
  // A piece of a top-level array from just after its "[" or a comma between
  // its elements: elements separated by commas, then either the array's "]"
  // (kElements) or a comma (kElementsToComma) as the text's last byte. An
  // empty array is no such piece.
  // Nesting counts the array itself.
  kElements,
  kElementsToComma,
};

std::optional<SyntaxError> Validate(std::string_view text, Grammar grammar = Grammar::kDocument);

}  // namespace platform::json::internal
