// What the datastore accepts: a POST body is a JSON array of records, each
// naming its table under "@table" and carrying the shared identity fields.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

struct Record {
  std::size_t table = 0;  // index into kRecordTables
  // Each shared field's text; nullopt when the record leaves it out.
  std::array<std::optional<std::string>, kSharedFields.size()> shared;
  std::string json;  // the record object, without white space
};

struct Batch {
  std::vector<Record> records;
  // The table the batch writes to, "mixed" when it writes to several and ""
  // when it has no records; for the log.
  std::string table;
};

// Readable bytes a caller of ParseBatch(body, true) promises beyond the body's
// end, so the parser can read the body in place.
inline constexpr std::size_t kBodyPadding = 64;

// Checks a whole body before anything is stored. The error is one line that
// says why, and never quotes record content beyond a table name it refused.
platform::Result<Batch> ParseBatch(std::string_view body);
// The same, where padded says that kBodyPadding readable bytes follow
// body.data() + body.size().
platform::Result<Batch> ParseBatch(std::string_view body, bool padded);

}  // namespace datastore
