// Sequences of collections written straight into a store, as the server
// would store them: a step is a collection of one cluster in a run, or time
// passing (everything stored so far moves back).
#pragma once

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "datastore/harness.h"
#include "datastore/records.h"
#include "datastore/store.h"

namespace dstest {

// A collection of one cluster in a run ("" for batches without the header).
struct Collect {
  ClusterSpec cluster;
  std::string run, shard;
};
struct Later {
  std::chrono::minutes by;
};
using Step = std::variant<Collect, Later>;

inline void RunSteps(const std::string& db, const std::vector<Step>& steps) {
  auto store = datastore::OpenStore(db);
  ASSERT_TRUE(store) << store.error().message();
  for (const Step& step : steps) {
    if (const auto* later = std::get_if<Later>(&step)) {
      ASSERT_TRUE(Backdate(db, later->by));
      continue;
    }
    const auto& c = std::get<Collect>(step);
    for (const std::string& body : CollectionBodies(c.cluster)) {
      auto batch = datastore::ParseBatch(body);
      ASSERT_TRUE(batch) << batch.error().message();
      batch->origin = {c.run, c.shard};
      auto st = (*store)->Insert(*batch);
      ASSERT_TRUE(st) << st.error().message();
    }
  }
}

// A cluster of the management cluster "ostrel-system/mgmt" with n nodes and
// pods pods, each running its own image.
inline ClusterSpec Cluster(std::string name, int nodes, int pods = 2) {
  ClusterSpec c;
  c.id = "id-" + name;
  c.name = std::move(name);
  c.nodes = nodes;
  c.images.clear();
  for (int i = 0; i < pods; ++i) c.images.push_back("app:" + std::to_string(i));
  return c;
}

}  // namespace dstest
