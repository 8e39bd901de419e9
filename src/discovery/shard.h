// Splits one fleet over several runs (the pods of an Indexed Job): each run
// lists every Cluster object and keeps those of its own shard.
#pragma once

#include <cstdint>
#include <vector>

#include "clusters/cluster.h"
#include "collector/capi/kinds.h"

namespace discovery {

struct Shard {
  std::uint64_t Index = 0;
  std::uint64_t Count = 1;
};

// The shard of a cluster: FNV-1a 64 of "namespace/name", modulo count. It
// depends on nothing else, so runs whose discoveries differ by a cluster
// created in between still agree on every cluster both of them saw. Never
// change it: shards of different versions would then split differently.
std::uint64_t ShardOf(const clusters::ObjectKey& key, std::uint64_t count);

// The Cluster objects of this shard, in their order. Logs how many it keeps
// of how many were listed.
std::vector<collector::capi::Cluster> FilterShard(std::vector<collector::capi::Cluster> listed,
                                                  const Shard& shard);

}  // namespace discovery
