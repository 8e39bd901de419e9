// The report over a small fleet written straight into a store: figures,
// stale marking, and record text that must not become markup.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "datastore/auth.h"
#include "datastore/harness.h"
#include "datastore/report.h"
#include "datastore/store.h"
#include "support/subprocess.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Node(std::string_view cluster, std::string_view infra, std::string_view version) {
  return fmt::format(
      R"({{"clusterName":"{}","infraType":"{}","@table":"ostrel_nodes","metadata":{{"name":"n"}},"status":{{"nodeInfo":{{"kubeletVersion":"{}"}}}}}})",
      cluster, infra, version);
}

std::string Pod(std::string_view cluster, std::string_view image) {
  return fmt::format(
      R"({{"clusterName":"{}","@table":"ostrel_pods","spec":{{"containers":[{{"image":"{}"}},{{"image":"busybox"}}]}}}})",
      cluster, image);
}

TEST(Report, ShowsTheLatestSnapshotsEscapedWithStaleClustersMarked) {
  dstest::TempDir dir;
  const std::string db = dir.path() + "/t.db";
  auto store = datastore::OpenStore(db);
  ASSERT_TRUE(store) << store.error().message();
  // Written as JSON text: its quotes escaped.
  const std::string hostile = R"(team/<script>alert(1)</script>&\"x\")";
  for (const std::string& body : {
           "[" + Node("team/old", "AWSCluster", "v1.27.3") + "," + Pod("team/old", "nginx") + "]",
           "[" + Node("team/a", "WelkraCluster", "v1.29.1") + "," +
               Node("team/a", "WelkraCluster", "v1.29.1") + "," + Pod("team/a", "nginx") + "," +
               Pod("team/a", "redis:7") + "]",
           "[" + Pod(hostile, "img<b>bold</b>") + "]",
       }) {
    auto batch = datastore::ParseBatch(body);
    ASSERT_TRUE(batch) << batch.error().message();
    auto st = (*store)->Insert(*batch);
    ASSERT_TRUE(st) << st.error().message();
  }
  ASSERT_TRUE(dstest::ExecSQL(db,
                              "UPDATE ostrel_nodes SET received = '2020-01-01T00:00:00.000000Z' "
                              "WHERE clusterName = 'team/old'; UPDATE ostrel_pods SET received = "
                              "'2020-01-01T00:00:00.000000Z' WHERE clusterName = 'team/old'"));

  datastore::ReportOptions options;
  options.now = std::chrono::system_clock::now();
  auto report = datastore::MakeReport(**store, options);
  ASSERT_TRUE(report) << report.error().message();
  const std::string& html = report->html;
  EXPECT_EQ(report->clusters, 3u);
  EXPECT_THAT(html, HasSubstr(R"(id="total-clusters">3<)"));
  EXPECT_THAT(html, HasSubstr(R"(id="total-stale">1<)"));
  EXPECT_THAT(html, HasSubstr(R"(id="total-nodes">3<)"));
  EXPECT_THAT(html, HasSubstr(R"(id="total-pods">4<)"));
  EXPECT_THAT(
      html,
      HasSubstr(R"(<tr class="stale" data-cluster="team/old" data-nodes="1" data-pods="1">)"));
  EXPECT_THAT(
      html, HasSubstr(R"(<tr class="fresh" data-cluster="team/a" data-nodes="2" data-pods="2">)"));
  EXPECT_THAT(html, HasSubstr(R"(data-label="busybox" data-value="4")"));
  EXPECT_THAT(html, HasSubstr(R"(data-label="v1.29.1" data-value="1")"));
  EXPECT_THAT(html, HasSubstr(R"(data-label="AWSCluster" data-value="1")"));
  EXPECT_THAT(html, HasSubstr("team/&lt;script&gt;alert(1)&lt;/script&gt;&amp;&quot;x&quot;"));
  EXPECT_THAT(html, HasSubstr("img&lt;b&gt;bold&lt;/b&gt;"));
  EXPECT_THAT(html, Not(HasSubstr("<script")));
  EXPECT_THAT(html, Not(HasSubstr("<b>")));

  options.stale = std::chrono::hours(24 * 365 * 100);
  report = datastore::MakeReport(**store, options);
  ASSERT_TRUE(report);
  EXPECT_THAT(report->html, HasSubstr(R"(id="total-stale">0<)"));
}

TEST(Report, ParsesDurations) {
  using std::chrono::seconds;
  const std::vector<std::pair<std::string, std::optional<seconds>>> cases = {
      {"36h", seconds(36 * 3600)}, {"90m", seconds(5400)}, {"1h30m", seconds(5400)},
      {"2d", seconds(172800)},     {"45s", seconds(45)},   {"", std::nullopt},
      {"36", std::nullopt},        {"0h", std::nullopt},   {"-1h", std::nullopt},
      {"1x", std::nullopt},        {"h", std::nullopt},    {"1h ", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(datastore::ParseDuration(text), want) << text;
}

TEST(Token, AcceptsTheTokenAsBearerOrBasicPasswordOnly) {
  datastore::Token token("t0k:en");
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Bearer t0k:en", true},
      {"bearer t0k:en", true},
      {"Basic b3N0cmVsOnQwazplbg==", true},  // ostrel:t0k:en
      {"Basic OnQwazplbg==", true},          // :t0k:en
      {"Bearer t0k:en2", false},
      {"Bearer t0k", false},
      {"Bearer", false},
      {"", false},
      {"t0k:en", false},
      {"Basic dDBrOmVu", false},            // t0k:en, so the password is "en"
      {"Basic b3N0cmVsOnQwazplbg", false},  // not padded
      {"Basic !!!!", false},
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(token.Allows(header), want) << header;
}

// Every form of a PostgreSQL connection text keeps its password out of what
// is shown; other text stays as it is.
TEST(ShownDB, MasksEveryPasswordForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgresql://ostrel:hunter2@db.example:5432/ostrel",
       "postgresql://ostrel:xxxxx@db.example:5432/ostrel"},
      {"postgresql://ostrel@db.example/ostrel?password=hunter2",
       "postgresql://ostrel@db.example/ostrel?password=xxxxx"},
      {"postgres://db.example/o?sslmode=require&password=hunter2&application_name=a",
       "postgres://db.example/o?sslmode=require&password=xxxxx&application_name=a"},
      {"postgresql://ostrel:hunter2@db?password=two",
       "postgresql://ostrel:xxxxx@db?password=xxxxx"},
      {"postgresql://ostrel:p%40ss@db/o", "postgresql://ostrel:xxxxx@db/o"},
      {"postgresql://ostrel:p@ss@db/o", "postgresql://ostrel:xxxxx@db/o"},
      {"postgresql://:hunter2@db/o", "postgresql://:xxxxx@db/o"},
      {"postgresql://db/o?sslpassword=hunter2", "postgresql://db/o?sslpassword=xxxxx"},
      {"postgresql:///o?host=/run/pg&pass%77ord=hunter2",
       "postgresql:///o?host=/run/pg&pass%77ord=xxxxx"},
      {"host=db user=ostrel password=hunter2 dbname=o",
       "host=db user=ostrel password=xxxxx dbname=o"},
      {"host=db password = 'hun ter\\' 2' dbname=o", "host=db password = 'xxxxx' dbname=o"},
      {"password=hun\\ ter2 host=db", "password=xxxxx host=db"},
      {"sslpassword=hunter2", "sslpassword=xxxxx"},
      // Nothing to hide.
      {"postgresql://ostrel@db.example:5432/ostrel", "postgresql://ostrel@db.example:5432/ostrel"},
      {"postgresql://", "postgresql://"},
      {"/var/lib/ostrel/telemetry.db", "/var/lib/ostrel/telemetry.db"},
      {"host=db user=ostrel", "host=db user=ostrel"},
  };
  for (const auto& [db, want] : cases) EXPECT_EQ(datastore::ShownDB(db), want) << db;
}

// libpq's errors may quote part of the connection text.
TEST(ShownDB, HidesPasswordsInMessages) {
  EXPECT_EQ(datastore::HideSecrets(R"(invalid percent-encoded token: "hun%zzter2")",
                                   "postgresql://u:hun%zzter2@h/o"),
            R"(invalid percent-encoded token: "xxxxx")");
  EXPECT_EQ(datastore::HideSecrets("saw p@ss and p%40ss", "postgresql://u:p%40ss@h/o"),
            "saw xxxxx and xxxxx");
  EXPECT_EQ(datastore::HideSecrets("no such host db", "host=db password='a b'"), "no such host db");
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.insert(e.path().filename().string());
  return out;
}

// The page replaces only a regular file or nothing, through a new file.
TEST(WriteReport, ReplacesOnlyRegularFiles) {
  dstest::TempDir dir;
  const std::string out = dir.path() + "/fleet.html", other = dir.path() + "/other";
  const mode_t old_mask = umask(022);
  ASSERT_TRUE(datastore::WriteReport(out, "first"));
  EXPECT_EQ(testsupport::ReadFile(out), "first");
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_TRUE(datastore::WriteReport(out, "second"));
  EXPECT_EQ(testsupport::ReadFile(out), "second");
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"fleet.html"});

  std::ofstream(other) << "precious";
  const std::string link = dir.path() + "/link.html", sub = dir.path() + "/sub";
  std::filesystem::create_symlink(other, link);
  std::filesystem::create_directory(sub);
  for (const std::string& target : {link, sub}) {
    auto st2 = datastore::WriteReport(target, "page");
    ASSERT_FALSE(st2) << target;
    EXPECT_THAT(st2.error().message(), HasSubstr("not a regular file")) << target;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(testsupport::ReadFile(other), "precious");
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"fleet.html", "other", "link.html", "sub"}));
  umask(old_mask);
}

// The report command: standard output with --out -, and a database that does
// not exist is an error that creates nothing.
TEST(ReportCommand, WritesToStandardOutputAndNeedsAnExistingDatabase) {
  dstest::TempDir dir;
  const std::string db = dir.path() + "/t.db", out = dir.path() + "/fleet.html";
  {
    auto store = datastore::OpenStore(db);
    ASSERT_TRUE(store);
  }
  const std::string bin = dstest::DatastoreBinary();
  auto to_stdout = testsupport::Run(bin, {bin, "report", "--db", db, "--out", "-"});
  EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
  EXPECT_THAT(to_stdout.out, ::testing::StartsWith("<!DOCTYPE html>"));
  EXPECT_THAT(to_stdout.err, HasSubstr("to standard output"));

  const std::string missing = dir.path() + "/typo.db";
  auto refused = testsupport::Run(bin, {bin, "report", "--db", missing, "--out", out});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("does not exist"));
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(Command, PrintsItsVersion) {
  const std::string bin = dstest::DatastoreBinary();
  for (const char* flag : {"--version", "-version"}) {
    auto run = testsupport::Run(bin, {bin, flag});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "ostrel-datastore 0.1.0\n");
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
