#include "platform/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/fs/unique_fd.h"
#include "platform/log/log.h"

namespace platform::archive {
namespace {

namespace plog = platform::log;
using platform::fs::UniqueFd;

constexpr std::size_t kReadBlock = 64 * 1024;

struct Format {
  std::string_view ending;
  int filter;  // ARCHIVE_FILTER_*
  bool zip;
};

constexpr std::array kFormats{
    Format{".tar.gz", ARCHIVE_FILTER_GZIP, false},   Format{".tgz", ARCHIVE_FILTER_GZIP, false},
    Format{".tar.bz2", ARCHIVE_FILTER_BZIP2, false}, Format{".tar.xz", ARCHIVE_FILTER_XZ, false},
    Format{".tar.zst", ARCHIVE_FILTER_ZSTD, false},  Format{".tar", ARCHIVE_FILTER_NONE, false},
    Format{".zip", ARCHIVE_FILTER_NONE, true},
};

std::string ErrnoText(int err) {
  return std::generic_category().message(err);
}

std::string ArchiveError(::archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unknown error";
}

// Only the filter and the format that the name promises are enabled, so
// content of another kind fails instead of being unpacked.
int EnableFormat(::archive* a, const Format& f) {
  int r = ARCHIVE_OK;
  switch (f.filter) {
    case ARCHIVE_FILTER_GZIP:
      r = archive_read_support_filter_gzip(a);
      break;
    case ARCHIVE_FILTER_BZIP2:
      r = archive_read_support_filter_bzip2(a);
      break;
    case ARCHIVE_FILTER_XZ:
      r = archive_read_support_filter_xz(a);
      break;
    case ARCHIVE_FILTER_ZSTD:
      r = archive_read_support_filter_zstd(a);
      break;
    default:
      break;
  }
  if (r != ARCHIVE_OK) return r;
  return f.zip ? archive_read_support_format_zip(a) : archive_read_support_format_tar(a);
}

// The path's components below the root, "." and empty ones dropped and ".."
// resolved; nullopt when the path is absolute or climbs above the root.
std::optional<std::vector<std::string>> Components(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.emplace_back(part);
  }
  return parts;
}

// The outcome of opening a directory below the root: the directory, or
// nothing when the way there passes through a symbolic link.
using Opened = Result<std::optional<UniqueFd>>;

// Opens the directory that the first n components name, one component at a
// time and never through a link, creating missing ones when asked to.
Opened OpenDir(int root, const std::vector<std::string>& parts, std::size_t n, bool create) {
  UniqueFd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!cur) return Failf(ErrorCode::kIO, "{}", ErrnoText(errno));
  for (std::size_t i = 0; i < n; ++i) {
    const char* name = parts[i].c_str();
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(cur.get(), name, kFlags));
    if (!next && errno == ENOENT && create) {
      if (::mkdirat(cur.get(), name, 0700) != 0 && errno != EEXIST) {
        return Failf(ErrorCode::kIO, "{}", ErrnoText(errno));
      }
      next.Reset(::openat(cur.get(), name, kFlags));
      // The umask may have taken bits away.
      if (next && ::fchmod(next.get(), 0700) != 0)
        return Failf(ErrorCode::kIO, "{}", ErrnoText(errno));
    }
    if (!next) {
      int err = errno;
      struct stat st {};
      if (::fstatat(cur.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return std::optional<UniqueFd>{};
      }
      return Failf(ErrorCode::kIO, "{}", ErrnoText(err));
    }
    cur = std::move(next);
  }
  return std::optional<UniqueFd>(std::move(cur));
}

// Clears the way for a new entry: an earlier entry of the same name (a file,
// or a link that must not be written through) goes.
Status RemoveExisting(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    return Failf(ErrorCode::kIO, "{}", ErrnoText(errno));
  }
  return {};
}

Status WriteAll(int fd, const char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf(ErrorCode::kIO, "{}", ErrnoText(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return {};
}

class Unpacker {
 public:
  Unpacker(::archive* a, int root, const std::string& archive_path, const Limits& limits)
      : a_(a), root_(root), path_(archive_path), limits_(limits) {}

  Status Entry(archive_entry* e) {
    if (limits_.max_entries != 0 && ++entries_ > limits_.max_entries) {
      return Failf("cannot unpack {}: it holds more than {} entries", path_, limits_.max_entries);
    }
    const char* raw = archive_entry_pathname(e);
    if (raw == nullptr) raw = archive_entry_pathname_utf8(e);
    if (raw == nullptr) return Failf("cannot unpack {}: an entry has no name", path_);
    std::string name(raw);
    auto parts = PathOf(name);
    if (!parts) return std::unexpected(parts.error());
    if (!*parts) return Skip(name, "its path leads outside the directory");
    if ((*parts)->empty()) return {};

    const auto type = archive_entry_filetype(e);
    const char* link_target = archive_entry_hardlink(e);
    if (link_target == nullptr &&
        (type == AE_IFIFO || type == AE_IFCHR || type == AE_IFBLK || type == AE_IFSOCK)) {
      return Skip(name, "it is a device, FIFO or socket");
    }
    if (link_target == nullptr && type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK) {
      return Failf("cannot unpack {}: {}: unsupported entry type", path_, name);
    }

    // A directory entry is made with all its components, others in their
    // parent.
    const bool is_dir = type == AE_IFDIR && link_target == nullptr;
    const std::vector<std::string>& names = **parts;
    auto dir = Dir(names, is_dir ? names.size() : names.size() - 1);
    if (!dir) return WriteFailed(name, dir.error());
    if (!*dir) return Skip(name, "its path passes through a symbolic link");
    if (is_dir) return {};

    const int parent = **dir;
    const std::string& last = names.back();
    Status st;
    if (link_target != nullptr) {
      auto found = PathOf(link_target);
      if (!found) return std::unexpected(found.error());
      if (!*found || (*found)->empty()) return Skip(name, "its link target leads outside");
      const std::vector<std::string>& target = **found;
      auto target_dir = OpenDir(root_, target, target.size() - 1, false);
      if (!target_dir) return WriteFailed(name, target_dir.error());
      if (!*target_dir) return Skip(name, "its link target passes through a symbolic link");
      const int from = (*target_dir)->get();
      // Another name for a file costs what the file costs: else a few
      // hundred bytes of links make one file count many times over.
      struct stat target_st {};
      if (::fstatat(from, target.back().c_str(), &target_st, AT_SYMLINK_NOFOLLOW) != 0)
        return WriteFailed(name, Error(ErrnoText(errno)));
      if (auto counted = Count(static_cast<std::uint64_t>(std::max<off_t>(target_st.st_size, 0)));
          !counted)
        return counted;
      st = RemoveExisting(parent, last);
      // Flags 0: a link to a symbolic link stays a link to the link.
      if (st && ::linkat(from, target.back().c_str(), parent, last.c_str(), 0) != 0) {
        st = Failf(ErrorCode::kIO, "{}", ErrnoText(errno));
      }
    } else if (type == AE_IFLNK) {
      const char* to = archive_entry_symlink(e);
      if (to == nullptr) to = archive_entry_symlink_utf8(e);
      if (to == nullptr) return WriteFailed(name, Error("the link has no target"));
      st = RemoveExisting(parent, last);
      if (st && ::symlinkat(to, parent, last.c_str()) != 0)
        st = Failf(ErrorCode::kIO, "{}", ErrnoText(errno));
    } else {
      return WriteFile(e, parent, last, name);
    }
    if (!st) return WriteFailed(name, st.error());
    return {};
  }

 private:
  // The directory that the first n components name, made when missing. The
  // last one opened serves the entries after it that share it: archives list
  // a directory's files together. The kept descriptor stays valid: no later
  // entry can replace a directory (unlinkat without AT_REMOVEDIR refuses it).
  Result<std::optional<int>> Dir(const std::vector<std::string>& parts, std::size_t n) {
    if (!dir_ || dir_parts_.size() != n ||
        !std::equal(dir_parts_.begin(), dir_parts_.end(), parts.begin())) {
      auto opened = OpenDir(root_, parts, n, true);
      if (!opened) return std::unexpected(opened.error());
      if (!*opened) return std::optional<int>{};
      dir_ = std::move(**opened);
      dir_parts_.assign(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return std::optional<int>(dir_.get());
  }

  Status WriteFile(archive_entry* e, int parent, const std::string& last, const std::string& name) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(::openat(parent, last.c_str(), kFlags, 0600));
    // An earlier entry of the same name (a file, or a link that must not be
    // written through) goes.
    if (!fd && errno == EEXIST) {
      if (Status st = RemoveExisting(parent, last); !st) return WriteFailed(name, st.error());
      fd.Reset(::openat(parent, last.c_str(), kFlags, 0600));
    }
    if (!fd || ::fchmod(fd.get(), 0600) != 0) return WriteFailed(name, Error(ErrnoText(errno)));
    // Over the budget, the file being written goes.
    auto count = [&](std::uint64_t n) {
      Status st = Count(n);
      if (!st) ::unlinkat(parent, last.c_str(), 0);
      return st;
    };
    // The size a header claims is known before any data; a sparse entry
    // claims its holes too.
    std::uint64_t counted = 0;
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0) {
      counted = static_cast<std::uint64_t>(archive_entry_size(e));
      if (auto st = count(counted); !st) return st;
    }
    off_t end = 0;
    for (;;) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int r = archive_read_data_block(a_, &buf, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return Failf("cannot unpack {}: {}: {}", path_, name, ArchiveError(a_));
      // Data beyond the claimed size (or without a claim) counts as it comes.
      const auto reach = static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0)) + size;
      if (reach > counted) {
        if (auto st = count(reach - counted); !st) return st;
        counted = reach;
      }
      // Blocks come at their offsets; a gap stays a hole rather than zeros.
      if (auto st = WriteAll(fd.get(), static_cast<const char*>(buf), size, offset); !st) {
        return WriteFailed(name, st.error());
      }
      end = std::max<off_t>(end, offset + static_cast<off_t>(size));
    }
    // A sparse file may end in a hole.
    if (archive_entry_sparse_count(e) > 0 && archive_entry_size_is_set(e) &&
        archive_entry_size(e) > end && ::ftruncate(fd.get(), archive_entry_size(e)) != 0) {
      return WriteFailed(name, Error(ErrnoText(errno)));
    }
    if (::close(fd.Release()) != 0) return WriteFailed(name, Error(ErrnoText(errno)));
    return {};
  }

  // Adds n bytes to what the archive has unpacked; over the limit, the
  // unpacking fails.
  Status Count(std::uint64_t n) {
    if (limits_.max_bytes != 0 && (n > limits_.max_bytes || bytes_ > limits_.max_bytes - n)) {
      return Failf("cannot unpack {}: it unpacks to more than {} bytes", path_, limits_.max_bytes);
    }
    bytes_ += n;
    return {};
  }

  // The components of an entry's path or link target below the root (as
  // Components), or an error past the limits on paths.
  Result<std::optional<std::vector<std::string>>> PathOf(std::string_view path) const {
    if (path.size() > kMaxPathBytes) {
      return Failf("cannot unpack {}: an entry's path is longer than {} bytes", path_,
                   kMaxPathBytes);
    }
    auto parts = Components(path);
    if (parts && parts->size() > kMaxPathComponents) {
      return Failf("cannot unpack {}: an entry's path has more than {} components", path_,
                   kMaxPathComponents);
    }
    return parts;
  }

  Status Skip(const std::string& name, std::string_view why) {
    plog::Debug("skipping {} in {}: {}", name, path_, why);
    return {};
  }

  Status WriteFailed(const std::string& name, const Error& why) {
    return Failf(ErrorCode::kIO, "cannot unpack {}: cannot write {}: {}", path_, name,
                 why.message());
  }

  ::archive* a_;
  int root_;
  const std::string& path_;
  UniqueFd dir_;
  std::vector<std::string> dir_parts_;
  Limits limits_;
  std::uint64_t entries_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace

Status Unpack(const std::string& archive_path, const std::string& dest_dir, const Limits& limits) {
  auto format = std::find_if(kFormats.begin(), kFormats.end(),
                             [&](const Format& f) { return archive_path.ends_with(f.ending); });
  if (format == kFormats.end()) {
    return Failf("cannot unpack {}: unrecognised archive format", archive_path);
  }

  UniqueFd root(::open(dest_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return Failf(ErrorCode::kIO, "cannot unpack into {}: {}", dest_dir, ErrnoText(errno));

  std::unique_ptr<::archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) return Failf("cannot unpack {}: out of memory", archive_path);
  if (EnableFormat(a.get(), *format) != ARCHIVE_OK) {
    return Failf("cannot unpack {}: {}", archive_path, ArchiveError(a.get()));
  }
  if (archive_read_open_filename(a.get(), archive_path.c_str(), kReadBlock) != ARCHIVE_OK) {
    return Failf("cannot unpack {}: {}", archive_path, ArchiveError(a.get()));
  }
  // Without this, content that is not compressed at all would pass.
  if (archive_filter_code(a.get(), 0) != format->filter) {
    return Failf("cannot unpack {}: not a {} archive", archive_path, format->ending);
  }

  Unpacker unpacker(a.get(), root.get(), archive_path, limits);
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Failf("cannot unpack {}: {}", archive_path, ArchiveError(a.get()));
    if (auto st = unpacker.Entry(entry); !st) return st;
  }
  return {};
}

}  // namespace platform::archive
