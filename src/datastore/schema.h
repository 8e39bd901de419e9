// The SQL text both backends share. Table names come only from
// kRecordTables and column names only from kSharedFields.
//
// Version 2 of the schema: every record table holds the shared fields as
// columns, the record, when it arrived, and the batch it came in; the table
// ostrel_batches has one row per batch, table and cluster: the cluster's
// identity, the collector's run and shard, when it arrived and how many
// records it brought. Record tables are indexed only by batch: every query
// of the report, export, prune and the latest views finds its rows through
// ostrel_batches. Version 1 (no version table) had one index per shared
// field and told collections apart by time alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace datastore::internal {

inline constexpr int kSchemaVersion = 2;

inline constexpr std::string_view kBatchesTable = "ostrel_batches";
inline constexpr std::string_view kLatestBatchesView = "ostrel_latest_batches";
inline constexpr std::string_view kSchemaTable = "ostrel_schema";

// How long after the first batch of a cluster's collection the rest may still
// arrive, for batches without a run: the collector sends a cluster's tables
// in several batches within seconds of each other.
inline constexpr int kSnapshotWindowMinutes = 15;

// What differs between the backends' SQL.
struct Dialect {
  std::string_view text;                // the type of text columns
  std::string_view record_id;           // a record table's id column
  std::string_view batch_id;            // ostrel_batches' id column
  std::string_view received;            // the received column
  std::string_view record;              // the record column's type
  std::string_view create_view;         // "CREATE VIEW IF NOT EXISTS", "CREATE OR REPLACE VIEW"
  std::string_view since_latest;        // "l.r less the window", over the column l.r
  std::string_view latest_per_cluster;  // SELECT m, i, n, r, run: each cluster's last batch
  std::string_view before_tables;       // a statement to run first, or ""
  std::string_view upgrade_prelude;     // a statement to run first when upgrading, or ""
  std::string_view new_batch_id;        // a fresh ostrel_batches id per row of g (upgrade)
};

const Dialect& SQLiteDialect();
const Dialect& PostgresDialect();

// "clusterName", "clusterID", ... quoted, comma-separated.
std::string SharedColumns();

// A record table's rows with every column, for export: id, batch, received,
// run, shard ("" when none), the shared fields, record; received and record
// are the backend's text expressions over the table t.
std::string RowsQuery(std::string_view table, bool latest, std::string_view received,
                      std::string_view record);

// The statements that make the current schema where nothing exists yet, and
// record its version.
std::vector<std::string> CreateSchema(const Dialect& d, std::string_view now);

// The statements that turn version 1 into version 2: ostrel_batches filled
// from the record tables (one row per former batch and cluster; the records
// renumbered to it), the indexes and views replaced.
std::vector<std::string> UpgradeFrom1(const Dialect& d, std::string_view now);

}  // namespace datastore::internal
