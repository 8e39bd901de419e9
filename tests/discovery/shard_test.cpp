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

// Every Cluster object lands in exactly one shard, each shard keeps the
// listing's order, and the split of many clusters is even.
TEST(Shard, FilterSplitsTheClustersWithoutLossOrOverlap) {
  platform::log::SetSinkForTesting([](std::string_view) {});
  std::vector<collector::capi::Cluster> listed(3000);
  for (size_t i = 0; i < listed.size(); ++i) {
    listed[i].Metadata.Namespace = "ns-" + std::to_string(i % 7);
    listed[i].Metadata.Name = "c-" + std::to_string(i);
  }
  std::vector<std::string> seen;
  size_t largest = 0;
  for (std::uint64_t index = 0; index < 3; ++index) {
    auto mine = discovery::FilterShard(listed, {index, 3});
    largest = std::max(largest, mine.size());
    size_t last = 0;
    for (const auto& c : mine) {
      EXPECT_EQ(discovery::ShardOf({c.Metadata.Namespace, c.Metadata.Name}, 3), index);
      const size_t at = std::stoul(c.Metadata.Name.substr(2));
      EXPECT_GE(at, last) << "out of order";
      last = at;
      seen.push_back(c.Metadata.Namespace + "/" + c.Metadata.Name);
    }
  }
  platform::log::SetSinkForTesting(nullptr);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen.size(), listed.size());
  EXPECT_LE(static_cast<double>(largest), 1.15 * 1000);
}

}  // namespace
