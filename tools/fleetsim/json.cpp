/*
 * Reads JSON text or a YAML node into one tree type, looks up and edits members of that tree, and
 * writes it out as compact JSON. Parse checks the text as it walks it with simdjson, FromYAML
 * applies the scalar rules of YAML, and both keep numbers as text that passed the JSON number
 * grammar. Objects are lists of pairs in their given order, so a lookup is a linear search and a
 * repeated key can occur. Strings are copied into the tree, which therefore does not depend on the
 * parser or the input.
 */
#include "fleetsim/json.h"

#include <simdjson.h>
#include <yaml-cpp/yaml.h>

namespace fleetsim::internal {
namespace {

namespace od = simdjson::ondemand;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The number grammar of JSON: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?
bool IsJSONNumber(std::string_view s) {
  // `i` only moves forward past what the grammar accepts, and the text is a number only if it ends
  // at the very end. For "01" the zero is taken, no fraction or exponent follows, and i = 1
  // differs from the size 2, so it is refused.
  size_t i = 0;
  // Takes a run of digits and tells whether there was at least one, which is what refuses "", "-",
  // "1." and "1e".
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// Copies one simdjson value and all below it into `out`. The on-demand parser reads forward
// through the text, so each child must be read to its end before the loop goes on to the next. On
// an error `out` is left unset or incomplete and must not be used.
simdjson::error_code ParseValue(od::value v, Value& out, int depth) {
  // Bounds the recursion, and so the stack, on deeply nested input. The root has depth 0, so
  // values up to 256 levels below it are accepted.
  if (depth > 256) return simdjson::DEPTH_ERROR;
  od::json_type type;
  if (auto e = v.type().get(type)) return e;
  switch (type) {
    case od::json_type::object: {
      Members members;
      od::object obj;
      if (auto e = v.get_object().get(obj)) return e;
      for (auto field : obj) {
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return e;
        Value child;
        od::value fv;
        if (auto e = field.value().get(fv)) return e;
        if (auto e = ParseValue(fv, child, depth + 1)) return e;
        // A repeated key is kept as a second member; Find then sees the first one, while Dump
        // writes both.
        members.emplace_back(std::string(key), std::move(child));
      }
      out.v = std::move(members);
      return simdjson::SUCCESS;
    }
    case od::json_type::array: {
      Array items;
      od::array arr;
      if (auto e = v.get_array().get(arr)) return e;
      for (auto el : arr) {
        od::value ev;
        if (auto e = el.get(ev)) return e;
        Value child;
        if (auto e = ParseValue(ev, child, depth + 1)) return e;
        items.push_back(std::move(child));
      }
      out.v = std::move(items);
      return simdjson::SUCCESS;
    }
    case od::json_type::number: {
      // The raw token is kept instead of a converted number, so 1.50 stays "1.50" and a long
      // integer loses no digits. The token can include the white space after it, which the loop
      // cuts off before the check.
      std::string_view raw = v.raw_json_token();
      while (!raw.empty() &&
             (raw.back() == ' ' || raw.back() == '\n' || raw.back() == '\r' || raw.back() == '\t'))
        raw.remove_suffix(1);
      if (!IsJSONNumber(raw)) return simdjson::NUMBER_ERROR;
      out.v = Number{std::string(raw)};
      return simdjson::SUCCESS;
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return e;
      out.v = std::string(s);
      return simdjson::SUCCESS;
    }
    case od::json_type::boolean: {
      bool b = false;
      if (auto e = v.get_bool().get(b)) return e;
      out.v = b;
      return simdjson::SUCCESS;
    }
    case od::json_type::null:
      out.v = nullptr;
      // The type is told from the first character alone, so is_null() still has to look at the
      // token itself.
      return v.is_null().error();
  }
  return simdjson::INCORRECT_TYPE;
}

// Appends the value to `out` without any white space. Visitor has one overload per alternative of
// the variant, so a new alternative does not compile until it is handled; arrays and objects call
// Write again for their children.
void Write(std::string& out, const Value& value) {
  struct Visitor {
    std::string& out;
    void operator()(std::nullptr_t) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(const Number& n) const { out += n.text; }
    void operator()(const std::string& s) const { AppendQuoted(out, s); }
    void operator()(const Array& a) const {
      out += '[';
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        Write(out, a[i]);
      }
      out += ']';
    }
    void operator()(const Members& m) const {
      out += '{';
      for (size_t i = 0; i < m.size(); ++i) {
        if (i) out += ',';
        AppendQuoted(out, m[i].first);
        out += ':';
        Write(out, m[i].second);
      }
      out += '}';
    }
  };
  std::visit(Visitor{out}, value.v);
}

}  // namespace

// With a repeated key the first member is found. The pointer leads into the member vector and is
// no longer valid once members are added or erased.
Value* Value::Find(std::string_view key) {
  auto* m = Object();
  if (!m) return nullptr;
  for (auto& [k, child] : *m)
    if (k == key) return &child;
  return nullptr;
}

const Value* Value::Find(std::string_view key) const {
  // The cast is sound because the other overload changes nothing, and the result is const again.
  return const_cast<Value*>(this)->Find(key);
}

// Anything but a string at the end of the path also gives an empty text: for {"spec":{"port":80}}
// the path "spec", "port" returns "", as a Number is not a string.
std::string Value::StringAt(std::initializer_list<std::string_view> path) const {
  const Value* cur = this;
  for (auto key : path) {
    cur = cur->Find(key);
    if (!cur) return {};
  }
  const std::string* s = cur->String();
  return s ? *s : std::string();
}

// Calls can be chained to build nested objects: on a null value, Child("metadata") makes it
// {"metadata":{}} and returns the inner object. What was there and is not an object is lost, both
// in this value and in the member. The reference holds until members are added to or erased from
// this object.
Value& Value::Child(std::string_view key) {
  if (!IsObject()) v = Members{};
  if (Value* found = Find(key)) {
    if (!found->IsObject()) found->v = Members{};
    return *found;
  }
  auto& m = std::get<Members>(v);
  m.emplace_back(std::string(key), Value(Members{}));
  return m.back().second;
}

// An existing member keeps its place and a new one goes to the end, so the order of the others
// does not change.
void Value::Set(std::string_view key, Value value) {
  if (!IsObject()) v = Members{};
  if (Value* found = Find(key)) {
    *found = std::move(value);
    return;
  }
  std::get<Members>(v).emplace_back(std::string(key), std::move(value));
}

// Removes every member with this key, repeated ones included; does nothing when the value is not
// an object.
void Value::Erase(std::string_view key) {
  if (auto* m = Object()) std::erase_if(*m, [&](const auto& kv) { return kv.first == key; });
}

platform::Result<Value> Parse(std::string_view text) {
  od::parser parser;
  // simdjson reads some bytes past the end of its input, so the text is copied into a buffer with
  // padding.
  simdjson::padded_string padded(text);
  od::document doc;
  if (auto e = parser.iterate(padded).get(doc))
    return platform::Failf("invalid JSON: {}", simdjson::error_message(e));
  Value out;
  od::json_type type;
  if (auto e = doc.type().get(type))
    return platform::Failf("invalid JSON: {}", simdjson::error_message(e));
  // Must come before get_value(), which refuses a document that is a lone scalar.
  if (type != od::json_type::object && type != od::json_type::array)
    return platform::Fail("invalid JSON: expected an object or an array");
  od::value root;
  if (auto e = doc.get_value().get(root))
    return platform::Failf("invalid JSON: {}", simdjson::error_message(e));
  if (auto e = ParseValue(root, out, 0))
    return platform::Failf("invalid JSON: {}", simdjson::error_message(e));
  // current_location() fails with OUT_OF_BOUNDS exactly when nothing follows.
  if (!doc.current_location().error()) return platform::Fail("invalid JSON: trailing content");
  return out;
}

// Converts a node and all below it; the first error found at any level ends the conversion and is
// returned as it is.
platform::Result<Value> FromYAML(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Value();
    case YAML::NodeType::Sequence: {
      Array items;
      for (const auto& item : node) {
        auto v = FromYAML(item);
        if (!v) return v;
        items.push_back(std::move(*v));
      }
      return Value(std::move(items));
    }
    case YAML::NodeType::Map: {
      Members members;
      for (const auto& kv : node) {
        // Keys become texts whatever they look like, so a key 80 is the member "80". A list, map
        // or null as a key is refused, having no text to use.
        if (!kv.first.IsScalar()) return platform::Fail("a mapping key is not a scalar");
        auto v = FromYAML(kv.second);
        if (!v) return v;
        members.emplace_back(kv.first.Scalar(), std::move(*v));
      }
      return Value(std::move(members));
    }
    case YAML::NodeType::Scalar:
      break;
  }
  const std::string& s = node.Scalar();
  const std::string& tag = node.Tag();
  // yaml-cpp gives quoted scalars the tag "!" and plain ones "?". So "123" in quotes stays a
  // string here, while a plain 123 goes on to the rules below.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value(s);
  if (tag == "?") {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
    if (s == "true" || s == "True" || s == "TRUE") return Value(true);
    if (s == "false" || s == "False" || s == "FALSE") return Value(false);
    // Only what JSON can write as it stands becomes a number: 1.10 does and keeps its zero, while
    // 0x10, 007 and .5 fall through to strings.
    if (IsJSONNumber(s)) return Value(Number{s});
    return Value(s);
  }
  // With an explicit tag there is no falling back to a string: !!int 0x10 is an error, though a
  // plain 0x10 is a text.
  if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float") {
    if (IsJSONNumber(s)) return Value(Number{s});
    return platform::Failf("{:?} is not a number that JSON can hold", s);
  }
  if (tag == "tag:yaml.org,2002:bool") {
    if (s == "true" || s == "false") return Value(s == "true");
    return platform::Failf("{:?} is not a boolean", s);
  }
  if (tag == "tag:yaml.org,2002:null") return Value();
  // Any other tag is dropped and the scalar's text kept.
  return Value(s);
}

std::string Dump(const Value& value) {
  std::string out;
  Write(out, value);
  return out;
}

}  // namespace fleetsim::internal
