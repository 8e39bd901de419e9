/*
 * Decodes JSON text into plain structs through their member tables, or into free-form Any values.
 * DecodeObject and ParseAny take a whole document, while ArrayReader walks a large top-level array
 * one window per Next call. On each path internal::Validate checks the syntax first, then the text
 * is copied into a padded buffer for simdjson, and a Decoder recurses over the values. simdjson
 * reads lazily and forward only, so values are consumed in source order and the buffer must stay
 * untouched until decoding ends. Failures carry ErrorCode::kParse and, where a value is at fault,
 * its path.
 */
#include "platform/json/reader.h"

#include <simdjson.h>

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/json/internal/scan.h"
#include "platform/json/internal/validate.h"

namespace platform::json {

namespace od = simdjson::ondemand;

namespace {

std::unexpected<Error> ParseFailure(std::string message) {
  return platform::Fail(std::move(message), ErrorCode::kParse);
}

const char* TypeName(od::json_type t) {
  switch (t) {
    case od::json_type::array:
      return "an array";
    case od::json_type::object:
      return "an object";
    case od::json_type::number:
      return "a number";
    case od::json_type::string:
      return "a string";
    case od::json_type::boolean:
      return "a boolean";
    case od::json_type::null:
      return "null";
  }
  return "a value";
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kText:
      return "a text";
    case Kind::kInt64:
      return "an integer";
    case Kind::kInt32:
      return "a 32-bit integer";
    case Kind::kBool:
      return "a boolean";
    case Kind::kObject:
      return "an object";
    case Kind::kObjectList:
    case Kind::kAnyList:
      return "a list";
    case Kind::kAny:
      return "a value";
  }
  return "a value";
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Whether `key` equals the member key `want` (ASCII) under Unicode simple case
// folding: ASCII letters in either case, and the two non-ASCII characters that
// fold onto ASCII letters, the Kelvin sign (k) and the long s (s).
bool FoldEqual(std::string_view key, std::string_view want) {
  // Steps through want one character at a time while i moves one to three bytes in key. A key made
  // of the Kelvin sign and "ind" has six bytes and still equals "kind".
  std::size_t i = 0;
  for (char w : want) {
    if (i >= key.size()) return false;
    const char lw = (w >= 'A' && w <= 'Z') ? static_cast<char>(w + 32) : w;
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      const char lc = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      if (lc != lw) return false;
      ++i;
    } else if (lw == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (lw == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// The number token of `v` when it follows the JSON grammar; `integral` tells
// whether it has neither fraction nor exponent. Numbers are read from the
// token here rather than by simdjson, whose portable build misreads numbers
// of more than nineteen digits.
bool NumberToken(od::value& v, std::string_view& token, bool& integral) {
  // simdjson's raw token can run on through the whitespace before the next token, so that is
  // trimmed before the grammar check.
  std::string_view t = v.raw_json_token();
  while (!t.empty() && IsSpace(t.back())) t.remove_suffix(1);
  token = t;
  integral = true;
  std::size_t i = 0;
  auto digit = [&](std::size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  if (i < t.size() && t[i] == '-') ++i;
  if (!digit(i)) return false;
  // A leading zero must stand alone: for "012" i stops at 1, the size is 3, and the last
  // comparison refuses the token.
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < t.size() && t[i] == '.') {
    integral = false;
    if (!digit(++i)) return false;
    while (digit(i)) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    integral = false;
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == t.size();
}

const Field* Match(const ObjectType& type, std::string_view key) {
  // Exact spelling is tried over the whole table before case folding, so a row that matches
  // exactly wins even when a row that only folds to the key comes earlier.
  for (const Field& f : type.fields) {
    if (f.key == key) return &f;
  }
  for (const Field& f : type.fields) {
    if (FoldEqual(key, f.key)) return &f;
  }
  return nullptr;
}

// Walks simdjson values into described objects. A failing step records why
// and returns false; the callers on the way up add where.
class Decoder {
 public:
  bool ObjectValue(od::value v, const ObjectType& type, void* object);
  bool FieldValue(od::value v, const Field& f, void* member);
  bool AnyValue(od::value v, Any& out);

  // "spec.containers[0].image: a number where a text is expected"
  std::string Message() const {
    std::string where;
    // Parts were added from the innermost outwards, so they are read backwards. An index joins
    // without a dot: "image", "[0]", "containers" becomes "containers[0].image".
    for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
      if (!where.empty() && (*it)[0] != '[') where.push_back('.');
      where += *it;
    }
    return where.empty() ? what_ : where + ": " + what_;
  }
  void At(std::string part) { path_.push_back(std::move(part)); }

  // Returns false so that a failing step can record its reason and leave in one statement.
  bool Fail(std::string what) {
    what_ = std::move(what);
    return false;
  }
  bool Fail(simdjson::error_code e) { return Fail(simdjson::error_message(e)); }
  bool WrongType(od::json_type found, Kind want) {
    return Fail(fmt::format("{} where {} is expected", TypeName(found), KindName(want)));
  }

 private:
  bool Null(od::value& v) {
    // The type of a value is judged from its first character, so the whole literal still has to be
    // confirmed as null here.
    bool is_null = false;
    if (auto e = v.is_null().get(is_null)) return Fail(e);
    return is_null || Fail("an invalid literal");
  }
  bool Integer(od::value& v, Kind kind, void* member);
  bool List(od::value& v, const Field& f, void* member);

  std::string what_;
  // Filled only while a failure travels up, so a successful decode builds no path strings.
  std::vector<std::string> path_;
};

bool Decoder::ObjectValue(od::value v, const ObjectType& type, void* object) {
  od::object o;
  if (auto e = v.get_object().get(o)) return Fail(e);
  // Members are written as their keys turn up, and those without a key in the source keep their
  // content. A repeated key decodes into the same member again: a later text or number replaces
  // the earlier one, while a nested object is merged into it. After a failure the object holds
  // whatever was decoded before it.
  for (auto entry : o) {
    od::field field;
    if (auto e = std::move(entry).get(field)) return Fail(e);
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return Fail(e);
    const Field* f = Match(type, key);
    if (f == nullptr) continue;  // not a member: skipped whatever it holds
    if (!FieldValue(field.value(), *f, f->member(object))) {
      // The path shows the table's key, which can differ in case from the one in the source.
      At(std::string(f->key));
      return false;
    }
  }
  return true;
}

bool Decoder::Integer(od::value& v, Kind kind, void* member) {
  std::string_view token;
  bool integral = false;
  // The grammar check comes first because from_chars stops at the first character it cannot use.
  // Both 1.0 and 1e3 are refused as integers, although their values are whole.
  if (!NumberToken(v, token, integral)) return Fail("an invalid number");
  if (!integral)
    return Fail("a number with a fraction or an exponent where an integer is expected");
  std::int64_t i = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), i);
  // 9223372036854775808 is one past the 64-bit maximum and ends here. The member is written only
  // after the checks have passed.
  if (ec != std::errc() || end != token.data() + token.size())
    return Fail("an integer out of range");
  if (kind == Kind::kInt64) {
    *static_cast<std::int64_t*>(member) = i;
    return true;
  }
  if (i < INT32_MIN || i > INT32_MAX) return Fail("an integer out of the 32-bit range");
  *static_cast<std::int32_t*>(member) = static_cast<std::int32_t>(i);
  return true;
}

bool Decoder::List(od::value& v, const Field& f, void* member) {
  od::array a;
  if (auto e = v.get_array().get(a)) return Fail(e);
  // n counts the elements of this array, not those already in the list. If an earlier key left
  // three and this array has two, elements 0 and 1 are decoded over and truncate drops the third.
  // The slot is fetched anew each time because growing the vector can move its elements.
  std::size_t n = 0;
  for (auto entry : a) {
    od::value element;
    if (auto e = std::move(entry).get(element)) return Fail(e);
    // Decoding into what an earlier key of the same member left merges.
    void* slot = f.list->resize_at(member, n + 1, n);
    bool ok;
    if (f.kind == Kind::kAnyList) {
      ok = AnyValue(element, *static_cast<Any*>(slot));
    } else {
      od::json_type t;
      if (auto e = element.type().get(t)) return Fail(e);
      if (t == od::json_type::null) {
        ok = Null(element);  // leaves the element as it was
      } else if (t != od::json_type::object) {
        ok = WrongType(t, Kind::kObject);
      } else {
        ok = ObjectValue(element, *f.type, slot);
      }
    }
    if (!ok) {
      At(fmt::format("[{}]", n));
      return false;
    }
    ++n;
  }
  // Also needed for an empty array: the loop never ran, and truncate is what turns an absent list
  // into a present, empty one.
  f.list->truncate(member, n);
  return true;
}

bool Decoder::FieldValue(od::value v, const Field& f, void* member) {
  od::json_type t;
  if (auto e = v.type().get(t)) return Fail(e);
  // What null does depends on the kind: lists become absent and an Any becomes null, while texts,
  // numbers, booleans and nested objects keep what they held.
  if (t == od::json_type::null) {
    if (!Null(v)) return false;
    if (f.kind == Kind::kObjectList || f.kind == Kind::kAnyList) f.list->make_absent(member);
    if (f.kind == Kind::kAny) *static_cast<Any*>(member) = Any();
    return true;
  }
  switch (f.kind) {
    case Kind::kText: {
      if (t != od::json_type::string) return WrongType(t, f.kind);
      std::string_view s;
      if (auto e = v.get_string().get(s)) return Fail(e);
      // The text must be copied, since the view points into memory owned by the parser.
      static_cast<std::string*>(member)->assign(s);
      return true;
    }
    case Kind::kInt64:
    case Kind::kInt32:
      if (t != od::json_type::number) return WrongType(t, f.kind);
      return Integer(v, f.kind, member);
    case Kind::kBool: {
      if (t != od::json_type::boolean) return WrongType(t, f.kind);
      bool b = false;
      if (auto e = v.get_bool().get(b)) return Fail(e);
      *static_cast<bool*>(member) = b;
      return true;
    }
    case Kind::kObject:
      if (t != od::json_type::object) return WrongType(t, f.kind);
      return ObjectValue(v, *f.type, member);
    case Kind::kObjectList:
    case Kind::kAnyList:
      if (t != od::json_type::array) return WrongType(t, f.kind);
      return List(v, f, member);
    case Kind::kAny:
      return AnyValue(v, *static_cast<Any*>(member));
  }
  return true;
}

bool Decoder::AnyValue(od::value v, Any& out) {
  // Replaces out as a whole, so unlike ObjectValue it never merges with earlier content. Recursion
  // follows the nesting of the value; the callers run Validate beforehand, which refuses documents
  // deeper than kMaxDepth.
  od::json_type t;
  if (auto e = v.type().get(t)) return Fail(e);
  switch (t) {
    case od::json_type::null:
      if (!Null(v)) return false;
      out = Any();
      return true;
    case od::json_type::boolean: {
      bool b = false;
      if (auto e = v.get_bool().get(b)) return Fail(e);
      out = Any(b);
      return true;
    }
    case od::json_type::number: {
      std::string_view token;
      bool integral = false;
      if (!NumberToken(v, token, integral)) return Fail("an invalid number");
      double d = 0;
      auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
      if (ec == std::errc::result_out_of_range) {
        // Below the smallest double reads as zero; beyond the largest fails.
        const std::size_t e = token.find_first_of("eE");
        // Looking at the character after the exponent sign is within bounds because NumberToken
        // has made sure that something follows it. 1e-400 becomes 0, -1e-400 becomes -0.0, and
        // 1e400 fails.
        if (e == std::string_view::npos || token[e + 1] != '-')
          return Fail("a number out of range");
        d = token[0] == '-' ? -0.0 : 0.0;
      } else if (ec != std::errc() || end != token.data() + token.size()) {
        return Fail("an invalid number");
      }
      out = Any(d);
      return true;
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return Fail(e);
      out = Any(std::string(s));
      return true;
    }
    case od::json_type::array: {
      od::array a;
      if (auto e = v.get_array().get(a)) return Fail(e);
      Any::Array items;
      for (auto entry : a) {
        od::value element;
        if (auto e = std::move(entry).get(element)) return Fail(e);
        // The new element is decoded in place. The reference holds during the recursion because
        // nested arrays collect into vectors of their own.
        if (!AnyValue(element, items.emplace_back())) {
          At(fmt::format("[{}]", items.size() - 1));
          return false;
        }
      }
      out = Any(std::move(items));
      return true;
    }
    case od::json_type::object: {
      od::object o;
      if (auto e = v.get_object().get(o)) return Fail(e);
      Any::Object members;
      for (auto entry : o) {
        od::field field;
        if (auto e = std::move(entry).get(field)) return Fail(e);
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return Fail(e);
        Any::Member& m = members.emplace_back(Any::Member{std::string(key), Any()});
        if (!AnyValue(field.value(), m.value)) {
          At(m.key);
          return false;
        }
      }
      // The Any constructor sorts the members and settles repeated keys: {"b":1,"a":2,"b":3} ends
      // as a=2, b=3.
      out = Any(std::move(members));
      return true;
    }
  }
  return true;
}

// The text of a syntax error at `base` + its offset in the text checked.
std::string SyntaxMessage(const internal::SyntaxError& e, std::size_t base = 0) {
  // Adding base turns an offset within a window into one within the document: offset 5 in a window
  // that starts at byte 100 is reported as byte 105.
  return fmt::format("invalid JSON at byte {}: {}", base + e.offset, e.what);
}

// The offset of the first byte from `p` on that is not whitespace.
std::size_t FirstNonSpace(std::string_view doc, std::size_t p) {
  while (p < doc.size() && IsSpace(doc[p])) ++p;
  return p;
}

// A copy of `text` with the padding simdjson reads past the end.
void FillPadded(std::string& buf, std::string_view prefix, std::string_view text,
                std::string_view suffix) {
  buf.clear();
  // clear keeps the capacity, so a buffer used for several windows seldom has to allocate again.
  // The reserve guarantees the spare bytes that Padded then reports to simdjson.
  buf.reserve(prefix.size() + text.size() + suffix.size() + simdjson::SIMDJSON_PADDING);
  buf.append(prefix).append(text).append(suffix);
}

// Whether the whole document has been consumed.
bool AtEnd(od::document& d) {
  // Tells something only once the root value has been iterated to its end, because simdjson moves
  // forward only as values are read.
  return d.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

simdjson::padded_string_view Padded(const std::string& buf) {
  // Capacity is passed beside the size so that simdjson knows how far it may read. The result is a
  // view: buf must outlive the document and must not change meanwhile.
  return simdjson::padded_string_view(buf.data(), buf.size(), buf.capacity());
}

}  // namespace

struct ArrayReader::Impl {
  // kStart leads to any of the others. kElements lasts until the closing bracket has been found or
  // something fails; kDone, kNull and kFailed are final.
  enum class State { kStart, kElements, kDone, kNull, kFailed };

  // Only a view: the caller's text has to outlive the reader.
  std::string_view doc;
  std::size_t window;
  std::size_t pos = 0;
  std::size_t index = 0;  // of the next element, for messages
  State state = State::kStart;
  od::parser parser;
  std::string buf;

  Result<std::size_t> Fail(std::string message) {
    // Failing is permanent, since after an error pos no longer marks a place from which reading
    // could go on.
    state = State::kFailed;
    return ParseFailure(std::move(message));
  }
  void SkipSpace() {
    while (pos < doc.size() && IsSpace(doc[pos])) ++pos;
  }
  // Fails unless only whitespace follows `p`.
  Result<std::size_t> AtEndFrom(std::size_t p, std::string_view what) {
    const std::size_t q = FirstNonSpace(doc, p);
    if (q != doc.size())
      return Fail(fmt::format("invalid JSON at byte {}: text after {}", q, what));
    // The 0 only signals success; callers look at the value only when passing it on.
    return 0;
  }
  Result<std::size_t> Start();
  Result<std::size_t> Chunk(const ObjectType& type, ElementSink& sink);
};

Result<std::size_t> ArrayReader::Impl::Start() {
  SkipSpace();
  if (pos == doc.size()) return Fail("the input is empty: no JSON value");
  if (doc[pos] != '[') {
    // Checking the whole text first lets a syntax error be reported ahead of the wrong type. It
    // also makes the tests below sufficient: in valid text a first character outside the listed
    // ones can only begin a number.
    if (auto e = internal::Validate(doc)) return Fail(SyntaxMessage(*e));
    if (doc.substr(pos, 4) == "null") {
      state = State::kNull;
      return 0;
    }
    const char c = doc[pos];
    const od::json_type t = c == '{'               ? od::json_type::object
                            : c == '"'             ? od::json_type::string
                            : c == 't' || c == 'f' ? od::json_type::boolean
                                                   : od::json_type::number;
    return Fail(fmt::format("the document is {}, not a list", TypeName(t)));
  }
  ++pos;
  SkipSpace();
  // An empty array is settled here because the grammars used for windows do not accept one.
  if (pos < doc.size() && doc[pos] == ']') {
    state = State::kDone;
    return AtEndFrom(pos + 1, "the array");
  }
  state = State::kElements;
  return 0;
}

Result<std::size_t> ArrayReader::Impl::Chunk(const ObjectType& type, ElementSink& sink) {
  // Takes one window of whole elements. With [{},{},{}] and a window of 6, pos is 1 and the
  // boundary is the comma at 6, so "[{},{}]" is decoded and pos becomes 7. The next call finds the
  // bracket at 9 and decodes the last element.
  const internal::Boundary b = internal::FindBoundary(doc, pos, window);
  // Every byte is checked, also in values that no member reads and that the
  // parser below would skip.
  const std::string_view elements = doc.substr(pos, b.pos - pos);
  // The piece includes the boundary byte, which the grammar expects as its last one. Checking
  // before decoding means that a window with a syntax error adds nothing to the sink.
  if (auto e = internal::Validate(doc.substr(pos, b.pos - pos + 1),
                                  b.kind == internal::Boundary::kComma
                                      ? internal::Grammar::kElementsToComma
                                      : internal::Grammar::kElements)) {
    return Fail(SyntaxMessage(*e, pos));
  }
  if (b.kind == internal::Boundary::kEnd) {
    return Fail(
        fmt::format("invalid JSON at byte {}: the document ends inside an array", doc.size()));
  }
  if (b.kind == internal::Boundary::kClose) {
    // Done before the last window is decoded, so text after the array keeps those elements from
    // the sink. Elements of earlier windows have already been handed over.
    if (auto after = AtEndFrom(b.pos + 1, "the array"); !after) return after;
  }
  // The elements between pos and the boundary form an array of their own.
  FillPadded(buf, "[", elements, "]");
  // Position and state move on before decoding; if a step below fails, Fail overwrites the state
  // with kFailed.
  pos = b.pos + 1;
  state = b.kind == internal::Boundary::kClose ? State::kDone : State::kElements;

  od::document d;
  if (auto e = parser.iterate(Padded(buf)).get(d)) {
    return Fail(fmt::format("invalid JSON: {}", simdjson::error_message(e)));
  }
  od::array a;
  if (auto e = d.get_array().get(a)) {
    return Fail(fmt::format("invalid JSON: {}", simdjson::error_message(e)));
  }
  std::size_t n = 0;
  Decoder decoder;
  for (auto entry : a) {
    od::value element;
    od::json_type t{};
    if (auto e = std::move(entry).get(element); e || element.type().get(t)) {
      return Fail(fmt::format("invalid JSON in element {}", index));
    }
    bool ok;
    if (t == od::json_type::null) {
      bool is_null = false;
      ok = !element.is_null().get(is_null) && is_null;
      if (ok) sink.AddNull();
      if (!ok) decoder.Fail("an invalid literal");
    } else if (t != od::json_type::object) {
      ok = decoder.Fail(fmt::format("{} where an object is expected", TypeName(t)));
    } else {
      // The sink supplies the object to fill, and it must be of the struct that type describes, as
      // the pointer carries no type. If decoding fails, the sink has already been asked for that
      // object.
      ok = decoder.ObjectValue(element, type, sink.Add());
    }
    if (!ok) return Fail(fmt::format("element {}: {}", index, decoder.Message()));
    ++n;
    // Unlike n, index runs on across windows, so messages count elements from the start of the
    // array.
    ++index;
  }
  if (auto e = AtEnd(d) ? simdjson::SUCCESS : simdjson::TRAILING_CONTENT) {
    return Fail(fmt::format("invalid JSON: {}", simdjson::error_message(e)));
  }
  // A window without elements means an empty place between two commas.
  if (n == 0) return Fail("invalid JSON: a list element is missing");
  // At least 1 here, which leaves 0 from Next free to mean that the list has ended or was null.
  return n;
}

ArrayReader::ArrayReader(std::string_view document, std::size_t window)
    : impl_(std::make_unique<Impl>()) {
  impl_->doc = document;
  // A window of 1 byte still makes progress, because FindBoundary then goes on to the first comma
  // or bracket; each call yields one element.
  impl_->window = window == 0 ? 1 : window;
}

// Defined here because destroying impl_ needs the complete Impl.
ArrayReader::~ArrayReader() = default;

bool ArrayReader::is_null() const {
  // Meaningful only after the first Next, as the constructor does not look at the text.
  return impl_->state == Impl::State::kNull;
}

Result<std::size_t> ArrayReader::Next(const ObjectType& type, ElementSink& sink) {
  // The first call opens the array and goes straight on to its first window, so it does not return
  // 0 for a list that has elements.
  if (impl_->state == Impl::State::kStart) {
    auto started = impl_->Start();
    if (!started) return started;
  }
  switch (impl_->state) {
    case Impl::State::kElements:
      return impl_->Chunk(type, sink);
    case Impl::State::kFailed:
      // The detailed reason is given once, by the call that failed; later calls get this general
      // one.
      return ParseFailure("the list has failed to decode");
    default:
      return 0;
  }
}

Status DecodeObject(std::string_view document, const ObjectType& type, void* object) {
  // Runs on the caller's text, before object is touched, so a syntax error leaves the object
  // unchanged. A wrong type found later can leave it partly filled.
  if (auto e = internal::Validate(document)) return ParseFailure(SyntaxMessage(*e));
  std::string buf;
  FillPadded(buf, {}, document, {});
  od::parser parser;
  od::document d;
  if (auto e = parser.iterate(Padded(buf)).get(d)) {
    return ParseFailure(fmt::format("invalid JSON: {}", simdjson::error_message(e)));
  }
  od::value v;
  od::json_type t{};
  // simdjson hands out no value for a document that is a bare scalar, so such a document ends
  // here.
  if (auto e = d.get_value().get(v); e || v.type().get(t)) {
    return ParseFailure("invalid JSON: the document does not start with a value");
  }
  if (t != od::json_type::object) {
    return ParseFailure(fmt::format("the document is {}, not an object", TypeName(t)));
  }
  Decoder decoder;
  if (!decoder.ObjectValue(v, type, object)) return ParseFailure(decoder.Message());
  if (!AtEnd(d)) return ParseFailure("invalid JSON: text after the object");
  return {};
}

Result<Any> ParseAny(std::string_view document) {
  // Tested before Validate so that empty or blank input gets its own message.
  if (FirstNonSpace(document, 0) == document.size()) {
    return ParseFailure("the input is empty: no JSON value");
  }
  if (auto e = internal::Validate(document)) return ParseFailure(SyntaxMessage(*e));
  std::string buf;
  // Validate has seen the text without the added brackets, so its byte offsets match the caller's
  // document.
  FillPadded(buf, "[", document, "]");  // a scalar document is then a value like any other
  od::parser parser;
  od::document d;
  od::array a;
  if (auto e = parser.iterate(Padded(buf)).get(d); e || d.get_array().get(a)) {
    return ParseFailure("invalid JSON");
  }
  Decoder decoder;
  Any out;
  std::size_t n = 0;
  for (auto entry : a) {
    od::value v;
    if (auto e = std::move(entry).get(v))
      return ParseFailure(fmt::format("invalid JSON: {}", simdjson::error_message(e)));
    // n is raised before decoding, so the message can tell a second value (n is 2) from a failure
    // inside the first.
    if (++n > 1 || !decoder.AnyValue(v, out)) {
      return ParseFailure(n > 1 ? "invalid JSON: text after the value" : decoder.Message());
    }
  }
  if (n == 0) return ParseFailure("the input is empty: no JSON value");
  if (!AtEnd(d)) return ParseFailure("invalid JSON: text after the value");
  return out;
}

}  // namespace platform::json
