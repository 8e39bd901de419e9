#include "platform/fs/mapped.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/fs/unique_fd.h"

namespace platform::fs {

Result<FileView> FileView::Open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Failf(ErrorCode::kIO, "cannot read {}: {}", path, std::strerror(errno));
  return FromFd(fd.get(), path);
}

Result<FileView> FileView::FromFd(int fd, std::string_view name) {
  FileView view;
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return Failf(ErrorCode::kIO, "cannot read {}: {}", name, std::strerror(errno));
  // A file read from its start (standard input may have been read from).
  const bool whole = S_ISREG(st.st_mode) && ::lseek(fd, 0, SEEK_CUR) == 0;
  if (whole && st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) {
      ::madvise(p, size, MADV_SEQUENTIAL);
      view.map_ = static_cast<const char*>(p);
      view.size_ = size;
      return view;
    }
    // No room for it in the address space: reading it would need as much.
    if (errno == ENOMEM || errno == EOVERFLOW)
      return Failf(ErrorCode::kIO, "cannot read {}: {}", name, std::strerror(errno));
  }
  // Some files cannot be mapped: one sized read then (the last read finds
  // the end), or large blocks while more comes.
  std::size_t block = whole ? static_cast<std::size_t>(st.st_size) + 1 : 1 << 20;
  for (;;) {
    const std::size_t have = view.buffer_.size();
    ssize_t n = 0;
    view.buffer_.resize_and_overwrite(have + block, [&](char* p, std::size_t) {
      n = ::read(fd, p + have, block);
      return have + (n > 0 ? static_cast<std::size_t>(n) : 0);
    });
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf(ErrorCode::kIO, "cannot read {}: {}", name, std::strerror(errno));
    if (n == 0) return view;
    block = std::max<std::size_t>(block, 1 << 20);
  }
}

FileView::FileView(FileView&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      buffer_(std::move(other.buffer_)) {}

FileView& FileView::operator=(FileView&& other) noexcept {
  if (this != &other) {
    FileView gone(std::move(*this));
    map_ = std::exchange(other.map_, nullptr);
    size_ = std::exchange(other.size_, 0);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

FileView::~FileView() {
  if (map_ != nullptr) ::munmap(const_cast<char*>(map_), size_);
}

}  // namespace platform::fs
