// The SQL text both backends share. Table names come only from
// kRecordTables and column names only from kSharedFields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "datastore/records.h"

namespace datastore::internal {

// "clusterName", "clusterID", ... quoted, comma-separated.
inline std::string SharedColumns() {
  std::string out;
  for (std::string_view f : kSharedFields)
    out += fmt::format("{}\"{}\"", out.empty() ? "" : ", ", f);
  return out;
}

// How long after the first batch of a cluster's table the rest of the same
// collection may still arrive: the collector sends one table of a cluster in
// several batches (one per result file), within seconds of each other.
inline constexpr int kSnapshotWindowMinutes = 15;

// The statements that make one table's indexes and latest-snapshot view once
// the table exists; since_latest is the backend's expression for "the latest
// received time less the window", over the column m.r. The index on the
// cluster and received time serves the view and the collection times alone.
inline std::vector<std::string> IndexesAndView(std::string_view table, std::string_view create_view,
                                               std::string_view since_latest) {
  std::vector<std::string> sql;
  sql.push_back(fmt::format(
      "CREATE INDEX IF NOT EXISTS \"{0}_cluster\" ON \"{0}\" (\"clusterName\", received)", table));
  sql.push_back(fmt::format("CREATE INDEX IF NOT EXISTS \"{0}_batch\" ON \"{0}\" (batch)", table));
  for (std::string_view f : kSharedFields) {
    if (f == kClusterField) continue;
    sql.push_back(
        fmt::format("CREATE INDEX IF NOT EXISTS \"{0}_{1}\" ON \"{0}\" (\"{1}\")", table, f));
  }
  sql.push_back(fmt::format(
      "{0} \"{1}_latest\" AS SELECT t.* FROM \"{1}\" t JOIN (SELECT \"clusterName\" AS c, "
      "MAX(received) AS r FROM \"{1}\" GROUP BY \"clusterName\") m ON t.\"clusterName\" = m.c AND "
      "t.received >= {2}",
      create_view, table, since_latest));
  return sql;
}

}  // namespace datastore::internal
