// ParseBatch: which record texts and shared fields a body gives, in place
// or copied, and what it refuses.
#include "datastore/records.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using datastore::Batch;
using datastore::ParseBatch;

// A record as a test expects it: table, stored JSON, shared fields present.
struct Want {
  std::string table, json;
  std::map<std::string, std::string> shared;
};

std::vector<Want> Got(const Batch& batch) {
  std::vector<Want> out;
  for (const auto& record : batch.records) {
    Want w{std::string(datastore::kRecordTables[record.table]), std::string(record.json), {}};
    for (std::size_t f = 0; f < datastore::kSharedFields.size(); ++f) {
      if (record.shared[f])
        w.shared[std::string(datastore::kSharedFields[f])] = std::string(*record.shared[f]);
    }
    out.push_back(std::move(w));
  }
  return out;
}

MATCHER_P(Records, want, "") {
  std::vector<Want> got = Got(arg);
  if (got.size() != want.size()) {
    *result_listener << got.size() << " records";
    return false;
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i].table != want[i].table || got[i].json != want[i].json ||
        got[i].shared != want[i].shared) {
      *result_listener << "record " << i << " is " << got[i].table << " " << got[i].json;
      for (const auto& [k, v] : got[i].shared) *result_listener << " " << k << "=[" << v << "]";
      return false;
    }
  }
  return true;
}

// A copy of body alone, so a sanitizer sees any read past its end, or with
// kBodyPadding bytes after it that would confuse a scan reading them.
std::unique_ptr<char[]> Copy(std::string_view body, bool padded) {
  const std::size_t padding = padded ? datastore::kBodyPadding : 0;
  auto out = std::make_unique<char[]>(body.size() + padding);
  std::copy(body.begin(), body.end(), out.get());
  std::fill_n(out.get() + body.size(), padding, '"');
  return out;
}

TEST(ParseBatch, KeepsEachRecordAsPostedWithoutWhiteSpace) {
  const std::string pod = R"({"clusterName":"team/a","@table":"ostrel_pods","n":1})";
  struct Case {
    std::string name, body;
    std::vector<Want> want;
    std::string table;
  };
  const std::vector<Case> cases = {
      {"compact",
       "[" + pod + "]",
       {{"ostrel_pods", pod, {{"clusterName", "team/a"}}}},
       "ostrel_pods"},
      {"empty", " [ ] ", {}, ""},
      {"white space between and inside records, none inside strings touched",
       "\r\n[ \t{ \"clusterName\" : \"team / a\" ,\n \"@table\":\"ostrel_pods\",\n"
       "  \"spec\" : { \"a\" : [ 1 , 2 , { } , [ ] , \"x y\" ] , \"b\" : null } } ,\n" +
           pod + " ]\n",
       {{"ostrel_pods",
         R"({"clusterName":"team / a","@table":"ostrel_pods","spec":{"a":[1,2,{},[],"x y"],"b":null}})",
         {{"clusterName", "team / a"}}},
        {"ostrel_pods", pod, {{"clusterName", "team/a"}}}},
       "ostrel_pods"},
      {"brackets, quotes and backslashes inside strings",
       R"([{"clusterName":"a\"}","@table":"ostrel_nodes","x":"]}\\","y":["{\\\"",  "\\\\"]}])",
       {{"ostrel_nodes",
         R"({"clusterName":"a\"}","@table":"ostrel_nodes","x":"]}\\","y":["{\\\"","\\\\"]})",
         {{"clusterName", "a\"}"}}}},
       "ostrel_nodes"},
      {"escapes kept as posted in the record, decoded in the shared fields",
       R"([{"clusterName":"t\tb\\c\u00e9\/","infraType":"\u0041WS","@table":"ostrel_pods","v":-0,"w":1E2}])",
       {{"ostrel_pods",
         R"({"clusterName":"t\tb\\c\u00e9\/","infraType":"\u0041WS","@table":"ostrel_pods","v":-0,"w":1E2})",
         {{"clusterName", "t\tb\\c\xc3\xa9/"}, {"infraType", "AWS"}}}},
       "ostrel_pods"},
      {"a repeated member counts where it first appears; the record keeps both",
       R"([{"@table":"ostrel_pods","clusterName":"first","envType":"","clusterName":"second"}])",
       {{"ostrel_pods",
         R"({"@table":"ostrel_pods","clusterName":"first","envType":"","clusterName":"second"})",
         {{"clusterName", "first"}, {"envType", ""}}}},
       "ostrel_pods"},
      {"several tables",
       "[" + pod + R"(,{"clusterName":"team/a","@table":"ostrel_nodes"}])",
       {{"ostrel_pods", pod, {{"clusterName", "team/a"}}},
        {"ostrel_nodes",
         R"({"clusterName":"team/a","@table":"ostrel_nodes"})",
         {{"clusterName", "team/a"}}}},
       "mixed"},
  };
  for (const auto& c : cases) {
    for (bool padded : {false, true}) {
      auto storage = Copy(c.body, padded);
      const std::string_view body(storage.get(), c.body.size());
      auto batch = ParseBatch(body, padded);
      ASSERT_TRUE(batch) << c.name << ": " << batch.error().message();
      EXPECT_THAT(*batch, Records(c.want)) << c.name << (padded ? ", padded" : "");
      EXPECT_EQ(batch->table, c.table) << c.name;
      // A record without white space is not copied.
      for (const auto& record : batch->records) {
        if (c.body.find_first_of(" \t\r\n") != std::string::npos) continue;
        EXPECT_TRUE(record.json.data() >= body.data() &&
                    record.json.data() + record.json.size() <= body.data() + body.size())
            << c.name;
      }
    }
  }
}

// The scan for a string's end reads words: a quote or backslash at every
// place within and across them.
TEST(ParseBatch, FindsEveryStringsEndWhereverItsEscapesFall) {
  for (std::size_t length = 0; length < 20; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (std::string_view escape : {R"(\")", R"(\\)", R"(\n)"}) {
        std::string text(length, 'x');
        text.insert(at, escape);
        const std::string record = fmt::format(
            R"({{"clusterName":"{0}","@table":"ostrel_pods","{0}":["{0}",{{"k":"{0}"}}]}})", text);
        const std::string body = "[" + record + "," + record + "]";
        auto batch = ParseBatch(body);
        ASSERT_TRUE(batch) << text;
        ASSERT_EQ(batch->records.size(), 2u) << text;
        EXPECT_EQ(batch->records[0].json, record);
        EXPECT_EQ(batch->records[1].json, record);
      }
    }
  }
}

// Views stay valid when the batch moves and the batch it came from is gone.
TEST(ParseBatch, MovedBatchKeepsItsTexts) {
  const std::string body = R"([{"clusterName":"a","@table":"ostrel_pods"}, {"clusterName":"b",
    "@table":"ostrel_pods"}])";
  std::vector<Batch> kept;
  {
    auto batch = ParseBatch(body);
    ASSERT_TRUE(batch);
    kept.push_back(std::move(*batch));
  }
  kept.reserve(16);
  ASSERT_EQ(kept[0].records.size(), 2u);
  EXPECT_EQ(*kept[0].records[0].shared[0], "a");
  EXPECT_EQ(*kept[0].records[1].shared[0], "b");
  EXPECT_EQ(kept[0].records[1].json, R"({"clusterName":"b","@table":"ostrel_pods"})");
}

TEST(ParseBatch, RefusesWholeBodiesWithTheReason) {
  const std::string pod = R"({"clusterName":"team/a","@table":"ostrel_pods"})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[" + pod + ",]", "not valid JSON"},
      {"[" + pod + "] x", "not valid JSON"},
      {"[" + pod + R"(,{"clusterName":"a","@table":"ostrel_pods","n":01}])", "not valid JSON"},
      {pod, "not a JSON array"},
      {"[" + pod + ",[]]", "record 1 is not a JSON object"},
      {R"([{"clusterName":"a","@table":7}])", "record 0 has no \"@table\" text"},
      {R"([{"clusterName":"a","@table":"ostrel_nope"}])",
       "record 0: unknown table \"ostrel_nope\""},
      {R"([{"clusterName":"a","@table":"<b>"}])", "record 0: unknown table (not shown)"},
      {R"([{"clusterName":"a","@table":"ostrel_pods","envType":["x"]}])",
       "record 0: \"envType\" is not text"},
      {R"([{"clusterName":"","@table":"ostrel_pods"}])", "record 0 has no \"clusterName\""},
      {R"([{"clusterID":"a","@table":"ostrel_pods"}])", "record 0 has no \"clusterName\""},
      {R"([{"clusterName":"a\u0000","@table":"ostrel_pods"}])", "record 0 holds a NUL character"},
      {R"([{"clusterName":"a","@table":"ostrel_pods","x":{"y":"\\\u0000"}}])",
       "record 0 holds a NUL character"},
  };
  for (const auto& [body, reason] : cases) {
    auto batch = ParseBatch(body);
    ASSERT_FALSE(batch) << body;
    EXPECT_THAT(batch.error().message(), ::testing::HasSubstr(reason)) << body;
  }
  // An escaped backslash before "u0000" is no NUL.
  auto batch = ParseBatch(R"([{"clusterName":"a\\u0000","@table":"ostrel_pods"}])");
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_EQ(*batch->records[0].shared[0], "a\\u0000");
}

}  // namespace
