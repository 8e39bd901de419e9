#include "datastore/records.h"

#include <algorithm>
#include <utility>

#include <simdjson.h>

namespace datastore {

std::optional<std::size_t> TableIndex(std::string_view name) {
  auto it = std::find(kRecordTables.begin(), kRecordTables.end(), name);
  if (it == kRecordTables.end()) return std::nullopt;
  return static_cast<std::size_t>(it - kRecordTables.begin());
}

namespace {

// A refused name is shown only when it looks like a table name, so the
// answer never echoes arbitrary content.
std::string Shown(std::string_view name) {
  bool plain =
      !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.';
      });
  return plain ? fmt::format("\"{}\"", name) : std::string("(not shown)");
}

// Whether minified JSON escapes a NUL character (\u0000), which PostgreSQL
// refuses in text and JSONB alike; refused on every backend for one behaviour.
bool HoldsNul(std::string_view json) {
  for (std::size_t at = json.find("u0000"); at != std::string_view::npos;
       at = json.find("u0000", at + 1)) {
    std::size_t slashes = 0;
    while (slashes < at && json[at - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 1) return true;
  }
  return false;
}

}  // namespace

platform::Result<Batch> ParseBatch(std::string_view body) {
  return ParseBatch(body, false);
}

platform::Result<Batch> ParseBatch(std::string_view body, bool /*padded*/) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(body);
  simdjson::dom::element doc;
  if (auto error = parser.parse(padded).get(doc))
    return platform::Failf("the body is not valid JSON: {}", simdjson::error_message(error));
  simdjson::dom::array array;
  if (doc.get_array().get(array) != simdjson::SUCCESS)
    return platform::Fail("the body is not a JSON array of records");

  Batch batch;
  batch.records.reserve(array.size());
  std::optional<std::size_t> only_table;
  bool mixed = false;
  for (simdjson::dom::element element : array) {
    const std::size_t index = batch.records.size();
    simdjson::dom::object object;
    if (element.get_object().get(object) != simdjson::SUCCESS)
      return platform::Failf("record {} is not a JSON object", index);
    std::string_view name;
    if (object["@table"].get_string().get(name) != simdjson::SUCCESS)
      return platform::Failf("record {} has no \"@table\" text", index);
    auto table = TableIndex(name);
    if (!table) return platform::Failf("record {}: unknown table {}", index, Shown(name));
    Record record;
    record.table = *table;
    for (std::size_t f = 0; f < kSharedFields.size(); ++f) {
      simdjson::dom::element value;
      if (object[kSharedFields[f]].get(value) != simdjson::SUCCESS) continue;
      std::string_view text;
      if (value.get_string().get(text) != simdjson::SUCCESS)
        return platform::Failf("record {}: \"{}\" is not text", index, kSharedFields[f]);
      record.shared[f] = std::string(text);
    }
    if (!record.shared[0] || record.shared[0]->empty())
      return platform::Failf("record {} has no \"{}\"", index, kClusterField);
    record.json = simdjson::minify(object);
    if (HoldsNul(record.json))
      return platform::Failf("record {} holds a NUL character, which cannot be stored", index);
    if (only_table && *only_table != *table) mixed = true;
    only_table = *table;
    batch.records.push_back(std::move(record));
  }
  if (mixed) {
    batch.table = "mixed";
  } else if (only_table) {
    batch.table = kRecordTables[*only_table];
  }
  return batch;
}

}  // namespace datastore
