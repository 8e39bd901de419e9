#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process/enrich.h"
#include "process/records.h"
#include "support/log_capture.h"

namespace process {
namespace {

clusters::Cluster Workload(clusters::Labels labels = {}) {
  clusters::Cluster c;
  c.MgmtClusterID = "mgmt-uid";
  c.MgmtClusterObjectKey = {"ostrel-system", "mgmt"};
  c.ClusterID = "wl-uid";
  c.ObjectKey = {"team-a", "wl-01"};
  c.InfraType = "AWSCluster";
  c.Labels = std::move(labels);
  return c;
}

using testsupport::LogCapture;

platform::Result<std::string> Body(std::string_view type, std::string_view source,
                                   const Enricher& enrich = {}, std::size_t window = 1 << 20,
                                   const clusters::Labels& labels = {}) {
  const schemas::RecordType& t = *schemas::FindRecordType(type);
  return MakeRequestBody(t, source, Workload(labels), enrich ? enrich : EnricherFor(t), window);
}

TEST(Enrichers, BoundByRecordType) {
  auto pods = Body(
      "Pod",
      R"([{"metadata":{"namespace":"shop","ownerReferences":[{"kind":"ReplicaSet","name":"web-5d9c"}]},"spec":{"volumes":[{},{},{}]}}])");
  ASSERT_TRUE(pods);
  EXPECT_NE(pods->find(R"("replicaSetRef":"shop/web-5d9c")"), std::string::npos) << *pods;
  EXPECT_NE(pods->find(R"("numOfVolumes":3})"), std::string::npos) << *pods;
  EXPECT_EQ(pods->find("volumes"), std::string::npos);

  auto rs =
      Body("ReplicaSet",
           R"([{"metadata":{"namespace":"n","ownerReferences":[{"name":"d1"},{"name":"d2"}]}}])");
  ASSERT_TRUE(rs);
  EXPECT_NE(rs->find(R"("deploymentRef":"n/d1")"), std::string::npos) << *rs;

  // Other types are only stamped, Cluster records included.
  auto cl = Body("Cluster", R"([{"metadata":{"name":"c1","namespace":"ns1"}}])");
  ASSERT_TRUE(cl);
  EXPECT_NE(cl->find(R"("machineDeploymentRef":{"name":"")"), std::string::npos) << *cl;
  EXPECT_NE(cl->find(R"("@table":"ostrel_clusters")"), std::string::npos);
}

TEST(Enrichers, SkipAbsentRecords) {
  for (const char* type : {"Pod", "ReplicaSet", "Namespace"}) {
    auto body = Body(type, "[null,null]");
    ASSERT_TRUE(body) << type;
    EXPECT_EQ(*body, "[null,null]");
  }
}

TEST(Enrichers, LabelsComeFromTheClusterRecord) {
  auto body = Body("Namespace", R"([{"metadata":{"name":"a"}}])", {}, 1 << 20,
                   {{"entitlement-account-number", "EAN-1"}, {"x", "y"}});
  ASSERT_TRUE(body);
  EXPECT_EQ(
      *body,
      R"([{"clusterName":"team-a/wl-01","clusterID":"wl-uid","mgmtClusterName":"ostrel-system/mgmt",)"
      R"("ostrelInstanceID":"mgmt-uid","infraType":"AWSCluster","entitlementAccountNumber":"EAN-1",)"
      R"("@table":"ostrel_namespaces","metadata":{"creationTimestamp":"","name":"a"}}])");
}

TEST(Enrichers, ErrorsAndTheirLogLines) {
  LogCapture log;
  const clusters::Cluster c = Workload();
  schemas::RecordList none;
  auto common = commonEnricher(none, c);
  ASSERT_FALSE(common);
  EXPECT_EQ(common.error().message(),
            "unable to update the common schema properties. the input interface is not the type "
            "of slice. Actual type is: invalid");
  EXPECT_TRUE(log.Entries().empty());  // commonEnricher logs nothing

  // The type-specific enrichers return a stamping failure with a line of
  // context, its own text, for the one who reports it.
  auto pod = enrichPod(none, c);
  ASSERT_FALSE(pod);
  EXPECT_EQ(pod.error().message(), common.error().message());
  EXPECT_TRUE(log.Entries().empty());
  ASSERT_EQ(pod.error().context().size(), 1u);
  EXPECT_EQ(pod.error().context()[0].line, common.error().message());

  // A list of another type is refused, not misread.
  schemas::RecordList nodes(*schemas::FindRecordType("Node"));
  nodes.Add();
  EXPECT_FALSE(enrichReplicaSet(nodes, c));
}

TEST(MakeRequestBody, DecodeFailureSaidOnceAndNothingReturned) {
  LogCapture log;
  auto body = Body("Deployment", R"([{"spec":{"replicas":1}},{"spec":{"replicas":1.5}}])");
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().message().find("element 1: spec.replicas"), std::string::npos)
      << body.error().message();
  EXPECT_TRUE(log.Entries().empty());
  ASSERT_EQ(body.error().context().size(), 1u);
  EXPECT_EQ(body.error().context()[0].line, body.error().message());
}

// The count of records is what the body holds, nulls of the source
// included, whatever the pieces it was read in.
TEST(MakeBatch, CountsTheRecordsOfTheBody) {
  const schemas::RecordType& t = *schemas::FindRecordType("Namespace");
  struct Case {
    std::string source;
    std::int64_t records;
  };
  for (const auto& c : {Case{"[]", 0}, Case{"null", 0}, Case{"[null]", 1},
                        Case{R"([{"metadata":{"name":"a,]}"}},null,{}])", 3}}) {
    for (std::size_t window : {std::size_t{1}, std::size_t{1} << 20}) {
      auto batch = MakeBatch(t, c.source, Workload(), EnricherFor(t), window);
      ASSERT_TRUE(batch) << batch.error().message();
      EXPECT_EQ(batch->records, c.records) << c.source;
    }
  }
}

TEST(MakeRequestBody, EnricherFailureAfterEveryRecordWasSeen) {
  LogCapture log;
  std::size_t seen = 0;
  int calls = 0;
  Enricher failing = [&](schemas::RecordList& records,
                         const clusters::Cluster&) -> platform::Status {
    seen += records.size();
    if (++calls <= 2) return platform::Fail("lookup " + std::to_string(calls) + " failed");
    return {};
  };
  // One element per window: the enricher is called once per record.
  auto body = Body("Cluster", "[{},{},{},{}]", failing, 1);
  ASSERT_FALSE(body);
  EXPECT_EQ(seen, 4u);
  EXPECT_EQ(body.error().message(), "lookup 1 failed\nlookup 2 failed");
  EXPECT_TRUE(log.Entries().empty());  // the enricher logs what it logs
}

// U+0085 reaches the datastore as the character itself, raw or escaped in
// the source: only the log escapes it.
TEST(MakeRequestBody, NextLineIsSentAsItIs) {
  auto body = Body("Namespace",
                   "[{\"metadata\":{\"name\":\"raw\xc2\x85\","
                   "\"creationTimestamp\":\"esc\\u0085\"}}]");
  ASSERT_TRUE(body);
  EXPECT_NE(body->find("\"metadata\":{\"creationTimestamp\":\"esc\xc2\x85\","
                       "\"name\":\"raw\xc2\x85\"}"),
            std::string::npos)
      << *body;
  EXPECT_EQ(body->find("\\u0085"), std::string::npos) << *body;
}

}  // namespace
}  // namespace process
