#include "discovery/shard.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.h"

namespace {

// The hash is part of the contract between runs of different versions:
// FNV-1a 64 of "namespace/name". A count of 2^64-1 shows it almost whole.
TEST(Shard, IsFnv1a64OfNamespaceSlashName) {
  constexpr std::uint64_t kWhole = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(discovery::ShardOf({"team-a", "w1"}, kWhole), 14660911939768135055ULL);
  EXPECT_EQ(discovery::ShardOf({"ostrel-system", "mgmt"}, kWhole), 2415172117481619670ULL);
  EXPECT_EQ(discovery::ShardOf({"team-a", "w1"}, 3), 2u);
}

// Every record lands in exactly one shard, each shard keeps the records'
// order, and the split of many clusters is even.
TEST(Shard, FilterSplitsTheRecordsWithoutLossOrOverlap) {
  platform::log::SetSinkForTesting([](std::string_view) {});
  std::vector<clusters::Cluster> records(3000);
  for (size_t i = 0; i < records.size(); ++i)
    records[i].ObjectKey = {"ns-" + std::to_string(i % 7), "c-" + std::to_string(i)};
  std::vector<std::string> seen;
  size_t largest = 0;
  for (std::uint64_t index = 0; index < 3; ++index) {
    auto mine = discovery::FilterShard(records, {index, 3});
    largest = std::max(largest, mine.size());
    size_t last = 0;
    for (const auto& c : mine) {
      const size_t at = std::stoul(c.ObjectKey.Name.substr(2));
      EXPECT_GE(at, last) << "out of order";
      last = at;
      seen.push_back(c.ObjectKey.String());
    }
  }
  platform::log::SetSinkForTesting(nullptr);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen.size(), records.size());
  EXPECT_LE(static_cast<double>(largest), 1.15 * 1000);
}

}  // namespace
