// A small JSON tree that keeps member order and number text as given, so
// objects read from the fleet file are served back as they were written.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/writer.h"
#include "platform/result.h"

namespace YAML {
class Node;
}

namespace fleetsim::internal {

struct Value;
using Array = std::vector<Value>;
using Members = std::vector<std::pair<std::string, Value>>;
struct Number {
  std::string text;
};

struct Value {
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Members> v = nullptr;

  Value() = default;
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(bool b) : v(b) {}
  Value(Number n) : v(std::move(n)) {}
  Value(Members m) : v(std::move(m)) {}
  Value(Array a) : v(std::move(a)) {}

  bool IsObject() const { return std::holds_alternative<Members>(v); }
  const std::string* String() const { return std::get_if<std::string>(&v); }
  Members* Object() { return std::get_if<Members>(&v); }
  const Members* Object() const { return std::get_if<Members>(&v); }

  // Member lookup on an object; nullptr when absent or not an object.
  Value* Find(std::string_view key);
  const Value* Find(std::string_view key) const;
  // The text at a member path ("metadata", "name"); empty when absent.
  std::string StringAt(std::initializer_list<std::string_view> path) const;
  // The object member `key`, made (replacing a non-object) when needed.
  Value& Child(std::string_view key);
  void Set(std::string_view key, Value value);
  void Erase(std::string_view key);
};

platform::Result<Value> Parse(std::string_view text);
// Plain YAML scalars follow the core schema (null, booleans, numbers);
// quoted ones are texts.
platform::Result<Value> FromYAML(const YAML::Node& node);
std::string Dump(const Value& value);
using platform::json::AppendQuoted;
using platform::json::Quoted;

}  // namespace fleetsim::internal
