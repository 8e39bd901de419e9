// Temporary files and directories, whole-file reads and writes, tree removal
// and the ordered walk of a tree. Symbolic links are never followed by the
// removal nor by the walk.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.h"

namespace platform::fs {

// The temporary folder by the text of TMPDIR (nullptr: unset): the text when
// it is not empty, else "/tmp"; without trailing slashes.
std::string TempDirectory(const char* tmpdir);

// Creates a new file (0600) or directory (0700) in dir named prefix followed
// by a random decimal number, never one that exists already, and returns its
// path. The modes do not depend on the umask. The file is closed again; it
// is empty.
Result<std::string> CreateTempFile(const std::string& dir, std::string_view prefix);
Result<std::string> CreateTempDir(const std::string& dir, std::string_view prefix);

// Replaces the content of the file at path, creating it (0600) if missing.
Status WriteFile(const std::string& path, std::string_view content);
Result<std::string> ReadFile(const std::string& path);

// How ReplaceFile makes the new file.
struct ReplaceOptions {
  mode_t mode = 0600;  // less the umask
  bool sync = false;   // the content reaches the disk before the rename
};

// Gives the file name in the folder dirfd (AT_FDCWD: the working one) the
// content, whole: it is written into a new file beside it, under a random
// name and with O_EXCL|O_NOFOLLOW so that nothing planted there is opened,
// which is then renamed over name. A reader sees the old content or the new,
// never part. Only a regular file, or nothing, is replaced: renaming over a
// symbolic link or a device would swap the link or node itself; that is an
// error of code kRefusedByPolicy. shown names the file in error texts.
Status ReplaceFileAt(int dirfd, const std::string& name, std::string_view content,
                     const ReplaceOptions& options, std::string_view shown);
// ReplaceFileAt for a path, in its folder.
Status ReplaceFile(const std::string& path, std::string_view content,
                   const ReplaceOptions& options = {});
// Whether ReplaceFileAt may replace name: no error when it is missing or a
// regular file.
Status CheckReplaceableAt(int dirfd, const std::string& name, std::string_view shown);

// Removes path and, for a directory, everything below it. A symbolic link is
// removed itself, never what it points to. A missing path is no error; the
// first failure is returned, but removal goes on with the rest. Any depth is
// removed without recursion, with a few descriptors, and paths below path
// may be longer than PATH_MAX.
Status RemoveAll(const std::string& path);

// Owns a file: its owner removes it with Remove(), where a failure can be
// reported (the file may hold a credential). The destructor removes what is
// left as a last resort, on a way out that skipped Remove(), and cannot
// report a failure: this layer has no log.
class FileGuard {
 public:
  FileGuard() = default;
  explicit FileGuard(std::string path) : path_(std::move(path)) {}
  FileGuard(FileGuard&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  FileGuard& operator=(FileGuard&& other) noexcept;
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;
  ~FileGuard() { (void)Remove(); }

  const std::string& path() const { return path_; }
  // Removes the file now; a missing file is no error. The guard owns nothing
  // afterwards, whether or not the removal failed.
  Status Remove();
  // Gives up ownership: the file stays.
  std::string Release() { return std::exchange(path_, {}); }

 private:
  std::string path_;
};

// Owns a directory tree, as FileGuard owns a file: Remove() (RemoveAll)
// reports, the destructor is the last resort.
class DirGuard {
 public:
  DirGuard() = default;
  explicit DirGuard(std::string path) : path_(std::move(path)) {}
  DirGuard(DirGuard&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  DirGuard& operator=(DirGuard&& other) noexcept;
  DirGuard(const DirGuard&) = delete;
  DirGuard& operator=(const DirGuard&) = delete;
  ~DirGuard() { (void)Remove(); }

  const std::string& path() const { return path_; }
  Status Remove();
  std::string Release() { return std::exchange(path_, {}); }

 private:
  std::string path_;
};

enum class FileType { Regular, Directory, Symlink, Other };

struct FileInfo {
  FileType type = FileType::Other;
  std::uint64_t size = 0;
  mode_t mode = 0;  // permission bits
  // Which file it is: several names of one file share both.
  dev_t device = 0;
  ino_t inode = 0;
};

// Called for every entry of a walk. error is set when the entry could not be
// examined (info is then empty) or, for a directory, when it could not be
// read (its content is not visited). Returning an error ends the walk.
using WalkFunc = std::function<Status(const std::string& path, const FileInfo& info,
                                      const std::optional<Error>& error)>;

// Visits root itself, then depth-first the entries of each directory in the
// byte order of their names, a directory's content right after the directory.
// Symbolic links are reported, not followed. Returns the first error that fn
// returned. Any depth is walked without recursion; an entry whose path is
// too long for the system to examine is reported with an error.
Status Walk(const std::string& root, const WalkFunc& fn);

namespace internal {
// CreateTempFile/CreateTempDir with the directory and the source of random
// numbers given, so that collisions can be staged.
Result<std::string> CreateTemp(const std::string& dir, std::string_view prefix, bool directory,
                               const std::function<std::uint32_t()>& random);
}  // namespace internal

}  // namespace platform::fs
