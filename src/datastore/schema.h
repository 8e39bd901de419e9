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

// The statements that make one table's indexes and latest-snapshot view once
// the table exists. The index on the cluster leads with the batch and the
// received time so that the view and the collection times read it alone.
inline std::vector<std::string> IndexesAndView(std::string_view table,
                                               std::string_view create_view) {
  std::vector<std::string> sql;
  sql.push_back(fmt::format(
      "CREATE INDEX IF NOT EXISTS \"{0}_cluster\" ON \"{0}\" (\"clusterName\", batch, received)",
      table));
  for (std::string_view f : kSharedFields) {
    if (f == kClusterField) continue;
    sql.push_back(
        fmt::format("CREATE INDEX IF NOT EXISTS \"{0}_{1}\" ON \"{0}\" (\"{1}\")", table, f));
  }
  sql.push_back(fmt::format(
      "{0} \"{1}_latest\" AS SELECT t.* FROM \"{1}\" t JOIN (SELECT \"clusterName\" AS c, "
      "MAX(batch) AS b FROM \"{1}\" GROUP BY \"clusterName\") m ON t.\"clusterName\" = m.c AND "
      "t.batch = m.b",
      create_view, table));
  return sql;
}

}  // namespace datastore::internal
