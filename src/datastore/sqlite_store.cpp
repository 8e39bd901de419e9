#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/ranges.h>

#include "datastore/schema.h"
#include "datastore/store.h"

namespace datastore {

namespace {

struct DBCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtDeleter {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

class SQLiteStore final : public Store {
 public:
  SQLiteStore(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

  platform::Status Init() {
    struct stat file {};
    if (::stat(path_.c_str(), &file) == 0) file_ = {file.st_dev, file.st_ino};
    // WAL lets the report read while batches arrive; FULL makes a commit
    // durable before the answer goes out.
    for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"}) {
      if (auto st = Exec(sql); !st) return st;
    }
    sqlite3_busy_timeout(db_.get(), 10000);
    if (auto st = Exec("BEGIN IMMEDIATE"); !st) return st;
    auto version = Version();
    if (!version) return Rollback(version.error());
    const auto started = std::chrono::steady_clock::now();
    if (*version > internal::kSchemaVersion) {
      return Rollback(platform::Error(
          fmt::format("its schema is version {}, newer than this program knows ({}): use a newer "
                      "ostrel-datastore",
                      *version, internal::kSchemaVersion)));
    }
    const auto& dialect = internal::SQLiteDialect();
    std::vector<std::string> sql;
    if (*version == 0) sql = internal::CreateSchema(dialect, internal::UtcNow());
    if (*version == 1) sql = internal::UpgradeFrom1(dialect, internal::UtcNow());
    for (const auto& statement : sql) {
      if (auto st = Exec(statement); !st) return Rollback(st);
    }
    if (auto st = Exec("COMMIT"); !st) return Rollback(st);
    if (*version == 1)
      internal::LogUpgrade(
          path_, 1,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    for (std::size_t i = 0; i < kRecordTables.size(); ++i) {
      std::string params;
      for (std::size_t p = 0; p < kSharedFields.size() + 1; ++p) params += ", ?";
      auto insert = fmt::format("INSERT INTO \"{}\" (batch, received, {}, record) VALUES (?, ?{})",
                                kRecordTables[i], internal::SharedColumns(), params);
      auto stmt = Prepare(insert);
      if (!stmt) return std::unexpected(stmt.error());
      inserts_[i] = std::move(*stmt);
    }
    auto part = Prepare(fmt::format(
        "INSERT INTO {} (record_table, \"clusterName\", \"clusterID\", \"mgmtClusterName\", "
        "\"infraType\", \"infraID\", received, run, shard, records) VALUES (?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?)",
        internal::kBatchesTable));
    if (!part) return std::unexpected(part.error());
    insert_part_ = std::move(*part);
    return {};
  }

  platform::Status Insert(const Batch& batch) override {
    const std::string received = internal::UtcNow();
    std::vector<std::uint32_t> part_of;
    const auto parts = internal::Parts(batch, part_of);
    auto absent_if_empty = [](std::string_view t) {
      return t.empty() ? std::nullopt : std::optional(t);
    };
    std::lock_guard lock(mu_);
    if (auto st = Exec("BEGIN IMMEDIATE"); !st) return st;
    std::vector<std::int64_t> ids;
    ids.reserve(parts.size());
    for (const auto& part : parts) {
      const int rc = Binder(insert_part_.get())
                         .Text(kRecordTables[part.table])
                         .Text(part.cluster_name)
                         .Text(part.cluster_id)
                         .Text(part.mgmt)
                         .Text(part.infra_type)
                         .Text(part.infra_id)
                         .Text(received)
                         .TextOrNull(absent_if_empty(batch.origin.run))
                         .TextOrNull(absent_if_empty(batch.origin.shard))
                         .Int(part.records)
                         .Step();
      if (rc != SQLITE_DONE) return Rollback(Error("cannot insert a batch"));
      ids.push_back(sqlite3_last_insert_rowid(db_.get()));
    }
    for (std::size_t i = 0; i < batch.records.size(); ++i) {
      const Record& record = batch.records[i];
      Binder bind(inserts_[record.table].get());
      bind.Int(ids[part_of[i]]).Text(received);
      for (const auto& field : record.shared) bind.TextOrNull(field);
      if (bind.Text(record.json).Step() != SQLITE_DONE)
        return Rollback(Error("cannot insert a record"));
    }
    if (auto st = Exec("COMMIT"); !st) return Rollback(st);
    return {};
  }

  platform::Status ForEachBatch(const std::function<void(const BatchRow&)>& row) override {
    std::lock_guard lock(mu_);
    auto stmt = Prepare(
        fmt::format("SELECT id, record_table, \"clusterName\", \"clusterID\", \"mgmtClusterName\", "
                    "\"infraType\", \"infraID\", received, run, shard, records FROM {} ORDER BY id",
                    internal::kBatchesTable));
    if (!stmt) return std::unexpected(stmt.error());
    sqlite3_stmt* s = stmt->get();
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      auto table = TableIndex(Text(s, 1));
      if (!table) continue;
      row(BatchRow{sqlite3_column_int64(s, 0), *table, Text(s, 2), Text(s, 3), Text(s, 4),
                   Text(s, 5), Text(s, 6), Text(s, 7), Text(s, 8), Text(s, 9),
                   sqlite3_column_int64(s, 10)});
    }
    if (rc != SQLITE_DONE) return std::unexpected(Error("cannot read the batches"));
    return {};
  }

  platform::Status ForEachRecord(
      std::size_t table, std::span<const std::int64_t> batches,
      const std::function<void(std::int64_t, std::string_view)>& row) override {
    constexpr std::size_t kChunk = 500;
    std::lock_guard lock(mu_);
    for (std::size_t at = 0; at < batches.size(); at += kChunk) {
      auto stmt = Prepare(fmt::format(
          "SELECT batch, record FROM \"{}\" WHERE batch IN ({})", kRecordTables.at(table),
          fmt::join(batches.subspan(at, std::min(kChunk, batches.size() - at)), ",")));
      if (!stmt) return std::unexpected(stmt.error());
      int rc;
      while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW)
        row(sqlite3_column_int64(stmt->get(), 0), Text(stmt->get(), 1));
      if (rc != SQLITE_DONE) return std::unexpected(Error("cannot read records"));
    }
    return {};
  }

  platform::Status ForEachRow(std::size_t table, Rows which,
                              const std::function<bool(const StoredRow&)>& row) override {
    std::lock_guard lock(mu_);
    auto stmt = Prepare(internal::RowsQuery(kRecordTables.at(table), which == Rows::kLatest,
                                            "t.received", "t.record"));
    if (!stmt) return std::unexpected(stmt.error());
    sqlite3_stmt* s = stmt->get();
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      StoredRow r{sqlite3_column_int64(s, 0),
                  sqlite3_column_int64(s, 1),
                  Text(s, 2),
                  Text(s, 3),
                  Text(s, 4),
                  {},
                  {}};
      for (std::size_t f = 0; f < kSharedFields.size(); ++f) {
        const int column = static_cast<int>(5 + f);
        if (sqlite3_column_type(s, column) != SQLITE_NULL) r.shared[f] = Text(s, column);
      }
      r.json = Text(s, static_cast<int>(5 + kSharedFields.size()));
      if (!row(r)) return {};
    }
    if (rc != SQLITE_DONE) return std::unexpected(Error("cannot read the rows"));
    return {};
  }

  platform::Result<std::size_t> DeleteBatches(std::span<const BatchRef> batches) override {
    std::array<std::vector<std::int64_t>, kRecordTables.size()> by_table;
    std::vector<std::int64_t> all;
    for (const auto& b : batches) {
      by_table.at(b.table).push_back(b.id);
      all.push_back(b.id);
    }
    std::lock_guard lock(mu_);
    if (auto st = Exec("BEGIN IMMEDIATE"); !st) return std::unexpected(st.error());
    std::size_t deleted = 0;
    for (std::size_t t = 0; t < by_table.size(); ++t) {
      if (by_table[t].empty()) continue;
      if (auto st = Exec(fmt::format("DELETE FROM \"{}\" WHERE batch IN ({})", kRecordTables[t],
                                     fmt::join(by_table[t], ",")));
          !st)
        return std::unexpected(Rollback(st).error());
      deleted += static_cast<std::size_t>(sqlite3_changes64(db_.get()));
    }
    if (!all.empty()) {
      if (auto st = Exec(fmt::format("DELETE FROM {} WHERE id IN ({})", internal::kBatchesTable,
                                     fmt::join(all, ",")));
          !st)
        return std::unexpected(Rollback(st).error());
    }
    if (auto st = Exec("COMMIT"); !st) return std::unexpected(Rollback(st).error());
    return deleted;
  }

  platform::Result<std::size_t> Count(std::size_t table) override {
    std::lock_guard lock(mu_);
    auto stmt = Prepare(fmt::format("SELECT COUNT(*) FROM \"{}\"", kRecordTables.at(table)));
    if (!stmt) return std::unexpected(stmt.error());
    if (sqlite3_step(stmt->get()) != SQLITE_ROW) return std::unexpected(Error("cannot count"));
    return static_cast<std::size_t>(sqlite3_column_int64(stmt->get(), 0));
  }

  // An open file outlives its name, so the probe asks the name: it must
  // still be the file opened, and it must read as a database. A connection of
  // its own does not wait for the one that stores.
  platform::Status Ping() override {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0)
      return platform::Failf("the database file {} is gone: {}", path_, std::strerror(errno));
    if (std::pair(st.st_dev, st.st_ino) != file_)
      return platform::Failf("the database file {} is no longer the one opened", path_);
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, DBCloser> probe(raw);
    if (rc != SQLITE_OK)
      return platform::Failf("cannot open {}: {}", path_,
                             raw ? sqlite3_errmsg(raw) : "out of memory");
    sqlite3_busy_timeout(raw, 1000);
    // SELECT 1 alone would not read the file.
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v2(raw, "SELECT 1 FROM sqlite_schema LIMIT 1", -1, &stmt, nullptr);
    Stmt owned(stmt);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
      return platform::Failf("cannot read {}: {}", path_, sqlite3_errmsg(raw));
    return {};
  }

 private:
  static std::string_view Text(sqlite3_stmt* s, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    if (text == nullptr) return {};
    return {text, static_cast<std::size_t>(sqlite3_column_bytes(s, column))};
  }

  // Binds parameters from the first on, steps the statement once and resets
  // it. SQLITE_STATIC: the step reads the texts where they are, in the body.
  class Binder {
   public:
    explicit Binder(sqlite3_stmt* s) : s_(s) {}
    Binder& Text(std::string_view t) {
      // A null pointer would bind NULL rather than "".
      ok_ = ok_ && sqlite3_bind_text64(s_, next_++, t.empty() ? "" : t.data(), t.size(),
                                       SQLITE_STATIC, SQLITE_UTF8) == SQLITE_OK;
      return *this;
    }
    Binder& TextOrNull(std::optional<std::string_view> t) {
      if (t) return Text(*t);
      ok_ = ok_ && sqlite3_bind_null(s_, next_++) == SQLITE_OK;
      return *this;
    }
    Binder& Int(std::int64_t v) {
      ok_ = ok_ && sqlite3_bind_int64(s_, next_++, v) == SQLITE_OK;
      return *this;
    }
    int Step() {
      const int rc = ok_ ? sqlite3_step(s_) : SQLITE_ERROR;
      sqlite3_reset(s_);
      return rc;
    }

   private:
    sqlite3_stmt* s_;
    int next_ = 1;
    bool ok_ = true;
  };

  // 0 for a database without the schema, 1 for the schema that had no
  // version table.
  platform::Result<int> Version() {
    auto stmt = Prepare(fmt::format(
        "SELECT (SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = '{}'), "
        "(SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'ostrel_pods')",
        internal::kSchemaTable));
    if (!stmt) return std::unexpected(stmt.error());
    if (sqlite3_step(stmt->get()) != SQLITE_ROW)
      return std::unexpected(Error("cannot read the schema"));
    const bool versioned = sqlite3_column_int(stmt->get(), 0) != 0;
    const bool tables = sqlite3_column_int(stmt->get(), 1) != 0;
    if (!versioned) return tables ? 1 : 0;
    auto version = Prepare(fmt::format("SELECT MAX(version) FROM {}", internal::kSchemaTable));
    if (!version) return std::unexpected(version.error());
    if (sqlite3_step(version->get()) != SQLITE_ROW)
      return std::unexpected(Error("cannot read the schema version"));
    return sqlite3_column_int(version->get(), 0);
  }

  platform::Error Error(std::string_view what) const {
    return platform::Error(fmt::format("{}: {}", what, sqlite3_errmsg(db_.get())));
  }

  platform::Status Exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message ? message : sqlite3_errmsg(db_.get());
      sqlite3_free(message);
      return platform::Failf("SQLite: {}", text);
    }
    return {};
  }

  platform::Status Rollback(platform::Error error) {
    (void)Exec("ROLLBACK");
    return std::unexpected(std::move(error));
  }
  platform::Status Rollback(const platform::Status& failed) { return Rollback(failed.error()); }

  platform::Result<Stmt> Prepare(const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
      return std::unexpected(Error("cannot prepare a statement"));
    return Stmt(raw);
  }

  std::unique_ptr<sqlite3, DBCloser> db_;
  std::string path_;
  std::pair<dev_t, ino_t> file_{};
  std::mutex mu_;
  std::array<Stmt, kRecordTables.size()> inserts_;
  Stmt insert_part_;
};

}  // namespace

platform::Result<std::unique_ptr<Store>> OpenSQLite(const std::string& path, OpenMode mode) {
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
  if (mode == OpenMode::kCreate) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  auto store = std::make_unique<SQLiteStore>(raw, path);  // owns raw even when the open failed
  if (rc != SQLITE_OK) {
    struct stat file {};
    if (mode == OpenMode::kExisting && ::stat(path.c_str(), &file) != 0)
      return platform::Failf("the database {} does not exist", ShownDB(path));
    return platform::Failf("cannot open {}: {}", ShownDB(path),
                           raw ? sqlite3_errmsg(raw) : "out of memory");
  }
  if (auto st = store->Init(); !st)
    return platform::Failf("cannot set up {}: {}", ShownDB(path), st.error().message());
  return store;
}

}  // namespace datastore
