// A deterministic generator of the result archive of a large cluster.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct GeneratedFile {
  std::string path;  // inside the archive
  std::uint64_t size = 0;
  bool result_file = false;  // named in the processing's table
};

// Writes a gzip-compressed tar archive shaped like the diagnostics tool's
// result of a large cluster: one JSON list per resource kind under the real
// result-file names (pods, replica sets, deployments, nodes, CRDs with large
// schemas, config maps with data, RBAC objects, ...) and a few files that
// processing skips. scale multiplies every object count; 1 gives about
// 1.5 GB of JSON. The same scale always gives the same bytes. Returns the
// files written, in archive order, or an empty list after printing why.
std::vector<GeneratedFile> WriteResultArchive(const std::string& path, double scale);

}  // namespace bench
