// The fleet report: one self-contained HTML page over the latest snapshot of
// every cluster, with its charts as inline SVG.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "datastore/store.h"
#include "platform/result.h"

namespace datastore {

struct ReportOptions {
  std::chrono::seconds stale = std::chrono::hours(36);
  std::chrono::system_clock::time_point now;
};

struct Report {
  std::string html;
  std::size_t clusters = 0;
};

platform::Result<Report> MakeReport(Store& store, const ReportOptions& options);

// "36h", "90m", "1h30m", "2d", "45s"; nullopt for anything else or zero.
std::optional<std::chrono::seconds> ParseDuration(std::string_view text);

// Text for HTML content and attribute values.
std::string EscapeHTML(std::string_view text);

// "-" writes to standard output. Any other path is written through a new
// file beside it (O_EXCL|O_NOFOLLOW, mode 0644 less the umask) that is then
// renamed over it, so a reader never sees half a page; only a regular file
// or nothing is replaced, anything else (a symlink, a device) is an error.
platform::Status WriteReport(const std::string& path, std::string_view content);

}  // namespace datastore
