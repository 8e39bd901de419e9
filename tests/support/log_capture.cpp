/*
 * Installs itself as the log's sink and splits each text entry into fields that tests can query.
 * The sink lambda holds a raw this pointer, so the destructor takes the sink away before the
 * members go. The sink appends under mu_, and the query methods take the same lock and return
 * copies or counts.
 */
#include "support/log_capture.h"

#include "platform/log/log.h"

namespace testsupport {

LogCapture::LogCapture() {
  platform::log::SetSinkForTesting([this](std::string_view entry) {
    // time, coloured level, caller, then the message and the stack
    Entry e;
    e.raw = std::string(entry);
    std::string_view rest = entry;
    std::string_view level;
    // Each round cuts one tab-ended field: "T\tINFO\tf:1\tmsg\nstack" leaves level "INFO" and rest
    // "msg\nstack". With fewer than three tabs, rest ends up empty.
    for (int i = 0; i < 3; ++i) {
      const std::size_t tab = rest.find('\t');
      if (i == 1) level = rest.substr(0, tab);
      rest.remove_prefix(tab == std::string_view::npos ? rest.size() : tab + 1);
    }
    for (const char* name : {"DEBUG", "INFO", "WARN", "ERROR"}) {
      // A substring search finds the name inside its colour codes, and the plain name is stored
      // for exact comparison.
      if (level.find(name) != std::string_view::npos) e.level = name;
    }
    e.message = std::string(rest.substr(0, rest.find('\n')));
    e.rest = std::string(rest);
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(e));
  });
}

LogCapture::~LogCapture() {
  platform::log::SetSinkForTesting(nullptr);
}

std::vector<LogCapture::Entry> LogCapture::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<std::string> LogCapture::Messages(std::string_view level) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (e.level == level) out.push_back(e.message);
  }
  return out;
}

int LogCapture::Count(std::string_view level, std::string_view message) const {
  // As the line layout writes it: a line feed goes on to an indented line.
  std::string written;
  for (char c : message) {
    written += c;
    if (c == '\n') written += '\t';
  }
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& e : entries_) {
    // The line feed required after the match keeps "disk" from counting an entry that reads "disk
    // full".
    if (e.level == level && e.rest.starts_with(written) && e.rest.size() > written.size() &&
        e.rest[written.size()] == '\n') {
      ++n;
    }
  }
  return n;
}

std::string LogCapture::All() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& e : entries_) out += e.raw;
  return out;
}

void LogCapture::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

}  // namespace testsupport
