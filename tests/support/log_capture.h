// Every entry the log writes while a capture lives, taken apart into level,
// message and stack.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class LogCapture {
 public:
  struct Entry {
    std::string level;    // "DEBUG", "INFO", "WARN" or "ERROR"
    std::string message;  // its first line
    std::string rest;     // the whole message, a line feed and the stack, if any
    std::string raw;      // exactly as the logger wrote it
  };

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Entry> Entries() const;
  // The first line of the message of each entry of that level, in order.
  std::vector<std::string> Messages(std::string_view level) const;
  // Entries of that level whose whole message is `message` (it may span
  // several lines, written indented after the first; the stack that follows
  // it is not part of it).
  int Count(std::string_view level, std::string_view message) const;
  // Every entry as the logger wrote it, stacks included.
  std::string All() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace testsupport
