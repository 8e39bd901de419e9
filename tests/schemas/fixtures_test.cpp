// Real objects of the Kubernetes API decode into their record types and
// encode; a few telling members of each are checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "schemas/record_list.h"
#include "support/paths.h"
#include "support/subprocess.h"

namespace schemas {
namespace {

namespace fs = std::filesystem;
// Built during static initialisation, so DataDir() has to give its answer without any setup done
// inside a test.
const fs::path kObjects = fs::path(testsupport::DataDir()) / "fixtures" / "kube-objects";

// The record type of a fixture file: "apps.v1.Deployment.json" -> Deployment.
std::string TypeOfFile(const fs::path& p) {
  // stem() drops only the last extension, so "apps.v1.Deployment.json" becomes
  // "apps.v1.Deployment" and the text after its last dot is the kind. With no dot left, rfind
  // gives npos, npos + 1 wraps to 0, and the whole stem is used.
  std::string stem = p.stem().string();
  // The realistic fixtures are named after one object, not after a group, version and kind, so
  // their prefix picks the type before the dot rule is tried.
  if (stem.starts_with("pod-")) return "Pod";
  if (stem.starts_with("node-")) return "Node";
  std::string kind = stem.substr(stem.rfind('.') + 1);
  return kind == "CSIDriver" ? "CsiDriver" : kind;
}

template <class T>
using Check = std::function<void(const T&, const std::string& encoded)>;

// Holds a list with the single decoded object and the JSON written back from it.
struct Decoded {
  RecordList list;
  std::string encoded;
};

// Fatal assertions need a function returning void, so a failure here is recorded with the file's
// path and does not end the calling test.
Decoded DecodeFile(const fs::path& p) {
  const RecordType* type = FindRecordType(TypeOfFile(p));
  EXPECT_NE(type, nullptr) << p;
  Decoded d{RecordList(*type), {}};
  auto st =
      platform::json::DecodeObject(testsupport::ReadFile(p.string()), *type->json, d.list.Add());
  EXPECT_TRUE(st) << p << ": " << (st ? "" : st.error().message());
  // The writer fills d.encoded from the object that Add() put at index 0, so this has to follow
  // the decode.
  platform::json::Writer(d.encoded).Object(*type->json, d.list.object_at(0));
  return d;
}

// The reference points into the list held by d, so d must outlive it; the non-const parameter
// keeps temporaries out. T must be the type the file was decoded as.
template <class T>
const T& First(Decoded& d) {
  auto* items = d.list.As<T>();
  EXPECT_NE(items, nullptr);
  return *items->front();
}

TEST(Fixtures, EveryKubeObjectDecodesAndEncodes) {
  int files = 0;
  // directory_iterator does not descend, so each subdirectory is listed by name. When the top
  // level is walked, the extension test skips them: "fuzzed-v0.23.17" has the extension ".17".
  for (const fs::path& dir : {kObjects, kObjects / "fuzzed-v0.23.17", kObjects / "realistic"}) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() != ".json") continue;
      SCOPED_TRACE(entry.path().string());
      Decoded d = DecodeFile(entry.path());
      ASSERT_FALSE(d.encoded.empty());
      ++files;
    }
  }
  // Adding or removing a fixture means changing this sum; it also catches a directory that yields
  // too few files.
  EXPECT_EQ(files, 13 + 12 + 2);
}

TEST(Fixtures, CurrentFormMembers) {
  Decoded pod = DecodeFile(kObjects / "core.v1.Pod.json");
  const Pod& p = First<Pod>(pod);
  EXPECT_EQ(p.Metadata.Name, "nameValue");
  // ASSERT, because the next line dereferences the member and must not run when it is unset.
  ASSERT_TRUE(p.Metadata.OwnerReferences);
  EXPECT_EQ(p.Metadata.OwnerReferences->front().Kind, "kindValue");
  ASSERT_TRUE(p.Spec.Containers);
  EXPECT_EQ(p.Spec.Containers->front().Image, "imageValue");
  ASSERT_TRUE(p.Spec.Volumes);
  EXPECT_EQ(p.Spec.Volumes->size(), 1u);
  EXPECT_EQ(p.Status.QOSClass, "qosClassValue");

  Decoded node = DecodeFile(kObjects / "core.v1.Node.json");
  const Node& n = First<Node>(node);
  EXPECT_EQ(n.Spec.ProviderID, "providerIDValue");
  ASSERT_NE(n.Status.Capacity.Find("capacityKey"), nullptr);
  EXPECT_EQ(n.Status.Capacity.Find("capacityKey")->as_string(), "0");
  EXPECT_TRUE(n.Status.NodeInfo.Find("swap"));

  Decoded crd = DecodeFile(kObjects / "apiextensions.k8s.io.v1.CustomResourceDefinition.json");
  EXPECT_EQ(First<CustomResourceDefinition>(crd).Metadata.Name, "nameValue");
  EXPECT_EQ(crd.encoded.find("Value\u003e"), std::string::npos);  // the schema is not a member

  Decoded rs = DecodeFile(kObjects / "apps.v1.ReplicaSet.json");
  EXPECT_EQ(First<ReplicaSet>(rs).Status.FullyLabeledReplicas, 2);
  EXPECT_EQ(First<ReplicaSet>(rs).Spec.Template.Spec.Containers->front().Image, "imageValue");

  Decoded crb = DecodeFile(kObjects / "rbac.authorization.k8s.io.v1.ClusterRoleBinding.json");
  EXPECT_EQ(First<ClusterRoleBinding>(crb).Subjects->front().Namespace, "namespaceValue");
  // Decoding leaves the table name empty; it is filled in by SetTableName().
  EXPECT_NE(crb.encoded.find(R"("@table":"")"), std::string::npos);  // not stamped yet

  Decoded csi = DecodeFile(kObjects / "storage.k8s.io.v1.CSIDriver.json");
  EXPECT_EQ(First<CsiDriver>(csi).Metadata.CsiName, "nameValue");

  Decoded cm = DecodeFile(kObjects / "core.v1.ConfigMap.json");
  EXPECT_EQ(cm.encoded.find("binaryData"), std::string::npos);
}

TEST(Fixtures, FuzzedFormMembers) {
  const fs::path dir = kObjects / "fuzzed-v0.23.17";
  Decoded dep = DecodeFile(dir / "apps.v1.Deployment.json");
  const Deployment& d = First<Deployment>(dep);
  EXPECT_EQ(d.Spec.Replicas, 896585016);
  // A negative count must survive, so the member has to be signed.
  EXPECT_EQ(d.Status.Replicas, -1728725476);
  EXPECT_EQ(d.Metadata.Name, "2");

  Decoded pod = DecodeFile(dir / "core.v1.Pod.json");
  const Pod& p = First<Pod>(pod);
  EXPECT_NE(p.Status.Phase.find('"'), std::string::npos);
  EXPECT_EQ(p.Status.StartTime, "");
  EXPECT_EQ(p.Spec.Containers->front().Image, "232");
  EXPECT_EQ(p.Metadata.OwnerReferences->front().Name, "13");
  EXPECT_NE(pod.encoded.find(R"(\")"), std::string::npos);  // the quote in phase, escaped

  // A '>' inside a free-form key is escaped like any other.
  Decoded node = DecodeFile(dir / "core.v1.Node.json");
  EXPECT_EQ(First<Node>(node).Spec.ProviderID, "22");
  EXPECT_NE(node.encoded.find(R"({"縕\u003eŽ)"), std::string::npos);
  EXPECT_EQ(node.encoded.find('>'), std::string::npos);
}

TEST(Fixtures, RealisticMembers) {
  const fs::path dir = kObjects / "realistic";
  Decoded pod = DecodeFile(dir / "pod-nginx-deployment-67d4bdd6f5-w6kd7.json");
  const Pod& p = First<Pod>(pod);
  EXPECT_EQ(p.Metadata.Namespace, "default");
  EXPECT_EQ(p.Metadata.OwnerReferences->front().Name, "nginx-deployment-67d4bdd6f5");
  EXPECT_EQ(p.Status.QOSClass, "Guaranteed");
  EXPECT_EQ(p.Spec.Volumes->size(), 1u);

  Decoded node = DecodeFile(dir / "node-kube-worker-1.json");
  const Node& n = First<Node>(node);
  EXPECT_EQ(n.Spec.ProviderID, "");
  ASSERT_TRUE(n.Status.Conditions.is_array());
  EXPECT_EQ(n.Status.Conditions.as_array().size(), 5u);
  // The quantity stays the text it was in the file, unit suffix included, and is not converted to
  // a number.
  EXPECT_EQ(n.Status.Allocatable.Find("memory")->as_string(), "1922788Ki");
}

TEST(RecordTypes, ByNameAndByResource) {
  EXPECT_EQ(RecordTypes().size(), 20u);
  for (const RecordType& t : RecordTypes()) {
    // Comparing addresses shows that lookups return the table's own entry, and that no two entries
    // share a name or a group, version and resource.
    EXPECT_EQ(FindRecordType(t.name), &t);
    EXPECT_EQ(FindRecordTypeByResource(t.group, t.version, t.resource), &t);
    EXPECT_TRUE(t.table.starts_with("ostrel_")) << t.name;
  }
  // This table name does not follow from the type name, so it cannot be derived from it.
  EXPECT_EQ(FindRecordType("ClusterRoleBinding")->table, "ostrel_clusterroles");
  // The core API group is the empty string.
  EXPECT_EQ(FindRecordTypeByResource("", "v1", "pods"), &RecordTypeOf<Pod>());
  // Lookup by name is case-sensitive.
  EXPECT_EQ(FindRecordType("pod"), nullptr);
}

TEST(SharedTableFields, FromClusterAndLabels) {
  clusters::Cluster c;
  c.ObjectKey = {"team-a", "wl-01"};
  c.MgmtClusterObjectKey = {"ostrel-system", "mgmt"};
  c.ClusterID = "id";
  c.MgmtClusterID = "mid";
  c.InfraType = "AWSCluster";
  c.OstrelVersion = "v1";
  // Only "env-type" shows up in the fields checked below; "team" is an unrelated label.
  auto f = getSharedTableFields(c, {{"env-type", "prod"}, {"team", "x"}});
  EXPECT_EQ(f.ClusterName, "team-a/wl-01");
  EXPECT_EQ(f.MgmtClusterName, "ostrel-system/mgmt");
  // The instance ID comes from MgmtClusterID, not from ClusterID, which is why the two differ
  // here.
  EXPECT_EQ(f.OstrelInstanceID, "mid");
  EXPECT_EQ(f.EnvType, "prod");
  EXPECT_EQ(f.EntitlementAccountNumber, "");
  EXPECT_EQ(f.InfraID, "");

  Pod pod;
  // A stale value, to show that setting the shared fields overwrites what is there.
  pod.ClusterName = "old";
  pod.SetSharedTableFields(c, {});
  pod.SetTableName();
  EXPECT_EQ(pod.ClusterName, "team-a/wl-01");
  EXPECT_EQ(pod.TableName, "ostrel_pods");
}

}  // namespace
}  // namespace schemas
