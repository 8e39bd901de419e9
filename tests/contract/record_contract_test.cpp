// Every record type the collector can send, built as the collector builds it,
// is stored by the datastore in the table the record names, with each shared
// field in its own column; and the datastore keeps no table that nothing
// sends. The test sink stores the same shared fields.
#include <sqlite3.h>

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "clusters/cluster.h"
#include "datastore-sink/store.h"
#include "datastore/records.h"
#include "datastore/store.h"
#include "process/records.h"
#include "schemas/record_list.h"
#include "support/sample_cluster.h"
#include "support/temp_dir.h"

namespace {

const clusters::Labels kLabels{{"entitlement-account-number", "EAN-7"}, {"env-type", "staging"}};

// What each shared field must hold, in the order of the datastore's columns.
std::vector<std::string> WantShared() {
  const clusters::Cluster c = testsupport::SampleWorkload();
  return {c.ObjectKey.String(), c.ClusterID, c.MgmtClusterObjectKey.String(),
          c.MgmtClusterID,      c.InfraType, c.InfraID,
          c.OstrelVersion,      "EAN-7",     "staging"};
}

// One record of the type from an empty source object, stamped with the table
// and identity the way every enricher stamps them.
std::string Body(const schemas::RecordType& type) {
  auto stamp = [](schemas::RecordList& records,
                  const clusters::Cluster& cluster) -> platform::Status {
    for (std::size_t i = 0; i < records.size(); ++i) {
      records.at(i)->SetTableName();
      records.at(i)->SetSharedTableFields(cluster, kLabels);
    }
    return {};
  };
  auto body = process::MakeRequestBody(type, "[{}]", testsupport::SampleWorkload(), stamp);
  EXPECT_TRUE(body.has_value()) << body.error().message();
  return body ? *body : std::string();
}

// The shared columns of the sink's only row in table.
std::vector<std::string> SinkColumns(const std::string& db_path, std::string_view table) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    std::string columns;
    for (std::string_view f : schemas::kSharedFields)
      columns += fmt::format("{}\"{}\"", columns.empty() ? "" : ", ", f);
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = fmt::format("SELECT {} FROM \"{}\"", columns, table);
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        out.emplace_back(text ? reinterpret_cast<const char*>(text) : "(null)");
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

TEST(RecordContract, EveryTypeTheCollectorSendsIsStoredWithItsSharedFields) {
  testsupport::TempDir dir;
  auto store = datastore::OpenSQLite(dir.path() + "/datastore.db");
  ASSERT_TRUE(store.has_value()) << store.error().message();

  const std::vector<std::string> want = WantShared();
  std::set<std::string_view> sent;
  for (const schemas::RecordType& type : schemas::RecordTypes()) {
    SCOPED_TRACE(type.name);
    const std::string body = Body(type);

    auto batch = datastore::ParseBatch(body, false);
    ASSERT_TRUE(batch.has_value()) << batch.error().message();
    ASSERT_EQ(batch->records.size(), 1u);
    const datastore::Record& record = batch->records[0];
    EXPECT_EQ(datastore::kRecordTables[record.table], type.table);
    ASSERT_EQ(datastore::kSharedFields.size(), want.size());
    for (std::size_t f = 0; f < want.size(); ++f) {
      EXPECT_EQ(record.shared[f].value_or("(absent)"), want[f]) << datastore::kSharedFields[f];
    }

    auto before = (*store)->Count(record.table);
    ASSERT_TRUE(before.has_value());
    ASSERT_TRUE((*store)->Insert(*batch).has_value());
    EXPECT_EQ(*(*store)->Count(record.table), *before + 1);
    sent.insert(type.table);
  }

  // The datastore has no table that nothing fills.
  const std::set<std::string_view> stored(datastore::kRecordTables.begin(),
                                          datastore::kRecordTables.end());
  EXPECT_EQ(stored, sent);
}

TEST(RecordContract, TheSinkStoresTheSharedFieldsInTheirColumns) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/sink.db";
  auto sink = datastore_sink::Store::Open(path);
  ASSERT_TRUE(sink.has_value()) << sink.error().message();
  const schemas::RecordType& pods = *schemas::FindRecordType("Pod");
  auto stored = (*sink)->StoreBatch(Body(pods));
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_EQ(*stored, 1u);
  EXPECT_EQ(SinkColumns(path, pods.table), WantShared());
}

}  // namespace
