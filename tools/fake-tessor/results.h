// The files of the result archive and the archive itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fake-tessor/knobs.h"
#include "platform/result.h"

namespace faketessor {

struct ResultFile {
  std::string path;  // inside the archive
  std::string content;
};

// The regular files below folder, paths relative to it, in byte order.
platform::Result<std::vector<ResultFile>> ReadResults(const std::string& folder);

// A small cluster's resources as the tool lays them out: cluster-scoped lists
// under resources/cluster/, namespaced ones under resources/ns/NAMESPACE/,
// plus a few files of its own under meta/. The same input gives the same bytes.
std::vector<ResultFile> GenerateResults(const Generate& size, std::string_view cluster_id);

// Writes a gzip-compressed tar archive to fd, which it does not close.
platform::Status WriteArchive(int fd, const std::vector<ResultFile>& files);

}  // namespace faketessor
