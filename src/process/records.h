// One record list from source bytes to request body: decode, enrich, encode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "clusters/cluster.h"
#include "platform/json/reader.h"
#include "platform/result.h"
#include "process/enrich.h"
#include "schemas/record_list.h"

namespace process {

// One request body and the number of records (absent ones included) it holds.
struct Batch {
  std::string body;
  std::int64_t records = 0;
};

// Decodes `content` as a JSON array of `type` records, runs `enrich` over
// them and returns the request body: one compact JSON array, absent records
// written as null. A document that is the JSON value null gives "[]".
//
// The source is streamed `window` bytes at a time: decoded, enriched and
// encoded piece by piece, so memory stays near the size of the body. A
// decode failure anywhere drops the whole list; it is returned with a line
// of context (its own text). An enricher failure is returned after the
// enricher has seen every record, with the context the enricher gave.
platform::Result<Batch> MakeBatch(const schemas::RecordType& type, std::string_view content,
                                  const clusters::Cluster& cluster, const Enricher& enrich,
                                  std::size_t window = platform::json::ArrayReader::kDefaultWindow);

// MakeBatch's body alone.
platform::Result<std::string> MakeRequestBody(
    const schemas::RecordType& type, std::string_view content, const clusters::Cluster& cluster,
    const Enricher& enrich, std::size_t window = platform::json::ArrayReader::kDefaultWindow);

}  // namespace process
