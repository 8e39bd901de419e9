// The collector and ostrel-datastore together: each run, and each shard of a
// sharded run, arrives as a collection of its own, and a cluster's latest
// collection is the one of its latest run however soon runs follow each other.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "datastore/harness.h"
#include "harness.h"

namespace {

using ::testing::Each;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;

// Two workload clusters of two nodes each, beside the management cluster;
// in two shards, team-a/a falls to shard 0 and team-b/c to shard 1.
const char kFleet[] = R"(management: mgmt
clusters:
  - {name: mgmt, namespace: ostrel-system, ostrelVersion: '1'}
  - name: a
    namespace: team-a
    ostrelVersion: '1'
    tessor: {generate: {namespaces: 1, podsPerNamespace: 1, nodes: 2}}
  - name: c
    namespace: team-b
    ostrelVersion: '1'
    tessor: {generate: {namespaces: 1, podsPerNamespace: 1, nodes: 2}}
)";

std::vector<std::string> Column(const std::string& db, const std::string& sql) {
  std::vector<std::string> out;
  for (const auto& row : dstest::QueryRows(db, sql)) out.push_back(row.at(0));
  return out;
}

TEST(Collections, EachRunAndShardIsOneCollectionInTheDatastore) {
  e2e::Harness h;
  h.StartFleet(kFleet);
  const std::string db = (h.root() / "telemetry.db").string();
  dstest::ServerProcess server(db, {"--no-token"});
  ASSERT_TRUE(server.ok()) << server.log();
  e2e::CollectOptions options;
  options.datastore_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/ingest";

  // Two whole runs seconds apart: the nodes of the latest one, each once.
  long long nodes = 0;
  for (int i = 0; i < 2; ++i) {
    auto run = h.Collect(options);
    ASSERT_EQ(run.completed.status, 0) << run.completed.err.substr(0, 20000);
    if (i == 0) nodes = dstest::QueryInt(db, "SELECT COUNT(*) FROM ostrel_nodes_latest");
  }
  ASSERT_GE(nodes, 4);
  const auto runs = Column(db, "SELECT DISTINCT run FROM ostrel_batches");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_THAT(runs, Each(MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                      "[0-9a-f]{12}")));
  EXPECT_THAT(Column(db, "SELECT DISTINCT COALESCE(shard, '') FROM ostrel_batches"),
              UnorderedElementsAre(""));
  EXPECT_EQ(dstest::QueryInt(db, "SELECT COUNT(*) FROM ostrel_nodes_latest"), nodes);

  // The fleet again in two shards: a run identifier each, and still each
  // node once.
  for (const char* index : {"0", "1"}) {
    options.env = {"OSTREL_SHARD_COUNT=2", std::string("OSTREL_SHARD_INDEX=") + index};
    auto run = h.Collect(options);
    ASSERT_EQ(run.completed.status, 0) << run.completed.err.substr(0, 20000);
  }
  EXPECT_THAT(Column(db, "SELECT DISTINCT shard FROM ostrel_batches WHERE shard IS NOT NULL"),
              UnorderedElementsAre("0/2", "1/2"));
  EXPECT_EQ(dstest::QueryInt(db, "SELECT COUNT(DISTINCT run) FROM ostrel_batches"), 4);
  EXPECT_EQ(dstest::QueryInt(db, "SELECT COUNT(*) FROM ostrel_nodes_latest"), nodes);
  EXPECT_EQ(dstest::QueryInt(db,
                             "SELECT COUNT(*) FROM ostrel_nodes_latest n JOIN ostrel_batches b "
                             "ON b.id = n.batch WHERE b.shard IS NULL"),
            0)
      << "each cluster's latest nodes are those its shard's run sent";
}

}  // namespace
