// Where batches go: SQLite for one team, PostgreSQL for scale, with the same
// schema. Every record table holds the shared fields as indexed columns, the
// record as JSON, the batch it came in and when that batch was received; the
// view <table>_latest holds each cluster's latest snapshot of that table: the
// batches of its most recent collection, those received at most a few
// minutes before its last one.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "datastore/records.h"
#include "platform/result.h"

namespace datastore {

// One row of a latest-snapshot view, as the report reads it.
struct LatestRow {
  std::string_view cluster;
  std::string_view infra_type;  // "" when the record had none
  std::string_view json;
};

// When a cluster's records last arrived, over all tables.
struct Collection {
  std::string cluster;
  std::string received;  // UTC, "YYYY-MM-DDTHH:MM:SS.ffffffZ"
};

class Store {
 public:
  virtual ~Store() = default;

  // Stores a whole batch in one transaction: when this returns, every record
  // is committed and durable; on failure nothing of it is stored. Safe to call
  // from several threads at once.
  virtual platform::Status Insert(const Batch& batch) = 0;

  // Calls row for every record of the latest snapshots of one table.
  virtual platform::Status ForEachLatest(std::size_t table,
                                         const std::function<void(const LatestRow&)>& row) = 0;

  // The last time each cluster's records arrived, over all tables.
  virtual platform::Result<std::vector<Collection>> Collections() = 0;

  // Rows of a table, history included; for tests and tools.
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
// SQLite file; creates the schema when it is missing.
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

}  // namespace datastore
