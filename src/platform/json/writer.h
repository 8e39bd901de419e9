// The wire form of every JSON text the system writes: compact, members of
// described objects in table order, members of free-form objects in byte
// order, strings escaped for safe embedding, numbers in their shortest form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/any.h"
#include "platform/json/bind.h"

namespace platform::json {

// Appends JSON tokens to a string; commas are placed automatically.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(std::int64_t i);
  void Number(double d);
  void Bool(bool b);
  void Null();
  void Value(const Any& value);
  // A described object: its members in table order, empty ones left out
  // where the table says so.
  void Object(const ObjectType& type, const void* object);

  std::string& out() { return out_; }

 private:
  void Separate() {
    if (comma_) out_.push_back(',');
  }

  std::string& out_;
  bool comma_ = false;
};

// What a quoted string escapes beyond the wire form below.
enum class Quoting {
  kWire,  // the records' form, which the datastore's readers rely on byte for byte
  // Also U+0085, the one character left that a reader splitting text at
  // Unicode line ends (Python's str.splitlines) takes as one: for text read
  // line by line, such as the log.
  kLineSafe,
};

// `s` in double quotes: \" \\ \n \r \t; other bytes below 0x20 and < > & as
// \u00xx (lowercase hex); U+2028 and U+2029 as \u2028 and \u2029; every byte
// that is not part of valid UTF-8 as \ufffd; with kLineSafe, U+0085 as \u0085.
void AppendQuoted(std::string& out, std::string_view s, Quoting quoting = Quoting::kWire);
std::string Quoted(std::string_view s);

// The shortest decimal form that reads back to `d`; plain for magnitudes in
// [1e-6, 1e21), else with an exponent (1e+21, 1e-7).
void AppendNumber(std::string& out, double d);

}  // namespace platform::json
