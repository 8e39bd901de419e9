/*
 * Deletes the collections that the options rule out, cluster by cluster, through the store. It
 * first gathers the batches of every doomed collection, then deletes them in ascending order of
 * id, in groups small enough for short transactions. A failure ends the run; groups deleted before
 * it are not restored.
 */
#include "datastore/prune.h"

#include <algorithm>
#include <vector>

#include "datastore/collections.h"

namespace datastore {

namespace {

// Keeps the statements short where batches are small.
constexpr std::size_t kBatchesPerTransaction = 1000;

}  // namespace

platform::Result<PruneResult> Prune(Store& store, const PruneOptions& options) {
  auto cols = ReadCollections(store);
  if (!cols) return std::unexpected(cols.error());
  PruneResult result;
  std::vector<BatchRef> doomed;
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(options.now);
  for (const auto& cluster : cols->clusters) {
    const std::size_t n = cluster.collections.size();
    for (std::size_t i = 0; i < n; ++i) {
      const auto& col = cols->collections[cluster.collections[i]];
      // Counts from the end of the cluster's list: with 5 collections and 2 to keep, i = 0, 1 and
      // 2 go.
      const bool beyond = options.keep_runs && n - i > *options.keep_runs;
      const bool old = options.older_than && now - col.last > *options.older_than;
      if (!beyond && !old) continue;
      ++result.collections;
      doomed.insert(doomed.end(), col.batches.begin(), col.batches.end());
    }
  }
  std::sort(doomed.begin(), doomed.end(),
            [](const BatchRef& a, const BatchRef& b) { return a.id < b.id; });
  for (std::size_t at = 0; at < doomed.size();) {
    std::size_t end = at;
    std::int64_t records = 0;
    // With a limit of 20000, batches of 12000, 7000 and 3000 records make the groups 19000 and
    // 3000. The first batch of a group is taken whatever its size, or a batch above the limit
    // would stall the loop.
    while (end < doomed.size() && end - at < kBatchesPerTransaction &&
           (end == at || records + doomed[end].records <=
                             static_cast<std::int64_t>(options.records_per_transaction))) {
      records += doomed[end].records;
      ++end;
    }
    auto deleted = store.DeleteBatches(std::span(doomed).subspan(at, end - at));
    if (!deleted) return std::unexpected(deleted.error());
    result.records += *deleted;
    result.batches += end - at;
    ++result.transactions;
    at = end;
  }
  return result;
}

}  // namespace datastore
