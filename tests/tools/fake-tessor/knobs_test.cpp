/*
 * Checks that the knobs of a cluster come out the same from a full parse of the fleet file, from a
 * cache of it, and from the block files a started fleet leaves in its state folder. Each test
 * writes small fleet files into a folder of its own and compares values, inherited defaults,
 * resolved paths and error texts. A cache shows its effect only on a later load, so the same file
 * is loaded repeatedly and is also rewritten under an existing cache.
 */
#include "fake-tessor/knobs.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fleetsim/fleetsim.h"
#include "platform/fs/fs.h"

namespace faketessor {
namespace {

namespace fs = std::filesystem;

class KnobsCache : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("knobs-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was cut short never reached TearDown, and a cache left in its folder could be
    // taken for one of this run.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fleet_ = (dir_ / "fleet.yaml").string();
    cache_ = (dir_ / "cache").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& text) { ASSERT_TRUE(platform::fs::WriteFile(fleet_, text)); }

  fs::path dir_;
  std::string fleet_, cache_;
};

// Cluster a sets no completeAfter and takes the 2 from the top. The first b sets 5, and the second
// b, with 9, must lose to it. No management cluster is named; the tests expect b, whose first
// entry is the only one with a namespace.
constexpr const char* kFleet =
    "tessor: {completeAfter: 2, results: res}\n"
    "clusters:\n"
    "  - name: a\n"
    "    tessor: {commands: {status: {exit: 3, times: 1}}}\n"
    "  - name: b\n"
    "    namespace: ostrel-system\n"
    "    tessor: {completeAfter: 5}\n"
    "  - name: b\n"
    "    tessor: {completeAfter: 9}\n";

// The cache must give what a full parse gives, for every cluster, and follow
// the file when its content changes (here without changing its size).
TEST_F(KnobsCache, GivesWhatTheFleetFileSays) {
  Write(kFleet);
  for (int round = 0; round < 2; ++round) {  // the second round reads the cache
    for (const std::string& cache : {std::string(), cache_}) {
      SCOPED_TRACE(cache.empty() ? "uncached" : "cached");
      auto a = LoadKnobs(fleet_, "a", cache);
      ASSERT_TRUE(a) << a.error().message();
      EXPECT_EQ(a->complete_after, 2);
      // The relative path is resolved against the folder of the fleet file, not the working
      // directory.
      EXPECT_EQ(a->results, (dir_ / "res").string());
      EXPECT_EQ(a->commands.at("status").exit, 3);
      EXPECT_EQ(a->commands.at("status").times, 1);
      auto b = LoadKnobs(fleet_, "b", cache);
      ASSERT_TRUE(b);
      EXPECT_EQ(b->complete_after, 5);  // the first cluster of an id
      // An empty id asks for the settings of the fleet itself, without those of a cluster.
      auto fleet_wide = LoadKnobs(fleet_, "", cache);
      ASSERT_TRUE(fleet_wide);
      EXPECT_EQ(fleet_wide->complete_after, 2);
      auto none = LoadKnobs(fleet_, "c", cache);
      ASSERT_FALSE(none);
      EXPECT_EQ(none.error().message(), "the fleet file has no cluster \"c\"");
      auto management = ManagementClusterId(fleet_, cache);
      ASSERT_TRUE(management);
      EXPECT_EQ(*management, "b");
    }
  }

  std::string changed = kFleet;
  // Old and new text are both 16 characters long, so a cache that compared sizes alone would still
  // answer 5.
  changed.replace(changed.find("completeAfter: 5"), 16, "completeAfter: 7");
  Write(changed);
  auto b = LoadKnobs(fleet_, "b", cache_);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->complete_after, 7);
}

TEST_F(KnobsCache, ReportsABadFleetFileEachTime) {
  Write("tessor: {completeAfter: [\n");
  // The second load shows that a failed parse leaves no cache behind that hides the error.
  for (int i = 0; i < 2; ++i) {
    auto k = LoadKnobs(fleet_, "a", cache_);
    ASSERT_FALSE(k);
    EXPECT_TRUE(k.error().message().starts_with("fleet file " + fleet_ + ": "))
        << k.error().message();
  }
  // This is valid YAML with a word where a number belongs, so the error names the key's block and
  // not the file.
  Write("tessor: {completeAfter: many}\nclusters: [{name: a}]\n");
  auto k = LoadKnobs(fleet_, "a", cache_);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "tessor: wrong type");
}

// fleetsim cuts the blocks out of the fleet file at start; read from there
// they must say what the fleet file says, relative paths included, and a
// cluster of an earlier start in the same state folder must be gone.
TEST_F(KnobsCache, BlocksOfFleetsimGiveWhatTheFleetFileSays) {
  const std::string fleet =
      "tessor: {completeAfter: 2, results: res}\n"
      "corvane: {username: u, password: secret}\n"
      "clusters:\n"
      "  - name: a\n"
      "    tessor: {commands: {status: {exit: 3, times: 1}}}\n"
      "  - name: b\n"
      "    namespace: ostrel-system\n"
      "    tessor: {completeAfter: 5}\n"
      "  - name: c\n";
  Write("management: b\nclusters: [{name: old}, {name: b}]\n");
  auto first = fleetsim::Fleet::Start({.fleet_file = fleet_, .state_dir = (dir_ / "s").string()});
  ASSERT_TRUE(first) << first.error().message();
  // The first fleet ends before the second starts on the same folder, so "old" can survive only in
  // files the first one left.
  first->reset();
  Write(fleet);
  auto started = fleetsim::Fleet::Start({.fleet_file = fleet_, .state_dir = (dir_ / "s").string()});
  ASSERT_TRUE(started) << started.error().message();
  const std::string blocks = (dir_ / "s" / "blocks").string();

  for (const std::string id : {"a", "b", "c", ""}) {
    SCOPED_TRACE(id);
    auto want = LoadKnobs(fleet_, id);
    auto got = LoadKnobsFromBlocks(blocks, id);
    ASSERT_TRUE(want) << want.error().message();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->complete_after, want->complete_after);
    // The blocks lie in another folder than the fleet file, so resolving "res" against their own
    // place would give a different path.
    EXPECT_EQ(got->results, (dir_ / "res").string());
    EXPECT_EQ(got->commands.contains("status"), id == "a");
    if (id == "a") {
      EXPECT_EQ(got->commands.at("status").times, 1);
    }
  }
  EXPECT_EQ(LoadKnobsFromBlocks(blocks, "b")->complete_after, 5);
  // Cluster blocks lie in clusters/ below fleet.yaml, so "../fleet" joined to that path would
  // reach the block of the whole fleet. It must count as an unknown id like the others.
  for (const std::string id : {"old", "zz", "../fleet"}) {
    auto gone = LoadKnobsFromBlocks(blocks, id);
    ASSERT_FALSE(gone) << id;
    EXPECT_EQ(gone.error().message(), fmt::format("the fleet file has no cluster {:?}", id));
  }
  auto management = ManagementClusterIdFromBlocks(blocks);
  ASSERT_TRUE(management) << management.error().message();
  EXPECT_EQ(*management, "b");
  // A block may hold a password.
  for (const auto& path : {fs::path(blocks) / "fleet.yaml", fs::path(blocks) / "clusters/a.yaml"})
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << path;
}

}  // namespace
}  // namespace faketessor
