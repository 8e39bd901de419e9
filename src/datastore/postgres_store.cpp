#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/ranges.h>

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
  BinaryRows() { out_.append("PGCOPY\n\377\r\n\0", 11).append(8, '\0'); }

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
    Int(record.json.size() + 1, 4);
    out_ += '\1';  // jsonb's binary form: a version, then the text
    out_ += record.json;
  }
  void End() { Int(0xffff, 2); }

  std::string& bytes() { return out_; }

 private:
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

constexpr std::size_t kMaxIdle = 16;
constexpr std::size_t kCopyChunk = 1 << 20;

// A query's rows one at a time, on a connection of the pool; the callback's
// views last until it returns.
class PostgresStore final : public Store {
 public:
  explicit PostgresStore(std::string url) : url_(std::move(url)) {}

  platform::Status Init() {
    auto conn = Acquire();
    if (!conn) return std::unexpected(conn.error());
    PGconn* c = conn->get();
    // Several replicas may start at once; one makes or upgrades the schema at
    // a time, and the others then find it done.
    auto st = Exec(c, "BEGIN; SELECT pg_advisory_xact_lock(7364152)", PGRES_TUPLES_OK);
    auto version = st ? Version(c) : platform::Result<int>(std::unexpected(st.error()));
    const auto started = std::chrono::steady_clock::now();
    if (version && *version > internal::kSchemaVersion) {
      version = platform::Failf(
          "its schema is version {}, newer than this program knows ({}): use a newer "
          "ostrel-datastore",
          *version, internal::kSchemaVersion);
    }
    if (version) {
      std::vector<std::string> sql;
      if (*version == 0)
        sql = internal::CreateSchema(internal::PostgresDialect(), internal::UtcNow());
      if (*version == 1)
        sql = internal::UpgradeFrom1(internal::PostgresDialect(), internal::UtcNow());
      std::string all;
      for (const auto& statement : sql) all += statement + ";";
      all += "COMMIT";
      st = Exec(c, all, PGRES_COMMAND_OK);
    } else {
      st = std::unexpected(version.error());
    }
    if (!st) {
      (void)Exec(c, "ROLLBACK", PGRES_COMMAND_OK);
      return st;
    }
    Release(std::move(*conn));
    if (*version == 1)
      internal::LogUpgrade(
          url_, 1,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    return {};
  }

  platform::Status Insert(const Batch& batch) override {
    auto conn = Acquire();
    if (!conn) return std::unexpected(conn.error());
    auto st = InsertOn(conn->get(), batch);
    Done(std::move(*conn), st);
    return st;
  }

  platform::Status ForEachBatch(const std::function<void(const BatchRow&)>& row) override {
    auto sql = fmt::format(
        "SELECT id, record_table, \"clusterName\", \"clusterID\", \"mgmtClusterName\", "
        "\"infraType\", \"infraID\", {}, COALESCE(run, ''), COALESCE(shard, ''), records FROM "
        "{} ORDER BY id",
        kIsoReceived, internal::kBatchesTable);
    return Stream(sql, [&](PGresult* r) {
      auto table = TableIndex(Value(r, 1));
      if (!table) return true;
      row(BatchRow{Int(r, 0), *table, Value(r, 2), Value(r, 3), Value(r, 4), Value(r, 5),
                   Value(r, 6), Value(r, 7), Value(r, 8), Value(r, 9), Int(r, 10)});
      return true;
    });
  }

  platform::Status ForEachRecord(
      std::size_t table, std::span<const std::int64_t> batches,
      const std::function<void(std::int64_t, std::string_view)>& row) override {
    constexpr std::size_t kChunk = 5000;
    for (std::size_t at = 0; at < batches.size(); at += kChunk) {
      auto sql = fmt::format(
          "SELECT batch, record::text FROM \"{}\" WHERE batch IN ({})", kRecordTables.at(table),
          fmt::join(batches.subspan(at, std::min(kChunk, batches.size() - at)), ","));
      auto st = Stream(sql, [&](PGresult* r) {
        row(Int(r, 0), Value(r, 1));
        return true;
      });
      if (!st) return st;
    }
    return {};
  }

  platform::Status ForEachRow(std::size_t table, Rows which,
                              const std::function<bool(const StoredRow&)>& row) override {
    const auto sql = internal::RowsQuery(kRecordTables.at(table), which == Rows::kLatest,
                                         "to_char(t.received AT TIME ZONE 'UTC', "
                                         "'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')",
                                         "t.record::text");
    return Stream(sql, [&](PGresult* r) {
      StoredRow out{Int(r, 0), Int(r, 1), Value(r, 2), Value(r, 3), Value(r, 4), {}, {}};
      for (std::size_t f = 0; f < kSharedFields.size(); ++f) {
        const int column = static_cast<int>(5 + f);
        if (!PQgetisnull(r, 0, column)) out.shared[f] = Value(r, column);
      }
      out.json = Value(r, static_cast<int>(5 + kSharedFields.size()));
      return row(out);
    });
  }

  platform::Result<std::size_t> DeleteBatches(std::span<const BatchRef> batches) override {
    std::array<std::vector<std::int64_t>, kRecordTables.size()> by_table;
    std::vector<std::int64_t> all;
    for (const auto& b : batches) {
      by_table.at(b.table).push_back(b.id);
      all.push_back(b.id);
    }
    auto conn = Acquire();
    if (!conn) return std::unexpected(conn.error());
    PGconn* c = conn->get();
    std::size_t deleted = 0;
    auto st = Exec(c, "BEGIN", PGRES_COMMAND_OK);
    for (std::size_t t = 0; st && t < by_table.size(); ++t) {
      if (by_table[t].empty()) continue;
      auto sql = fmt::format("DELETE FROM \"{}\" WHERE batch IN ({})", kRecordTables[t],
                             fmt::join(by_table[t], ","));
      PGResult r{PQexec(c, sql.c_str())};
      if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
        st = platform::Failf("PostgreSQL: {}", OneLine(PQresultErrorMessage(r.get())));
      } else {
        deleted += std::strtoull(PQcmdTuples(r.get()), nullptr, 10);
      }
    }
    if (st && !all.empty())
      st = Exec(c,
                fmt::format("DELETE FROM {} WHERE id IN ({})", internal::kBatchesTable,
                            fmt::join(all, ",")),
                PGRES_COMMAND_OK);
    if (st) st = Exec(c, "COMMIT", PGRES_COMMAND_OK);
    Done(std::move(*conn), st);
    if (!st) return std::unexpected(st.error());
    return deleted;
  }

  platform::Result<std::size_t> Count(std::size_t table) override {
    std::size_t n = 0;
    auto st = Stream(fmt::format("SELECT COUNT(*) FROM \"{}\"", kRecordTables.at(table)),
                     [&](PGresult* r) {
                       n = static_cast<std::size_t>(Int(r, 0));
                       return true;
                     });
    if (!st) return std::unexpected(st.error());
    return n;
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
  static constexpr std::string_view kIsoReceived =
      "to_char(received AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')";

  static std::string_view Value(PGresult* r, int column) {
    return {PQgetvalue(r, 0, column), static_cast<std::size_t>(PQgetlength(r, 0, column))};
  }
  static std::int64_t Int(PGresult* r, int column) {
    return std::strtoll(PQgetvalue(r, 0, column), nullptr, 10);
  }

  // 0 for a database without the schema, 1 for the schema that had no
  // version table.
  platform::Result<int> Version(PGconn* c) {
    PGResult r{PQexec(c, fmt::format("SELECT to_regclass('{}') IS NOT NULL, "
                                     "to_regclass('ostrel_pods') IS NOT NULL",
                                     internal::kSchemaTable)
                             .c_str())};
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK)
      return platform::Failf("PostgreSQL: {}", OneLine(PQresultErrorMessage(r.get())));
    const bool versioned = std::string_view(PQgetvalue(r.get(), 0, 0)) == "t";
    const bool tables = std::string_view(PQgetvalue(r.get(), 0, 1)) == "t";
    if (!versioned) return tables ? 1 : 0;
    PGResult v{
        PQexec(c, fmt::format("SELECT MAX(version) FROM {}", internal::kSchemaTable).c_str())};
    if (PQresultStatus(v.get()) != PGRES_TUPLES_OK)
      return platform::Failf("PostgreSQL: {}", OneLine(PQresultErrorMessage(v.get())));
    return std::atoi(PQgetvalue(v.get(), 0, 0));
  }

  // Runs a query in single-row mode, calling row for each row until it
  // returns false.
  platform::Status Stream(const std::string& sql, const std::function<bool(PGresult*)>& row) {
    auto conn = Acquire();
    if (!conn) return std::unexpected(conn.error());
    PGconn* c = conn->get();
    if (!PQsendQuery(c, sql.c_str()) || !PQsetSingleRowMode(c))
      return platform::Failf("PostgreSQL: {}", OneLine(PQerrorMessage(c)));
    std::string error;
    bool go_on = true;
    while (PGResult r{PQgetResult(c)}) {
      auto status = PQresultStatus(r.get());
      if (status == PGRES_SINGLE_TUPLE) {
        if (go_on) go_on = row(r.get());
        // A stop leaves the rest to arrive and be dropped: the connection
        // is reused only once its query has ended.
      } else if (status != PGRES_TUPLES_OK && error.empty()) {
        error = OneLine(PQresultErrorMessage(r.get()));
      }
    }
    Release(std::move(*conn));
    if (!error.empty()) return platform::Failf("PostgreSQL: {}", error);
    return {};
  }

  platform::Status Exec(PGconn* c, const std::string& sql, ExecStatusType want) {
    PGResult r{PQexec(c, sql.c_str())};
    if (PQresultStatus(r.get()) != want)
      return platform::Failf("PostgreSQL: {}", OneLine(PQresultErrorMessage(r.get())));
    return {};
  }

  // Gives the connection back after a transaction, rolled back if it failed.
  void Done(Conn conn, const platform::Status& st) {
    if (!st && PQtransactionStatus(conn.get()) != PQTRANS_IDLE) {
      (void)Exec(conn.get(), "ROLLBACK", PGRES_COMMAND_OK);
      if (PQtransactionStatus(conn.get()) != PQTRANS_IDLE) return;
    }
    Release(std::move(conn));
  }

  platform::Status InsertOn(PGconn* c, const Batch& batch) {
    std::vector<std::uint32_t> part_of;
    const auto parts = internal::Parts(batch, part_of);
    PGResult begin{PQexec(
        c, fmt::format("BEGIN; SELECT nextval('ostrel_batch_ids') FROM generate_series(1, {})",
                       parts.size())
               .c_str())};
    if (PQresultStatus(begin.get()) != PGRES_TUPLES_OK)
      return platform::Failf("PostgreSQL: {}", OneLine(PQresultErrorMessage(begin.get())));
    std::vector<std::int64_t> ids;
    for (int i = 0; i < PQntuples(begin.get()); ++i)
      ids.push_back(std::strtoll(PQgetvalue(begin.get(), i, 0), nullptr, 10));
    if (ids.size() != parts.size()) return platform::Fail("PostgreSQL: cannot number the batch");
    if (auto st = InsertParts(c, batch.origin, parts, ids); !st) return st;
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
      rows.bytes().reserve(kCopyChunk + 4096);
      bool ok = true;
      auto send = [&] {
        const std::string& bytes = rows.bytes();
        for (std::size_t at = 0; ok && at < bytes.size(); at += kCopyChunk) {
          const auto size = static_cast<int>(std::min(kCopyChunk, bytes.size() - at));
          ok = PQputCopyData(c, bytes.data() + at, size) == 1;
        }
        rows.bytes().clear();
      };
      for (std::size_t i = 0; i < batch.records.size(); ++i) {
        const Record& record = batch.records[i];
        if (record.table != t) continue;
        // A field's length is 32 bits: a longer one would shift what follows.
        // (The shared fields are parts of the record's text, so shorter.)
        if (record.json.size() >= std::numeric_limits<std::int32_t>::max()) {
          ok = false;
          break;
        }
        rows.Add(ids[part_of[i]], record);
        if (rows.bytes().size() >= kCopyChunk) send();
        if (!ok) break;
      }
      rows.End();
      send();
      if (PQputCopyEnd(c, ok ? nullptr : "the batch could not be sent") != 1) ok = false;
      std::string error;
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

  // The rows of ostrel_batches, a few hundred per statement.
  platform::Status InsertParts(PGconn* c, const Origin& origin,
                               const std::vector<internal::Part>& parts,
                               const std::vector<std::int64_t>& ids) {
    constexpr std::size_t kColumns = 10, kPerStatement = 500;
    for (std::size_t from = 0; from < parts.size(); from += kPerStatement) {
      const std::size_t n = std::min(kPerStatement, parts.size() - from);
      std::string sql = fmt::format(
          "INSERT INTO {} (id, record_table, \"clusterName\", \"clusterID\", "
          "\"mgmtClusterName\", \"infraType\", \"infraID\", run, shard, records) VALUES ",
          internal::kBatchesTable);
      std::vector<std::string> numbers;
      std::vector<const char*> values;
      std::vector<int> lengths;
      numbers.reserve(2 * n);
      for (std::size_t i = 0; i < n; ++i) {
        const auto& part = parts[from + i];
        sql += i ? ", (" : "(";
        for (std::size_t col = 0; col < kColumns; ++col)
          sql += fmt::format("{}${}", col ? ", " : "", i * kColumns + col + 1);
        sql += ")";
        numbers.push_back(std::to_string(ids[from + i]));
        const std::string& id = numbers.back();
        numbers.push_back(std::to_string(part.records));
        const std::string& records = numbers.back();
        for (std::string_view v :
             {std::string_view(id), kRecordTables[part.table], part.cluster_name, part.cluster_id,
              part.mgmt, part.infra_type, part.infra_id}) {
          values.push_back(v.data() == nullptr ? "" : v.data());
          lengths.push_back(static_cast<int>(v.size()));
        }
        for (const std::string* v : {&origin.run, &origin.shard}) {
          values.push_back(v->empty() ? nullptr : v->c_str());  // NULL when none
          lengths.push_back(static_cast<int>(v->size()));
        }
        values.push_back(records.c_str());
        lengths.push_back(static_cast<int>(records.size()));
      }
      // Texts go as binary parameters (their bytes, no terminator needed);
      // the numbers are plain text too, which the server casts.
      std::vector<int> formats(values.size(), 1);
      for (std::size_t i = 0; i < n; ++i) formats[i * kColumns] = formats[i * kColumns + 9] = 0;
      PGResult r{PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr,
                              values.data(), lengths.data(), formats.data(), 0)};
      if (PQresultStatus(r.get()) != PGRES_COMMAND_OK)
        return platform::Failf("PostgreSQL: {}", OneLine(PQresultErrorMessage(r.get())));
    }
    return {};
  }

  platform::Result<Conn> Acquire() {
    {
      std::lock_guard lock(mu_);
      while (!idle_.empty()) {
        Conn c = std::move(idle_.back());
        idle_.pop_back();
        if (PQstatus(c.get()) == CONNECTION_OK) return c;
      }
    }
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

  void Release(Conn c) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle && PQstatus(c.get()) == CONNECTION_OK)
      idle_.push_back(std::move(c));
  }

  std::string url_;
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
