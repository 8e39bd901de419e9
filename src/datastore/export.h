// ostrel-datastore export: one record table as CSV or JSON lines, for
// spreadsheets and other tools. Columns: id, batch, received, run, shard,
// the shared fields, record (the record's JSON as stored).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "datastore/store.h"
#include "platform/result.h"

namespace datastore {

enum class ExportFormat { kCsv, kJsonLines };

// CSV as RFC 4180 has it: a header line, lines ending in CRLF, a field in
// double quotes (and its quotes doubled) when it holds a comma, a quote, CR
// or LF; an absent value is an empty field. Cells are written as stored:
// no prefix against spreadsheet formulas (see docs/datastore.md).
void AppendCsvField(std::string& out, std::string_view field);

// The rows of table (every one or the latest snapshot) to the file
// descriptor fd; the number of rows written.
platform::Result<std::size_t> Export(Store& store, std::size_t table, Rows which,
                                     ExportFormat format, int fd);

}  // namespace datastore
