/*
 * Builds, as strings, the SQL that creates, upgrades and reads the record store in SQLite or
 * Postgres; it runs none of it. A Dialect holds the fragments in which the two databases differ,
 * and shared templates splice them in. CreateSchema and UpgradeFrom1 return statements whose order
 * matters, since indexes and views name tables made before them. A record row's batch column
 * points to a row of the batches table, through which the latest views and RowsQuery find runs and
 * shards.
 */
#include "datastore/schema.h"

#include <fmt/format.h>

#include "datastore/records.h"

namespace datastore::internal {

namespace {

// The identity of a cluster in ostrel_batches, in index order.
constexpr std::string_view kIdentity = R"("mgmtClusterName", "clusterID", "clusterName")";

// The identity columns are NOT NULL because the latest view joins on them with =, which never
// matches a null. run and shard may be null; a null run marks a batch that came without one.
std::string BatchesTable(const Dialect& d) {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS {} ({}, record_table {} NOT NULL, \"clusterName\" {} NOT NULL, "
      "\"clusterID\" {} NOT NULL, \"mgmtClusterName\" {} NOT NULL, \"infraType\" {} NOT NULL, "
      "\"infraID\" {} NOT NULL, {}, run {}, shard {}, records bigint NOT NULL)",
      kBatchesTable, d.batch_id, d.text, d.text, d.text, d.text, d.text, d.text, d.received, d.text,
      d.text);
}

// Each cluster's latest batches: those of the run of its last batch, or,
// when that came without a run, those without a run received within the
// window before it.
std::string LatestBatchesView(const Dialect& d) {
  // The aliases m, i, n, r and run are a contract with latest_per_cluster, and since_latest reads
  // l.r. The last batch is taken over all record tables together. If it came at 12:00 without a
  // run, batches without a run from 11:45 on count, 11:45 included.
  return fmt::format(
      "{} {} AS SELECT b.* FROM {} b JOIN ({}) l ON b.\"mgmtClusterName\" = l.m AND "
      "b.\"clusterID\" = l.i AND b.\"clusterName\" = l.n WHERE b.run = l.run OR (l.run IS NULL "
      "AND b.run IS NULL AND b.received >= {})",
      d.create_view, kLatestBatchesView, kBatchesTable, d.latest_per_cluster, d.since_latest);
}

std::string RecordTable(const Dialect& d, std::string_view table) {
  std::string columns;
  for (std::string_view f : kSharedFields)
    columns += fmt::format(", \"{}\" {}{}", f, d.text, f == kClusterField ? " NOT NULL" : "");
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS \"{}\" ({}, batch bigint NOT NULL, {}{}, record {} NOT NULL)",
      table, d.record_id, d.received, columns, d.record);
}

// An existing view must be dropped before its definition can change in SQLite, whose CREATE VIEW
// IF NOT EXISTS keeps the old one.
std::string TableView(const Dialect& d, std::string_view table) {
  return fmt::format(
      "{} \"{}_latest\" AS SELECT t.* FROM \"{}\" t WHERE t.batch IN (SELECT id FROM {} WHERE "
      "record_table = '{}')",
      d.create_view, table, table, kLatestBatchesView, table);
}

std::string BatchIndex(std::string_view table) {
  return fmt::format("CREATE INDEX IF NOT EXISTS \"{0}_batch\" ON \"{0}\" (batch)", table);
}

std::string ClusterIndex() {
  // Covers the latest view's grouping (the run of each cluster's last batch).
  return fmt::format("CREATE INDEX IF NOT EXISTS {0}_cluster ON {0} ({1}, received, run)",
                     kBatchesTable, kIdentity);
}

// Two statements in one string, so whatever runs it must accept several at once. The INSERT is
// unconditional: each run adds a row.
std::string Versioned(std::string_view now) {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS {0} (version integer NOT NULL, applied text NOT NULL); INSERT "
      "INTO {0} (version, applied) VALUES ({1}, '{2}')",
      kSchemaTable, kSchemaVersion, now);
}

}  // namespace

// since_latest keeps the text from character 20 on, after the seconds: 12:00:10.123456 gives
// 11:45:10.123456. Times compare as text, so received values need one common format. new_batch_id
// counts up from the highest stored id: with 40 stored, three groups get 41, 42 and 43.
const Dialect& SQLiteDialect() {
  static const Dialect d{
      .text = "TEXT",
      .record_id = "id INTEGER PRIMARY KEY",
      .batch_id = "id INTEGER PRIMARY KEY",
      .received = "received TEXT NOT NULL",
      .record = "TEXT",
      .create_view = "CREATE VIEW IF NOT EXISTS",
      // strftime's %f has milliseconds; the fraction is kept as stored, so
      // that the window ends where the report's does, to the microsecond.
      .since_latest = "strftime('%Y-%m-%dT%H:%M:%S', l.r, '-15 minutes') || substr(l.r, 20)",
      // With one MAX(), SQLite takes the other columns from the row that has it.
      .latest_per_cluster =
          "SELECT \"mgmtClusterName\" AS m, \"clusterID\" AS i, \"clusterName\" AS n, "
          "MAX(received) AS r, run FROM ostrel_batches GROUP BY 1, 2, 3",
      .before_tables = "",
      .upgrade_prelude = "",
      .new_batch_id =
          "(SELECT COALESCE(MAX(id), 0) FROM ostrel_batches) + ROW_NUMBER() OVER "
          "(ORDER BY g.old, g.m, g.i, g.n)",
  };
  return d;
}

// DISTINCT ON keeps the first row of each cluster in the sort order, so the newest batch wins and
// the higher id breaks a tie. batch_id defaults to the sequence, which must therefore exist before
// the batches table.
const Dialect& PostgresDialect() {
  static const Dialect d{
      .text = "text",
      .record_id = "id bigserial PRIMARY KEY",
      .batch_id = "id bigint PRIMARY KEY DEFAULT nextval('ostrel_batch_ids')",
      .received = "received timestamptz NOT NULL DEFAULT now()",
      .record = "jsonb",
      .create_view = "CREATE OR REPLACE VIEW",
      .since_latest = "l.r - interval '15 minutes'",
      .latest_per_cluster =
          "SELECT DISTINCT ON (\"mgmtClusterName\", \"clusterID\", \"clusterName\") "
          "\"mgmtClusterName\" AS m, \"clusterID\" AS i, \"clusterName\" AS n, received AS r, run "
          "FROM ostrel_batches ORDER BY \"mgmtClusterName\", \"clusterID\", \"clusterName\", "
          "received DESC, id DESC",
      .before_tables = "CREATE SEQUENCE IF NOT EXISTS ostrel_batch_ids",
      // Version 1 numbered batches from the sequence ostrel_batches; the new
      // numbers go on from there. A replica of version 1 still running finds
      // no sequence of that name and refuses its batches rather than store
      // them where nothing finds them.
      .upgrade_prelude = "ALTER SEQUENCE ostrel_batches RENAME TO ostrel_batch_ids",
      .new_batch_id = "nextval('ostrel_batch_ids')",
  };
  return d;
}

std::string SharedColumns() {
  std::string out;
  for (std::string_view f : kSharedFields)
    out += fmt::format("{}\"{}\"", out.empty() ? "" : ", ", f);
  return out;
}

// received and record are spliced in as SQL expressions. Both t and b have a received column, so
// that expression must name its alias. The LEFT JOIN keeps records whose batch has no row, with ''
// for run and shard.
std::string RowsQuery(std::string_view table, bool latest, std::string_view received,
                      std::string_view record) {
  std::string shared;
  for (std::string_view f : kSharedFields) shared += fmt::format(", t.\"{}\"", f);
  return fmt::format(
      "SELECT t.id, t.batch, {}, COALESCE(b.run, ''), COALESCE(b.shard, ''){}, {} FROM \"{}\" t "
      "LEFT JOIN {} b ON b.id = t.batch{} ORDER BY t.id",
      received, shared, record, table, kBatchesTable,
      latest ? fmt::format(" WHERE t.batch IN (SELECT id FROM {} WHERE record_table = '{}')",
                           kLatestBatchesView, table)
             : "");
}

std::vector<std::string> CreateSchema(const Dialect& d, std::string_view now) {
  std::vector<std::string> sql;
  if (!d.before_tables.empty()) sql.emplace_back(d.before_tables);
  sql.push_back(BatchesTable(d));
  sql.push_back(ClusterIndex());
  sql.push_back(LatestBatchesView(d));
  for (std::string_view table : kRecordTables) {
    sql.push_back(RecordTable(d, table));
    sql.push_back(BatchIndex(table));
    sql.push_back(TableView(d, table));
  }
  sql.push_back(Versioned(now));
  return sql;
}

// Splits each old batch by cluster and renumbers it: if batch 7 held records of clusters A and B,
// it becomes two batches with new ids, each with its own record count.
std::vector<std::string> UpgradeFrom1(const Dialect& d, std::string_view now) {
  std::vector<std::string> sql;
  // The rename must come first: in Postgres, tables and sequences share one namespace, so it frees
  // the name for the batches table. The CREATE SEQUENCE after it then finds the sequence in place.
  if (!d.upgrade_prelude.empty()) sql.emplace_back(d.upgrade_prelude);
  if (!d.before_tables.empty()) sql.emplace_back(d.before_tables);
  sql.push_back(BatchesTable(d));
  for (std::string_view table : kRecordTables) {
    // What version 1 made; gone before the records are renumbered.
    sql.push_back(fmt::format("DROP VIEW IF EXISTS \"{}_latest\"", table));
    sql.push_back(fmt::format("DROP INDEX IF EXISTS \"{}_cluster\"", table));
    sql.push_back(fmt::format("DROP INDEX IF EXISTS \"{}_batch\"", table));
    for (std::string_view f : kSharedFields) {
      if (f != kClusterField)
        sql.push_back(fmt::format("DROP INDEX IF EXISTS \"{}_{}\"", table, f));
    }
    // Leaves an existing table as it is, so its nulls remain and the statements below coalesce
    // them.
    sql.push_back(RecordTable(d, table));
    // One row of ostrel_batches per former batch and cluster.
    sql.push_back(fmt::format(
        "CREATE TEMP TABLE ostrel_upgrade AS SELECT {0} AS new, g.* FROM (SELECT batch AS old, "
        "COALESCE(\"mgmtClusterName\", '') AS m, COALESCE(\"clusterID\", '') AS i, "
        "\"clusterName\" AS n, MIN(COALESCE(\"infraType\", '')) AS it, MIN(COALESCE(\"infraID\", "
        "'')) AS ii, MIN(received) AS r, COUNT(*) AS c FROM \"{1}\" GROUP BY 1, 2, 3, 4) g",
        d.new_batch_id, table));
    sql.push_back("CREATE INDEX ostrel_upgrade_old ON ostrel_upgrade (old, m, i, n)");
    // Must run before the next table's pass, since SQLite takes new ids from the highest one
    // stored here. With a null run, these batches fall under the view's 15-minute window.
    sql.push_back(fmt::format(
        "INSERT INTO {} (id, record_table, \"clusterName\", \"clusterID\", \"mgmtClusterName\", "
        "\"infraType\", \"infraID\", received, run, shard, records) SELECT new, '{}', n, i, m, it, "
        "ii, r, NULL, NULL, c FROM ostrel_upgrade",
        kBatchesTable, table));
    // The COALESCE calls must mirror those that built ostrel_upgrade, or a record with a null
    // identity field would keep its old number.
    sql.push_back(fmt::format(
        "UPDATE \"{0}\" AS t SET batch = u.new FROM ostrel_upgrade AS u WHERE u.old = t.batch AND "
        "u.m = COALESCE(t.\"mgmtClusterName\", '') AND u.i = COALESCE(t.\"clusterID\", '') AND "
        "u.n = t.\"clusterName\"",
        table));
    // The next pass creates a table of the same name.
    sql.push_back("DROP TABLE ostrel_upgrade");
    sql.push_back(BatchIndex(table));
  }
  sql.push_back(ClusterIndex());
  sql.push_back(LatestBatchesView(d));
  // A second loop, because these views select from the latest batches view, made just above.
  for (std::string_view table : kRecordTables) sql.push_back(TableView(d, table));
  sql.push_back(Versioned(now));
  return sql;
}

}  // namespace datastore::internal
