#include "platform/fs/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/fs/unique_fd.h"

namespace platform::fs {
namespace {

// As many names as it takes to be sure that something other than chance
// keeps failing.
constexpr int kCreateAttempts = 10000;

std::string ErrnoText(int err) {
  return std::generic_category().message(err);
}

std::string Join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.type = FileType::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileType::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = FileType::Symlink;
  }
  info.size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  info.mode = st.st_mode & 07777;
  return info;
}

// The names in a directory except "." and "..", in byte order.
Result<std::vector<std::string>> SortedNames(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Failf(ErrorCode::kIO, "cannot read directory {}: {}", path, ErrnoText(errno));
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr)
    return Failf(ErrorCode::kIO, "cannot read directory {}: {}", path, ErrnoText(errno));
  fd.Release();
  std::vector<std::string> names;
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      err = errno;
      break;
    }
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  if (err != 0) return Failf(ErrorCode::kIO, "cannot read directory {}: {}", path, ErrnoText(err));
  // std::string compares as unsigned bytes.
  std::sort(names.begin(), names.end());
  return names;
}

Status WalkFrom(const std::string& path, const FileInfo& info, const WalkFunc& fn) {
  if (info.type != FileType::Directory) return fn(path, info, std::nullopt);
  auto names = SortedNames(path);
  if (!names) return fn(path, info, names.error());
  if (auto st = fn(path, info, std::nullopt); !st) return st;
  for (const auto& name : *names) {
    std::string child = Join(path, name);
    struct stat st {};
    if (::lstat(child.c_str(), &st) != 0) {
      Error e(fmt::format("cannot examine {}: {}", child, ErrnoText(errno)));
      if (auto r = fn(child, FileInfo{}, e); !r) return r;
      continue;
    }
    if (auto r = WalkFrom(child, InfoOf(st), fn); !r) return r;
  }
  return {};
}

// Empties the directory open at dirfd without following any link.
Status RemoveContents(int dirfd, const std::string& path) {
  Status first;
  auto note = [&first](Status s) {
    if (first && !s) first = std::move(s);
  };
  UniqueFd dup(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!dup) return Failf(ErrorCode::kIO, "cannot remove {}: {}", path, ErrnoText(errno));
  DIR* dir = ::fdopendir(dup.get());
  if (dir == nullptr) return Failf(ErrorCode::kIO, "cannot remove {}: {}", path, ErrnoText(errno));
  dup.Release();
  // Names are read first: removing entries while reading may skip some.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);

  for (const auto& name : names) {
    if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    std::string child = Join(path, name);
    if (errno != EISDIR) {
      note(Failf(ErrorCode::kIO, "cannot remove {}: {}", child, ErrnoText(errno)));
      continue;
    }
    UniqueFd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      note(Failf(ErrorCode::kIO, "cannot remove {}: {}", child, ErrnoText(errno)));
      continue;
    }
    note(RemoveContents(sub.get(), child));
    sub.Reset();
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      note(Failf(ErrorCode::kIO, "cannot remove {}: {}", child, ErrnoText(errno)));
    }
  }
  return first;
}

}  // namespace

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  std::string d = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

namespace internal {

Result<std::string> CreateTemp(const std::string& dir, std::string_view prefix, bool directory,
                               const std::function<std::uint32_t()>& random) {
  const char* what = directory ? "directory" : "file";
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string path = Join(dir, std::string(prefix) + std::to_string(random()));
    UniqueFd fd;
    if (directory) {
      if (::mkdir(path.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;
        return Failf(ErrorCode::kIO, "cannot create a temporary directory in {}: {}", dir,
                     ErrnoText(errno));
      }
      fd.Reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    } else {
      fd.Reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd) {
        if (errno == EEXIST) continue;
        return Failf(ErrorCode::kIO, "cannot create a temporary file in {}: {}", dir,
                     ErrnoText(errno));
      }
    }
    // The umask may have taken bits away from the mode asked for.
    if (!fd || ::fchmod(fd.get(), directory ? 0700 : 0600) != 0) {
      int err = errno;
      fd.Reset();
      directory ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
      return Failf(ErrorCode::kIO, "cannot create a temporary {} in {}: {}", what, dir,
                   ErrnoText(err));
    }
    return path;
  }
  return Failf(ErrorCode::kIO, "cannot create a temporary {} in {}: every name tried exists", what,
               dir);
}

}  // namespace internal

Result<std::string> CreateTempFile(std::string_view prefix) {
  return internal::CreateTemp(TempDirectory(), prefix, false, [] { return ::arc4random(); });
}

Result<std::string> CreateTempDir(std::string_view prefix) {
  return internal::CreateTemp(TempDirectory(), prefix, true, [] { return ::arc4random(); });
}

Status WriteFile(const std::string& path, std::string_view content) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return Failf(ErrorCode::kIO, "cannot write {}: {}", path, ErrnoText(errno));
  while (!content.empty()) {
    ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf(ErrorCode::kIO, "cannot write {}: {}", path, ErrnoText(errno));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // close() is where some file systems report a failed write.
  if (::close(fd.Release()) != 0)
    return Failf(ErrorCode::kIO, "cannot write {}: {}", path, ErrnoText(errno));
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Failf(ErrorCode::kIO, "cannot read {}: {}", path, ErrnoText(errno));
  std::string out;
  char buf[64 * 1024];
  try {
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
      out.reserve(static_cast<std::size_t>(st.st_size));
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Failf(ErrorCode::kIO, "cannot read {}: {}", path, ErrnoText(errno));
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return Failf(ErrorCode::kIO, "cannot read {}: too large to hold in memory", path);
  } catch (const std::length_error&) {
    return Failf(ErrorCode::kIO, "cannot read {}: too large to hold in memory", path);
  }
  return out;
}

Status RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR) return Failf(ErrorCode::kIO, "cannot remove {}: {}", path, ErrnoText(errno));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Failf(ErrorCode::kIO, "cannot remove {}: {}", path, ErrnoText(errno));
  Status st = RemoveContents(fd.get(), path);
  fd.Reset();
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && st) {
    return Failf(ErrorCode::kIO, "cannot remove {}: {}", path, ErrnoText(errno));
  }
  return st;
}

FileGuard& FileGuard::operator=(FileGuard&& other) noexcept {
  if (this != &other) {
    (void)Remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

Status FileGuard::Remove() {
  if (path_.empty()) return {};
  std::string p = std::exchange(path_, {});
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
    return Failf(ErrorCode::kIO, "cannot remove {}: {}", p, ErrnoText(errno));
  }
  return {};
}

DirGuard& DirGuard::operator=(DirGuard&& other) noexcept {
  if (this != &other) {
    (void)Remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

Status DirGuard::Remove() {
  return RemoveAll(std::exchange(path_, {}));
}

Status Walk(const std::string& root, const WalkFunc& fn) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    return fn(root, FileInfo{},
              Error(fmt::format("cannot examine {}: {}", root, ErrnoText(errno)), ErrorCode::kIO));
  }
  return WalkFrom(root, InfoOf(st), fn);
}

}  // namespace platform::fs
