/*
 * Stores batches in PostgreSQL through libpq and answers queries about what is stored.
 * OpenPostgreSQL creates the tables, indexes and views before it hands out the store, so the other
 * methods can count on them. Each operation takes a connection with Acquire, works on it without
 * holding the lock and gives it back with Release; a connection that goes out of scope instead is
 * closed. A batch goes in as one transaction, with one binary COPY for each table it uses. The
 * list of idle connections is what concurrent calls share, and a mutex guards it.
 */
#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "datastore/schema.h"
#include "datastore/store.h"

namespace datastore {

namespace {

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;
struct ResultClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PGResult = std::unique_ptr<PGresult, ResultClearer>;

// libpq's messages end in a line feed and may span lines; the log wants one.
std::string OneLine(const char* message) {
  // libpq may hand over a null message, which std::string cannot be built from.
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// Rows in COPY's binary format: no escaping, and the server need not look
// for delimiters; each field is its length and its bytes.
class BinaryRows {
 public:
  // The signature holds a NUL, so its length of 11 is given by hand. The 8 zero bytes are two
  // 32-bit fields: no flags, and a header extension of length 0.
  BinaryRows() { out_.append("PGCOPY\n\377\r\n\0", 11).append(8, '\0'); }

  // Appends one row. The fields must come in the column order of InsertOn's COPY statement: batch,
  // the shared fields, record. The field count covers the shared fields plus those two.
  void Add(std::int64_t batch, const Record& record) {
    Int(static_cast<std::uint16_t>(2 + kSharedFields.size()), 2);
    Int(8, 4);
    Int(static_cast<std::uint64_t>(batch), 8);
    for (const auto& field : record.shared) {
      if (field) {
        Text(*field);
      } else {
        Int(0xffffffff, 4);  // NULL
      }
    }
    // The length counts the version byte too: a record of 100 bytes is announced as 101.
    Int(record.json.size() + 1, 4);
    out_ += '\1';  // jsonb's binary form: a version, then the text
    out_ += record.json;
  }
  // A field count of -1 in 16 bits is the format's end mark.
  void End() { Int(0xffff, 2); }

  std::string& bytes() { return out_; }

 private:
  // Writes the low size bytes of value, highest byte first, as the format wants: Int(258, 4) gives
  // 0, 0, 1, 2.
  void Int(std::uint64_t value, int size) {
    for (int shift = 8 * (size - 1); shift >= 0; shift -= 8)
      out_ += static_cast<char>((value >> shift) & 0xff);
  }
  void Text(std::string_view text) {
    Int(text.size(), 4);
    out_ += text;
  }

  std::string out_;
};

// A cap on idle connections, not on open ones: 20 calls at once open 20, and Release then keeps 16
// and closes 4.
constexpr std::size_t kMaxIdle = 16;
// Both the fill level at which rows are sent and the largest piece given to PQputCopyData, whose
// length is an int.
constexpr std::size_t kCopyChunk = 1 << 20;

class PostgresStore final : public Store {
 public:
  explicit PostgresStore(std::string url) : url_(std::move(url)) {}

  // Builds the whole schema as one string and one transaction. CREATE TABLE IF NOT EXISTS leaves a
  // table that is already there as it is, so a new column would not reach it this way.
  platform::Status Init() {
    auto conn = Acquire();
    if (!conn) return std::unexpected(conn.error());
    // Several replicas may start at once; one makes the schema at a time.
    std::string sql =
        "BEGIN; SELECT pg_advisory_xact_lock(7364152); "
        "CREATE SEQUENCE IF NOT EXISTS ostrel_batches;";
    for (std::string_view table : kRecordTables) {
      std::string columns;
      // Only the cluster's column is NOT NULL; ParseBatch refuses a record without that field,
      // while the other shared fields may be missing and become NULL.
      for (std::string_view f : kSharedFields)
        columns += fmt::format(", \"{}\" text{}", f, f == kClusterField ? " NOT NULL" : "");
      sql += fmt::format(
          "CREATE TABLE IF NOT EXISTS \"{}\" (id bigserial PRIMARY KEY, batch bigint NOT NULL, "
          "received timestamptz NOT NULL DEFAULT now(){}, record jsonb NOT NULL);",
          table, columns);
      for (const auto& s : internal::IndexesAndView(
               table, "CREATE OR REPLACE VIEW",
               fmt::format("m.r - interval '{} minutes'", internal::kSnapshotWindowMinutes)))
        sql += s + ";";
    }
    sql += "COMMIT";
    // PQexec stops at the first statement that fails and returns its error, so the one status
    // stands for all statements up to COMMIT. After a failure OpenPostgreSQL drops the store, and
    // this connection with it.
    auto st = Exec(conn->get(), sql, PGRES_COMMAND_OK);
    Release(std::move(*conn));
    return st;
  }

  // Runs InsertOn and then decides what becomes of the connection. One left inside a transaction
  // must not return to the pool, or the next caller's statements would land in it; so it is rolled
  // back first, and closed if even that does not make it idle.
  platform::Status Insert(const Batch& batch) override {
    auto conn = Acquire();
    if (!conn) return std::unexpected(conn.error());
    auto st = InsertOn(conn->get(), batch);
    if (st) {
      Release(std::move(*conn));
    } else if (PQtransactionStatus(conn->get()) != PQTRANS_IDLE) {
      (void)Exec(conn->get(), "ROLLBACK", PGRES_COMMAND_OK);
      if (PQtransactionStatus(conn->get()) == PQTRANS_IDLE) Release(std::move(*conn));
    } else {
      Release(std::move(*conn));
    }
    return st;
  }

  // Streams the table's latest view row by row instead of holding the whole result in memory. An
  // error may come after some rows have been handed out, so the caller must not take them for a
  // full answer until the status is good.
  platform::Status ForEachLatest(std::size_t table,
                                 const std::function<void(const LatestRow&)>& row) override {
    auto conn = Acquire();
    if (!conn) return std::unexpected(conn.error());
    PGconn* c = conn->get();
    auto sql = fmt::format(
        "SELECT \"clusterName\", COALESCE(\"infraType\", ''), record::text FROM \"{}_latest\"",
        kRecordTables.at(table));
    // Returning here closes the connection, as a query may already be under way on it.
    if (!PQsendQuery(c, sql.c_str()) || !PQsetSingleRowMode(c))
      return platform::Failf("PostgreSQL: {}", OneLine(PQerrorMessage(c)));
    std::string error;
    // Results are read until PQgetResult gives null, even after an error; before that the
    // connection accepts no new command.
    while (PGResult r{PQgetResult(c)}) {
      auto status = PQresultStatus(r.get());
      if (status == PGRES_SINGLE_TUPLE) {
        // The views point into this result, which is freed at the end of the turn: the callback
        // must copy what it wants to keep.
        row(LatestRow{Value(r.get(), 0), Value(r.get(), 1), Value(r.get(), 2)});
      } else if (status != PGRES_TUPLES_OK && error.empty()) {
        error = OneLine(PQresultErrorMessage(r.get()));
      }
    }
    Release(std::move(*conn));
    if (!error.empty()) return platform::Failf("PostgreSQL: {}", error);
    return {};
  }

  // Each table gives its newest arrival per cluster, and the outer query takes the newest of
  // those: 10:00 in one table and 10:05 in another give 10:05. COLLATE "C" sorts by bytes,
  // whatever the database's locale.
  platform::Result<std::vector<Collection>> Collections() override {
    std::string sql;
    for (std::string_view table : kRecordTables) {
      sql += fmt::format("{}SELECT \"clusterName\" AS c, MAX(received) AS r FROM \"{}\" GROUP BY 1",
                         sql.empty() ? "" : " UNION ALL ", table);
    }
    sql = fmt::format(
        "SELECT c, to_char(MAX(r) AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"') "
        "FROM ({}) u GROUP BY c ORDER BY c COLLATE \"C\"",
        sql);
    auto conn = Acquire();
    if (!conn) return std::unexpected(conn.error());
    PGResult r{PQexec(conn->get(), sql.c_str())};
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
      return platform::Failf("PostgreSQL: {}", OneLine(PQresultErrorMessage(r.get())));
    }
    // A PGresult does not depend on its connection, so the rows can be read after the release.
    Release(std::move(*conn));
    std::vector<Collection> out;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      out.push_back({PQgetvalue(r.get(), i, 0), PQgetvalue(r.get(), i, 1)});
    }
    return out;
  }

  platform::Result<std::size_t> Count(std::size_t table) override {
    auto conn = Acquire();
    if (!conn) return std::unexpected(conn.error());
    auto sql = fmt::format("SELECT COUNT(*) FROM \"{}\"", kRecordTables.at(table));
    PGResult r{PQexec(conn->get(), sql.c_str())};
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK)
      return platform::Failf("PostgreSQL: {}", OneLine(PQresultErrorMessage(r.get())));
    Release(std::move(*conn));
    return static_cast<std::size_t>(std::stoull(PQgetvalue(r.get(), 0, 0)));
  }

  platform::Status Ping() override {
    auto conn = Acquire();
    if (!conn) return std::unexpected(conn.error());
    PGResult r{PQexec(conn->get(), "SELECT 1")};
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK)
      return platform::Failf("PostgreSQL: {}", OneLine(PQresultErrorMessage(r.get())));
    Release(std::move(*conn));
    return {};
  }

 private:
  // Reads row 0 only, which fits single row mode, where each result holds one row. PQgetlength
  // spares a scan for the end of the text.
  static std::string_view Value(PGresult* r, int column) {
    return {PQgetvalue(r, 0, column), static_cast<std::size_t>(PQgetlength(r, 0, column))};
  }

  platform::Status Exec(PGconn* c, const std::string& sql, ExecStatusType want) {
    PGResult r{PQexec(c, sql.c_str())};
    if (PQresultStatus(r.get()) != want)
      return platform::Failf("PostgreSQL: {}", OneLine(PQresultErrorMessage(r.get())));
    return {};
  }

  // Leaves the transaction open when it fails; Insert cleans up. A batch without records still
  // takes a number and commits.
  platform::Status InsertOn(PGconn* c, const Batch& batch) {
    // Both statements go in one round trip, and PQexec returns the result of the last. A sequence
    // does not roll back, so a failed batch leaves a gap in the numbers.
    PGResult begin{PQexec(c, "BEGIN; SELECT nextval('ostrel_batches')")};
    if (PQresultStatus(begin.get()) != PGRES_TUPLES_OK)
      return platform::Failf("PostgreSQL: {}", OneLine(PQresultErrorMessage(begin.get())));
    const std::int64_t id = std::strtoll(PQgetvalue(begin.get(), 0, 0), nullptr, 10);
    // Marks the tables that occur, so that no COPY is started for the others.
    std::array<bool, kRecordTables.size()> used{};
    for (const Record& record : batch.records) used[record.table] = true;
    for (std::size_t t = 0; t < kRecordTables.size(); ++t) {
      if (!used[t]) continue;
      auto copy = fmt::format("COPY \"{}\" (batch, {}, record) FROM STDIN (FORMAT binary)",
                              kRecordTables[t], internal::SharedColumns());
      PGResult start{PQexec(c, copy.c_str())};
      if (PQresultStatus(start.get()) != PGRES_COPY_IN)
        return platform::Failf("PostgreSQL: {}", OneLine(PQresultErrorMessage(start.get())));
      BinaryRows rows;
      // The extra room lets the row that crosses the limit fit without a new allocation when it is
      // small.
      rows.bytes().reserve(kCopyChunk + 4096);
      bool ok = true;
      auto send = [&] {
        const std::string& bytes = rows.bytes();
        // One large record can fill the buffer far beyond a chunk: 2.5 MiB goes out as 1, 1 and
        // 0.5 MiB. After a failure nothing more is sent, but the buffer is still emptied.
        for (std::size_t at = 0; ok && at < bytes.size(); at += kCopyChunk) {
          const auto size = static_cast<int>(std::min(kCopyChunk, bytes.size() - at));
          ok = PQputCopyData(c, bytes.data() + at, size) == 1;
        }
        rows.bytes().clear();
      };
      for (const Record& record : batch.records) {
        if (record.table != t) continue;
        // A field's length is 32 bits: a longer one would shift what follows.
        // (The shared fields are parts of the record's text, so shorter.)
        if (record.json.size() >= std::numeric_limits<std::int32_t>::max()) {
          ok = false;
          break;
        }
        rows.Add(id, record);
        if (rows.bytes().size() >= kCopyChunk) send();
        if (!ok) break;
      }
      rows.End();
      send();
      // With a message instead of null, the server fails the COPY, so a batch cut short is never
      // taken for a whole one.
      if (PQputCopyEnd(c, ok ? nullptr : "the batch could not be sent") != 1) ok = false;
      std::string error;
      // The server reports errors in the rows only now. Reading up to null also ends the COPY, so
      // the next statement can run.
      while (PGResult r{PQgetResult(c)}) {
        if (PQresultStatus(r.get()) != PGRES_COMMAND_OK && error.empty())
          error = OneLine(PQresultErrorMessage(r.get()));
      }
      if (!ok && error.empty()) error = OneLine(PQerrorMessage(c));
      if (!error.empty()) return platform::Failf("PostgreSQL: {}", error);
    }
    // synchronous_commit is left to the server's settings, which default to
    // waiting for the write-ahead log to reach the disk.
    return Exec(c, "COMMIT", PGRES_COMMAND_OK);
  }

  // Prefers the connection released last and drops those libpq knows to be broken. PQstatus reads
  // local state without asking the server.
  platform::Result<Conn> Acquire() {
    {
      std::lock_guard lock(mu_);
      while (!idle_.empty()) {
        Conn c = std::move(idle_.back());
        idle_.pop_back();
        if (PQstatus(c.get()) == CONNECTION_OK) return c;
      }
    }
    // Connects after the lock is released, so a slow server does not hold up callers who could use
    // an idle connection.
    Conn c{PQconnectdb(url_.c_str())};
    if (!c) return platform::Fail("PostgreSQL: out of memory");
    if (PQstatus(c.get()) != CONNECTION_OK)
      return platform::Failf("cannot connect to PostgreSQL: {}",
                             HideSecrets(OneLine(PQerrorMessage(c.get())), url_));
    // The server's notices ("already exists, skipping") are not for our log.
    PQsetNoticeProcessor(
        c.get(), [](void*, const char*) {}, nullptr);
    return c;
  }

  // Takes ownership: a broken connection, or one too many, is closed when c goes out of scope.
  void Release(Conn c) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle && PQstatus(c.get()) == CONNECTION_OK)
      idle_.push_back(std::move(c));
  }

  std::string url_;
  // Guards idle_ alone; a connection in use belongs to the call that acquired it.
  std::mutex mu_;
  std::vector<Conn> idle_;
};

}  // namespace

platform::Result<std::unique_ptr<Store>> OpenPostgreSQL(const std::string& url) {
  auto store = std::make_unique<PostgresStore>(url);
  if (auto st = store->Init(); !st)
    return platform::Failf("cannot set up {}: {}", ShownDB(url), st.error().message());
  return store;
}

}  // namespace datastore
