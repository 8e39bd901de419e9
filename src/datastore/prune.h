// ostrel-datastore prune: deletes old collections (collections.h) a few
// thousand records per transaction, so that batches arriving meanwhile wait
// for one short transaction at most.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "datastore/store.h"
#include "platform/result.h"

namespace datastore {

struct PruneOptions {
  // Each cluster keeps its N latest collections (N >= 1).
  std::optional<std::size_t> keep_runs;
  // Collections whose last batch arrived longer ago than this go.
  std::optional<std::chrono::seconds> older_than;
  std::chrono::system_clock::time_point now;
  std::size_t records_per_transaction = 20000;
};

struct PruneResult {
  std::size_t collections = 0, batches = 0, records = 0, transactions = 0;
};

// A collection goes when either rule says so.
platform::Result<PruneResult> Prune(Store& store, const PruneOptions& options);

}  // namespace datastore
