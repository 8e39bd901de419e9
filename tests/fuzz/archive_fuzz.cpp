// Unpacking any archive into a fresh directory <root>/work that has a
// sentinel directory beside it: whatever the entries, nothing may be written
// outside work (the sentinel and the archive keep their content and link
// counts), what is written is owner-only, and removing the unpacked tree
// must not reach outside it either, and the files made stay within the
// byte budget (holes counted, and every name of a file counting its size)
// and the limits on path depth. The archive format follows the input's
// leading magic bytes; anything else is tried as a plain tar.
//
// OSTREL_FUZZ_ARCHIVE_ROOT names an empty directory to use as <root>, so
// that seeds can hold absolute links into it; else one is made in $TMPDIR.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz.h"
#include "platform/archive/archive.h"
#include "platform/fs/fs.h"

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kKeep = "keep this";

struct Root {
  std::string dir;
  std::string work;
  std::string sentinel;
};

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  fuzz::Check(!ec, "cannot list " + dir);
  std::sort(names.begin(), names.end());
  return names;
}

const Root& TheRoot() {
  static const Root root = [] {
    Root r;
    if (const char* env = std::getenv("OSTREL_FUZZ_ARCHIVE_ROOT"); env != nullptr && *env != 0) {
      r.dir = env;
    } else {
      auto made = platform::fs::CreateTempDir("ostrel-fuzz-archive-");
      fuzz::Check(made.has_value(), "cannot make a temporary directory");
      r.dir = *made;
      std::atexit([] { (void)platform::fs::RemoveAll(TheRoot().dir); });
    }
    fuzz::Check(Names(r.dir).empty(), "the archive root is not empty");
    r.work = r.dir + "/work";
    r.sentinel = r.dir + "/sentinel";
    fuzz::Check(::mkdir(r.sentinel.c_str(), 0700) == 0, "cannot make the sentinel");
    fuzz::Check(platform::fs::WriteFile(r.sentinel + "/keep", kKeep).has_value(),
                "cannot write the sentinel");
    return r;
  }();
  return root;
}

std::string_view Ending(std::string_view in) {
  if (in.starts_with("\x1f\x8b")) return ".tar.gz";
  if (in.starts_with("BZh")) return ".tar.bz2";
  if (in.starts_with(std::string_view("\xfd"
                                      "7zXZ\0",
                                      6)))
    return ".tar.xz";
  if (in.starts_with("\x28\xb5\x2f\xfd")) return ".tar.zst";
  if (in.starts_with("PK")) return ".zip";
  return ".tar";
}

void CheckOutside(const Root& root, const std::vector<std::string>& expected,
                  const std::string& archive, std::string_view when) {
  const std::string at = " (" + std::string(when) + ")";
  fuzz::Check(Names(root.dir) == expected, "something was written beside the work directory" + at);
  fuzz::Check(Names(root.sentinel) == std::vector<std::string>{"keep"},
              "something was written into the sentinel" + at);
  struct stat st {};
  const std::string keep = root.sentinel + "/keep";
  fuzz::Check(::lstat(keep.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1,
              "the sentinel file was replaced or linked" + at);
  auto content = platform::fs::ReadFile(keep);
  fuzz::Check(content && *content == kKeep, "the sentinel file changed" + at);
  fuzz::Check(::lstat(archive.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1,
              "the archive was replaced or linked" + at);
}

// Below the file size limit set at start, so that the budget is what stops
// an archive that inflates a lot.
constexpr platform::archive::Limits kBudget{.max_bytes = 32 << 20, .max_entries = 10000};

void CheckWritten(const std::string& work) {
  // Every name counts: a hard link costs its target's size again.
  std::uint64_t bytes = 0;
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    const std::string path = it->path();
    fuzz::Check(static_cast<std::size_t>(it.depth()) < platform::archive::kMaxPathComponents,
                "a path deeper than the limit: " + path);
    fuzz::Check(::lstat(path.c_str(), &st) == 0, "cannot examine " + path);
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISREG(st.st_mode)) {
      fuzz::Check((st.st_mode & 07777) == 0600, "a file that is not owner-only: " + path);
      bytes += static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      fuzz::Check((st.st_mode & 07777) == 0700, "a directory that is not owner-only: " + path);
    } else {
      fuzz::Check(false, "a device, FIFO or socket was made: " + path);
    }
  }
  fuzz::Check(!ec, "cannot walk the unpacked tree");
  fuzz::Check(bytes <= kBudget.max_bytes, "more was unpacked than the byte budget allows");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Some inputs inflate a lot; the files stay small and their writes fail.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{64 << 20, 64 << 20};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  (void)TheRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Root& root = TheRoot();
  const auto input = fuzz::Bytes(data, size);
  const std::string name = "input" + std::string(Ending(input));
  const std::string archive = root.dir + "/" + name;
  fuzz::Check(platform::fs::WriteFile(archive, input).has_value(), "cannot write the archive");
  fuzz::Check(::mkdir(root.work.c_str(), 0700) == 0, "cannot make the work directory");

  // Failing is fine; writing outside, or more than the budget, is not.
  (void)platform::archive::Unpack(archive, root.work, kBudget);
  CheckOutside(root, {name, "sentinel", "work"}, archive, "after unpacking");
  CheckWritten(root.work);

  auto removed = platform::fs::RemoveAll(root.work);
  fuzz::Check(removed.has_value(), "the unpacked tree cannot be removed");
  CheckOutside(root, {name, "sentinel"}, archive, "after removal");
  fuzz::Check(::unlink(archive.c_str()) == 0, "cannot remove the archive");
  return 0;
}
