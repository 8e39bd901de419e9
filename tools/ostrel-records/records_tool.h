// The records tool: one source document to one request body, as the
// collector builds it (a debugging aid, and the harness of the reference
// vectors).
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "platform/json/reader.h"
#include "platform/result.h"

namespace records_tool {

// A JSON object of strings whose bytes are taken as they are, including
// bytes that are not UTF-8 (they stand for command-line bytes).
platform::Result<std::map<std::string, std::string>> ReadStringObject(std::string_view text);

struct Outcome {
  int status = 0;    // 0 done, 1 the list fails, 2 bad arguments
  std::string body;  // with status 0
  // With status 1 or 2: why. With status 0: the Cluster lookups of CAPI.json
  // that failed, whose records the collector sends without what was not
  // found; empty when none did.
  std::string error;
};

// args: TYPE CLUSTER.json LABELS.json [CAPI.json] (paths); source: the
// document to decode; window: the streaming window (tests vary it).
Outcome Run(std::span<const std::string> args, std::string_view source,
            std::size_t window = platform::json::ArrayReader::kDefaultWindow);

}  // namespace records_tool
