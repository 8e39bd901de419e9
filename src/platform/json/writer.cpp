/*
 * Writes JSON by appending to a string, either call by call or from whole Any values and described
 * structs. Value and Object walk their input recursively and use the same small methods that
 * callers can use directly. Each key or value first calls Separate, with comma_ as the shared
 * state: true after a finished value, false after an opening bracket or a key. Calls must
 * therefore come in document order, with Key before each member's value; AppendQuoted and
 * AppendNumber do the text formatting.
 */
#include "platform/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace platform::json {

namespace {

// Bytes below 0x80 that are written as they are.
constexpr std::array<bool, 128> kPlain = [] {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// The length of the valid UTF-8 sequence at p (lead byte >= 0x80), or 0.
std::size_t Utf8Length(const unsigned char* p, std::size_t n) {
  // Also fails beyond the end, so a sequence cut off by the end of the string is invalid. The
  // narrower ranges below reject overlong forms after E0 and F0 and code points above U+10FFFF
  // after F4.
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

}  // namespace

std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

void AppendQuoted(std::string& out, std::string_view s, Quoting quoting) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.push_back('"');
  std::size_t start = 0;
  std::size_t i = 0;
  // Bytes from start to i are accepted but not yet copied. Each escape must flush them first and
  // then move start past the replaced input, or text would be lost or written twice.
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      if (kPlain[c]) {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default: {
          char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, 6);
        }
      }
      start = ++i;
      continue;
    }
    std::size_t len = Utf8Length(p + i, n - i);
    if (len == 0) {
      // Moves on by one byte only, so each invalid byte gives its own replacement: a cut-off E2 80
      // yields two. Valid text right after a bad byte is kept.
      flush();
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // C2 85 is U+0085, the next-line character, which some readers take for a line break; other
    // quoting modes leave it as it is.
    if (len == 2 && c == 0xC2 && p[i + 1] == 0x85 && quoting == Quoting::kLineSafe) {
      flush();
      out.append("\\u0085");
      i += 2;
      start = i;
      continue;
    }
    // U+2028 and U+2029, which JavaScript counts as line terminators, are escaped in every quoting
    // mode.
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      flush();
      out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  flush();
  out.push_back('"');
}

void AppendNumber(std::string& out, double d) {
  // Negative zero also compares equal to 0, so the sign has to be read from its bit.
  if (d == 0) {
    out.append(std::signbit(d) ? "-0" : "0");
    return;
  }
  char buf[40];
  // Without a precision, to_chars gives the fewest digits that read back as the same double, at
  // most 17, so both buffers are large enough.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const double a = std::fabs(d);
  if (a < 1e-6 || a >= 1e21) {
    // Two-digit exponents lose their leading zero: 1e-07 is written 1e-7.
    std::size_t n = sci.size();
    // Only negative exponents can have that zero here, since large numbers start at e+21.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out.push_back(sci[n - 1]);
    } else {
      out.append(sci);
    }
    return;
  }
  // Lay the shortest digits out without an exponent.
  std::size_t e = sci.find('e');
  int exp = 0;
  // from_chars accepts a '-' but no '+', so a plus sign is skipped.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (sci[0] == '-') out.push_back('-');
  char digits[24];
  std::size_t nd = 0;
  for (std::size_t i = sci[0] == '-' ? 1 : 0; i < e; ++i) {
    if (sci[i] != '.') digits[nd++] = sci[i];
  }
  // 0.00015 is 1.5e-04: exp is -4, so three zeros go between "0." and the digits 15.
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, nd);
  } else {
    // 1500 is 1.5e+03, with digits 15 and int_digits 4, so two zeros are added. 12.5 is 1.25e+01,
    // with int_digits 2, and splits into 12 and 5.
    const auto int_digits = static_cast<std::size_t>(exp) + 1;
    if (nd <= int_digits) {
      out.append(digits, nd);
      out.append(int_digits - nd, '0');
    } else {
      out.append(digits, int_digits);
      out.push_back('.');
      out.append(digits + int_digits, nd - int_digits);
    }
  }
}

void Writer::BeginObject() {
  Separate();
  out_.push_back('{');
  comma_ = false;
}

void Writer::EndObject() {
  out_.push_back('}');
  comma_ = true;
}

void Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  comma_ = false;
}

void Writer::EndArray() {
  out_.push_back(']');
  comma_ = true;
}

void Writer::Key(std::string_view key) {
  Separate();
  AppendQuoted(out_, key);
  out_.push_back(':');
  // The member's value comes next and must not be preceded by a comma.
  comma_ = false;
}

void Writer::String(std::string_view s) {
  Separate();
  AppendQuoted(out_, s);
  comma_ = true;
}

// Kept apart from Number because a double cannot hold all integers beyond 2^53. The longest int64
// takes 20 characters, so buf suffices.
void Writer::Int(std::int64_t i) {
  Separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, end);
  comma_ = true;
}

void Writer::Number(double d) {
  Separate();
  AppendNumber(out_, d);
  comma_ = true;
}

void Writer::Bool(bool b) {
  Separate();
  out_.append(b ? "true" : "false");
  comma_ = true;
}

void Writer::Null() {
  Separate();
  out_.append("null");
  comma_ = true;
}

void Writer::Value(const Any& value) {
  switch (value.kind()) {
    case Any::Kind::kNull:
      Null();
      break;
    case Any::Kind::kBool:
      Bool(value.as_bool());
      break;
    case Any::Kind::kNumber:
      Number(value.as_number());
      break;
    case Any::Kind::kString:
      String(value.as_string());
      break;
    case Any::Kind::kArray:
      BeginArray();
      for (const Any& v : value.as_array()) Value(v);
      EndArray();
      break;
    case Any::Kind::kObject:
      BeginObject();
      // Members are written in their stored order, and repeated keys are not merged.
      for (const Any::Member& m : value.as_object()) {
        Key(m.key);
        Value(m.value);
      }
      EndObject();
      break;
  }
}

namespace {

// `m` must point to a member of the type that f.kind names, as the casts rely on it.
bool IsEmpty(const Field& f, const void* m) {
  switch (f.kind) {
    case Kind::kText:
      return static_cast<const std::string*>(m)->empty();
    case Kind::kInt64:
      return *static_cast<const std::int64_t*>(m) == 0;
    case Kind::kInt32:
      return *static_cast<const std::int32_t*>(m) == 0;
    case Kind::kBool:
      return !*static_cast<const bool*>(m);
    case Kind::kObject:
      return false;  // nested objects are always written
    case Kind::kObjectList:
    case Kind::kAnyList:
      // Goes by size alone, so a list that is present but has no elements is left out too.
      return f.list->size(m) == 0;
    case Kind::kAny:
      // Only null counts as empty; an Any holding false, 0 or an empty string is still written.
      return static_cast<const Any*>(m)->is_null();
  }
  return false;
}

}  // namespace

// `object` must be of the struct that `type` describes. Members come out in the order of
// type.fields.
void Writer::Object(const ObjectType& type, const void* object) {
  BeginObject();
  for (const Field& f : type.fields) {
    const void* m = f.member(object);
    // Must come before Key, or a key without a value would be left in the output.
    if (f.omit_empty && IsEmpty(f, m)) continue;
    Key(f.key);
    switch (f.kind) {
      case Kind::kText:
        String(*static_cast<const std::string*>(m));
        break;
      case Kind::kInt64:
        Int(*static_cast<const std::int64_t*>(m));
        break;
      case Kind::kInt32:
        Int(*static_cast<const std::int32_t*>(m));
        break;
      case Kind::kBool:
        Bool(*static_cast<const bool*>(m));
        break;
      case Kind::kObject:
        Object(*f.type, m);
        break;
      case Kind::kObjectList:
      case Kind::kAnyList:
        // Keeps an absent list (null) apart from an empty one ([]); decoding null makes a list
        // absent again.
        if (!f.list->present(m)) {
          Null();
          break;
        }
        BeginArray();
        for (std::size_t i = 0, n = f.list->size(m); i < n; ++i) {
          // The element is a described struct in an object list and an Any otherwise, so the cast
          // depends on the kind.
          const void* element = f.list->at(m, i);
          if (f.kind == Kind::kObjectList) {
            Object(*f.type, element);
          } else {
            Value(*static_cast<const Any*>(element));
          }
        }
        EndArray();
        break;
      case Kind::kAny:
        Value(*static_cast<const Any*>(m));
        break;
    }
  }
  EndObject();
}

std::string Encode(const Any& value) {
  std::string out;
  Writer(out).Value(value);
  return out;
}

}  // namespace platform::json
