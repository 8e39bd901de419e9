#include "fake-tessor/knobs.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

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
      EXPECT_EQ(a->results, (dir_ / "res").string());
      EXPECT_EQ(a->commands.at("status").exit, 3);
      EXPECT_EQ(a->commands.at("status").times, 1);
      auto b = LoadKnobs(fleet_, "b", cache);
      ASSERT_TRUE(b);
      EXPECT_EQ(b->complete_after, 5);  // the first cluster of an id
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
  changed.replace(changed.find("completeAfter: 5"), 16, "completeAfter: 7");
  Write(changed);
  auto b = LoadKnobs(fleet_, "b", cache_);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->complete_after, 7);
}

TEST_F(KnobsCache, ReportsABadFleetFileEachTime) {
  Write("tessor: {completeAfter: [\n");
  for (int i = 0; i < 2; ++i) {
    auto k = LoadKnobs(fleet_, "a", cache_);
    ASSERT_FALSE(k);
    EXPECT_TRUE(k.error().message().starts_with("fleet file " + fleet_ + ": "))
        << k.error().message();
  }
  Write("tessor: {completeAfter: many}\nclusters: [{name: a}]\n");
  auto k = LoadKnobs(fleet_, "a", cache_);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "tessor: wrong type");
}

}  // namespace
}  // namespace faketessor
