/*
 * Streams the rows of one table to a file descriptor as CSV or JSON lines. Each row is formatted
 * into a shared buffer, which is written out whenever it has grown past a threshold and once more
 * at the end, so memory use does not grow with the number of rows. A write error is remembered in
 * the buffer's owner and reported after the scan.
 */
#include "datastore/export.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/json/writer.h"

namespace datastore {

namespace {

// A threshold, not a limit: the buffer is checked after a whole row was added and may exceed it by
// that row.
constexpr std::size_t kFlushAt = 1 << 16;

class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  std::string& buffer() { return buffer_; }
  // false once a write failed (a closed pipe, a full disk).
  bool Flush(bool always) {
    if (!always && buffer_.size() < kFlushAt) return true;
    // A write may take only part of the data, as on a pipe, so the loop goes on from what was
    // accepted.
    for (std::size_t done = 0; done < buffer_.size();) {
      const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write that returns 0 sets no errno, so EIO stands in. The buffer is kept on failure,
        // including bytes already written, so flushing again would repeat them.
        error_ = std::strerror(n < 0 ? errno : EIO);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
    return true;
  }
  const std::string& error() const { return error_; }

 private:
  int fd_;
  std::string buffer_, error_;
};

void CsvRow(std::string& out, const StoredRow& row) {
  out += fmt::format("{},{},", row.id, row.batch);
  AppendCsvField(out, row.received);
  out += ',';
  AppendCsvField(out, row.run);
  out += ',';
  AppendCsvField(out, row.shard);
  for (const auto& field : row.shared) {
    out += ',';
    // An absent field and an empty one look the same here; the JSON form keeps them apart.
    if (field) AppendCsvField(out, *field);
  }
  out += ',';
  AppendCsvField(out, row.json);
  out += "\r\n";
}

void JsonRow(std::string& out, const StoredRow& row) {
  using platform::json::AppendQuoted;
  out += fmt::format("{{\"id\":{},\"batch\":{},\"received\":", row.id, row.batch);
  AppendQuoted(out, row.received);
  for (auto [name, value] : {std::pair{"run", row.run}, std::pair{"shard", row.shard}}) {
    out += fmt::format(",\"{}\":", name);
    // An empty run or shard means there is none and becomes null, while a shared field below is
    // null only when absent.
    if (value.empty()) {
      out += "null";
    } else {
      AppendQuoted(out, value);
    }
  }
  for (std::size_t f = 0; f < kSharedFields.size(); ++f) {
    out += fmt::format(",\"{}\":", kSharedFields[f]);
    if (row.shared[f]) {
      AppendQuoted(out, *row.shared[f]);
    } else {
      out += "null";
    }
  }
  // The record is JSON already, checked when it was stored.
  out += ",\"record\":";
  out += row.json;
  out += "}\n";
}

}  // namespace

void AppendCsvField(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  // Quotes inside are doubled: a"b becomes "a""b".
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

platform::Result<std::size_t> Export(Store& store, std::size_t table, Rows which,
                                     ExportFormat format, int fd) {
  Output output(fd);
  // Refers to the buffer itself, which Flush empties but does not replace, so it stays usable
  // through the scan.
  std::string& out = output.buffer();
  if (format == ExportFormat::kCsv) {
    out += "id,batch,received,run,shard";
    for (std::string_view f : kSharedFields) out += fmt::format(",{}", f);
    out += ",record\r\n";
  }
  std::size_t rows = 0;
  auto st = store.ForEachRow(table, which, [&](const StoredRow& row) {
    if (format == ExportFormat::kCsv) {
      CsvRow(out, row);
    } else {
      JsonRow(out, row);
    }
    ++rows;
    return output.Flush(false);
  });
  if (!st) return std::unexpected(st.error());
  // The remembered error is tested first, so the last flush is not tried after a failed one. This
  // flush also writes the CSV header when there were no rows.
  if (!output.error().empty() || !output.Flush(true))
    return platform::Failf("cannot write the rows: {}", output.error());
  return rows;
}

}  // namespace datastore
