/*
 * Checks that FileView gives the right bytes from a named file, a partly read descriptor and a
 * pipe, and what it does when moved, empty, missing or too large to map. The last case runs in a
 * forked child, which lowers its own address-space limit and reports through its exit status.
 */
#include "platform/fs/mapped.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "platform/fs/unique_fd.h"
#include "support/temp_dir.h"

namespace platform::fs {
namespace {

// Bigger than one read block, every byte value.
std::string Content() {
  std::string s;
  // 131 is odd, so each run of 256 bytes holds every value once: 0, 131, 6 (262 - 256) and so on.
  // The extra 17 bytes keep the size off a round block boundary.
  for (std::size_t i = 0; i < (3u << 20) + 17; ++i) s.push_back(static_cast<char>(i * 131 % 256));
  return s;
}

TEST(FileView, GivesTheWholeContentOfFilesAndPipes) {
  const std::string content = Content();
  auto path = CreateTempFile(testsupport::TempFolder(), "ostrel-mapped-test");
  ASSERT_TRUE(path);
  FileGuard remove(*path);
  ASSERT_TRUE(WriteFile(*path, content));

  auto mapped = FileView::Open(*path);
  ASSERT_TRUE(mapped) << mapped.error().message();
  EXPECT_TRUE(mapped->data() == content);

  // Standard input that has been read from: the rest only.
  UniqueFd fd(::open(path->c_str(), O_RDONLY));
  ASSERT_EQ(::lseek(fd.get(), 5, SEEK_SET), 5);
  auto rest = FileView::FromFd(fd.get(), "standard input");
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->data() == std::string_view(content).substr(5));

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd in(p[0]);
  // The content is far larger than a pipe normally holds, so writing it on the reading thread
  // would block. The lambda owns the write end, which closes with the thread and so lets the
  // reader see the end.
  std::thread writer([&, out = UniqueFd(p[1])] {
    std::string_view left = content;
    while (!left.empty()) {
      const ssize_t n = ::write(out.get(), left.data(), left.size());
      if (n <= 0) return;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
  });
  auto piped = FileView::FromFd(in.get(), "pipe");
  writer.join();
  ASSERT_TRUE(piped);
  EXPECT_TRUE(piped->data() == content);

  // Moving keeps the view; the moved-from one is empty.
  FileView moved = std::move(*mapped);
  EXPECT_TRUE(moved.data() == content);
  EXPECT_TRUE(mapped->data().empty());

  ASSERT_TRUE(WriteFile(*path, ""));
  auto empty = FileView::Open(*path);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->data().empty());

  auto missing = FileView::Open(*path + ".missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find(".missing"), std::string::npos);
}

// A mapping can fail for want of address space (a sanitizer's layout leaves
// little); the view then fails too, rather than allocating the file's size.
TEST(FileView, AFileTooLargeToMapFailsWithoutAllocatingItsSize) {
  auto path = CreateTempFile(testsupport::TempFolder(), "ostrel-mapped-test");
  ASSERT_TRUE(path);
  FileGuard remove(*path);
  {
    UniqueFd fd(::open(path->c_str(), O_WRONLY));
    ASSERT_EQ(::ftruncate(fd.get(), off_t{1} << 40), 0);  // a tebibyte of hole
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    // The first field of statm is the process's size in pages. The cap allows 256 MiB on top, far
    // below the file's 2^40 bytes.
    const rlim_t cap = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20);
    const rlimit limit{cap, cap};
    // The child exits with 3 here, 1 if a view was returned, 2 for a different error and 0 for the
    // expected one. _exit runs no destructors, so the child's copy of the guard leaves the file
    // alone.
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    auto view = FileView::Open(*path);
    if (view) ::_exit(1);
    const bool ok = view.error().code() == ErrorCode::kIO &&
                    view.error().message() == "cannot read " + *path + ": Cannot allocate memory";
    ::_exit(ok ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

}  // namespace
}  // namespace platform::fs
