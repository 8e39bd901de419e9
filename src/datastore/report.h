// The fleet report, rendered from a gathered fleet (fleet.h): the fleet page
// and one page per collected cluster. Each page is self-contained (inline
// style and SVG, no script, nothing fetched) and escapes every text.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "datastore/fleet.h"
#include "platform/result.h"

namespace datastore {

// How the pages link to each other: the fleet page links to the page of a
// cluster as cluster_prefix + page + cluster_suffix (no links when
// cluster_prefix is empty), a cluster page back to fleet.
struct PageLinks {
  std::string cluster_prefix, cluster_suffix, fleet;
};

std::string RenderFleetPage(const Fleet& fleet, const PageLinks& links);
std::string RenderClusterPage(const Fleet& fleet, const ClusterFacts& cluster,
                              const PageLinks& links);

// "36h", "90m", "1h30m", "2d", "45s"; nullopt for anything else or zero.
std::optional<std::chrono::seconds> ParseDuration(std::string_view text);

// "-" writes to standard output. Any other path is written through a new
// file beside it (O_EXCL|O_NOFOLLOW, mode 0644 less the umask) that is then
// renamed over it, so a reader never sees half a page; only a regular file
// or nothing is replaced, anything else (a symlink, a device) is an error.
platform::Status WriteReport(const std::string& path, std::string_view content);

// The folder of the cluster pages beside the fleet page named file_name:
// "report.html" -> "report-clusters".
std::string ClusterFolder(std::string_view file_name);

struct WrittenReport {
  std::size_t pages = 0, bytes = 0;  // the fleet page included
};

// The fleet page to path as WriteReport does, and the page of every
// collected cluster into ClusterFolder beside it (made when missing; never
// through a symlink), where pages of clusters no longer reported are
// removed. The cluster pages come first, so the fleet page's links hold
// from the moment it appears.
platform::Result<WrittenReport> WriteReportFiles(const Fleet& fleet, const std::string& path);

}  // namespace datastore
