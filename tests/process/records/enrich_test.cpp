#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "process/enrich.h"
#include "process/records.h"
#include "process/settings.h"
#include "support/log_capture.h"

namespace process {
namespace {

clusters::Cluster Workload() {
  clusters::Cluster c;
  c.MgmtClusterID = "mgmt-uid";
  c.MgmtClusterObjectKey = {"ostrel-system", "mgmt"};
  c.ClusterID = "wl-uid";
  c.ObjectKey = {"team-a", "wl-01"};
  c.InfraType = "AWSCluster";
  return c;
}

using testsupport::LogCapture;

platform::Result<std::string> Body(std::string_view type, std::string_view source,
                                   const Enricher& enrich = {}, std::size_t window = 1 << 20) {
  const schemas::RecordType& t = *schemas::FindRecordType(type);
  return MakeRequestBody(t, source, Workload(), enrich ? enrich : EnricherFor(t), window);
}

TEST(Enrichers, BoundByRecordType) {
  RecordProcessingSettings("", {});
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
  RecordProcessingSettings("", {});
  for (const char* type : {"Pod", "ReplicaSet", "Namespace"}) {
    auto body = Body(type, "[null,null]");
    ASSERT_TRUE(body) << type;
    EXPECT_EQ(*body, "[null,null]");
  }
}

TEST(Enrichers, LabelsComeFromTheProcessingSettings) {
  RecordProcessingSettings("http://ds", {{"entitlement-account-number", "EAN-1"}, {"x", "y"}});
  auto body = Body("Namespace", R"([{"metadata":{"name":"a"}}])");
  ASSERT_TRUE(body);
  EXPECT_EQ(
      *body,
      R"([{"clusterName":"team-a/wl-01","clusterID":"wl-uid","mgmtClusterName":"ostrel-system/mgmt",)"
      R"("ostrelInstanceID":"mgmt-uid","infraType":"AWSCluster","entitlementAccountNumber":"EAN-1",)"
      R"("@table":"ostrel_namespaces","metadata":{"creationTimestamp":"","name":"a"}}])");
  EXPECT_EQ(CurrentProcessingSettings()->DatastoreURL, "http://ds");
  RecordProcessingSettings("", {});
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

  // The type-specific enrichers log a stamping failure once and return it.
  auto pod = enrichPod(none, c);
  ASSERT_FALSE(pod);
  EXPECT_EQ(pod.error().message(), common.error().message());
  ASSERT_EQ(log.Entries().size(), 1u);
  EXPECT_NE(log.Entries()[0].raw.find("ERROR"), std::string::npos);
  EXPECT_NE(log.Entries()[0].raw.find(common.error().message()), std::string::npos);

  // A list of another type is refused, not misread.
  schemas::RecordList nodes(*schemas::FindRecordType("Node"));
  nodes.Add();
  EXPECT_FALSE(enrichReplicaSet(nodes, c));
}

TEST(MakeRequestBody, DecodeFailureLoggedOnceAndNothingReturned) {
  LogCapture log;
  auto body = Body("Deployment", R"([{"spec":{"replicas":1}},{"spec":{"replicas":1.5}}])");
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().message().find("element 1: spec.replicas"), std::string::npos)
      << body.error().message();
  ASSERT_EQ(log.Entries().size(), 1u);
  EXPECT_NE(log.Entries()[0].raw.find(body.error().message()), std::string::npos);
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
  RecordProcessingSettings("", {});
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

// Tasks record the same settings while other tasks' enrichers read them.
TEST(ProcessingSettings, RecordingWhileEnrichersReadIsRaceFree) {
  const clusters::Labels labels = {{"entitlement-account-number", "EAN-7"}, {"env-type", "prod"}};
  RecordProcessingSettings("http://ds", labels);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) RecordProcessingSettings("http://ds", labels);
  });
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto body = Body("Namespace", R"([{"metadata":{"name":"a"}},{"metadata":{"name":"b"}}])");
        if (!body || body->find(R"("entitlementAccountNumber":"EAN-7","envType":"prod")") ==
                         std::string::npos) {
          ++wrong;
        }
      }
    });
  }
  for (auto& r : readers) r.join();
  stop = true;
  writer.join();
  EXPECT_EQ(wrong, 0);
  RecordProcessingSettings("", {});
}

}  // namespace
}  // namespace process
