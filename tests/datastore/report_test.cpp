// The report over a small fleet written straight into a store: figures,
// stale marking, and record text that must not become markup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "datastore/auth.h"
#include "datastore/harness.h"
#include "datastore/report.h"
#include "datastore/store.h"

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

}  // namespace
