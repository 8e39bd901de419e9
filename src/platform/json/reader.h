// Decoding JSON into described structs (bind.h) by these rules:
// - keys match members exactly first, else ignoring letter case (Unicode
//   simple case folding); keys without a member are skipped whatever their
//   value; of several keys that meet one member the later wins, decoding
//   into what the earlier left (nested objects and list elements merge);
// - null leaves a text, number, boolean or object member as it was and makes
//   a list or free-form member absent;
// - a value of the wrong JSON type fails the decoding; integers reject
//   fractions, exponents and numbers out of their range;
// - the input must be UTF-8 (no byte order mark).
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/json/bind.h"
#include "platform/result.h"

namespace platform::json {

// Receives the elements of a streamed array.
class ElementSink {
 public:
  // A new, empty element to decode the next array element into.
  virtual void* Add() = 0;
  // The next array element is null: an absent element.
  virtual void AddNull() = 0;

 protected:
  ~ElementSink() = default;
};

// Streams one JSON array document of described objects, a few hundred KiB of
// source at a time, so memory stays near the size of one such window.
class ArrayReader {
 public:
  static constexpr std::size_t kDefaultWindow = 256 << 10;

  // `document` must outlive the reader. `window` is the number of source
  // bytes decoded per call of Next (at least one whole element).
  explicit ArrayReader(std::string_view document, std::size_t window = kDefaultWindow);
  ~ArrayReader();
  ArrayReader(const ArrayReader&) = delete;
  ArrayReader& operator=(const ArrayReader&) = delete;

  // Decodes the next elements into `sink` and returns how many it added;
  // 0 once the array has ended. A document that is the JSON value null
  // gives no elements and sets is_null(). Anything else that is not an
  // array, a syntax error anywhere (also after the array) or a value of the
  // wrong type fails; the reader is then done.
  Result<std::size_t> Next(const ObjectType& type, ElementSink& sink);

  bool is_null() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decodes one JSON document holding a single object into `object`, which
// must be of the struct that `type` describes.
Status DecodeObject(std::string_view document, const ObjectType& type, void* object);

}  // namespace platform::json
