// The datastore sink's storage: every record of a posted batch becomes one row
// of the SQLite table named by its "@table" member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "schemas/registry.h"

struct sqlite3;
struct sqlite3_stmt;

namespace datastore_sink {

// The members that every record carries; each has a column of its own.
using schemas::kSharedFields;

// Table names come from the posted records, so only these reach SQL.
bool ValidTableName(std::string_view name);

class Store {
 public:
  // Opens (or creates) the database file.
  static platform::Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores one POST body, a JSON array of records, all or nothing; returns
  // how many records were stored. Safe to call from several threads.
  platform::Result<std::size_t> StoreBatch(std::string_view body);

  std::int64_t Batches() const;
  std::int64_t Records() const;

 private:
  struct StmtDeleter {
    void operator()(sqlite3_stmt* stmt) const;
  };
  using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

  explicit Store(sqlite3* db);
  platform::Status Exec(const char* sql);
  platform::Result<sqlite3_stmt*> InsertFor(const std::string& table);

  sqlite3* db_;
  mutable std::mutex mu_;
  std::map<std::string, Stmt> inserts_;  // by table, created on first sight
  std::int64_t batches_ = 0;
  std::int64_t records_ = 0;
};

}  // namespace datastore_sink
