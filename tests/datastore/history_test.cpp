// The fleet over time on both backends: which batches make a cluster's latest
// snapshot, the fleet after each collection, what changed since the previous
// one, and every listed cluster accounted for. The report's figures (the
// fleet page and a cluster's page) are held against SQL over the database
// and against what each sequence of collections must give.
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "datastore/backend_test.h"
#include "datastore/fleet.h"
#include "datastore/harness.h"
#include "datastore/records.h"
#include "datastore/report.h"
#include "datastore/sequence.h"
#include "datastore/store.h"

namespace {

using dstest::ClusterSpec;
using std::chrono::minutes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

using dstest::Cluster;
using dstest::Collect;
using dstest::Later;
using dstest::Step;

// Stores sequences of collections in a fresh database per case and checks what the report makes of
// them, once on SQLite and once on PostgreSQL. The steps go in through RunSteps, Gather turns the
// database into a Fleet, and where pages are checked they are rendered to HTML and parsed back by
// the harness. The same numbers are then asked of the database in plain SQL and compared with
// figures written by hand, so a mistake shared by the report and the views still shows. The last
// test takes the path through a running server and HTTP instead. Cases share only the fixed run
// identifiers.
class HistoryTest : public dstest::BackendTest {
 protected:
  // The checks are EXPECT because gtest's ASSERT macros return without a value, which a function
  // returning a Fleet can't do. When gathering fails the caller gets an empty Fleet, so its own
  // comparisons fail as well.
  static datastore::Fleet Gather(const std::string& db, std::chrono::seconds stale) {
    auto store = datastore::OpenStore(db);
    EXPECT_TRUE(store) << store.error().message();
    datastore::FleetOptions options;
    // Staleness is measured against the real clock, so a case that looks at states needs batches
    // whose age is relative to the present.
    options.now = std::chrono::system_clock::now();
    options.stale = stale;
    auto fleet = datastore::GatherFleet(**store, options);
    EXPECT_TRUE(fleet) << fleet.error().message();
    return fleet ? std::move(*fleet) : datastore::Fleet{};
  }

  // SQL over a record table's latest view: rows per cluster, by
  // "management cluster|name".
  std::map<std::string, std::string> LatestPerCluster(const std::string& db,
                                                      std::string_view table) {
    // The join is an inner one, so a cluster without rows in the table has no entry, not an entry
    // of "0"; ExpectPageMatchesSQL allows for that. The key leaves out the cluster ID, so a case
    // must not use one name twice under the same management cluster.
    std::map<std::string, std::string> out;
    // The mixed-case column names need their quotes: PostgreSQL folds unquoted identifiers to
    // lower case and would not find them.
    for (const auto& row : dstest::QueryRows(
             db,
             fmt::format("SELECT b.\"mgmtClusterName\", b.\"clusterName\", COUNT(*) FROM "
                         "\"{}_latest\" t JOIN ostrel_batches b ON b.id = t.batch GROUP BY 1, 2",
                         table)))
      out[row[0] + "|" + row[1]] = row[2];
    return out;
  }

  // The text of a JSON member of a record column, as each backend reads it.
  std::string Json(std::string_view column, std::string_view a, std::string_view b) const {
    // In PostgreSQL -> keeps the value as JSON for the next step and ->> turns the last one into
    // text without quotes, which is also what json_extract gives for a string. The keys go into
    // the SQL as they are, so pass plain member names only.
    if (postgres()) return fmt::format("({}->'{}'->>'{}')", column, a, b);
    return fmt::format("json_extract({}, '$.{}.{}')", column, a, b);
  }
};

// The figures of the fleet page against SQL over the latest views: totals,
// and each collected cluster's nodes and pods.
void ExpectPageMatchesSQL(const std::string& db, const std::string& html,
                          const std::map<std::string, std::string>& nodes,
                          const std::map<std::string, std::string>& pods) {
  // The totals are read with at(), so a figure missing from the page throws and fails the test
  // instead of comparing as empty text.
  const auto totals = dstest::PageTotals(html);
  // A cluster is the triple of management cluster, ID and name, taken from the batches. Clusters
  // that are listed but were never collected therefore don't count: the listing test below has
  // seven rows on the page but a total of five.
  EXPECT_EQ(totals.at("total-clusters"),
            dstest::QueryText(db,
                              "SELECT COUNT(*) FROM (SELECT DISTINCT \"mgmtClusterName\", "
                              "\"clusterID\", \"clusterName\" FROM ostrel_batches) c"));
  EXPECT_EQ(totals.at("total-nodes"),
            dstest::QueryText(db, "SELECT COUNT(*) FROM ostrel_nodes_latest"));
  EXPECT_EQ(totals.at("total-pods"),
            dstest::QueryText(db, "SELECT COUNT(*) FROM ostrel_pods_latest"));
  EXPECT_EQ(totals.at("total-namespaces"),
            dstest::QueryText(db, "SELECT COUNT(*) FROM ostrel_namespaces_latest"));
  // Zero counts are left out to match the SQL maps, which have no entry for a cluster without
  // rows. A cluster the page wrongly shows with 0 still fails, because its key is then missing on
  // this side.
  std::map<std::string, std::string> shown_nodes, shown_pods;
  for (const auto& row : dstest::PageTable(html, "clusters")) {
    // A cluster that was never collected has no batch, so the SQL side can't have a row for it.
    if (row.data.at("state") == "never") continue;
    const std::string key = row.data.at("mgmt") + "|" + row.data.at("cluster");
    if (row.data.at("nodes") != "0") shown_nodes[key] = row.data.at("nodes");
    if (row.data.at("pods") != "0") shown_pods[key] = row.data.at("pods");
  }
  EXPECT_EQ(shown_nodes, nodes);
  EXPECT_EQ(shown_pods, pods);
}

// The defaulted comparison lets EXPECT_EQ compare whole figures and vectors of them.
struct Figures {
  std::size_t clusters = 0, nodes = 0, pods = 0;
  bool operator==(const Figures&) const = default;
};
// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Figures;
// without it a failure would print raw bytes. The doubled braces are fmt's escape for single ones.
void PrintTo(const Figures& f, std::ostream* os) {
  *os << fmt::format("{{clusters {}, nodes {}, pods {}}}", f.clusters, f.nodes, f.pods);
}

// One case of the table below: the steps to store and what the report must show afterwards.
struct Sequence {
  std::string name;
  std::vector<Step> steps;
  // Sums the latest snapshot of each cluster, including one the last collection no longer has. It
  // can thus differ from the last entry of history: after team/b vanishes it is still {2, 5, 4},
  // while the history ends with {1, 2, 2}.
  Figures latest;                // the fleet page's totals
  std::vector<Figures> history;  // the fleet after each collection, oldest first
  // Since the previous collection: clusters added, gone, changes; nullopt
  // when there is no previous one.
  std::optional<std::array<std::size_t, 3>> changes;
  // Clusters not named here have their state left unchecked.
  std::map<std::string, std::string> states = {};  // cluster name -> state, where the case says
  // The age past which a cluster counts as stale, 36 hours unless the case sets its own.
  minutes stale = minutes(36 * 60);
};

// Puts a cluster under another management cluster. The ID gets the management cluster's name as a
// prefix, so same-named clusters keep different IDs. The ID has to be built first, since mgmt is
// moved from on the next line.
ClusterSpec In(std::string mgmt, ClusterSpec c) {
  c.id = mgmt + "-" + c.id;
  c.mgmt = std::move(mgmt);
  return c;
}

// Narrows a collection to a single table, which makes it a single batch; this is how a case sends
// nodes and pods at different times.
ClusterSpec Only(std::string table, ClusterSpec c) {
  c.only = std::move(table);
  return c;
}

// The first, second and third run of a sequence. An empty string in their place makes a batch
// without a run.
const std::string R1 = dstest::RunId(1), R2 = dstest::RunId(2), R3 = dstest::RunId(3);

// Holds each sequence against SQL and against its expected figures. Both are needed: the SQL reads
// the same latest views for every case, while the written figures pin down what those views ought
// to contain.
TEST_P(HistoryTest, EachSequenceOfCollectionsGivesTheFiguresOfSQL) {
  // Cluster takes nodes and then pods, with two pods when left out. In the shard case the first
  // collection is 2 + 3 + 4 = 9 nodes across two runs; running shard 1/2 again replaces only
  // team/c, giving 2 + 3 + 5 = 10, and team/a and team/b are not gone. The vanishing case has no
  // shard, so there team/b's absence does count as gone. In the case without runs the last batch
  // brings only pods, and the nodes sent five minutes earlier still belong with it, but not the
  // batches from 65 minutes before.
  const std::vector<Sequence> cases = {
      {"two runs of one cluster minutes apart",
       {Collect{Cluster("team/a", 6, 4), R1, ""}, Later{minutes(3)},
        Collect{Cluster("team/a", 6, 4), R2, ""}},
       {1, 6, 4},
       {{1, 6, 4}, {1, 6, 4}},
       std::array<std::size_t, 3>{0, 0, 0}},
      {"a manual re-run within seconds",
       {Collect{Cluster("team/a", 6, 4), R1, ""}, Collect{Cluster("team/a", 5, 4), R2, ""}},
       {1, 5, 4},
       {{1, 6, 4}, {1, 5, 4}},
       std::array<std::size_t, 3>{0, 0, 1}},
      {"a shard run again",
       {Collect{Cluster("team/a", 2), R1, "0/2"}, Collect{Cluster("team/b", 3), R1, "0/2"},
        Collect{Cluster("team/c", 4), R2, "1/2"}, Later{minutes(10)},
        Collect{Cluster("team/c", 5), R3, "1/2"}},
       {3, 10, 6},
       {{3, 9, 6}, {3, 10, 6}},
       std::array<std::size_t, 3>{0, 0, 1}},
      {"two management clusters with a same-named cluster",
       {Collect{In("mgmt-1/mgmt", Cluster("team/app", 2)), R1, ""},
        Collect{In("mgmt-2/mgmt", Cluster("team/app", 3, 1)), R2, ""}},
       {2, 5, 3},
       {{2, 5, 3}},
       std::nullopt},
      {"batches without a run fall back to the window",
       {Collect{Cluster("team/a", 2, 3), "", ""}, Later{minutes(60)},
        Collect{Only("ostrel_nodes", Cluster("team/a", 3)), "", ""}, Later{minutes(5)},
        Collect{Only("ostrel_pods", Cluster("team/a", 0, 1)), "", ""}},
       {1, 3, 1},
       {{1, 2, 3}, {1, 3, 1}},
       std::array<std::size_t, 3>{0, 0, 1}},
      {"a collector that starts sending runs",
       {Collect{Cluster("team/a", 2), "", ""}, Later{minutes(30)},
        Collect{Cluster("team/a", 4), R1, ""}},
       {1, 4, 2},
       {{1, 2, 2}, {1, 4, 2}},
       std::array<std::size_t, 3>{0, 0, 1}},
      {"a cluster that vanishes",
       {Collect{Cluster("team/a", 2), R1, ""}, Collect{Cluster("team/b", 3), R1, ""},
        Later{minutes(60)}, Collect{Cluster("team/a", 2), R2, ""}},
       {2, 5, 4},
       {{2, 5, 4}, {1, 2, 2}},
       std::array<std::size_t, 3>{0, 1, 0},
       {{"team/a", "fresh"}, {"team/b", "stale"}},
       minutes(30)},
  };
  for (const Sequence& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database per case, since batches left from another sequence would add to the totals
    // and the history.
    const std::string db = NewDatabase();
    ASSERT_FALSE(db.empty());
    dstest::RunSteps(db, c.steps);
    const datastore::Fleet fleet = Gather(db, c.stale);
    const std::string html = datastore::RenderFleetPage(fleet, {"c/", ".html", "../f.html"});

    ExpectPageMatchesSQL(db, html, LatestPerCluster(db, "ostrel_nodes"),
                         LatestPerCluster(db, "ostrel_pods"));
    const auto totals = dstest::PageTotals(html);
    // The extra parentheses keep the commas inside the braces from being read as further macro
    // arguments.
    EXPECT_EQ((Figures{std::stoul(totals.at("total-clusters")),
                       std::stoul(totals.at("total-nodes")), std::stoul(totals.at("total-pods"))}),
              c.latest);

    std::vector<Figures> history;
    for (const auto& row : dstest::PageTable(html, "history-table")) {
      // The page lists the newest collection first and the cases are written oldest first, so each
      // row goes in at the front.
      history.insert(history.begin(),
                     {std::stoul(row.data.at("clusters")), std::stoul(row.data.at("nodes")),
                      std::stoul(row.data.at("pods"))});
    }
    EXPECT_EQ(history, c.history);
    // The chart draws the same points.
    for (std::size_t i = 0; i < c.history.size(); ++i) {
      // The chart's index runs oldest first, like fleet.history and unlike the table. The
      // substring only proves the point exists; its value is held through fleet.history on the
      // next line.
      EXPECT_THAT(html, HasSubstr(fmt::format(R"(data-series="nodes" data-index="{}")", i)));
      EXPECT_EQ(fleet.history.at(i).nodes, c.history[i].nodes);
    }

    if (c.changes) {
      // The > before and the < after the number make the match exact, so an expected 1 is not
      // satisfied by 10.
      EXPECT_THAT(html, HasSubstr(fmt::format(R"(id="changes-added-count">{}<)", (*c.changes)[0])));
      EXPECT_THAT(html, HasSubstr(fmt::format(R"(id="changes-gone-count">{}<)", (*c.changes)[1])));
      EXPECT_THAT(html,
                  HasSubstr(fmt::format(R"(id="changes-changed-count">{}<)", (*c.changes)[2])));
    } else {
      EXPECT_THAT(html, HasSubstr("There is no earlier collection to compare with."));
    }
    // Only the vanishing case names states: with a limit of 30 minutes, team/b at 60 minutes old
    // is stale and team/a, collected last, is fresh.
    for (const auto& row : dstest::PageTable(html, "clusters")) {
      auto it = c.states.find(row.data.at("cluster"));
      if (it != c.states.end()) {
        EXPECT_EQ(row.data.at("state"), it->second) << it->first;
      }
    }
  }
}

// Batches without a run: one received 14:59.9999 before the last is in the
// latest snapshot, one 15:00.0001 before is not; the views agree with the
// report to the microsecond.
TEST_P(HistoryTest, TheWindowHoldsToTheMicrosecond) {
  // The last batch is put at 15:00.000600, so a first batch at 0.000700 is 14:59.9999 older and
  // one at 0.000500 is 15:00.0001 older. Rounding to milliseconds anywhere would blur the two.
  for (const auto& [first, in] : std::vector<std::pair<std::string, bool>>{
           {"2026-01-01T00:00:00.000700Z", true}, {"2026-01-01T00:00:00.000500Z", false}}) {
    SCOPED_TRACE(first);
    const std::string db = NewDatabase();
    ASSERT_FALSE(db.empty());
    // One table each, so there are exactly two batches and the smallest id below picks out the
    // first.
    dstest::RunSteps(db, {Collect{Only("ostrel_nodes", Cluster("team/a", 2)), "", ""},
                          Collect{Only("ostrel_nodes", Cluster("team/a", 3)), "", ""}});
    // PostgreSQL resolves a CASE of bare literals to text, which it won't assign to a timestamp
    // column without a cast. SQLite has no :: syntax and takes the text as it is.
    const std::string cast = postgres() ? "::timestamptz" : "";
    ASSERT_TRUE(dstest::ExecSQL(
        db, fmt::format("UPDATE ostrel_batches SET received = CASE WHEN id = (SELECT MIN(id) FROM "
                        "ostrel_batches) THEN '{}'{} ELSE '2026-01-01T00:15:00.000600Z'{} END",
                        first, cast, cast)));
    const datastore::Fleet fleet = Gather(db, std::chrono::hours(36));
    ASSERT_EQ(fleet.clusters.size(), 1u);
    // Batches without a run inside the window add up, giving 2 + 3 = 5 nodes; otherwise only the
    // last batch's 3 remain. The fixed times leave the cluster's state dependent on the clock, so
    // it isn't checked.
    EXPECT_EQ(fleet.nodes, in ? 5u : 3u);
    EXPECT_EQ(dstest::QueryInt(db, "SELECT COUNT(*) FROM ostrel_nodes_latest"), in ? 5 : 3);
  }
}

// Every cluster the management cluster lists shows, collected or not, with
// the phase its Cluster object reports.
TEST_P(HistoryTest, EveryListedClusterIsAccountedForWithItsPhase) {
  const std::string db = NewDatabase();
  ASSERT_FALSE(db.empty());
  ClusterSpec mgmt = Cluster("ostrel-system/mgmt", 3);
  // The five listed clusters cover collected, collected long ago and never collected. team/orphan
  // is collected but absent from this list, and team/x belongs to a management cluster that sends
  // none, which must show as an empty phase and not as "not listed".
  mgmt.listed = {{"ostrel-system/mgmt", "Provisioned"},
                 {"team/a", "Provisioned"},
                 {"team/old", "Provisioned"},
                 {"team/new", "Provisioning"},
                 {"team/broken", "Failed"}};
  // team/old is left three days behind, past the 36 hours given to Gather, so it turns stale while
  // the rest stay fresh.
  dstest::RunSteps(db, {Collect{Cluster("team/old", 1), R1, ""}, Later{minutes(3 * 24 * 60)},
                        Collect{mgmt, R2, ""}, Collect{Cluster("team/a", 2), R2, ""},
                        Collect{Cluster("team/orphan", 1), R2, ""},
                        Collect{In("mgmt-2/mgmt", Cluster("team/x", 1)), R3, ""}});
  const datastore::Fleet fleet = Gather(db, std::chrono::hours(36));
  const std::string html = datastore::RenderFleetPage(fleet, {"c/", ".html", "../f.html"});
  ExpectPageMatchesSQL(db, html, LatestPerCluster(db, "ostrel_nodes"),
                       LatestPerCluster(db, "ostrel_pods"));

  std::map<std::string, std::pair<std::string, std::string>> shown;  // name -> state, phase
  // The phase has no data attribute here and is read from the last cell, so it must remain the
  // table's last column. Keying by name alone works because no name repeats in this test.
  for (const auto& row : dstest::PageTable(html, "clusters"))
    shown[row.data.at("cluster")] = {row.data.at("state"), row.cells.back()};
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"ostrel-system/mgmt", {"fresh", "Provisioned"}},
      {"team/a", {"fresh", "Provisioned"}},
      {"team/old", {"stale", "Provisioned"}},
      {"team/new", {"never", "Provisioning"}},
      {"team/broken", {"never", "Failed"}},
      {"team/orphan", {"fresh", "not listed"}},
      {"team/x", {"fresh", ""}},  // its management cluster sent no list
  };
  EXPECT_EQ(shown, want);
  const auto totals = dstest::PageTotals(html);
  EXPECT_EQ(totals.at("total-never"), "2");
  EXPECT_EQ(totals.at("total-stale"), "1");

  // Never collected: listed in the latest list, with no batch of its own.
  std::set<std::string> never;
  // The match includes the management cluster, so a same-named cluster elsewhere would not hide a
  // missing one. A batch of any age counts as collected, which keeps team/old out of the result.
  for (const auto& row : dstest::QueryRows(
           db,
           fmt::format("SELECT {0} || '/' || {1} FROM ostrel_clusters_latest c WHERE NOT EXISTS "
                       "(SELECT 1 FROM ostrel_batches b WHERE b.\"mgmtClusterName\" = "
                       "c.\"mgmtClusterName\" AND b.\"clusterName\" = {0} || '/' || {1})",
                       Json("c.record", "metadata", "namespace"),
                       Json("c.record", "metadata", "name"))))
    never.insert(row[0]);
  std::set<std::string> shown_never;
  for (const auto& [name, state] : shown) {
    if (state.first == "never") shown_never.insert(name);
  }
  EXPECT_EQ(shown_never, never);
  // A page for each collected cluster only.
  for (const auto& c : fleet.clusters)
    EXPECT_EQ(fleet.Page(c.page) != nullptr, c.latest.has_value()) << c.key.name;
}

// Since the previous collection: clusters added and gone, a new Kubernetes
// version, node count and infrastructure, images that appeared or went.
TEST_P(HistoryTest, ShowsWhatChangedSinceThePreviousCollection) {
  // team/a changes in every respect compared, team/b stays the same and must give no row, team/c
  // is only in the first collection and team/d only in the second.
  const std::string db = NewDatabase();
  ASSERT_FALSE(db.empty());
  ClusterSpec a = Cluster("team/a", 3);
  a.version = "v1.28.5";
  a.infra = "AWSCluster";
  a.images = {"nginx:1.24", "redis:7"};
  ClusterSpec a2 = a;
  a2.version = "v1.29.1";
  a2.infra = "AzureCluster";
  a2.nodes = 4;
  // The second redis:7 adds a pod but no new image, so it must show in the container count and not
  // among the images that appeared.
  a2.images = {"nginx:1.25", "redis:7", "redis:7"};
  dstest::RunSteps(
      db, {Collect{a, R1, ""}, Collect{Cluster("team/b", 2), R1, ""},
           Collect{Cluster("team/c", 1), R1, ""}, Later{minutes(24 * 60)}, Collect{a2, R2, ""},
           Collect{Cluster("team/b", 2), R2, ""}, Collect{Cluster("team/d", 2), R2, ""}});
  const datastore::Fleet fleet = Gather(db, std::chrono::hours(36));
  const std::string html = datastore::RenderFleetPage(fleet, {"c/", ".html", "../f.html"});

  auto cluster_of = [](const std::vector<dstest::PageRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.data.at("cluster"));
    return out;
  };
  EXPECT_THAT(cluster_of(dstest::PageTable(html, "changes-added")), ElementsAre("team/d"));
  EXPECT_THAT(cluster_of(dstest::PageTable(html, "changes-gone")), ElementsAre("team/c"));
  std::vector<std::string> changed;
  for (const auto& r : dstest::PageTable(html, "changes-changed"))
    changed.push_back(fmt::format("{} {}: {} -> {}", r.data.at("cluster"), r.data.at("what"),
                                  r.data.at("before"), r.data.at("after")));
  // The match is exact in both directions: team/a's pods going from 2 to 3 is not reported as a
  // change, and added or gone clusters get no rows here.
  EXPECT_THAT(changed, UnorderedElementsAreArray({
                           "team/a Kubernetes version: v1.28.5 -> v1.29.1",
                           "team/a nodes: 3 -> 4",
                           "team/a infrastructure: AWSCluster (infra-AWSCluster) -> AzureCluster "
                           "(infra-AzureCluster)",
                       }));
  std::vector<std::string> images;
  for (const auto& r : dstest::PageTable(html, "changes-images"))
    images.push_back(
        fmt::format("{} {} {}", r.data.at("cluster"), r.data.at("image"), r.data.at("change")));
  // team/d's images are not listed as appeared, nor team/c's as disappeared; only clusters present
  // in both collections are compared.
  EXPECT_THAT(images, UnorderedElementsAreArray(
                          {"team/a nginx:1.25 appeared", "team/a nginx:1.24 disappeared"}));

  // team/a's own page: its two collections, its nodes, namespaces and
  // workloads by image, as SQL counts them.
  const datastore::ClusterFacts* page = nullptr;
  // The pointer refers into fleet.clusters, so it holds only while fleet lives and is not
  // modified.
  for (const auto& c : fleet.clusters) {
    if (c.key.name == "team/a") page = &c;
  }
  ASSERT_NE(page, nullptr);
  // The link is the first string given to RenderFleetPage, the page's name and the second string.
  // The third string is the way back, checked on the cluster's own page below.
  EXPECT_THAT(html, HasSubstr(fmt::format(R"(<a href="c/{}.html">team/a</a>)", page->page)));
  const std::string cluster_html =
      datastore::RenderClusterPage(fleet, *page, {"", "", "../f.html"});
  EXPECT_THAT(cluster_html, HasSubstr(R"(<a href="../f.html">)"));
  std::vector<std::string> collections;
  for (const auto& r : dstest::PageTable(cluster_html, "collections"))
    collections.push_back(r.data.at("nodes") + "/" + r.data.at("pods"));
  EXPECT_THAT(collections, ElementsAre("4/3", "3/2"));  // newest first
  // Shared by the queries below, so each of them must name ostrel_batches b.
  const std::string where = "b.\"clusterName\" = 'team/a'";
  const auto totals = dstest::PageTotals(cluster_html);
  EXPECT_EQ(totals.at("total-nodes"),
            dstest::QueryText(db,
                              "SELECT COUNT(*) FROM ostrel_nodes_latest t JOIN ostrel_batches "
                              "b ON b.id = t.batch WHERE " +
                                  where));
  EXPECT_EQ(dstest::PageTable(cluster_html, "node-list").size(), 4u);
  std::map<std::string, std::string> per_namespace, want_namespaces;
  for (const auto& r : dstest::PageTable(cluster_html, "namespace-list"))
    per_namespace[r.data.at("namespace")] = r.data.at("pods");
  // The pods are counted in a correlated subquery rather than by grouping a join, so a namespace
  // without pods still gives a row with "0", as the page is expected to show it.
  for (const auto& row : dstest::QueryRows(
           db,
           fmt::format("SELECT n.ns, (SELECT COUNT(*) FROM ostrel_pods_latest t JOIN "
                       "ostrel_batches b ON b.id = t.batch WHERE {} AND {} = n.ns) FROM (SELECT "
                       "{} AS ns FROM ostrel_namespaces_latest t JOIN ostrel_batches b ON b.id "
                       "= t.batch WHERE {}) n",
                       where, Json("t.record", "metadata", "namespace"),
                       Json("t.record", "metadata", "name"), where)))
    want_namespaces[row[0]] = row[1];
  EXPECT_EQ(per_namespace, want_namespaces);
  std::map<std::string, std::string> per_image, want_images;
  for (const auto& r : dstest::PageTable(cluster_html, "image-list"))
    per_image[r.data.at("image")] = r.data.at("containers");
  // Unfolds each pod's container array into rows, so a pod with several containers would count
  // once for each. The text ends in WHERE because the cluster filter and the grouping are appended
  // afterwards.
  const std::string containers =
      postgres()
          ? "SELECT c->>'image', COUNT(*) FROM ostrel_pods_latest t JOIN ostrel_batches b ON b.id "
            "= t.batch, jsonb_array_elements(t.record->'spec'->'containers') c WHERE "
          : "SELECT json_extract(c.value, '$.image'), COUNT(*) FROM ostrel_pods_latest t JOIN "
            "ostrel_batches b ON b.id = t.batch, json_each(t.record, '$.spec.containers') c WHERE ";
  for (const auto& row : dstest::QueryRows(db, containers + where + " GROUP BY 1"))
    want_images[row[0]] = row[1];
  EXPECT_EQ(per_image, want_images);
  EXPECT_EQ(per_image.at("redis:7"), "2");
}

// serve answers GET /report with the fleet page and /report/clusters/PAGE
// with a cluster's, behind the token, under a policy that lets nothing load.
TEST_P(HistoryTest, ServeShowsTheReportBehindTheToken) {
  const std::string db = NewDatabase();
  ASSERT_FALSE(db.empty());
  dstest::RunSteps(db, {Collect{Cluster("team/a", 2), R1, ""}});
  const std::string token_file = tmp_.path() + "/token";
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before the server starts. Its line ends in a newline that the token sent by the client
  // does not have.
  std::ofstream(token_file) << "t0ken\n";
  dstest::ServerProcess server(db, {"--token-file", token_file});
  ASSERT_TRUE(server.ok()) << server.log();
  httplib::Client client("127.0.0.1", server.port());
  const httplib::Headers auth = {{"Authorization", "Bearer t0ken"}};

  auto refused = client.Get("/report");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  // A challenge per field, one of them Basic: what makes a browser ask.
  std::vector<std::string> challenges;
  // The header may come as several fields, and get_header_value alone gives just the first, so
  // each is fetched by its index.
  for (std::size_t i = 0; i < refused->get_header_value_count("WWW-Authenticate"); ++i)
    challenges.push_back(refused->get_header_value("WWW-Authenticate", i));
  EXPECT_THAT(challenges, UnorderedElementsAreArray({R"(Basic realm="ostrel-datastore")",
                                                     R"(Bearer realm="ostrel-datastore")"}));
  auto fleet = client.Get("/report", auth);
  ASSERT_TRUE(fleet);
  ASSERT_EQ(fleet->status, 200) << fleet->body;
  EXPECT_EQ(fleet->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(fleet->get_header_value("Content-Security-Policy"), HasSubstr("default-src 'none'"));
  EXPECT_EQ(dstest::PageTotals(fleet->body).at("total-nodes"), "2");
  const auto rows = dstest::PageTable(fleet->body, "clusters");
  ASSERT_EQ(rows.size(), 1u);
  // The link is relative: from /report it resolves to /report/clusters/PAGE, and the page's
  // ../../report leads back to /report.
  const std::string link_start = R"(<a href="report/clusters/)";
  const auto at = fleet->body.find(link_start);
  ASSERT_NE(at, std::string::npos);
  // Cuts the page's name out of the link: from the end of link_start up to the closing quote of
  // the href.
  const std::string page =
      fleet->body.substr(at + link_start.size(),
                         fleet->body.find('"', at + link_start.size()) - at - link_start.size());
  auto cluster = client.Get("/report/clusters/" + page, auth);
  ASSERT_TRUE(cluster);
  EXPECT_EQ(cluster->status, 200);
  EXPECT_THAT(cluster->body, HasSubstr("<h1>team/a</h1>"));
  EXPECT_THAT(cluster->body, HasSubstr(R"(<a href="../../report">)"));
  // The token is sent along, so the 404 speaks for the path itself; without it the answer could be
  // a 401 that proves nothing about the route.
  for (const std::string path : {"/report/clusters/0000000000000000", "/report/clusters/",
                                 "/report/clusters/../../etc/passwd", "/report/x"}) {
    auto missing = client.Get(path, auth);
    ASSERT_TRUE(missing) << path;
    EXPECT_EQ(missing->status, 404) << path;
  }
}

// The parameter doubles as the test's name suffix, and gtest accepts only letters, digits and
// underscores there. A further backend would also need its own branch wherever this file asks
// postgres().
INSTANTIATE_TEST_SUITE_P(Backends, HistoryTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& p) { return p.param; });

}  // namespace
