// Collections as the batches table tells them apart. A cluster is its
// management cluster and its own identity (mgmtClusterName, clusterID; its
// name too, which only matters when a sender leaves the identity out). A
// collection of a cluster is the batches of one collector run; batches that
// came without a run form collections by time: those received within the
// window before the newest of them, then again before the next older one.
// A run is a collection of several clusters: one run identifier of one
// management cluster, or one stretch of a management cluster's batches
// without a run, with no pause longer than the window. The runs of one
// management cluster and shard replace each other.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datastore/records.h"
#include "datastore/schema.h"
#include "datastore/store.h"
#include "platform/result.h"

namespace datastore {

using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

// "YYYY-MM-DDTHH:MM:SS[.ffffff]Z", as the stores give received times.
std::optional<TimePoint> ParseReceived(std::string_view text);

struct ClusterKey {
  std::string mgmt, id, name;
  auto operator<=>(const ClusterKey&) const = default;
};

struct Collections {
  struct Collection {
    std::size_t cluster = 0, run = 0;
    TimePoint first, last;  // its first and last batch
    std::string infra_type, infra_id;
    std::array<std::int64_t, kRecordTables.size()> records{};  // per table
    std::vector<BatchRef> batches;
  };
  struct Cluster {
    ClusterKey key;
    std::vector<std::size_t> collections;  // oldest first
    std::size_t latest = 0;                // the one the latest views show
  };
  struct Run {
    std::string id;     // "" for batches without a run
    std::string shard;  // "I/N", or ""
    std::string mgmt;
    TimePoint first, last;
    std::vector<std::size_t> collections;
  };

  std::vector<Cluster> clusters;  // in order of ClusterKey
  std::vector<Collection> collections;
  std::vector<Run> runs;  // in order of first

  // Runs that started together, oldest first: those whose first batch came
  // within the window of the group's first, one per management cluster and
  // shard (the shards of one Job, management clusters on one schedule).
  std::vector<std::vector<std::size_t>> Groups() const;
};

inline constexpr std::chrono::minutes kCollectionWindow{internal::kSnapshotWindowMinutes};

platform::Result<Collections> ReadCollections(Store& store);

}  // namespace datastore
