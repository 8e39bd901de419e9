// The whole content of a file as one read-only view, without a copy where
// the kernel allows it: a regular file is mapped, anything else (a pipe, a
// terminal) is read in large blocks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::fs {

class FileView {
 public:
  static Result<FileView> Open(const std::string& path);
  // Reads from `fd` (left open) to its end; `name` is for messages.
  static Result<FileView> FromFd(int fd, std::string_view name);

  FileView() = default;
  FileView(FileView&& other) noexcept;
  FileView& operator=(FileView&& other) noexcept;
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;
  ~FileView();

  std::string_view data() const { return map_ ? std::string_view(map_, size_) : buffer_; }

 private:
  const char* map_ = nullptr;  // a mapping of size_ bytes
  std::size_t size_ = 0;
  std::string buffer_;  // what was read when nothing is mapped
};

}  // namespace platform::fs
