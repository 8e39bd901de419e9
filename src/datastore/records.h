// What the datastore accepts: a POST body is a JSON array of records, each
// naming its table under "@table" and carrying the shared identity fields.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/result.h"
#include "schemas/registry.h"

namespace datastore {

// The only table names that ever reach SQL: the registry's, each once.
inline constexpr const auto& kRecordTables = schemas::kTables;

// The identity members every record carries; each has a column of its own.
inline constexpr const auto& kSharedFields = schemas::kSharedFields;

// The shared field a record cannot do without: snapshots are per cluster.
inline constexpr std::string_view kClusterField = kSharedFields[0];  // "clusterName"

// Index into kRecordTables, or nullopt for any other name.
std::optional<std::size_t> TableIndex(std::string_view name);

// How many readable bytes ParseBatch(body, true) may read past the body's
// end (simdjson parses in place when the caller leaves this room).
inline constexpr std::size_t kBodyPadding = 64;

// The texts of a record are views, not copies: the record's JSON into the
// body given to ParseBatch (into the batch's own storage when it had white
// space to drop), the shared fields into the batch's own storage. So the
// body must stay alive and unchanged while its Batch is in use (the server
// keeps it until Insert has returned).
struct Record {
  std::size_t table = 0;  // index into kRecordTables
  // Each shared field's text, unescaped; nullopt when the record leaves it out.
  std::array<std::optional<std::string_view>, kSharedFields.size()> shared;
  // The record object as posted, without white space outside its strings.
  std::string_view json;
};

// Which collection a batch belongs to, from the request's header: the
// collector's run (a random UUID per run and shard) and, in a sharded run,
// its shard as "I/N". Both "" for a batch that came without them.
struct Origin {
  std::string run;
  std::string shard;
};

using schemas::kRunIdHeader;
using schemas::kShardHeader;

// Checks the two header values (nullopt: the field was not sent). The run
// must be a version 4 UUID in lower case; the shard, "I/N" in decimal
// without sign or leading zeros, I below N, and only beside a run.
platform::Result<Origin> ParseOrigin(std::optional<std::string_view> run,
                                     std::optional<std::string_view> shard);

struct Batch {
  std::vector<Record> records;
  Origin origin;
  // The table the batch writes to, "mixed" when it writes to several and ""
  // when it has no records; for the log.
  std::string table;
  // What the records' views point to besides the body; moves keep it in place.
  std::unique_ptr<char[]> text;

  Batch() = default;
  Batch(Batch&&) = default;
  Batch& operator=(Batch&&) = default;
  Batch(const Batch&) = delete;  // a copy's views would point into the original
  Batch& operator=(const Batch&) = delete;
};

// Checks a whole body before anything is stored. The error is one line that
// says why, and never quotes record content beyond a table name it refused.
platform::Result<Batch> ParseBatch(std::string_view body);
// The same; with padded, the caller promises kBodyPadding readable bytes
// after the body, which then is not copied.
platform::Result<Batch> ParseBatch(std::string_view body, bool padded);
// Not from a temporary string: the records would point into freed memory.
template <typename S, typename = std::enable_if_t<std::is_same_v<S, std::string>>>
platform::Result<Batch> ParseBatch(S&& body, bool padded = false) = delete;

}  // namespace datastore
