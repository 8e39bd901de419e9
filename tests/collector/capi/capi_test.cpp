// The Cluster API reader against a simulated management cluster holding the
// AWS set of real Cluster API objects.
#include "collector/capi/capi.h"

#include <simdjson.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collector/capi/capi_testing.h"
#include "support/log_capture.h"

namespace {

namespace kube = platform::kube;
namespace capi = collector::capi;

// Drops the value and keeps the error, so that reads with different result types fit the one
// std::function type in a table of cases.
template <class T>
platform::Status Status(const platform::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// The kind AzureCluster is declared without an object, which makes its resource served but empty;
// the tests need that to tell an empty list from an unserved resource. With clusterObject set to
// false, the tests find capa-multi-az alone in the list of Cluster objects.
std::string FleetYAML() {
  // The six spaces place each entry under the objects key; a different indentation would change
  // the YAML's structure.
  auto file = [](const char* name) {
    return "      - file: " + capitest::SharedFixturePath(std::string("capi-objects/aws/") + name) +
           "\n";
  };
  return "management: mgmt\n"
         "clusters:\n"
         "  - name: mgmt\n"
         "    namespace: ostrel-system\n"
         "    clusterObject: false\n"
         "    kinds:\n"
         "      - {apiVersion: infrastructure.cluster.x-k8s.io/v1beta1, kind: AzureCluster}\n"
         "    objects:\n" +
         file("cluster.json") + file("kubeadmcontrolplane.json") + file("machinedeployment.json") +
         file("awscluster.json") + file("awscluster-bastion-no-status.json");
}

// Each test gets a fleet, scheme and log capture of its own, so request counts and log lines do
// not carry over between tests. The collectors point at the scheme, so they must not outlive it.
class CollectorTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can rely on a started
  // fleet.
  void SetUp() override {
    ASSERT_TRUE(capi::AddClusterAPIV1Beta1(scheme_).has_value());
    ASSERT_TRUE(capi::AddKubeadmControlPlaneV1Beta1(scheme_).has_value());
    auto started = fleet_.Start(FleetYAML());
    ASSERT_TRUE(started.has_value()) << started.error().message();
    // Drops the lines written during start-up, because the tests compare the captured log exactly.
    log_.Clear();
  }

  // Only the scheme's address is handed over: the caller's scheme has to live as long as the
  // collector, and a temporary would leave it dangling.
  capi::Collector MakeCollector(const kube::Scheme& scheme) const {
    return capi::Collector{fleet_.client(), &scheme};
  }

  // The metadata.name of every element of a JSON array.
  static std::vector<std::string> Names(const std::string& json) {
    simdjson::dom::parser parser;
    std::vector<std::string> names;
    for (auto element : parser.parse(json).get_array()) {
      // Copies the name out, since the view ends with the local parser.
      names.emplace_back(std::string_view(element["metadata"]["name"].get_string()));
    }
    return names;
  }

  kube::Scheme scheme_;
  capitest::TestFleet fleet_;
  // Declared last, so it is destroyed first and capture ends before the fleet goes.
  testsupport::LogCapture log_;
};

// The lines of context a failure comes back with.
std::vector<std::string> ContextLines(const platform::Error& e) {
  std::vector<std::string> lines;
  for (const auto& c : e.context()) lines.push_back(c.line);
  return lines;
}

// An empty namespace means all namespaces: awsclusters with "" gives both objects, with "team-a"
// only capa-bastion. Names are compared as a vector, so their order counts too.
TEST_F(CollectorTest, ListsResourcesInJSON) {
  struct Case {
    capi::GroupVersionResource gvr;
    std::string ns;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {capitest::InfraResource("awsclusters"), "", {"capa-multi-az", "capa-bastion"}},
      {capitest::InfraResource("awsclusters"), "team-a", {"capa-bastion"}},
      {capi::ClusterGVR, "", {"capa-multi-az"}},
      {capitest::InfraResource("azureclusters"), "", {}},  // served, no objects
  };
  const auto collector = MakeCollector(scheme_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gvr.Resource + " in '" + c.ns + "'");
    // The INFO check below expects exactly one line, so the previous case's line has to go.
    log_.Clear();
    auto json = collector.GetResourcesListInJSON(c.gvr, c.ns);
    ASSERT_TRUE(json.has_value()) << json.error().message();
    // Names gives the same empty vector for "[ ]" and "[]"; comparing the text pins the exact
    // form.
    if (c.names.empty()) {
      EXPECT_EQ(*json, "[]");
    }
    EXPECT_EQ(Names(*json), c.names);
    // The namespace is appended as it stands, so a list over all namespaces ends its line with a
    // trailing space.
    EXPECT_EQ(log_.Messages("INFO"),
              std::vector<std::string>{"Getting the resource list of [" + c.gvr.String() +
                                       "] in JSON format under namespace " + c.ns});
    EXPECT_TRUE(log_.Messages("ERROR").empty());
  }
}

// Samples apiVersion, kind, spec and status to show that list elements are whole objects and not
// summaries. The "default" namespace holds only one of the two AWSCluster objects, so index 0 is
// capa-multi-az.
TEST_F(CollectorTest, ListedObjectsAreComplete) {
  auto json = MakeCollector(scheme_).GetResourcesListInJSON(capitest::InfraResource("awsclusters"),
                                                            "default");
  ASSERT_TRUE(json.has_value());
  simdjson::dom::parser parser;
  auto object = parser.parse(*json).at(0);
  EXPECT_EQ(std::string_view(object["apiVersion"]), "infrastructure.cluster.x-k8s.io/v1beta1");
  EXPECT_EQ(std::string_view(object["kind"]), "AWSCluster");
  EXPECT_EQ(std::string_view(object["spec"]["region"]), "us-west-2");
  EXPECT_EQ(object["spec"]["network"]["subnets"].get_array().size(), 4u);
  EXPECT_TRUE(bool(object["status"]["ready"]));
}

// The fleet neither declares this kind nor holds an object of it, so the request fails with
// NotFound, whereas the declared but empty azureclusters gives an empty array.
TEST_F(CollectorTest, UnservedResourceFailsAndIsSaidOnce) {
  auto json = MakeCollector(scheme_).GetResourcesListInJSON(
      capitest::InfraResource("welkramachinetemplates"), "");
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error().reason(), "NotFound");
  // Said once, as a line of context for the one who reports it.
  EXPECT_TRUE(log_.Messages("ERROR").empty());
  // One context line equal to the message shows that no layer added a second account of the same
  // failure.
  EXPECT_EQ(ContextLines(json.error()), std::vector<std::string>{json.error().message()});
  EXPECT_EQ(log_.Messages("INFO"),
            std::vector<std::string>{
                "Getting the resource list of [infrastructure.cluster.x-k8s.io/v1beta1, "
                "Resource=welkramachinetemplates] in JSON format under namespace "});
}

// Reads the three typed kinds and compares them with values from the AWS fixtures. The replica
// counts differ, 3 for the control plane and 2 for the machine deployment, so a mix-up of the two
// objects would show.
TEST_F(CollectorTest, ReadsTypedObjects) {
  const auto collector = MakeCollector(scheme_);

  auto clusters = collector.GetClusters("default");
  ASSERT_TRUE(clusters.has_value()) << clusters.error().message();
  // Fatal, because element 0 is read next.
  ASSERT_EQ(clusters->size(), 1u);
  const capi::Cluster& cluster = (*clusters)[0];
  EXPECT_EQ(cluster.Metadata.Name, "capa-multi-az");
  ASSERT_TRUE(cluster.InfrastructureRef.has_value());
  EXPECT_EQ(cluster.InfrastructureRef->Kind, "AWSCluster");
  EXPECT_EQ(cluster.Phase, "Provisioned");
  EXPECT_TRUE(cluster.ControlPlaneReady);

  auto cp = collector.GetKubeadmControlPlane("capa-multi-az-control-plane", "default");
  ASSERT_TRUE(cp.has_value()) << cp.error().message();
  EXPECT_EQ(cp->Replicas, 3);
  EXPECT_EQ(cp->Version, "v1.25.6");
  EXPECT_EQ(cp->InfrastructureRef.Kind, "AWSMachineTemplate");
  EXPECT_EQ(cp->InfrastructureRef.Name, "capa-multi-az-control-plane");

  auto md = collector.GetMachineDeployment("capa-multi-az-md-0", "default");
  ASSERT_TRUE(md.has_value()) << md.error().message();
  EXPECT_EQ(md->Replicas, 2);
  EXPECT_EQ(md->Version, "v1.25.6");
  EXPECT_EQ(md->InfrastructureRef.Kind, "AWSMachineTemplate");
  EXPECT_EQ(md->InfrastructureRef.Name, "capa-multi-az-md-0");

  // Compared whole and in order: a read added or moved above needs the same change here.
  EXPECT_EQ(log_.Messages("INFO"),
            (std::vector<std::string>{
                "Getting cluster list under namespace: default",
                "Getting KubeadmControlPlanes capa-multi-az-control-plane under namespace default",
                "Getting MachineDeployment capa-multi-az-md-0 under namespace default"}));
  EXPECT_TRUE(log_.Messages("ERROR").empty());
}

// The second name differs from the existing capa-multi-az-md-0 only in its last digit, so a loose
// name match would be caught. Each has_value check is fatal because error() may be read only when
// there is no value.
TEST_F(CollectorTest, MissingObjectsFailAndAreSaidOnce) {
  const auto collector = MakeCollector(scheme_);
  auto cp = collector.GetKubeadmControlPlane("nope", "default");
  ASSERT_FALSE(cp.has_value());
  EXPECT_EQ(cp.error().reason(), "NotFound");
  auto md = collector.GetMachineDeployment("capa-multi-az-md-1", "default");
  ASSERT_FALSE(md.has_value());
  EXPECT_EQ(md.error().reason(), "NotFound");
  EXPECT_TRUE(log_.Messages("ERROR").empty());
  EXPECT_EQ(ContextLines(cp.error()), std::vector<std::string>{cp.error().message()});
  EXPECT_EQ(ContextLines(md.error()), std::vector<std::string>{md.error().message()});
}

// Joined into a request path, an empty name would address the collection instead of one object, so
// the reader has to refuse it itself. The count can be compared with 0 because the fleet's Start
// clears earlier requests. The INFO line is still written, with two spaces where the name would
// stand.
TEST_F(CollectorTest, EmptyControlPlaneNameFailsWithoutARequest) {
  auto cp = MakeCollector(scheme_).GetKubeadmControlPlane("", "default");
  ASSERT_FALSE(cp.has_value());
  EXPECT_EQ(fleet_.RequestCount(), 0u);
  EXPECT_EQ(log_.Messages("INFO"),
            std::vector<std::string>{"Getting KubeadmControlPlanes  under namespace default"});
  EXPECT_TRUE(log_.Messages("ERROR").empty());
  EXPECT_EQ(ContextLines(cp.error()), std::vector<std::string>{cp.error().message()});
}

// Without the Cluster API kinds every typed read gets its object and then
// fails to convert it.
TEST_F(CollectorTest, SchemeWithoutTheKindsFailsAtTheConversion) {
  // Declared before the collector, which keeps its address.
  const kube::Scheme empty;
  const auto collector = MakeCollector(empty);
  struct Case {
    const char* what;
    // Held as a function so that the read runs inside the loop, after the log and the request
    // record are cleared.
    std::function<platform::Status()> read;
    const char* path;
  };
  const Case cases[] = {
      {"clusters", [&] { return Status(collector.GetClusters("default")); },
       "/apis/cluster.x-k8s.io/v1beta1/namespaces/default/clusters"},
      {"control plane",
       [&] {
         return Status(collector.GetKubeadmControlPlane("capa-multi-az-control-plane", "default"));
       },
       "/kubeadmcontrolplanes/capa-multi-az-control-plane"},
      {"machine deployment",
       [&] { return Status(collector.GetMachineDeployment("capa-multi-az-md-0", "default")); },
       "/machinedeployments/capa-multi-az-md-0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.Clear();
    fleet_.fleet().ClearRequests();
    auto got = c.read();
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message().find("no kind"), std::string::npos) << got.error().message();
    // Exactly one matching request proves that the object was fetched, that the failure came
    // afterwards, and that it was not retried.
    EXPECT_EQ(fleet_.RequestsTo(c.path), 1);
    EXPECT_TRUE(log_.Messages("ERROR").empty());
    EXPECT_EQ(ContextLines(got.error()), std::vector<std::string>{got.error().message()});
  }
  // The JSON lists need no conversion.
  EXPECT_TRUE(collector.GetResourcesListInJSON(capi::ClusterGVR, "").has_value());
}

}  // namespace
