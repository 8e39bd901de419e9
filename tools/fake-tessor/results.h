// The files of the result archive and the archive itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fake-tessor/knobs.h"
#include "platform/result.h"

namespace faketessor {

struct ResultFile {
  std::string path;  // inside the archive
  std::string content;
  // Above zero: the entry is this long, a hole followed by `content`, and is
  // stored sparse, so that its size costs the archive nothing.
  std::int64_t sparse_size = 0;
  // Not empty: the entry is a hard link to this earlier path, content unused.
  std::string hard_link{};
  // Whether the folders above it get entries of their own.
  bool parents = true;
};

// The regular files below folder, paths relative to it, in byte order.
platform::Result<std::vector<ResultFile>> ReadResults(const std::string& folder);

// A small cluster's resources as the tool lays them out: cluster-scoped lists
// under resources/cluster/, namespaced ones under resources/ns/NAMESPACE/,
// plus a few files of its own under meta/. The same input gives the same bytes.
std::vector<ResultFile> GenerateResults(const Generate& size, std::string_view cluster_id);

// Writes a gzip-compressed tar archive to fd, which it does not close.
platform::Status WriteArchive(int fd, const std::vector<ResultFile>& files);

// Writes a gzip-compressed tar stream to fd that holds one header claiming an
// entry of `size` bytes at `path`, then a few bytes of it, and ends there.
platform::Status WriteClaimOnlyArchive(int fd, const std::string& path, std::int64_t size);

}  // namespace faketessor
