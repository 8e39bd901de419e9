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

#include <fmt/format.h>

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
  info.device = st.st_dev;
  info.inode = st.st_ino;
  return info;
}

// The names in the directory open at fd, except "." and "..", unsorted; fd
// stays open. path is for messages.
Result<std::vector<std::string>> NamesIn(int fd, const std::string& path) {
  UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!dup) return Failf(ErrorCode::kIO, "cannot read directory {}: {}", path, ErrnoText(errno));
  DIR* dir = ::fdopendir(dup.get());
  if (dir == nullptr)
    return Failf(ErrorCode::kIO, "cannot read directory {}: {}", path, ErrnoText(errno));
  dup.Release();
  // The duplicate shares the position of fd: start from the beginning.
  ::rewinddir(dir);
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
  return names;
}

// The names in the directory at path, in byte order.
Result<std::vector<std::string>> SortedNames(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Failf(ErrorCode::kIO, "cannot read directory {}: {}", path, ErrnoText(errno));
  auto names = NamesIn(fd.get(), path);
  // std::string compares as unsigned bytes.
  if (names) std::sort(names->begin(), names->end());
  return names;
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Empties the directory open at rootfd without following any link, and
// without recursion: the tree may come from outside and be of any depth.
// Only the directory being emptied is open (so a deep tree needs no more
// descriptors than a flat one), and no call takes a path longer than one
// name. The way back up is "..", checked against the device and inode of
// the directory entered before: a tree moved away meanwhile ends the
// removal rather than leading it elsewhere.
Status RemoveContents(int rootfd, const std::string& path) {
  Status first;
  auto note = [&first](Status s) {
    if (first && !s) first = std::move(s);
  };
  struct Level {
    dev_t dev;
    ino_t ino;
    std::vector<std::string> names;  // read when entered
    std::size_t next = 0;            // the name being removed is names[next - 1]
    std::size_t parent_path = 0;     // where's length in the level above
  };
  std::vector<Level> levels;
  std::string where = path;  // for messages only
  UniqueFd cur(::fcntl(rootfd, F_DUPFD_CLOEXEC, 0));
  if (!cur) return Failf(ErrorCode::kIO, "cannot remove {}: {}", path, ErrnoText(errno));
  auto enter = [&](UniqueFd dir, std::size_t parent_path) -> Status {
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0)
      return Failf(ErrorCode::kIO, "cannot remove {}: {}", where, ErrnoText(errno));
    auto names = NamesIn(dir.get(), where);
    if (!names) return std::unexpected(names.error());
    levels.push_back({st.st_dev, st.st_ino, std::move(*names), 0, parent_path});
    cur = std::move(dir);
    return {};
  };
  if (auto st = enter(std::move(cur), 0); !st) return st;

  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next < level.names.size()) {
      const std::string& name = level.names[level.next++];
      if (::unlinkat(cur.get(), name.c_str(), 0) == 0 || errno == ENOENT) continue;
      int err = errno;
      // An empty directory goes at once; another one is entered.
      if (err == EISDIR) {
        if (::unlinkat(cur.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
        err = errno;
      }
      const std::size_t parent_path = where.size();
      // In place: a copy per level would cost the square of the depth.
      if (where.empty() || where.back() != '/') where += '/';
      where += name;
      if (err == ENOTEMPTY || err == EEXIST) {
        UniqueFd sub(::openat(cur.get(), name.c_str(), kDirFlags));
        err = errno;
        Status entered = sub ? enter(std::move(sub), parent_path)
                             : Failf(ErrorCode::kIO, "cannot remove {}: {}", where, ErrnoText(err));
        if (entered) continue;  // `level` may have moved: levels grew
        note(std::move(entered));
      } else {
        note(Failf(ErrorCode::kIO, "cannot remove {}: {}", where, ErrnoText(err)));
      }
      where.resize(parent_path);
      continue;
    }
    // This directory is empty, as far as it could be emptied: back to its
    // parent, which removes it.
    const std::size_t parent_path = level.parent_path;
    levels.pop_back();
    if (levels.empty()) break;
    const Level& parent = levels.back();
    UniqueFd up(::openat(cur.get(), "..", kDirFlags));
    struct stat st {};
    if (!up || ::fstat(up.get(), &st) != 0 || st.st_dev != parent.dev || st.st_ino != parent.ino) {
      note(Failf(ErrorCode::kIO, "cannot remove {}: it was moved during the removal", where));
      return first;
    }
    cur = std::move(up);
    const std::string& name = parent.names[parent.next - 1];
    if (::unlinkat(cur.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      note(Failf(ErrorCode::kIO, "cannot remove {}: {}", where, ErrnoText(errno)));
    where.resize(parent_path);
  }
  return first;
}

}  // namespace

std::string TempDirectory(const char* dir) {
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

Result<std::string> CreateTempFile(const std::string& dir, std::string_view prefix) {
  return internal::CreateTemp(dir, prefix, false, [] { return ::arc4random(); });
}

Result<std::string> CreateTempDir(const std::string& dir, std::string_view prefix) {
  return internal::CreateTemp(dir, prefix, true, [] { return ::arc4random(); });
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

Status CheckReplaceableAt(int dirfd, const std::string& name, std::string_view shown) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Failf(ErrorCode::kIO, "cannot write {}: {}", shown, ErrnoText(errno));
  }
  if (!S_ISREG(st.st_mode))
    return Failf(ErrorCode::kRefusedByPolicy, "will not replace {}: it is not a regular file",
                 shown);
  return {};
}

Status ReplaceFileAt(int dirfd, const std::string& name, std::string_view content,
                     const ReplaceOptions& options, std::string_view shown) {
  if (auto st = CheckReplaceableAt(dirfd, name, shown); !st) return st;
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; !fd && attempt < kCreateAttempts; ++attempt) {
    tmp = fmt::format(".{}.{:08x}", name, ::arc4random());
    fd.Reset(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      options.mode));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return Failf(ErrorCode::kIO, "cannot write {}: {}", shown, ErrnoText(errno));
  int err = 0;
  for (std::string_view rest = content; err == 0 && !rest.empty();) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err = n < 0 ? errno : EIO;
    if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (err == 0 && options.sync && ::fsync(fd.get()) != 0) err = errno;
  // close() is where some file systems report a failed write.
  if (::close(fd.Release()) != 0 && err == 0) err = errno;
  Status st;
  if (err != 0) st = Failf(ErrorCode::kIO, "cannot write {}: {}", shown, ErrnoText(err));
  // Checked again: something may have taken the name meanwhile.
  if (st) st = CheckReplaceableAt(dirfd, name, shown);
  if (st && ::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0)
    st = Failf(ErrorCode::kIO, "cannot write {}: {}", shown, ErrnoText(errno));
  if (!st) ::unlinkat(dirfd, tmp.c_str(), 0);
  return st;
}

Status ReplaceFile(const std::string& path, std::string_view content,
                   const ReplaceOptions& options) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ReplaceFileAt(AT_FDCWD, path, content, options, path);
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd) return Failf(ErrorCode::kIO, "cannot write {}: {}", path, ErrnoText(errno));
  return ReplaceFileAt(dirfd.get(), path.substr(slash + 1), content, options, path);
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
  // Depth first without recursion: the tree may come from outside and be of
  // any depth. One level per directory being visited, holding the names
  // still to visit.
  struct Level {
    std::vector<std::string> names;
    std::size_t next = 0;
    std::size_t path_size = 0;  // the directory's path is path[0, path_size)
  };
  std::vector<Level> levels;
  std::string path = root;
  // Reports the entry at path; a readable directory is then entered.
  auto visit = [&]() -> Status {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      return fn(
          path, FileInfo{},
          Error(fmt::format("cannot examine {}: {}", path, ErrnoText(errno)), ErrorCode::kIO));
    }
    const FileInfo info = InfoOf(st);
    if (info.type != FileType::Directory) return fn(path, info, std::nullopt);
    auto names = SortedNames(path);
    if (!names) return fn(path, info, names.error());
    if (auto r = fn(path, info, std::nullopt); !r) return r;
    levels.push_back({std::move(*names), 0, path.size()});
    return {};
  };
  if (auto r = visit(); !r) return r;
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.names.size()) {
      levels.pop_back();
      continue;
    }
    path.resize(level.path_size);
    if (path.empty() || path.back() != '/') path += '/';
    path += level.names[level.next++];
    if (auto r = visit(); !r) return r;
  }
  return {};
}

}  // namespace platform::fs
