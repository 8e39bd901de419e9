// Tool result processing: the result archive of one tool run to records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "clusters/cluster.h"
#include "platform/archive/archive.h"
#include "platform/fs/mapped.h"
#include "platform/result.h"

namespace process {

// What one result archive may unpack to unless the run says otherwise.
inline constexpr platform::archive::Limits kDefaultArchiveLimits{
    .max_bytes = std::uint64_t{1} << 30, .max_entries = 1000000};

// Records the datastore URL and labels as the processing settings, unpacks
// the archive into a private work directory, within limits, and sends the
// records of every result file it holds, in walk order. The first failing
// file ends it.
platform::Status TessorData(const clusters::Cluster& cluster, std::string_view datastore_url,
                            const clusters::Labels& labels, const std::string& archive_path,
                            const platform::archive::Limits& limits = kDefaultArchiveLimits);

// One file of the archive, by its base name: decoded, enriched, encoded and
// sent when the result-file table names it, else logged and skipped. The
// content is let go of before the upload: a large file and its body need not
// stay in memory at once.
platform::Status processTessorFile(platform::fs::FileView content, std::string_view base_name,
                                   const clusters::Cluster& cluster);

}  // namespace process
