/*
 * Builds archives in a temporary directory, unpacks them with Unpack and compares what is on disk
 * with what should be there. Most inputs come from WriteArchive, which uses libarchive's writer
 * and can give a file a name that does not match its form; sparse entries come from a test helper.
 * The tests cover the supported endings, entries that try to leave the destination, damaged input,
 * and limits on size, entry count and path length. Unpack writes into a directory that must
 * already exist, and after a failure the entries before the failing one remain, so tests that
 * compare the whole destination empty it before each case.
 */
#include "platform/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "support/sparse_tar.h"
#include "support/temp_dir.h"

namespace {

namespace stdfs = std::filesystem;
using platform::archive::Unpack;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// One archive member as the tests describe it. The order of the list is the order in the archive,
// which matters where a later entry goes through or replaces an earlier one.
struct Entry {
  enum Kind { File, Dir, Symlink, Hardlink, Fifo, CharDevice };
  std::string path;
  Kind kind = File;
  std::string data;  // the content, or the link's target
};

// Writes an archive with libarchive's own writer, in the form its name's
// ending asks for, or in the form `as` names, to stage mismatches.
void WriteArchive(const std::string& path, const std::vector<Entry>& entries,
                  std::string_view as = {}) {
  // The form is judged by its ending, so "x.tar.gz" gets gzip and "x.tar" no filter. A non-empty
  // `as` takes the place of the path here, but the file is still written under the path.
  std::string_view form = as.empty() ? std::string_view(path) : as;
  archive* a = archive_write_new();
  if (form.ends_with(".gz") || form.ends_with(".tgz")) {
    archive_write_add_filter_gzip(a);
  } else if (form.ends_with(".bz2")) {
    archive_write_add_filter_bzip2(a);
  } else if (form.ends_with(".xz")) {
    archive_write_add_filter_xz(a);
  } else if (form.ends_with(".zst")) {
    archive_write_add_filter_zstd(a);
  }
  // Zip is a container format of its own, so it has no filter above; every other form is a tar,
  // compressed or not.
  if (form.ends_with(".zip")) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.path.c_str());
    // Every entry claims 0755. The round-trip test expects 0600 and 0700, which shows that Unpack
    // does not take modes from the archive.
    archive_entry_set_perm(ae, 0755);
    switch (e.kind) {
      case Entry::File:
        archive_entry_set_filetype(ae, AE_IFREG);
        // The size has to be known when the header is written, since the header precedes the
        // content.
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::Dir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      case Entry::Symlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.data.c_str());
        break;
      case Entry::Hardlink:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.data.c_str());
        break;
      case Entry::Fifo:
        archive_entry_set_filetype(ae, AE_IFIFO);
        break;
      case Entry::CharDevice:
        archive_entry_set_filetype(ae, AE_IFCHR);
        archive_entry_set_rdev(ae, makedev(1, 3));
        break;
    }
    ASSERT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << e.path << ": " << archive_error_string(a);
    // Only files have content to write; for links the data field was already used as the target.
    if (e.kind == Entry::File && !e.data.empty()) {
      ASSERT_EQ(archive_write_data(a, e.data.data(), e.data.size()),
                static_cast<la_ssize_t>(e.data.size()));
    }
    archive_entry_free(ae);
  }
  // Closing writes out what is still buffered, so its result is checked before the handle is
  // freed.
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// Reads the bytes unchanged. A file that cannot be opened reads as an empty string.
std::string Read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Uses lstat, so a symlink reports its own mode and not its target's. The mask keeps the
// permission bits with setuid, setgid and sticky, so a stray special bit would also fail a
// comparison.
mode_t ModeOf(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every path below root, relative, symlinks not followed.
std::vector<std::string> Tree(const stdfs::path& root) {
  std::vector<std::string> out;
  // The iterator does not descend into symlinked directories by default, so a link to "/" is
  // listed but not walked. The order is unspecified, which is why callers compare without order.
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::end(it); ++it) {
    out.push_back(it->path().lexically_relative(root).string());
  }
  return out;
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override { stdfs::create_directory(work_); }

  // Declared first because the two paths below are initialised from it, and members are
  // initialised in order of declaration.
  testsupport::TempDir dir_{"ostrel-archive-test"};
  stdfs::path scratch_ = dir_.path();
  // A child of scratch_, so that an entry escaping through "../" would land in scratch_, where a
  // listing shows it.
  stdfs::path work_ = scratch_ / "work";
};

TEST_F(ArchiveTest, EverySupportedEndingRoundTrips) {
  // 307200 pseudo-random bytes hardly compress, so the content stays large in every form. The
  // fixed seed gives the same bytes on each run.
  std::string big(300 * 1024, '\0');
  std::mt19937 rng(7);
  for (auto& c : big) c = static_cast<char>(rng());
  // Covers parents with and without an entry of their own, a leading "./" that must vanish from
  // the result, a relative symlink and an empty file.
  const std::vector<Entry> tree{
      {"top.txt", Entry::File, "top"},
      {"dir/", Entry::Dir, ""},
      {"dir/a.json", Entry::File, "[1]"},
      {"dir/sub/big.bin", Entry::File, big},  // its directory has no entry of its own
      {"dir/ln", Entry::Symlink, "a.json"},
      {"./empty/", Entry::Dir, ""},
      {"dir/nothing", Entry::File, ""},
  };
  for (const char* ending :
       {".tar.gz", ".tgz", ".tar", ".tar.bz2", ".tar.xz", ".tar.zst", ".zip"}) {
    SCOPED_TRACE(ending);
    std::string path = (scratch_ / (std::string("result") + ending)).string();
    WriteArchive(path, tree);
    stdfs::path dest = scratch_ / (std::string("out") + ending);
    stdfs::create_directory(dest);

    // Owner-only modes whatever the umask (one that still lets the owner open
    // what was just made).
    mode_t old = umask(0377);
    // Under this umask a file created with 0600 would end up as 0400, since 0600 & ~0377 is 0400.
    // The modes checked below can therefore only come from setting them explicitly.
    auto st = Unpack(path, dest.string());
    // Restored before the fatal check, because the umask belongs to the whole process and would
    // otherwise affect later tests.
    umask(old);
    ASSERT_TRUE(st) << st.error().message();

    EXPECT_EQ(Read(dest / "top.txt"), "top");
    EXPECT_EQ(Read(dest / "dir/a.json"), "[1]");
    EXPECT_EQ(Read(dest / "dir/sub/big.bin"), big);
    EXPECT_EQ(Read(dest / "dir/nothing"), "");
    EXPECT_EQ(stdfs::read_symlink(dest / "dir/ln"), "a.json");
    for (const char* f : {"top.txt", "dir/a.json", "dir/sub/big.bin"}) {
      EXPECT_EQ(ModeOf(dest / f), 0600u) << f;
    }
    // "dir/sub" has no entry in the archive, so this also covers directories made only because a
    // file needs them.
    for (const char* d : {"dir", "dir/sub", "empty"}) EXPECT_EQ(ModeOf(dest / d), 0700u) << d;
  }
}

TEST_F(ArchiveTest, HostileEntriesAreSkippedAndNothingLandsOutside) {
  // A sibling of the destination, so "../outside" reaches it from inside work_.
  stdfs::path outside = scratch_ / "outside";
  stdfs::create_directory(outside);
  std::ofstream(outside / "secret.txt") << "secret";
  const std::string abs_outside = outside.string();

  // The order is part of the test: each link comes before the entries that try to use it, and
  // "good/one.json" before the hard link to it.
  const std::vector<Entry> entries{
      {"good/one.json", Entry::File, "1"},
      {"../escape.txt", Entry::File, "x"},
      {"good/../../escape2.txt", Entry::File, "x"},
      {abs_outside + "/absolute.txt", Entry::File, "x"},
      // A link out, then files written through it.
      {"link", Entry::Symlink, abs_outside},
      {"link/through.txt", Entry::File, "x"},
      {"link/made/", Entry::Dir, ""},
      {"rootlink", Entry::Symlink, "/"},
      {"rootlink" + abs_outside + "/through-root.txt", Entry::File, "x"},
      // A link to a file outside, then a file of the same name: the link is
      // replaced, the file outside untouched.
      {"innerlink", Entry::Symlink, abs_outside + "/secret.txt"},
      {"innerlink", Entry::File, "replaced"},
      // Hard links to files outside, directly or through a link.
      {"hard1", Entry::Hardlink, "../outside/secret.txt"},
      {"hard2", Entry::Hardlink, abs_outside + "/secret.txt"},
      {"hard3", Entry::Hardlink, "link/secret.txt"},
      {"fifo", Entry::Fifo, ""},
      {"good/dev", Entry::CharDevice, ""},
      // A hard link inside is fine.
      {"good/hard.json", Entry::Hardlink, "good/one.json"},
      {"good/two.json", Entry::File, "2"},
  };
  std::string path = (scratch_ / "hostile.tar.gz").string();
  WriteArchive(path, entries);

  auto st = Unpack(path, work_.string());
  // A skipped entry is not a failure, so the good entries after the hostile ones are still
  // unpacked.
  ASSERT_TRUE(st) << st.error().message();

  // Lists all of scratch_, so a file that escaped would show up as an extra name. The symlinks
  // themselves are kept; what is refused is writing through them. The three outward hard links,
  // the fifo and the device leave nothing.
  EXPECT_THAT(Tree(scratch_),
              UnorderedElementsAreArray<std::string>(
                  {"work", "outside", "outside/secret.txt", "hostile.tar.gz", "work/good",
                   "work/good/one.json", "work/good/two.json", "work/good/hard.json", "work/link",
                   "work/rootlink", "work/innerlink"}));
  EXPECT_EQ(Read(outside / "secret.txt"), "secret");
  // A count of one shows that no second name for the outside file was made anywhere, which its
  // content alone would not reveal.
  EXPECT_EQ(stdfs::hard_link_count(outside / "secret.txt"), 1u);
  EXPECT_EQ(Read(work_ / "good/one.json"), "1");
  EXPECT_EQ(Read(work_ / "good/two.json"), "2");
  // Two names, "good/one.json" and "good/hard.json", share one file, so the inner hard link is a
  // real link and not a copy.
  EXPECT_EQ(stdfs::hard_link_count(work_ / "good/one.json"), 2u);
  EXPECT_TRUE(stdfs::is_symlink(work_ / "link"));
  // The later file took the link's place. Had it been written through the link, "secret.txt" would
  // have changed.
  EXPECT_FALSE(stdfs::is_symlink(work_ / "innerlink"));
  EXPECT_EQ(Read(work_ / "innerlink"), "replaced");
}

TEST_F(ArchiveTest, DamagedMismatchedOrUnnamedArchivesFail) {
  const std::vector<Entry> small{{"a.json", Entry::File, std::string(200000, 'a')},
                                 {"b.json", Entry::File, "b"}};
  // Writes the same small content under any name, with `as` choosing a form that need not match
  // the name. It returns the path for use in the table.
  auto make = [&](const std::string& name, std::string_view as = {}) {
    std::string p = (scratch_ / name).string();
    WriteArchive(p, small, as);
    return p;
  };
  // Cuts the file to half its length on disk, so the beginning is still a valid archive of its
  // kind.
  auto truncate_half = [](const std::string& p) {
    stdfs::resize_file(p, stdfs::file_size(p) / 2);
    return p;
  };
  std::string garbage = (scratch_ / "garbage.tar.gz").string();
  std::ofstream(garbage) << std::string(4096, 'g');

  struct Case {
    std::string name;
    std::string path;
    std::string error;
  };
  // The ending decides before the content does: a proper gzip tar is refused when its name has an
  // unknown ending or none. Where the ending is known but the content differs, the archive fails
  // too. In particular, a plain tar is not accepted under a .tar.gz name.
  const std::vector<Case> cases{
      {"unrecognised ending", make("result.rar", ".tar.gz"), "unrecognised archive format"},
      {"no ending", make("result", ".tar.gz"), "unrecognised archive format"},
      {"missing", (scratch_ / "missing.tar.gz").string(), "missing.tar.gz"},
      {"truncated gzip", truncate_half(make("cut.tar.gz")), "cut.tar.gz"},
      {"truncated zip", truncate_half(make("cut.zip")), "cut.zip"},
      {"not gzip at all", garbage, "garbage.tar.gz"},
      {"plain tar named .tar.gz", make("plain.tar.gz", ".tar"), "not a .tar.gz archive"},
      {"gzip named .tar.zst", make("gz.tar.zst", ".tar.gz"), "gz.tar.zst"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = Unpack(tc.path, work_.string());
    ASSERT_FALSE(st);
    // Only a part is compared, mostly the file's name, because the rest of the text may come from
    // the library or the system.
    EXPECT_THAT(st.error().message(), HasSubstr(tc.error));
  }
}

TEST_F(ArchiveTest, AnEntryThatCannotBeWrittenFailsTheUnpacking) {
  std::string path = (scratch_ / "clash.tar.gz").string();
  // "d/x" makes d a directory, and the next entry wants a file of that name. A symlink in the way
  // is replaced, as the hostile test shows, but a directory is not.
  WriteArchive(path, {{"d/x", Entry::File, "x"},
                      {"d", Entry::File, "a file where a directory is"},
                      {"later", Entry::File, "never written"}});
  auto st = Unpack(path, work_.string());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("cannot write d"));
  // The first entry that cannot be written ends the unpacking, so the one after it is never
  // reached.
  EXPECT_FALSE(stdfs::exists(work_ / "later"));

  // Unpack does not create its destination; the error names the directory that is not there.
  auto missing_dest = Unpack(path, (scratch_ / "no-such-dir").string());
  ASSERT_FALSE(missing_dest);
  EXPECT_THAT(missing_dest.error().message(), HasSubstr("no-such-dir"));
}

}  // namespace

// Unpacking stops at the first entry that would go over a budget, before
// that entry is written in full, and the partial file goes. A sparse entry
// counts by the size it claims, so a tiny archive cannot claim a tebibyte.
// Exactly at the budget, everything unpacks.
TEST_F(ArchiveTest, BudgetOfBytesAndEntriesFailsTheUnpacking) {
  // Each file has 600 bytes, so the two together come to exactly 1200, the number the limits below
  // sit on or just under.
  const std::string kib(600, 'a');
  const std::vector<Entry> files{{"a.bin", Entry::File, kib}, {"b.bin", Entry::File, kib}};
  const std::string files_tar = (scratch_ / "files.tar.gz").string();
  WriteArchive(files_tar, files);
  // A hard link costs what its target costs.
  const std::string links_tar = (scratch_ / "links.tar.gz").string();
  // One file and two links count as 3 * 600 = 1800 bytes, although the content is stored once.
  WriteArchive(links_tar, {{"a.bin", Entry::File, kib},
                           {"l1", Entry::Hardlink, "a.bin"},
                           {"d/l2", Entry::Hardlink, "a.bin"}});
  const std::string sparse_tar = (scratch_ / "sparse.tar").string();
  {
    std::ofstream out(sparse_tar, std::ios::binary);
    // The second argument is the size claimed, the third the bytes actually stored. "huge.json"
    // claims 2^40 bytes and stores two.
    out << testsupport::SparseTarEntry("first.json", 4, "[1]\n")
        << testsupport::SparseTarEntry("huge.json", std::uint64_t{1} << 40, "[]")
        << testsupport::TarEnd();
  }
  struct Case {
    const char* name;
    std::string archive;
    platform::archive::Limits limits;
    std::string error;  // empty: unpacks
    std::vector<std::string> left;
  };
  // With 1199 bytes allowed, a.bin uses 600 and b.bin would bring the total to 1200, so only a.bin
  // is left. With 1799, the second link would reach 1800; its directory "d" has been made by then
  // and stays. The same two files also test the entry limit, with 1 and 2 allowed.
  const Case cases[] = {
      {"bytes over",
       files_tar,
       {.max_bytes = 1199},
       "it unpacks to more than 1199 bytes",
       {"a.bin"}},
      {"bytes at the limit", files_tar, {.max_bytes = 1200}, "", {"a.bin", "b.bin"}},
      {"hard links over",
       links_tar,
       {.max_bytes = 1799},
       "it unpacks to more than 1799 bytes",
       {"a.bin", "l1", "d"}},
      {"hard links at the limit", links_tar, {.max_bytes = 1800}, "", {"a.bin", "l1", "d", "d/l2"}},
      {"entries over", files_tar, {.max_entries = 1}, "it holds more than 1 entries", {"a.bin"}},
      {"entries at the limit", files_tar, {.max_entries = 2}, "", {"a.bin", "b.bin"}},
      {"a tebibyte claimed",
       sparse_tar,
       {.max_bytes = std::uint64_t{1} << 30},
       "it unpacks to more than 1073741824 bytes",
       {"first.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with an empty destination, because the listing is compared whole and
    // leftovers would count as extra names.
    stdfs::remove_all(work_);
    stdfs::create_directory(work_);
    auto st = Unpack(c.archive, work_.string(), c.limits);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), HasSubstr(c.error));
    }
    // Checked after failures as well: the entry that went over must leave no partial file, while
    // those before it stay.
    EXPECT_THAT(Tree(work_), UnorderedElementsAreArray(c.left));
  }
  // Without a budget the sparse entry is made, as a hole of its full size.
  stdfs::remove_all(work_);
  // Emptied once more, as the last case leaves "first.json" behind.
  stdfs::create_directory(work_);
  auto st = Unpack(sparse_tar, work_.string());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(stdfs::file_size(work_ / "huge.json"), std::uint64_t{1} << 40);
  EXPECT_EQ(Read(work_ / "first.json"), "[1]\n");
}

// Paths past kMaxPathBytes or kMaxPathComponents fail the unpacking at their
// entry, before any directory of theirs is made; the entries before stay for
// the caller to remove. Up to the limits, everything unpacks.
TEST_F(ArchiveTest, PathsPastTheLimitsFailTheUnpacking) {
  using platform::archive::kMaxPathBytes;
  using platform::archive::kMaxPathComponents;
  // The repeat counts, the byte sums and the message texts below are worked out from these two
  // values. A changed limit stops the build here instead of causing puzzling failures later.
  static_assert(kMaxPathBytes == 4096 && kMaxPathComponents == 256);
  auto repeat = [](std::string_view part, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += part;
    return out;
  };
  // What n nested "d" directories and a leaf in the deepest leave behind.
  auto chain = [](std::size_t n, const std::string& leaf) {
    // For example, chain(2, "f") gives "d", "d/d" and "d/d/f": every level is listed, as Tree
    // does.
    std::vector<std::string> out;
    std::string p;
    for (std::size_t i = 0; i < n; ++i) out.push_back(p += (i == 0 ? "d" : "/d"));
    if (!leaf.empty()) out.push_back(p + "/" + leaf);
    return out;
  };
  // "a/../" leaves nothing behind: a path of any length to "f.json".
  const std::string back_and_forth = repeat("a/../", 818);  // 4090 bytes
  const std::string bytes_error = "an entry's path is longer than 4096 bytes";
  const std::string components_error = "an entry's path has more than 256 components";
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string error;  // empty: unpacks
    std::vector<std::string> left;
  };
  // The prefix has 4090 bytes, so "f.json" makes 4096 and "/f.json" 4097. It also has far more
  // than 256 raw components and still unpacks, so components are counted after ".." is resolved.
  // 255 directories and a leaf make 256; 258 directories less one and a leaf make 258, which is
  // too many. The 60000 levels exceed both limits, and the byte limit is the one reported. A hard
  // link's target is held to the byte limit like an entry's own path.
  const std::vector<Case> cases{
      {"4096 bytes", {{back_and_forth + "f.json", Entry::File, "1"}}, "", {"f.json"}},
      {"4097 bytes",
       {{"first", Entry::File, "1"}, {back_and_forth + "/f.json", Entry::File, "1"}},
       bytes_error,
       {"first"}},
      {"60 000 levels",
       {{"first", Entry::File, "1"}, {repeat("d/", 60000) + "f.json", Entry::File, "1"}},
       bytes_error,
       {"first"}},
      {"256 levels", {{repeat("d/", 255) + "f", Entry::File, "1"}}, "", chain(255, "f")},
      {"257 levels, as a directory",
       {{"first", Entry::File, "1"}, {repeat("d/", 257), Entry::Dir, ""}},
       components_error,
       {"first"}},
      {"257 levels, resolved",
       {{repeat("d/", 258) + "../f", Entry::File, "1"}},
       components_error,
       {}},
      {"a link target of 4097 bytes",
       {{"f.json", Entry::File, "1"}, {"l", Entry::Hardlink, back_and_forth + "/f.json"}},
       bytes_error,
       {"f.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (scratch_ / "paths.tar.gz").string();
    WriteArchive(path, c.entries);
    // Some cases leave a tree 255 directories deep, which must be gone before the next listing.
    ASSERT_TRUE(platform::fs::RemoveAll(work_.string()));
    stdfs::create_directory(work_);

    auto st = Unpack(path, work_.string());

    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      // The whole message is compared here, including the archive's path, so a change of wording
      // in Unpack must be made here as well.
      EXPECT_EQ(st.error().message(), "cannot unpack " + path + ": " + c.error);
    }
    // For the refused paths this shows that none of their directories were made, not even the
    // first "d".
    EXPECT_THAT(Tree(work_), UnorderedElementsAreArray(c.left));
  }
}
