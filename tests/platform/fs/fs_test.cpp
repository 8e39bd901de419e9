/*
 * Exercises the file helpers on a real directory tree: temporary names and modes, writing and
 * replacing, guards, recursive removal and the ordered walk. The fixture gives each test a scratch
 * directory and points TMPDIR at it, so temporary files land beside those the test makes. The
 * deep-tree tests build chains level by level through descriptors and run the code under test on a
 * small stack. Umask, descriptor limit and directory modes outlast a single call, so the tests
 * that change them also put them back.
 */
#include "platform/fs/fs.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace {

namespace fs = platform::fs;
namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// dir + "/" + prefix + at least one decimal digit, nothing else.
bool IsTempName(const std::string& path, const std::string& dir, const std::string& prefix) {
  // The size check refuses a bare prefix, since all_of over an empty range is true. With dir "/t"
  // and prefix "tessor", "/t/tessor42" passes and "/t/tessor-config7" fails at the '-'.
  std::string head = dir + "/" + prefix;
  if (!path.starts_with(head) || path.size() == head.size()) return false;
  return std::all_of(path.begin() + static_cast<std::ptrdiff_t>(head.size()), path.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // lstat examines the entry itself, so a symlink gives its own mode and not its target's. The
  // mask below drops the file type, which lets results compare with plain values like 0600.
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A private scratch directory that TMPDIR points at for the test's length.
class FsTest : public ::testing::Test {
 protected:
  // The directory is made before TMPDIR points into it, and goes after
  // TMPDIR is put back.
  FsTest() : scratch_("ostrel-fs-test"), dir_(scratch_.path()), tmpdir_("TMPDIR", dir_) {}
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }
  void MakeFile(const std::string& rel, const std::string& content = "x") const {
    stdfs::create_directories(stdfs::path(Path(rel)).parent_path());
    ASSERT_TRUE(fs::WriteFile(Path(rel), content));
  }

  // Declaration order decides construction, whatever the initializer list says: dir_ is taken from
  // scratch_ and tmpdir_ reads dir_, so moving one up would use a member not yet built.
  testsupport::TempDir scratch_;
  std::string dir_;
  testsupport::EnvGuard tmpdir_;
};

TEST_F(FsTest, TempNamesArePrefixPlusDecimalInTmpdir) {
  for (const char* prefix : {"kubeconfig", "tessor-config", "tessor"}) {
    auto file = fs::CreateTempFile(testsupport::TempFolder(), prefix);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_TRUE(IsTempName(*file, dir_, prefix)) << *file;
    auto dir = fs::CreateTempDir(testsupport::TempFolder(), prefix);
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_TRUE(IsTempName(*dir, dir_, prefix)) << *dir;
    EXPECT_TRUE(stdfs::is_directory(*dir));
  }
}

TEST_F(FsTest, TempDirectoryFallsBackToTmp) {
  const std::vector<std::pair<const char*, std::string>> cases{
      {nullptr, "/tmp"}, {"", "/tmp"}, {"/var/x/", "/var/x"}, {"/", "/"}};
  for (const auto& [value, want] : cases) {
    if (value) {
      setenv("TMPDIR", value, 1);
    } else {
      unsetenv("TMPDIR");
    }
    EXPECT_EQ(fs::TempDirectory(value), want) << (value ? value : "(unset)");
  }
}

TEST_F(FsTest, TempModesAreOwnerOnlyWhateverTheUmask) {
  // A umask of 0777 strips every permission bit from the mode given at creation, so 0600 and 0700
  // cannot come from that mode alone. A umask of 0 shows that no extra bits get in.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
    mode_t old = umask(mask);
    auto file = fs::CreateTempFile(testsupport::TempFolder(), "kubeconfig");
    auto dir = fs::CreateTempDir(testsupport::TempFolder(), "tessor");
    // Put back before the assertions, because a failing ASSERT returns from the test and the umask
    // belongs to the whole process.
    umask(old);
    ASSERT_TRUE(file && dir);
    EXPECT_EQ(ModeOf(*file), 0600u) << "umask " << mask;
    EXPECT_EQ(ModeOf(*dir), 0700u) << "umask " << mask;
  }
}

TEST_F(FsTest, ExistingNamesAreSkippedNeverReused) {
  MakeFile("kubeconfig1", "someone else's");
  ASSERT_EQ(symlink("/etc/passwd", Path("kubeconfig2").c_str()), 0);
  stdfs::create_directory(Path("tessor1"));
  for (bool directory : {false, true}) {
    // For files, 1 meets the regular file, 2 the symlink, 1 the file again, and 3 is free. For
    // directories 1 is taken and 2 is free, so the last two numbers stay unused. The queue is made
    // anew for each round; a fifth request would read it empty.
    std::deque<std::uint32_t> numbers{1, 2, 1, 3};
    auto next = [&numbers] {
      auto n = numbers.front();
      numbers.pop_front();
      return n;
    };
    auto got = fs::internal::CreateTemp(dir_, directory ? "tessor" : "kubeconfig", directory, next);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, directory ? Path("tessor2") : Path("kubeconfig3"));
  }
  EXPECT_EQ(*fs::ReadFile(Path("kubeconfig1")), "someone else's");
  EXPECT_TRUE(stdfs::is_symlink(Path("kubeconfig2")));

  // A source that only ever gives a taken name shows that the number of attempts is bounded: the
  // call has to fail, not loop.
  auto always_one = [] { return std::uint32_t{1}; };
  auto got = fs::internal::CreateTemp(dir_, "kubeconfig", false, always_one);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("every name tried exists"));
}

TEST_F(FsTest, CreationFailureIsAnError) {
  setenv("TMPDIR", Path("missing").c_str(), 1);
  auto file = fs::CreateTempFile(testsupport::TempFolder(), "kubeconfig");
  ASSERT_FALSE(file);
  EXPECT_THAT(file.error().message(), HasSubstr(Path("missing")));
  EXPECT_FALSE(fs::CreateTempDir(testsupport::TempFolder(), "tessor"));
}

TEST_F(FsTest, WriteFileReplacesContentAndReadFileReadsItBack) {
  auto path = fs::CreateTempFile(testsupport::TempFolder(), "kubeconfig");
  ASSERT_TRUE(path);
  // The long first write shows that the old tail is cut off: without truncation the file would
  // still hold 100000 bytes, the first five reading "short".
  ASSERT_TRUE(fs::WriteFile(*path, std::string(100000, 'a')));
  ASSERT_TRUE(fs::WriteFile(*path, "short"));
  EXPECT_EQ(*fs::ReadFile(*path), "short");
  EXPECT_EQ(ModeOf(*path), 0600u);

  EXPECT_FALSE(fs::WriteFile(Path("no/such/dir"), "x"));
  auto missing = fs::ReadFile(Path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr(Path("missing")));
}

// The new content takes the old one's place whole, with the mode asked for;
// anything but a regular file is refused and left as it is, and no temporary
// file stays behind.
TEST_F(FsTest, ReplaceFileSwapsWholeRegularFilesOnly) {
  // A fixed umask makes the modes below predictable: 0666 & ~022 is 0644, while a requested 0644
  // comes through unchanged.
  const mode_t old_mask = umask(022);
  const std::string file = Path("port");
  ASSERT_TRUE(fs::ReplaceFile(file, "1234\n", {.mode = 0644}));
  ASSERT_TRUE(fs::ReplaceFile(file, "5678\n", {.mode = 0666, .sync = true}));
  EXPECT_EQ(*fs::ReadFile(file), "5678\n");
  EXPECT_EQ(ModeOf(file), 0644u);  // less the umask

  MakeFile("target", "precious");
  stdfs::create_symlink(Path("target"), Path("link"));
  stdfs::create_directory(Path("folder"));
  // The link's target is a regular file, so a check that followed links would accept it and the
  // refusal would be lost.
  for (const std::string name : {"link", "folder"}) {
    auto st = fs::ReplaceFile(Path(name), "new");
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().code(), platform::ErrorCode::kRefusedByPolicy);
    EXPECT_THAT(st.error().message(), HasSubstr(Path(name) + ": it is not a regular file"));
  }
  EXPECT_EQ(*fs::ReadFile(Path("target")), "precious");
  auto missing = fs::ReplaceFile(Path("no/such/folder/file"), "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), platform::ErrorCode::kIO);
  umask(old_mask);

  // The full listing is compared, so a temporary file left by a successful, a refused or a failed
  // replacement would show up as an extra name.
  std::set<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir_)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"folder", "link", "port", "target"}));
}

TEST_F(FsTest, GuardsRemoveOnScopeExitAndNeverFollowLinks) {
  MakeFile("outside/keep.txt");
  std::string file;
  std::string tree;
  {
    fs::FileGuard fg(*fs::CreateTempFile(testsupport::TempFolder(), "kubeconfig"));
    fs::DirGuard dg(*fs::CreateTempDir(testsupport::TempFolder(), "tessor"));
    file = fg.path();
    tree = dg.path();
    MakeFile(tree.substr(dir_.size() + 1) + "/a/b/c.json");
    MakeFile(tree.substr(dir_.size() + 1) + "/a/ro.json");
    // A read-only file can still be unlinked, since that takes write permission on its directory
    // and not on the file.
    chmod((tree + "/a/ro.json").c_str(), 0400);
    ASSERT_EQ(symlink(Path("outside").c_str(), (tree + "/a/link").c_str()), 0);
    ASSERT_EQ(symlink(Path("outside/keep.txt").c_str(), (tree + "/filelink").c_str()), 0);
    // A guard moved from does nothing; the one moved to does the removal.
    fs::DirGuard moved = std::move(dg);
    EXPECT_TRUE(dg.path().empty());
  }
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(file)));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tree)));
  EXPECT_TRUE(stdfs::exists(Path("outside/keep.txt")));

  // Release hands over the path and leaves the guard nothing to remove, so destroying a guard
  // moved from the released one must not delete the file either.
  fs::FileGuard released(*fs::CreateTempFile(testsupport::TempFolder(), "kubeconfig"));
  std::string kept = released.Release();
  { fs::FileGuard gone = std::move(released); }
  EXPECT_TRUE(stdfs::exists(kept));
  EXPECT_TRUE(fs::RemoveAll(Path("does-not-exist")));
}

// Runs fn on a thread of its own whose stack is 256 KiB: a tree of tens of
// thousands of levels overflows it if anything recurses once per level.
void OnSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  // pthread_create wants a plain function with a void* argument, so the lambda captures nothing
  // and fn travels by address. The join keeps the caller, and with it fn, in place until the
  // thread is done.
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Makes `depth` directories named `name`, each in the one before, below
// dir; calls at(level, fd) in each (level 1 is the first made). One
// descriptor open at a time, and no path longer than a name: the chain
// may be longer than PATH_MAX.
void MakeChain(const std::string& dir, int depth, const char* name,
               const std::function<void(int, int)>& at = {}) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << dir;
  for (int level = 1; level <= depth; ++level) {
    ASSERT_EQ(mkdirat(fd, name, 0700), 0) << "level " << level;
    // The child can only be opened through its parent, so the parent is closed after this call.
    // Closing it ahead of the assertion means a failed open leaves no descriptor behind.
    int next = openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    ASSERT_GE(next, 0) << "level " << level;
    fd = next;
    if (at) at(level, fd);
  }
  close(fd);
}

// 60 000 nested directories (a path of 120 000 bytes) with files and links
// along the way go on a 256 KiB stack and with at most 24 more descriptors,
// and the links' targets outside stay.
TEST_F(FsTest, RemoveAllTakesAnyDepthWithoutRecursion) {
  MakeFile("outside/keep.txt", "keep");
  const std::string outside = Path("outside");
  auto tree = fs::CreateTempDir(testsupport::TempFolder(), "tessor");
  ASSERT_TRUE(tree);
  constexpr int kDepth = 60000;
  // Every 10000th level, six in all, also gets three links, a file and an empty directory, so
  // removal meets mixed content at several depths.
  MakeChain(*tree, kDepth, "d", [&](int level, int fd) {
    if (level % 10000 != 0) return;
    ASSERT_EQ(symlinkat(outside.c_str(), fd, "dirlink"), 0);
    ASSERT_EQ(symlinkat((outside + "/keep.txt").c_str(), fd, "filelink"), 0);
    // This link leads back to the parent directory, so following it would send the removal up the
    // tree again.
    ASSERT_EQ(symlinkat("..", fd, "up"), 0);
    int file = openat(fd, "core_v1_pods.json", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    close(file);
    ASSERT_EQ(mkdirat(fd, "empty", 0700), 0);
  });

  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // The lowest free descriptor number plus 24.
  const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit few = before;
  // The limit bounds descriptor numbers, not how many are open. If the lowest free number is 5,
  // the limit becomes 29 and at most 5 to 28 can be handed out, which is 24. Only the soft limit
  // changes, so it can be raised again without privilege.
  few.rlim_cur = static_cast<rlim_t>(lowest + 24);
  platform::Status removed;
  OnSmallStack([&] {
    // The limit holds for the whole process, not just this thread, so it is put back straight
    // after the removal.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    removed = fs::RemoveAll(*tree);
    setrlimit(RLIMIT_NOFILE, &before);
  });

  EXPECT_TRUE(removed) << removed.error().message().substr(0, 300);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(*tree)));
  EXPECT_EQ(*fs::ReadFile(Path("outside/keep.txt")), "keep");
}

// What cannot be removed stays, with the first failure reported; the rest of
// the tree goes, siblings after the failure included.
TEST_F(FsTest, RemoveAllGoesOnPastWhatItCannotRemove) {
  if (geteuid() == 0) GTEST_SKIP() << "root enters every directory";
  const std::string tree = Path("tree");
  MakeFile("tree/a/b/first.json");
  MakeFile("tree/a/locked/hidden.json");
  MakeFile("tree/a/z/last.json");
  MakeFile("tree/later.json");
  // Without permissions on locked its content can be neither listed nor unlinked, and the
  // directory cannot go while it is not empty.
  chmod(Path("tree/a/locked").c_str(), 0);

  auto st = fs::RemoveAll(tree);
  // Access comes back before the checks, because the recursive iterator below has to enter locked.
  chmod(Path("tree/a/locked").c_str(), 0700);

  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cannot remove " + tree + "/a/locked: Permission denied");
  std::vector<std::string> left;
  for (const auto& e : stdfs::recursive_directory_iterator(dir_))
    left.push_back(e.path().string().substr(dir_.size()));
  std::sort(left.begin(), left.end());
  // What is left is the locked directory, its file, and the two ancestors that it keeps from being
  // empty.
  EXPECT_THAT(left,
              ElementsAre("/tree", "/tree/a", "/tree/a/locked", "/tree/a/locked/hidden.json"));
}

// One call of the walk's callback, cut down to what is compared: the path below the scratch
// directory, the type, and whether an error came along. The defaulted == lets ElementsAre match
// whole records.
struct Visit {
  std::string rel;
  fs::FileType type;
  bool error;
  bool operator==(const Visit&) const = default;
};
void PrintTo(const Visit& v, std::ostream* os) {
  *os << v.rel << " type=" << static_cast<int>(v.type) << (v.error ? " error" : "");
}

TEST_F(FsTest, WalkVisitsDepthFirstInByteOrderOfNames) {
  MakeFile("root/B", "upper");
  MakeFile("root/a/x.json", "12345");
  MakeFile("root/a/sub/deep.json");
  MakeFile("root/a.json");
  MakeFile("root/a-b");
  MakeFile("root/\xc3\xa9");  // bytes above ASCII sort last
  stdfs::create_directories(Path("root/empty"));
  MakeFile("outside/secret.json");
  // The link is reported as an entry of its own and not entered, so outside/secret.json is missing
  // from the expected list.
  ASSERT_EQ(symlink(Path("outside").c_str(), Path("root/link").c_str()), 0);

  std::vector<Visit> seen;
  auto st = fs::Walk(Path("root"), [&](const std::string& path, const fs::FileInfo& info,
                                       const std::optional<platform::Error>& err) {
    seen.push_back({path.substr(dir_.size()), info.type, err.has_value()});
    if (path.ends_with("x.json")) {
      EXPECT_EQ(info.size, 5u);
      EXPECT_EQ(info.mode, 0600u);
    }
    return platform::Status{};
  });
  ASSERT_TRUE(st);
  using T = fs::FileType;
  // Names are ordered within one directory, not as full paths. Sorted as whole strings, root/a-b
  // and root/a.json would come before root/a/sub, since '-' is 0x2d, '.' 0x2e and '/' 0x2f. Here
  // everything inside a follows a directly, and 'B' (0x42) precedes 'a' (0x61).
  EXPECT_THAT(
      seen,
      ElementsAre(Visit{"/root", T::Directory, false}, Visit{"/root/B", T::Regular, false},
                  Visit{"/root/a", T::Directory, false}, Visit{"/root/a/sub", T::Directory, false},
                  Visit{"/root/a/sub/deep.json", T::Regular, false},
                  Visit{"/root/a/x.json", T::Regular, false}, Visit{"/root/a-b", T::Regular, false},
                  Visit{"/root/a.json", T::Regular, false},
                  Visit{"/root/empty", T::Directory, false}, Visit{"/root/link", T::Symlink, false},
                  Visit{"/root/\xc3\xa9", T::Regular, false}));
}

// A chain as deep as paths allow is walked on a 256 KiB stack; the first
// entry whose path is too long is reported with an error.
TEST_F(FsTest, WalkTakesAnyDepthWithoutRecursion) {
  const std::string root = Path("root");
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  // Past PATH_MAX (4096) by a few levels.
  const int depth = static_cast<int>((4200 - root.size()) / 2);
  // Each level adds the two bytes "/d". With a root path of 40 bytes the depth is (4200 - 40) / 2
  // = 2080, and the deepest path is 4200 bytes long.
  MakeChain(root, depth, "d", [](int, int fd) {
    // Before the next level in walk order.
    int file = openat(fd, "a", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    close(file);
  });
  std::size_t dirs = 0;
  std::size_t files = 0;
  std::optional<platform::Error> error;
  platform::Status walked;
  OnSmallStack([&] {
    walked = fs::Walk(root,
                      [&](const std::string&, const fs::FileInfo& info,
                          const std::optional<platform::Error>& err) -> platform::Status {
                        if (err) {
                          error = err;
                          return platform::Fail(*err);
                        }
                        (info.type == fs::FileType::Directory ? dirs : files)++;
                        return {};
                      });
  });

  ASSERT_FALSE(walked);
  ASSERT_TRUE(error);
  EXPECT_THAT(error->message(), HasSubstr("File name too long"));
  // Every directory whose path fits, and its file (the deepest one's maybe).
  EXPECT_GE(dirs, 4096 / 2 - root.size() / 2);
  EXPECT_LE(dirs, static_cast<std::size_t>(depth));
  // A file's path is as long as that of the directory one level further down, so the deepest
  // directory that fits loses its file. The check leaves room for one more to be missing.
  EXPECT_GE(files + 1, dirs - 1);
  ASSERT_TRUE(fs::RemoveAll(root));
}

TEST_F(FsTest, WalkStopsAtTheFirstErrorTheCallbackReturns) {
  MakeFile("root/a/1");
  MakeFile("root/a/2");
  MakeFile("root/b/3");
  std::vector<std::string> seen;
  auto st = fs::Walk(Path("root"),
                     [&](const std::string& path, const fs::FileInfo&,
                         const std::optional<platform::Error>&) -> platform::Status {
                       seen.push_back(path.substr(dir_.size()));
                       // Failing at the second file leaves root/b unvisited, and the walk returns
                       // the callback's own message.
                       if (path.ends_with("/2")) return platform::Fail("stop here");
                       return {};
                     });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stop here");
  EXPECT_THAT(seen, ElementsAre("/root", "/root/a", "/root/a/1", "/root/a/2"));
}

TEST_F(FsTest, WalkPassesErrorsReachingEntriesToTheCallback) {
  // A missing root cannot be examined.
  std::vector<std::string> errors;
  // Returning the error it was given ends the walk, which is why exactly one is expected each
  // time.
  auto collect = [&](const std::string&, const fs::FileInfo&,
                     const std::optional<platform::Error>& err) -> platform::Status {
    if (err) {
      errors.push_back(err->message());
      return platform::Fail(*err);
    }
    return {};
  };
  auto st = fs::Walk(Path("missing"), collect);
  ASSERT_FALSE(st);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr(Path("missing")));

  if (geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  MakeFile("root/locked/hidden.json");
  chmod(Path("root/locked").c_str(), 0);
  errors.clear();
  std::vector<std::string> seen;
  st = fs::Walk(Path("root"), [&](const std::string& path, const fs::FileInfo& info,
                                  const std::optional<platform::Error>& err) {
    seen.push_back(path.substr(dir_.size()));
    // Examining locked needs only search permission on its parent; listing it is what fails. The
    // error therefore comes with a filled-in info, and in place of a plain visit, so locked is
    // seen once.
    if (err) {
      EXPECT_EQ(info.type, fs::FileType::Directory);
    }
    return collect(path, info, err);
  });
  chmod(Path("root/locked").c_str(), 0700);
  ASSERT_FALSE(st);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr(Path("root/locked")));
  EXPECT_THAT(seen, ElementsAre("/root", "/root/locked"));
}

}  // namespace
