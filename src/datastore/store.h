// Where batches go: SQLite for one team, PostgreSQL for scale, with the same
// schema (schema.h). Every record table holds the shared fields as columns,
// the record as JSON, the batch it came in and when that batch was received;
// ostrel_batches says per batch, table and cluster which cluster and which
// collector run and shard it came from. The view <table>_latest holds each
// cluster's latest snapshot of that table: the batches of its latest run,
// or, for batches that came without a run, those received at most a few
// minutes before its last one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datastore/records.h"
#include "platform/result.h"

namespace datastore {

// One row of ostrel_batches: the records of one table and one cluster that
// arrived in one request. Texts are "" when absent.
struct BatchRow {
  std::int64_t id = 0;
  std::size_t table = 0;  // index into kRecordTables
  std::string_view cluster_name, cluster_id, mgmt, infra_type, infra_id;
  std::string_view received;  // UTC, "YYYY-MM-DDTHH:MM:SS.ffffffZ"
  std::string_view run, shard;
  std::int64_t records = 0;
};

struct BatchRef {
  std::int64_t id = 0;
  std::size_t table = 0;
  std::int64_t records = 0;
};

// A stored record with every column, as export writes it.
struct StoredRow {
  std::int64_t id = 0, batch = 0;
  std::string_view received, run, shard;  // run and shard "" when none
  std::array<std::optional<std::string_view>, kSharedFields.size()> shared;
  std::string_view json;
};

enum class Rows {
  kAll,     // the whole table, history included
  kLatest,  // the table's latest-snapshot view
};

class Store {
 public:
  virtual ~Store() = default;

  // Stores a whole batch in one transaction: when this returns, every record
  // is committed and durable; on failure nothing of it is stored. Safe to call
  // from several threads at once.
  virtual platform::Status Insert(const Batch& batch) = 0;

  // Every row of ostrel_batches, in id order.
  virtual platform::Status ForEachBatch(const std::function<void(const BatchRow&)>& row) = 0;

  // The record text of every row of a table that came in one of batches.
  virtual platform::Status ForEachRecord(
      std::size_t table, std::span<const std::int64_t> batches,
      const std::function<void(std::int64_t batch, std::string_view json)>& row) = 0;

  // Rows of a table in id order, until row returns false.
  virtual platform::Status ForEachRow(std::size_t table, Rows which,
                                      const std::function<bool(const StoredRow&)>& row) = 0;

  // Deletes the batches and their records in one transaction; the number of
  // records deleted.
  virtual platform::Result<std::size_t> DeleteBatches(std::span<const BatchRef> batches) = 0;

  // Rows of a table, history included.
  virtual platform::Result<std::size_t> Count(std::size_t table) = 0;

  // A trivial query, for the health probe: fails when the database went
  // away. Does not wait for batches being stored.
  virtual platform::Status Ping() = 0;
};

enum class OpenMode {
  kCreate,    // a SQLite file that does not exist is made
  kExisting,  // ... is an error
};

// "postgresql://..." or "postgres://..." opens PostgreSQL, anything else is a
// SQLite file. Creates the schema when it is missing and upgrades an older
// one, in one transaction; a schema newer than this program is an error.
platform::Result<std::unique_ptr<Store>> OpenStore(const std::string& db,
                                                   OpenMode mode = OpenMode::kCreate);

// The connection text to show in a log or an error, every password masked:
// a URL's user information and query parameters, and the values of
// key=value connection strings (quoted or not).
std::string ShownDB(std::string_view db);

// message with every password that db holds masked, for texts (such as
// libpq's errors) that may quote part of the connection text.
std::string HideSecrets(std::string message, std::string_view db);

platform::Result<std::unique_ptr<Store>> OpenSQLite(const std::string& path,
                                                    OpenMode mode = OpenMode::kCreate);
platform::Result<std::unique_ptr<Store>> OpenPostgreSQL(const std::string& url);

namespace internal {

// The rows of ostrel_batches a batch makes: one per table and cluster.
struct Part {
  std::size_t table = 0;
  std::string_view cluster_name, cluster_id, mgmt, infra_type, infra_id;
  std::int64_t records = 0;
};

// The parts of batch; part_of[i] is the part of record i.
std::vector<Part> Parts(const Batch& batch, std::vector<std::uint32_t>& part_of);

// The time now as ostrel_batches holds it.
std::string UtcNow();

// How a schema of version from became the current one, for the log.
void LogUpgrade(std::string_view db, int from, double seconds);

}  // namespace internal

}  // namespace datastore
