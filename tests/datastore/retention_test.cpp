// What the datastore keeps and gives out, on both backends: prune (by count
// and by age, in short transactions while batches go on arriving), export
// (CSV and JSON lines, every row or the latest snapshot), and the upgrade of
// a database made before schema versions, which keeps every row and what the
// report shows of it.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include "datastore/backend_test.h"
#include "datastore/fleet.h"
#include "datastore/harness.h"
#include "datastore/prune.h"
#include "datastore/records.h"
#include "datastore/sequence.h"
#include "datastore/store.h"
#include "support/paths.h"
#include "support/subprocess.h"

namespace {

using dstest::Cluster;
using dstest::Collect;
using dstest::Later;
using dstest::Step;
using std::chrono::hours;
using std::chrono::minutes;
using ::testing::HasSubstr;

const std::string R1 = dstest::RunId(1), R2 = dstest::RunId(2), R3 = dstest::RunId(3),
                  R4 = dstest::RunId(4);

class RetentionTest : public dstest::BackendTest {
 protected:
  // Every row of every record table (or of their latest views): table, id
  // and batch. One query: a connection per table is slow on a loaded machine.
  std::set<std::string> Rows(const std::string& db, std::string_view view_suffix = "") {
    std::string sql;
    for (std::string_view table : datastore::kRecordTables) {
      sql += fmt::format("{}SELECT '{}', id, batch FROM \"{}{}\"", sql.empty() ? "" : " UNION ALL ",
                         table, table, view_suffix);
    }
    std::set<std::string> out;
    for (const auto& row : dstest::QueryRows(db, sql))
      out.insert(fmt::format("{} {} {}", row[0], row[1], row[2]));
    return out;
  }

  long long Records(const std::string& db) {
    std::string sql;
    for (std::string_view table : datastore::kRecordTables)
      sql += fmt::format("{}(SELECT COUNT(*) FROM \"{}\")", sql.empty() ? "SELECT " : " + ", table);
    return dstest::QueryInt(db, sql);
  }
};

// Four collections of team/a a day apart, two of team/b without a run, one
// of team/c: 72, 48, 24 and 0 hours ago.
std::vector<Step> ThreeDays() {
  return {Collect{Cluster("team/a", 1), R1, ""},
          Collect{Cluster("team/b", 2), "", ""},
          Later{hours(24)},
          Collect{Cluster("team/a", 1), R2, ""},
          Later{hours(24)},
          Collect{Cluster("team/a", 1), R3, ""},
          Collect{Cluster("team/b", 2), "", ""},
          Later{hours(24)},
          Collect{Cluster("team/a", 1), R4, ""},
          Collect{Cluster("team/c", 1), R4, ""}};
}

TEST_P(RetentionTest, PruneKeepsTheLatestCollectionsOrTheRecentOnes) {
  struct Case {
    std::string name;
    std::optional<std::size_t> keep_runs;
    std::optional<hours> older_than;
    std::size_t collections;                            // pruned
    std::map<std::string, long long> collections_left;  // per cluster
  };
  const std::vector<Case> cases = {
      {"keep 2", 2, std::nullopt, 2, {{"team/a", 2}, {"team/b", 2}, {"team/c", 1}}},
      {"keep 1", 1, std::nullopt, 4, {{"team/a", 1}, {"team/b", 1}, {"team/c", 1}}},
      {"older than 36h", std::nullopt, hours(36), 3, {{"team/a", 2}, {"team/b", 1}, {"team/c", 1}}},
      {"keep 3 or older than 60h", 3, hours(60), 2, {{"team/a", 3}, {"team/b", 1}, {"team/c", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = NewDatabase();
    ASSERT_FALSE(db.empty());
    dstest::RunSteps(db, ThreeDays());
    const auto latest = Rows(db, "_latest");
    const long long before = Records(db);

    auto store = datastore::OpenStore(db);
    ASSERT_TRUE(store);
    datastore::PruneOptions options;
    options.keep_runs = c.keep_runs;
    options.older_than = c.older_than;
    options.now = std::chrono::system_clock::now();
    options.records_per_transaction = 3;
    auto pruned = datastore::Prune(**store, options);
    ASSERT_TRUE(pruned) << pruned.error().message();
    EXPECT_EQ(pruned->collections, c.collections);
    EXPECT_EQ(static_cast<long long>(pruned->records), before - Records(db));
    // A collection is three batches (nodes, pods, namespaces) of at most 2
    // records; no transaction deletes more than 3.
    EXPECT_EQ(pruned->batches, 3 * c.collections);
    EXPECT_GE(pruned->transactions, (pruned->records + 2) / 3);

    std::map<std::string, long long> left;
    for (const auto& row :
         dstest::QueryRows(db, "SELECT \"clusterName\", COUNT(*) FROM ostrel_batches GROUP BY 1"))
      left[row[0]] = std::stoll(row[1]) / 3;
    EXPECT_EQ(left, c.collections_left);
    // Nothing half gone: each batch keeps its records, no record its batch.
    EXPECT_EQ(dstest::QueryInt(db, "SELECT SUM(records) FROM ostrel_batches"), Records(db));
    for (std::string_view table : {"ostrel_nodes", "ostrel_pods", "ostrel_namespaces"}) {
      EXPECT_EQ(dstest::QueryInt(db, fmt::format("SELECT COUNT(*) FROM \"{}\" t WHERE NOT EXISTS "
                                                 "(SELECT 1 FROM ostrel_batches b WHERE b.id = "
                                                 "t.batch AND b.record_table = '{}')",
                                                 table, table)),
                0)
          << table;
    }
    // Every cluster's latest snapshot stays.
    EXPECT_EQ(Rows(db, "_latest"), latest);
  }
}

// Batches keep arriving while prune deletes, one short transaction after
// another; every batch is stored, and none of the new ones is pruned.
TEST_P(RetentionTest, PruneLetsBatchesInMeanwhile) {
  const std::string db = NewDatabase();
  ASSERT_FALSE(db.empty());
  std::vector<Step> steps;
  for (int i = 0; i < 40; ++i) steps.push_back(Collect{Cluster("team/a", 2), dstest::RunId(i), ""});
  dstest::RunSteps(db, steps);
  auto writer = datastore::OpenStore(db);
  auto pruner = datastore::OpenStore(db);
  ASSERT_TRUE(writer && pruner);

  std::atomic<bool> done{false};
  std::atomic<int> stored{0}, failed{0};
  std::thread ingest([&] {
    for (int i = 0; !done.load() || i < 20; ++i) {
      // One run: its collection is the newest of team/new, never pruned.
      for (const std::string& body : dstest::CollectionBodies(Cluster("team/new", 1))) {
        auto batch = datastore::ParseBatch(body);
        batch->origin = {dstest::RunId(1000), ""};
        ++((*writer)->Insert(*batch) ? stored : failed);
      }
    }
  });
  datastore::PruneOptions options;
  options.keep_runs = 1;
  options.now = std::chrono::system_clock::now();
  options.records_per_transaction = 1;
  auto pruned = datastore::Prune(**pruner, options);
  done = true;
  ingest.join();
  ASSERT_TRUE(pruned) << pruned.error().message();
  EXPECT_EQ(pruned->collections, 39u);
  EXPECT_EQ(pruned->transactions, pruned->batches);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(dstest::QueryInt(db,
                             "SELECT COUNT(*) FROM ostrel_batches WHERE \"clusterName\" = "
                             "'team/new'"),
            stored.load());
  EXPECT_EQ(dstest::QueryInt(db,
                             "SELECT COUNT(*) FROM ostrel_batches WHERE \"clusterName\" = "
                             "'team/a'"),
            3);
}

// ostrel-datastore prune: its rules are required and checked; the database
// must exist.
TEST_P(RetentionTest, PruneCommand) {
  const std::string db = NewDatabase();
  ASSERT_FALSE(db.empty());
  dstest::RunSteps(db, ThreeDays());
  const std::string bin = dstest::DatastoreBinary();
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"--keep-runs", "0"},
                                               {"--keep-runs", "x"},
                                               {"--older-than", "36"},
                                               {"--older-than", "0h"}}) {
    std::vector<std::string> argv = {bin, "prune", "--db", db};
    argv.insert(argv.end(), args.begin(), args.end());
    auto refused = testsupport::Run(bin, argv);
    EXPECT_EQ(refused.status, 2) << fmt::format("{}", fmt::join(args, " "));
  }
  auto pruned = testsupport::Run(bin, {bin, "prune", "--db", db, "--keep-runs", "1"});
  EXPECT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_THAT(pruned.err, HasSubstr("pruned 4 collections: 12 batches, 21 records"));
  EXPECT_EQ(dstest::QueryInt(db, "SELECT COUNT(*) FROM ostrel_batches"), 9);
  if (!postgres()) {
    const std::string missing = tmp_.path() + "/typo.db";
    auto refused = testsupport::Run(bin, {bin, "prune", "--db", missing, "--keep-runs", "1"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("does not exist"));
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
}

// RFC 4180: fields split at commas outside quotes, "" inside quotes is a
// quote, rows end in CRLF.
std::vector<std::vector<std::string>> ParseCsv(std::string_view text, bool& crlf) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  crlf = true;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '\r' || c == '\n') {
      if (c == '\n' || i + 1 >= text.size() || text[i + 1] != '\n') crlf = false;
      if (c == '\r') ++i;
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
    } else {
      field += c;
    }
  }
  return rows;
}

TEST_P(RetentionTest, ExportWritesEveryRowOrTheLatestAsCsvOrJsonLines) {
  const std::string db = NewDatabase();
  ASSERT_FALSE(db.empty());
  // A name that needs quoting in CSV: a comma, quotes and a line break.
  auto odd = Cluster("team/a,\"quoted\"\r\nline", 1, 2);
  dstest::RunSteps(db, {Collect{odd, "", ""}, Later{minutes(60)}, Collect{odd, R1, "1/3"},
                        Collect{Cluster("team/b", 1, 1), R1, "1/3"}});
  const std::string bin = dstest::DatastoreBinary();
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {bin, "export", "--db", db, "--table", "ostrel_pods"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::Run(bin, argv);
  };
  const std::string received_form = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
  // What the database holds, in the export's columns but received and record.
  std::string columns;
  for (std::string_view f : datastore::kSharedFields) columns += fmt::format(", t.\"{}\"", f);
  auto want = [&](bool latest) {
    return dstest::QueryRows(
        db, fmt::format("SELECT t.id, t.batch, COALESCE(b.run, ''), COALESCE(b.shard, ''){}, "
                        "t.record FROM \"ostrel_pods{}\" t JOIN ostrel_batches b ON b.id = t.batch "
                        "ORDER BY t.id",
                        columns, latest ? "_latest" : ""));
  };

  for (const bool latest : {false, true}) {
    SCOPED_TRACE(latest ? "latest" : "all");
    const auto rows = want(latest);
    ASSERT_EQ(rows.size(), latest ? 3u : 5u);
    std::vector<std::string> extra = {"--format", "csv"};
    if (latest) extra.push_back("--latest");
    auto csv = run(extra);
    ASSERT_EQ(csv.status, 0) << csv.err;
    bool crlf = false;
    auto parsed = ParseCsv(csv.out, crlf);
    EXPECT_TRUE(crlf);
    ASSERT_EQ(parsed.size(), rows.size() + 1);
    std::vector<std::string> header = {"id", "batch", "received", "run", "shard"};
    header.insert(header.end(), datastore::kSharedFields.begin(), datastore::kSharedFields.end());
    header.push_back("record");
    EXPECT_EQ(parsed[0], header);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto got = parsed[i + 1];
      ASSERT_EQ(got.size(), header.size());
      EXPECT_TRUE(std::regex_match(got[2], std::regex(received_form))) << got[2];
      got.erase(got.begin() + 2);
      EXPECT_EQ(dstest::Canonical(got.back()), dstest::Canonical(rows[i].back()));
      got.pop_back();
      EXPECT_EQ(got, std::vector<std::string>(rows[i].begin(), rows[i].end() - 1));
    }

    extra[1] = "jsonl";
    auto jsonl = run(extra);
    ASSERT_EQ(jsonl.status, 0) << jsonl.err;
    simdjson::dom::parser parser;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::size_t end = jsonl.out.find('\n', line_start);
      ASSERT_NE(end, std::string::npos);
      const std::string line = jsonl.out.substr(line_start, end - line_start);
      line_start = end + 1;
      simdjson::dom::element doc;
      ASSERT_EQ(parser.parse(line).get(doc), simdjson::SUCCESS) << line;
      EXPECT_EQ(std::to_string(int64_t(doc["id"])), rows[i][0]);
      EXPECT_EQ(std::to_string(int64_t(doc["batch"])), rows[i][1]);
      EXPECT_TRUE(std::regex_match(std::string(std::string_view(doc["received"])),
                                   std::regex(received_form)));
      for (auto [name, column] : {std::pair{"run", 2}, std::pair{"shard", 3}}) {
        if (rows[i][static_cast<std::size_t>(column)].empty()) {
          EXPECT_TRUE(doc[name].is_null()) << name;
        } else {
          EXPECT_EQ(std::string_view(doc[name]), rows[i][static_cast<std::size_t>(column)]);
        }
      }
      EXPECT_EQ(std::string_view(doc["clusterName"]), rows[i][4]);
      EXPECT_TRUE(doc["envType"].is_null());
      EXPECT_EQ(dstest::Canonical(simdjson::minify(doc["record"])),
                dstest::Canonical(rows[i].back()));
    }
    EXPECT_EQ(line_start, jsonl.out.size());
  }

  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--format", "xml"}, {"--format", "csv", "--table", "pods"}}) {
    auto refused = run(bad);
    EXPECT_EQ(refused.status, 2) << fmt::format("{}", fmt::join(bad, " "));
    EXPECT_EQ(refused.out, "");
  }
}

// A version 1 database, made by the statements of that version and filled
// the way it stored batches: per table in SQLite (a batch numbered by its
// first row), from one sequence in PostgreSQL; one batch holds two clusters.
struct V1Row {
  std::string table, cluster, id, mgmt;  // id and mgmt "" for NULL
  int batch = 0;
  int age_minutes = 0;
  std::string record;
};

std::vector<V1Row> V1Rows() {
  std::vector<V1Row> rows;
  auto add = [&](std::string table, std::string cluster, std::string id, std::string mgmt,
                 int batch, int age, int n) {
    for (int i = 0; i < n; ++i) {
      rows.push_back({table, cluster, id, mgmt, batch, age,
                      fmt::format(R"({{"clusterName":"{}","@table":"{}","metadata":{{"name":)"
                                  R"("{}-{}"}},"spec":{{"containers":[{{"image":"app:{}"}}]}},)"
                                  R"("status":{{"nodeInfo":{{"kubeletVersion":"v1.2{}.0"}}}}}})",
                                  cluster, table, table.substr(7), i, i, batch % 3)});
    }
  };
  // team/a: two collections, two hours apart.
  add("ostrel_nodes", "team/a", "id-a", "m", 1, 120, 2);
  add("ostrel_pods", "team/a", "id-a", "m", 2, 120, 3);
  add("ostrel_nodes", "team/a", "id-a", "m", 3, 1, 3);
  add("ostrel_pods", "team/a", "id-a", "m", 4, 1, 2);
  add("ostrel_pods", "team/a", "id-a", "m", 5, 1, 1);
  // team/b without identity, and team/c, in one batch.
  add("ostrel_pods", "team/b", "", "", 6, 30, 2);
  add("ostrel_pods", "team/c", "id-c", "m", 6, 30, 1);
  add("ostrel_nodes", "team/c", "id-c", "m", 7, 30, 1);
  return rows;
}

TEST_P(RetentionTest, UpgradeFromVersion1KeepsEveryRowAndItsReport) {
  const std::string db = NewDatabase();
  ASSERT_FALSE(db.empty());
  const std::string schema = testsupport::ReadFile(
      testsupport::SourceDir() + (postgres() ? "/tests/datastore/data/schema-v1-postgresql.sql"
                                             : "/tests/datastore/data/schema-v1-sqlite.sql"));
  ASSERT_FALSE(schema.empty());
  ASSERT_TRUE(dstest::ExecSQL(db, schema));
  std::map<std::pair<std::string, int>, long long> first_row;  // SQLite's batch numbers
  std::string fill;
  long long next_id = 0;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (const V1Row& r : V1Rows()) {
    ++next_id;
    // As version 1 wrote it: UTC with six digits; one time per batch.
    const std::string received =
        fmt::format("'{:%Y-%m-%dT%H:%M:%S}.{:06}Z'", now - minutes(r.age_minutes), r.batch);
    // SQLite numbered a batch by the id of its first row in each table.
    const long long batch =
        postgres() ? r.batch : first_row.try_emplace({r.table, r.batch}, next_id).first->second;
    auto null_or = [](const std::string& v) { return v.empty() ? "NULL" : dstest::Literal(v); };
    fill += fmt::format(
        "INSERT INTO \"{}\" (id, batch, received, \"clusterName\", \"clusterID\", "
        "\"mgmtClusterName\", \"infraType\", record) VALUES ({}, {}, {}, '{}', {}, {}, "
        "'WelkraCluster', '{}');",
        r.table, next_id, batch, received, r.cluster, null_or(r.id), null_or(r.mgmt), r.record);
  }
  if (postgres()) {
    // One number of the sequence per batch; the tables' own ids go on past these rows.
    fill += "SELECT setval('ostrel_batches', 7);";
    for (std::string_view t : {"ostrel_nodes", "ostrel_pods"})
      fill += fmt::format("SELECT setval('{}_id_seq', 100);", t);
  }
  ASSERT_TRUE(dstest::ExecSQL(db, fill));

  // What version 1 held and showed: every row but its batch number, and the
  // latest snapshot per cluster name.
  const std::string received = postgres() ? "to_char(received AT TIME ZONE 'UTC', "
                                            "'YYYY-MM-DD\"T\"HH24:MI:SS.US')"
                                          : "received";
  auto rows = [&] {
    std::vector<std::vector<std::string>> out;
    for (std::string_view t : datastore::kRecordTables) {
      for (auto& row :
           dstest::QueryRows(db, fmt::format("SELECT id, {}, {}, record FROM \"{}\" ORDER BY id",
                                             received, datastore::internal::SharedColumns(), t))) {
        row.back() = dstest::Canonical(row.back());
        row.insert(row.begin(), std::string(t));
        out.push_back(std::move(row));
      }
    }
    return out;
  };
  const auto before = rows();
  ASSERT_EQ(before.size(), V1Rows().size());
  std::map<std::string, std::pair<std::size_t, std::size_t>> v1_latest;  // nodes, pods
  for (const auto& row : dstest::QueryRows(
           db, "SELECT \"clusterName\", COUNT(*) FROM ostrel_nodes_latest GROUP BY 1"))
    v1_latest[row[0]].first = std::stoul(row[1]);
  for (const auto& row :
       dstest::QueryRows(db, "SELECT \"clusterName\", COUNT(*) FROM ostrel_pods_latest GROUP BY 1"))
    v1_latest[row[0]].second = std::stoul(row[1]);
  EXPECT_EQ(v1_latest.at("team/a"), (std::pair<std::size_t, std::size_t>{3, 3}));

  {
    auto store = datastore::OpenStore(db);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(dstest::QueryRows(db, "SELECT version FROM ostrel_schema"),
              std::vector<std::vector<std::string>>{{"2"}});
    // One row of ostrel_batches per former batch, table and cluster, which
    // names the cluster of each of its records.
    EXPECT_EQ(dstest::QueryInt(db, "SELECT COUNT(*) FROM ostrel_batches"), 8);
    EXPECT_EQ(dstest::QueryInt(db, "SELECT SUM(records) FROM ostrel_batches"),
              static_cast<long long>(before.size()));
    for (std::string_view t : {"ostrel_nodes", "ostrel_pods"}) {
      EXPECT_EQ(
          dstest::QueryInt(
              db, fmt::format("SELECT COUNT(*) FROM \"{0}\" t JOIN ostrel_batches b ON b.id = "
                              "t.batch WHERE b.record_table = '{0}' AND b.\"clusterName\" = "
                              "t.\"clusterName\" AND b.\"clusterID\" = COALESCE(t.\"clusterID\", "
                              "'') AND b.\"mgmtClusterName\" = COALESCE(t.\"mgmtClusterName\", '')",
                              t)),
          dstest::QueryInt(db, fmt::format("SELECT COUNT(*) FROM \"{}\"", t)))
          << t;
    }
    datastore::FleetOptions options;
    options.now = std::chrono::system_clock::now();
    auto fleet = datastore::GatherFleet(**store, options);
    ASSERT_TRUE(fleet) << fleet.error().message();
    std::map<std::string, std::pair<std::size_t, std::size_t>> shown;
    for (const auto& c : fleet->clusters) shown[c.key.name] = {c.latest->nodes, c.latest->pods};
    EXPECT_EQ(shown, v1_latest);

    // Batches go on being stored after the former ones.
    dstest::ClusterSpec a{.mgmt = "m", .name = "team/a", .id = "id-a", .nodes = 4};
    a.only = "ostrel_nodes";
    const std::string body = dstest::CollectionBodies(a).at(0);
    auto batch = datastore::ParseBatch(body);
    ASSERT_TRUE(batch);
    batch->origin.run = R1;
    auto st = (*store)->Insert(*batch);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(dstest::QueryInt(db, "SELECT COUNT(*) FROM ostrel_nodes_latest"), 5);
  }
  // Opened again: nothing more to upgrade.
  ASSERT_TRUE(datastore::OpenStore(db));
  EXPECT_EQ(dstest::QueryInt(db, "SELECT COUNT(*) FROM ostrel_schema"), 1);

  // A schema newer than this program is left alone.
  ASSERT_TRUE(dstest::ExecSQL(db, "INSERT INTO ostrel_schema (version, applied) VALUES (3, 'x')"));
  auto newer = datastore::OpenStore(db);
  ASSERT_FALSE(newer);
  EXPECT_THAT(newer.error().message(), HasSubstr("newer than this program"));
}

INSTANTIATE_TEST_SUITE_P(Backends, RetentionTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& p) { return p.param; });

}  // namespace
