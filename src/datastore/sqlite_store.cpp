/*
 * Keeps record batches in one SQLite file, through a single connection guarded by one mutex.
 * OpenSQLite opens the file, hands the connection to the store and runs Init, which creates the
 * schema in one transaction and prepares the statements that Insert reuses. Insert writes a batch
 * in one transaction, while the reading methods prepare a statement per call under the same mutex.
 * Ping takes neither the mutex nor the connection and opens the file afresh.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "datastore/schema.h"
#include "datastore/store.h"

namespace datastore {

namespace {

struct DBCloser {
  // The v2 close accepts a connection with open statements and frees it once the last of them is
  // finalized; a null handle does nothing.
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtDeleter {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// The fields are zero-padded to a fixed width, so comparing two of these texts compares the times;
// MAX(received) in Collections relies on that. Five microseconds past a second is written as
// ".000005Z".
std::string UtcNow() {
  auto now =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto micros = (now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

class SQLiteStore final : public Store {
 public:
  SQLiteStore(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

  platform::Status Init() {
    // Ping compares this device and inode pair with what the path names later. It is taken after
    // the open, when a newly made file exists too.
    struct stat file {};
    if (::stat(path_.c_str(), &file) == 0) file_ = {file.st_dev, file.st_ino};
    // WAL lets the report read while batches arrive; FULL makes a commit
    // durable before the answer goes out.
    for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"}) {
      if (auto st = Exec(sql); !st) return st;
    }
    sqlite3_busy_timeout(db_.get(), 10000);
    if (auto st = Exec("BEGIN IMMEDIATE"); !st) return st;
    for (std::string_view table : kRecordTables) {
      std::string columns;
      for (std::string_view f : kSharedFields)
        columns += fmt::format(", \"{}\" TEXT{}", f, f == kClusterField ? " NOT NULL" : "");
      // An INTEGER PRIMARY KEY is the row id itself, so the MAX(id) used for numbering batches is
      // read from the end of the table without a scan.
      auto create = fmt::format(
          "CREATE TABLE IF NOT EXISTS \"{}\" (id INTEGER PRIMARY KEY, batch INTEGER NOT NULL, "
          "received TEXT NOT NULL{}, record TEXT NOT NULL)",
          table, columns);
      if (auto st = Exec(create); !st) return Rollback(st);
      // The last argument is SQL for the time kSnapshotWindowMinutes before m.r, laid out like
      // UtcNow but with three decimals, as SQLite's %f gives milliseconds.
      for (const auto& sql : internal::IndexesAndView(
               table, "CREATE VIEW IF NOT EXISTS",
               fmt::format("strftime('%Y-%m-%dT%H:%M:%fZ', m.r, '-{} minutes')",
                           internal::kSnapshotWindowMinutes))) {
        if (auto st = Exec(sql); !st) return Rollback(st);
      }
    }
    if (auto st = Exec("COMMIT"); !st) return Rollback(st);
    // The statements name the tables, so they can be prepared only once the tables exist. Slot i
    // belongs to kRecordTables[i], the same index that Record::table carries.
    for (std::size_t i = 0; i < kRecordTables.size(); ++i) {
      std::string params;
      // One placeholder for each shared field and one for the record, after the two fixed ones for
      // batch and received: three shared fields would give six in all.
      for (std::size_t p = 0; p < kSharedFields.size() + 1; ++p) params += ", ?";
      auto insert = fmt::format("INSERT INTO \"{}\" (batch, received, {}, record) VALUES (?, ?{})",
                                kRecordTables[i], internal::SharedColumns(), params);
      auto stmt = Prepare(insert);
      if (!stmt) return std::unexpected(stmt.error());
      inserts_[i] = std::move(*stmt);
      // MAX over an empty table is NULL, which COALESCE turns into 0, so the first batch gets
      // number 1.
      auto next =
          Prepare(fmt::format("SELECT COALESCE(MAX(id), 0) + 1 FROM \"{}\"", kRecordTables[i]));
      if (!next) return std::unexpected(next.error());
      next_ids_[i] = std::move(*next);
    }
    return {};
  }

  platform::Status Insert(const Batch& batch) override {
    // Taken once, so all records of the batch carry the same time in whatever table they land.
    const std::string received = UtcNow();
    // The connection has one transaction at a time and the prepared statements hold one set of
    // bindings, so a whole batch is stored under the lock.
    std::lock_guard lock(mu_);
    if (auto st = Exec("BEGIN IMMEDIATE"); !st) return st;
    // A batch's id in a table is the row id of its first record there.
    std::array<std::int64_t, kRecordTables.size()> ids{};
    for (const Record& record : batch.records) {
      // Zero means the batch has no number in this table yet, as numbers start at 1. If the
      // highest id is 41, three records become rows 42, 43 and 44, all with batch 42, and the next
      // batch there is 45. The write lock from BEGIN IMMEDIATE keeps other processes from taking
      // 42 in between.
      std::int64_t& id = ids[record.table];
      if (id == 0) {
        sqlite3_stmt* next = next_ids_[record.table].get();
        sqlite3_reset(next);
        if (sqlite3_step(next) != SQLITE_ROW) return Rollback(Error("cannot number the batch"));
        id = sqlite3_column_int64(next, 0);
        // A statement left open would pin its snapshot past the commit.
        sqlite3_reset(next);
      }
      // SQLITE_STATIC: the step reads the texts where they are, in the body.
      sqlite3_stmt* s = inserts_[record.table].get();
      int param = 1;
      // Each call moves param on by one, so the calls must follow the column order of the INSERT:
      // batch, received, shared fields, record.
      auto text = [&](std::string_view t) {
        return sqlite3_bind_text64(s, param++, t.data(), t.size(), SQLITE_STATIC, SQLITE_UTF8) ==
               SQLITE_OK;
      };
      bool bound = sqlite3_bind_int64(s, param++, id) == SQLITE_OK && text(received);
      // The first failed bind stops the later ones. An absent field becomes NULL; for
      // kClusterField the NOT NULL column refuses it and the whole batch is rolled back.
      for (const auto& field : record.shared)
        bound = bound && (field ? text(*field) : sqlite3_bind_null(s, param++) == SQLITE_OK);
      bound = bound && text(record.json);
      int rc = bound ? sqlite3_step(s) : SQLITE_ERROR;
      sqlite3_reset(s);
      if (rc != SQLITE_DONE) return Rollback(Error("cannot insert a record"));
    }
    // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail, so it is
    // rolled back too.
    if (auto st = Exec("COMMIT"); !st) return Rollback(st);
    return {};
  }

  // The callback runs with the mutex held, so it must not call a method of this store that locks
  // it. The texts it receives live only until the next step; it must copy what it keeps. Rows
  // already passed on are not taken back if a later step fails.
  platform::Status ForEachLatest(std::size_t table,
                                 const std::function<void(const LatestRow&)>& row) override {
    std::lock_guard lock(mu_);
    auto stmt =
        Prepare(fmt::format("SELECT \"clusterName\", \"infraType\", record FROM \"{}_latest\"",
                            kRecordTables.at(table)));
    if (!stmt) return std::unexpected(stmt.error());
    int rc;
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
      row(LatestRow{Text(stmt->get(), 0), Text(stmt->get(), 1), Text(stmt->get(), 2)});
    }
    if (rc != SQLITE_DONE) return std::unexpected(Error("cannot read a snapshot"));
    return {};
  }

  platform::Result<std::vector<Collection>> Collections() override {
    // Each table yields the last time per cluster, and the outer query takes the latest of those:
    // 10:00 in one table and 10:05 in another gives 10:05.
    std::string sql;
    for (std::string_view table : kRecordTables) {
      sql += fmt::format("{}SELECT \"clusterName\" AS c, MAX(received) AS r FROM \"{}\" GROUP BY c",
                         sql.empty() ? "" : " UNION ALL ", table);
    }
    sql = fmt::format("SELECT c, MAX(r) FROM ({}) GROUP BY c ORDER BY c", sql);
    std::lock_guard lock(mu_);
    auto stmt = Prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<Collection> out;
    int rc;
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
      out.push_back({std::string(Text(stmt->get(), 0)), std::string(Text(stmt->get(), 1))});
    }
    if (rc != SQLITE_DONE) return std::unexpected(Error("cannot read the collection times"));
    return out;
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
    // Without SQLITE_OPEN_CREATE the probe cannot make an empty file where the database has
    // vanished.
    int rc = sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // SQLite usually returns a handle even when the open fails, so it is owned before rc is looked
    // at; its error text is needed below.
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
  // NULL becomes an empty view. The text is fetched before its size, so that the byte count is
  // that of the UTF-8 form.
  static std::string_view Text(sqlite3_stmt* s, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    if (text == nullptr) return {};
    return {text, static_cast<std::size_t>(sqlite3_column_bytes(s, column))};
  }

  // Reads the connection's latest error, so it must be built before another call on the
  // connection; in Rollback(Error(...)) it is complete before ROLLBACK runs.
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

  // The result of ROLLBACK is dropped: SQLite may already have ended the transaction itself, and
  // the caller needs the first error.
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

  // Declared before the statements, so it is destroyed after them.
  std::unique_ptr<sqlite3, DBCloser> db_;
  std::string path_;
  std::pair<dev_t, ino_t> file_{};
  std::mutex mu_;
  std::array<Stmt, kRecordTables.size()> inserts_;
  std::array<Stmt, kRecordTables.size()> next_ids_;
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
    // The open error does not say plainly that the file is missing, so the path is checked to give
    // that case its own message.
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
