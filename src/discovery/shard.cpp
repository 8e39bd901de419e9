/*
 * Assigns each cluster to a shard by hashing its key, and cuts a listing down to one shard with
 * that same function.
 */
#include "discovery/shard.h"

#include <string_view>

#include "platform/log/log.h"

namespace discovery {

namespace {

std::uint64_t Fnv1a64(std::uint64_t hash, std::string_view bytes) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

}  // namespace

// Chaining the three calls hashes "namespace/name" without building the string; the "/" keeps
// "a"+"bc" apart from "ab"+"c". Count must not be zero, since it is the divisor.
std::uint64_t ShardOf(const clusters::ObjectKey& key, std::uint64_t count) {
  std::uint64_t hash = 14695981039346656037ULL;
  hash = Fnv1a64(hash, key.Namespace);
  hash = Fnv1a64(hash, "/");
  hash = Fnv1a64(hash, key.Name);
  return hash % count;
}

std::vector<collector::capi::Cluster> FilterShard(std::vector<collector::capi::Cluster> listed,
                                                  const Shard& shard) {
  // Taken before the erase, which shrinks the list.
  const std::size_t found = listed.size();
  std::erase_if(listed, [&](const collector::capi::Cluster& c) {
    return ShardOf({c.Metadata.Namespace, c.Metadata.Name}, shard.Count) != shard.Index;
  });
  platform::log::Info("shard {} of {}: collecting {} of the {} clusters found", shard.Index,
                      shard.Count, listed.size(), found);
  return listed;
}

}  // namespace discovery
