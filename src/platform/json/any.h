// A free-form JSON value that keeps the content the source had: objects as
// maps (keys unique, in byte order), arrays, numbers as doubles, strings,
// booleans and null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace platform::json {

class Any {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  struct Member;
  using Array = std::vector<Any>;
  // Sorted by key in byte order, one member per key.
  using Object = std::vector<Member>;

  // The constructors are defined below Member: building the variant needs
  // every alternative complete, and clang checks that at once.
  Any() = default;  // null
  explicit Any(bool b);
  explicit Any(double d);
  explicit Any(std::string s);
  explicit Any(const char* s);
  explicit Any(Array a);
  explicit Any(Object o);  // sorts and keeps the last of equal keys

  static Any MakeArray();
  static Any MakeObject();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_object() const { return kind() == Kind::kObject; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_string() const { return kind() == Kind::kString; }

  // Accessors; the value must be of that kind.
  bool as_bool() const { return std::get<bool>(v_); }
  double as_number() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Object members by key; nullptr when absent or when this is no object.
  const Any* Find(std::string_view key) const;
  Any* Find(std::string_view key);
  // Sets an object member, keeping byte order; this must be an object.
  Any& Set(std::string_view key, Any value);

  bool operator==(const Any& other) const;

 private:
  std::variant<std::monostate, bool, double, std::string, Array, Object> v_;
};

struct Any::Member {
  std::string key;
  Any value;
  bool operator==(const Member&) const = default;
};

inline Any::Any(bool b) : v_(b) {}
inline Any::Any(double d) : v_(d) {}
inline Any::Any(std::string s) : v_(std::move(s)) {}
inline Any::Any(const char* s) : v_(std::string(s)) {}
inline Any::Any(Array a) : v_(std::move(a)) {}
inline Any Any::MakeArray() {
  return Any(Array{});
}
inline Any Any::MakeObject() {
  return Any(Object{});
}

// Sorts members by key and keeps, of several equal keys, the last one, as a
// map filled in source order would.
void NormalizeObject(Any::Object& members);

// Parses one whole JSON document. Fails on a syntax error, on text after the
// value, and on input that is not UTF-8.
Result<Any> ParseAny(std::string_view document);

// Writes `value` compactly by the wire rules (see writer.h).
std::string Encode(const Any& value);

}  // namespace platform::json
