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

namespace datastore {

// The only table names that ever reach SQL.
inline constexpr std::array<std::string_view, 19> kRecordTables = {"ostrel_namespaces",
                                                                   "ostrel_nodes",
                                                                   "ostrel_crds",
                                                                   "ostrel_deployments",
                                                                   "ostrel_replicasets",
                                                                   "ostrel_pods",
                                                                   "ostrel_services",
                                                                   "ostrel_configmaps",
                                                                   "ostrel_csi",
                                                                   "ostrel_clusterroles",
                                                                   "ostrel_roles",
                                                                   "ostrel_rolebindings",
                                                                   "ostrel_clusters",
                                                                   "ostrel_welkraclusters",
                                                                   "ostrel_welkramachinetemplates",
                                                                   "ostrel_awsclusters",
                                                                   "ostrel_awsmachinetemplates",
                                                                   "ostrel_azureclusters",
                                                                   "ostrel_azuremachinetemplates"};

// The identity members every record carries; each has a column of its own.
inline constexpr std::array<std::string_view, 9> kSharedFields = {
    "clusterName", "clusterID",     "mgmtClusterName",          "ostrelInstanceID", "infraType",
    "infraID",     "ostrelVersion", "entitlementAccountNumber", "envType"};

// The shared field a record cannot do without: snapshots are per cluster.
inline constexpr std::string_view kClusterField = "clusterName";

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

struct Batch {
  std::vector<Record> records;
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
