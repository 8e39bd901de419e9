/*
 * Checks JSON syntax in one forward pass, without building values, and reports the first error
 * with its byte offset. Run alternates between expecting a value and dealing with what follows
 * one, keeping the open containers on an explicit stack; String, Number, Literal and Key each
 * consume one token from the shared position p_. On failure these helpers store the error in
 * error_ and return false, and Run hands it on. Besides whole documents it accepts pieces of an
 * array whose opening bracket came earlier.
 */
#include "platform/json/internal/validate.h"

#include <cstdint>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::json::internal {

namespace {

// JSON allows just these four; std::isspace would also take vertical tab and form feed.
inline bool IsSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

inline bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// What may follow a number or a literal.
inline bool IsDelimiter(char c) {
  return IsSpace(c) || c == ',' || c == ']' || c == '}';
}

// Good for one Run, since p_ is not reset. It keeps pointers into the text, which must outlive it.
class Validator {
 public:
  explicit Validator(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<SyntaxError> Run(Grammar grammar);

 private:
  // Returns the optional itself so that Run can return it directly and the helpers can assign it
  // to error_. The offset counts from the start of the text passed in, which for a piece is not
  // the start of the document.
  std::optional<SyntaxError> Error(const char* at, std::string_view what) const {
    return SyntaxError{static_cast<std::size_t>(at - begin_), what};
  }
  void Space() {
    while (p_ != end_ && IsSpace(*p_)) ++p_;
  }
  bool String();  // p_ on the opening quote; false with error_ set
  bool Key();     // an object key and its colon
  bool Number();
  bool Literal(std::string_view word);

  const char* begin_;
  const char* p_;
  const char* end_;
  std::optional<SyntaxError> error_;
};

bool Validator::String() {
  const char* start = p_++;
  for (;;) {
#if defined(__SSE2__)
    // Plain text sixteen bytes at a time: no quote, backslash or byte below 0x20.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                  control = _mm_set1_epi8(0x1F);
    // The maximum with 0x1F equals 0x1F just for bytes up to 0x1F. The comparison is unsigned, so
    // UTF-8 bytes from 0x80 up count as plain text. A hit leaves p_ on the special byte; fewer
    // than 16 remaining bytes are left to the loop below.
    while (end_ - p_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      const __m128i hit =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                       _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
      const int mask = _mm_movemask_epi8(hit);
      if (mask != 0) {
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        break;
      }
      p_ += 16;
    }
#endif
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be taken for
    // control characters.
    while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) {
      ++p_;
    }
    if (p_ == end_) {
      // Reported at the opening quote, as the end of the text would say little about which string
      // was left open.
      error_ = Error(start, "an unterminated string");
      return false;
    }
    const char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c != '\\') {
      error_ = Error(p_, "a control character in a string");
      return false;
    }
    // Kept so that errors point at the backslash, not at the character after it.
    const char* escape = p_++;
    if (p_ == end_) {
      error_ = Error(start, "an unterminated string");
      return false;
    }
    switch (*p_) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p_;
        break;
      case 'u':
        ++p_;
        // The end is tested before each digit, so a text cut off inside the escape fails here.
        // Only the digits are checked, not whether surrogates come in pairs.
        for (int k = 0; k < 4; ++k, ++p_) {
          if (p_ == end_ || !IsHex(*p_)) {
            error_ = Error(escape, "a \\u escape without four hexadecimal digits");
            return false;
          }
        }
        break;
      default:
        error_ = Error(escape, "an invalid escape in a string");
        return false;
    }
  }
}

// Needs p_ on a '-' or a digit. Only the form is checked, not the size of the number.
bool Validator::Number() {
  const char* start = p_;
  if (*p_ == '-') ++p_;
  if (p_ == end_ || !IsDigit(*p_)) {
    error_ = Error(start, "an invalid number");
    return false;
  }
  // A leading zero must stand alone: for "01" p_ stops at the '1', which is no delimiter, and the
  // last check rejects the number.
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !IsDigit(*p_)) {
      error_ = Error(start, "an invalid number");
      return false;
    }
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !IsDigit(*p_)) {
      error_ = Error(start, "an invalid number");
      return false;
    }
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ != end_ && !IsDelimiter(*p_)) {
    error_ = Error(start, "an invalid number");
    return false;
  }
  return true;
}

bool Validator::Literal(std::string_view word) {
  // The length is tested first, so neither the comparison nor the look at the following character
  // reads past the end. That last look rejects "nullx".
  if (static_cast<std::size_t>(end_ - p_) < word.size() ||
      std::string_view(p_, word.size()) != word ||
      (end_ - p_ > static_cast<std::ptrdiff_t>(word.size()) && !IsDelimiter(p_[word.size()]))) {
    error_ = Error(p_, "an invalid literal");
    return false;
  }
  p_ += word.size();
  return true;
}

// Nesting is held in a string instead of recursion, so deep input costs one byte per level and no
// call stack.
std::optional<SyntaxError> Validator::Run(Grammar grammar) {
  // The open containers, innermost last: '{' or '['.
  std::string open;
  Space();
  if (grammar != Grammar::kDocument) {
    // Stands for the bracket before the piece; it counts as one level towards kMaxDepth, and a "]"
    // in the piece can close it.
    open.push_back('[');
    // A piece never starts an empty array: this "]" follows a comma.
    if (p_ != end_ && *p_ == ']') return Error(p_, "a trailing comma in an array");
  }
  for (;;) {
    // A value starts here.
    if (p_ == end_) {
      // Only after the comma that ends the text.
      if (grammar == Grammar::kElementsToComma && open.size() == 1) return std::nullopt;
      return Error(p_, "the document ends where a value is expected");
    }
    switch (*p_) {
      case '{':
      case '[': {
        // Tested before the push, so the stack never holds more than kMaxDepth entries.
        if (open.size() >= kMaxDepth) return Error(p_, "nesting deeper than 10000 levels");
        const char bracket = *p_++;
        open.push_back(bracket);
        Space();
        // An empty container is a finished value, so this goes to the part that handles what
        // follows one. Otherwise a first element or key must come next.
        if (p_ != end_ && *p_ == (bracket == '{' ? '}' : ']')) {
          ++p_;
          open.pop_back();
          break;
        }
        if (bracket == '[') continue;
        if (!Key()) return error_;
        continue;
      }
      case '"':
        if (!String()) return error_;
        break;
      case 't':
        if (!Literal("true")) return error_;
        break;
      case 'f':
        if (!Literal("false")) return error_;
        break;
      case 'n':
        if (!Literal("null")) return error_;
        break;
      // Reached by "[1,,2]" at the second comma and by an object member with nothing after its
      // colon.
      case ']':
      case '}':
      case ',':
        return Error(p_, "a missing value");
      default:
        if (*p_ == '-' || IsDigit(*p_)) {
          if (!Number()) return error_;
          break;
        }
        return Error(p_, "an unexpected character where a value is expected");
    }
    // After a value: close containers, or go on to the next value.
    for (;;) {
      Space();
      if (open.empty()) {
        if (p_ == end_) return std::nullopt;
        return Error(
            p_, grammar == Grammar::kDocument ? "text after the value" : "text after the array");
      }
      const char bracket = open.back();
      if (p_ == end_) {
        return Error(p_, bracket == '{' ? "the document ends inside an object"
                                        : "the document ends inside an array");
      }
      // The bracket must match the innermost container: in "[1}" the '}' is neither ']' nor ','
      // and fails below.
      if (*p_ == (bracket == '{' ? '}' : ']')) {
        ++p_;
        open.pop_back();
        // The closed container is itself a value of its parent, so the same checks run again one
        // level up.
        continue;
      }
      if (*p_ != ',') {
        return Error(p_, bracket == '{' ? "a missing ',' or '}' after an object member"
                                        : "a missing ',' or ']' after an array element");
      }
      ++p_;
      Space();
      if (bracket == '{') {
        if (p_ != end_ && *p_ == '}') return Error(p_, "a trailing comma in an object");
        if (!Key()) return error_;
      } else if (p_ != end_ && *p_ == ']') {
        return Error(p_, "a trailing comma in an array");
      }
      // Back to expecting a value: p_ is on an array element, on a member's value after Key, or at
      // the end of the text.
      break;
    }
  }
}

// On success p_ is on the first character of the member's value, spaces skipped, or at the end of
// the text, which Run then reports.
bool Validator::Key() {
  if (p_ == end_) {
    error_ = Error(p_, "the document ends inside an object");
    return false;
  }
  if (*p_ != '"') {
    error_ = Error(p_, "an object key that is not a string");
    return false;
  }
  if (!String()) return false;
  Space();
  if (p_ == end_ || *p_ != ':') {
    error_ = Error(p_, "a missing ':' after an object key");
    return false;
  }
  ++p_;
  Space();
  return true;
}

}  // namespace

std::optional<SyntaxError> Validate(std::string_view text, Grammar grammar) {
  return Validator(text).Run(grammar);
}

}  // namespace platform::json::internal
