/*
 * Turns a posted JSON array into SQLite rows in two phases. The body is first parsed and checked
 * in full without touching the database, then written in one transaction under mu_. Tables and
 * their prepared inserts come into being the first time a name is seen, and the statements stay
 * cached in inserts_ until a rollback or the destructor drops them. The batch and record counters
 * move after a successful commit, so they never count a batch that was rolled back.
 */
#include "datastore-sink/store.h"

#include <sqlite3.h>

#include <optional>
#include <utility>
#include <vector>

#include <simdjson.h>

namespace datastore_sink {

namespace {

constexpr std::size_t kMaxTableName = 128;

// sqlite3_errmsg describes the connection's latest call, so build this error before running
// anything else on db. The text is copied into the result, which may therefore outlive the
// connection.
platform::Error SQLiteError(sqlite3* db, std::string_view what) {
  return platform::Error(fmt::format("{}: {}", what, sqlite3_errmsg(db)));
}

// A shared field's column value: the text itself, NULL (nullopt) when absent
// or null, the JSON text of anything else.
std::optional<std::string> ColumnOf(const simdjson::dom::object& record, std::string_view key) {
  // The value's type decides the text: "a" is stored as a without quotes, while 5 becomes 5, true
  // becomes true and [1, 2] becomes [1,2].
  simdjson::dom::element value;
  if (record[key].get(value) != simdjson::SUCCESS || value.is_null()) return std::nullopt;
  std::string_view text;
  if (value.get_string().get(text) == simdjson::SUCCESS) return std::string(text);
  return simdjson::minify(value);
}

}  // namespace

// A name of 128 characters passes and one of 129 does not. Upper case is refused, so "Pods" fails,
// while "123" passes because the SQL quotes the name.
bool ValidTableName(std::string_view name) {
  // "sqlite_" names are reserved by SQLite itself.
  if (name.empty() || name.size() > kMaxTableName || name.starts_with("sqlite_")) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

void Store::StmtDeleter::operator()(sqlite3_stmt* stmt) const {
  sqlite3_finalize(stmt);
}

Store::Store(sqlite3* db) : db_(db) {}

Store::~Store() {
  inserts_.clear();  // statements before the connection they belong to
  sqlite3_close(db_);
}

platform::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<Store> store(new Store(db));  // owns db even when the open failed
  // The error text is built before store goes out of scope and closes db, which the message is
  // read from.
  if (rc != SQLITE_OK) return std::unexpected(SQLiteError(db, fmt::format("cannot open {}", path)));
  // WAL lets a user query the file while the sink writes; NORMAL spares an
  // fsync per batch, which a loopback test datastore does not need.
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) {
    if (auto st = store->Exec(sql); !st) return std::unexpected(st.error());
  }
  // A statement that meets another connection's lock retries for up to 5000 ms before it fails as
  // busy.
  sqlite3_busy_timeout(db, 5000);
  return store;
}

platform::Status Store::Exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // SQLite allocates message, so it is copied first and then released with sqlite3_free, which
    // accepts null.
    std::string text = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return platform::Failf("{}: {}", sql, text);
  }
  return {};
}

// The returned pointer is borrowed from inserts_ and dies when the map is cleared. StoreBatch
// calls this inside its transaction, so a table created here disappears again if the batch rolls
// back.
platform::Result<sqlite3_stmt*> Store::InsertFor(const std::string& table) {
  if (auto it = inserts_.find(table); it != inserts_.end()) return it->second.get();
  // The name passed ValidTableName, so quoting it is enough.
  std::string columns = "batch";
  std::string definitions = "id INTEGER PRIMARY KEY, batch INTEGER NOT NULL";
  std::string params = "?";
  // The three strings grow in step, so that column order matches parameter order. With two fields
  // a and b the insert reads (batch, "a", "b", record) VALUES (?, ?, ?, ?).
  for (std::string_view field : kSharedFields) {
    columns += fmt::format(", \"{}\"", field);
    definitions += fmt::format(", \"{}\" TEXT", field);
    params += ", ?";
  }
  std::string create = fmt::format("CREATE TABLE IF NOT EXISTS \"{}\" ({}, record TEXT NOT NULL)",
                                   table, definitions);
  if (auto st = Exec(create.c_str()); !st) return std::unexpected(st.error());
  std::string insert =
      fmt::format("INSERT INTO \"{}\" ({}, record) VALUES ({}, ?)", table, columns, params);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, insert.c_str(), -1, &raw, nullptr) != SQLITE_OK)
    return std::unexpected(SQLiteError(db_, "cannot prepare the insert"));
  return inserts_.emplace(table, Stmt(raw)).first->second.get();
}

platform::Result<std::size_t> Store::StoreBatch(std::string_view body) {
  // The parser owns the parsed document, and the objects kept in records are views into it, so it
  // has to live until the last row is bound.
  simdjson::dom::parser parser;
  simdjson::padded_string padded(body);
  simdjson::dom::element doc;
  if (auto error = parser.parse(padded).get(doc))
    return platform::Failf("the body is not JSON: {}", simdjson::error_message(error));
  simdjson::dom::array array;
  if (doc.get_array().get(array) != simdjson::SUCCESS)
    return platform::Fail("the body is not a JSON array");

  // Checked whole before anything is written: a bad record rejects its batch.
  std::vector<std::pair<std::string, simdjson::dom::object>> records;
  for (simdjson::dom::element element : array) {
    // The index is zero-based: every earlier element was appended, so the size equals the current
    // position.
    std::size_t index = records.size();
    simdjson::dom::object record;
    if (element.get_object().get(record) != simdjson::SUCCESS)
      return platform::Failf("record {} is not a JSON object", index);
    std::string_view table;
    if (record[schemas::kTableKey].get_string().get(table) != simdjson::SUCCESS)
      return platform::Failf("record {} has no \"@table\" text", index);
    if (!ValidTableName(table))
      return platform::Failf("record {}: the table name {:?} is not made of a-z, 0-9 and _", index,
                             table);
    records.emplace_back(std::string(table), record);
  }

  // Parsing is done by now, so a large body does not hold up other threads. From here on the
  // connection, the statement cache and the counters are used under the lock.
  std::lock_guard lock(mu_);
  // IMMEDIATE takes the write lock at once, so a competing writer shows up here and not halfway
  // through the rows. A failure returns directly, as there is no transaction to roll back yet.
  if (auto st = Exec("BEGIN IMMEDIATE"); !st) return std::unexpected(st.error());
  auto fail = [&](platform::Error error) -> platform::Result<std::size_t> {
    (void)Exec("ROLLBACK");
    // A rolled-back batch may have created tables that no longer exist.
    inserts_.clear();
    return std::unexpected(std::move(error));
  };
  // The number is claimed only once the commit succeeds, so a failed batch leaves it for the next
  // one.
  const std::int64_t batch = batches_ + 1;
  for (const auto& [table, record] : records) {
    auto stmt = InsertFor(table);
    if (!stmt) return fail(stmt.error());
    sqlite3_stmt* s = *stmt;
    // A cached statement may have been stepped for an earlier record, and SQLite refuses new
    // bindings until it is reset.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    int param = 1;
    sqlite3_bind_int64(s, param++, batch);
    for (std::string_view field : kSharedFields) {
      if (auto column = ColumnOf(record, field)) {
        // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because column is destroyed
        // before sqlite3_step runs.
        sqlite3_bind_text(s, param++, column->data(), static_cast<int>(column->size()),
                          SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(s, param++);
      }
    }
    std::string json = simdjson::minify(record);
    // After batch and the shared fields, param stands at the last placeholder: with two fields it
    // is 4.
    sqlite3_bind_text(s, param, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
    // The error argument is evaluated before fail runs ROLLBACK, so the message still describes
    // the failed insert.
    if (sqlite3_step(s) != SQLITE_DONE) return fail(SQLiteError(db_, "cannot insert a record"));
  }
  if (auto st = Exec("COMMIT"); !st) return fail(st.error());
  ++batches_;
  records_ += static_cast<std::int64_t>(records.size());
  return records.size();
}

std::int64_t Store::Batches() const {
  std::lock_guard lock(mu_);
  return batches_;
}

std::int64_t Store::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

}  // namespace datastore_sink
