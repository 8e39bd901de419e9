// Cluster-API object processing against a simulated management cluster and a
// datastore sink on loopback: what is posted, in which order, and what is
// logged and returned when resources or lookups fail.
#include "process/clusterapi.h"

#include <simdjson.h>
#include <stdlib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collector/capi/capi_testing.h"
#include "process/enrich.h"
#include "process/records.h"
#include "process/settings.h"
#include "schemas/record_list.h"
#include "support/log_capture.h"

namespace {

namespace kube = platform::kube;
namespace capi = collector::capi;

// One fleet file entry per fixture.
std::string Files(const std::string& set, const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    // The six spaces place each entry as a list item below the "objects:" key that Fleet writes;
    // YAML nesting depends on them.
    out +=
        "      - file: " + capitest::SharedFixturePath("capi-objects/" + set + "/" + name) + "\n";
  }
  return out;
}

// The management cluster holds no generated Cluster object, only these.
std::string Fleet(const std::string& objects, const std::string& kinds = {},
                  const std::string& faults = {}) {
  // The sections appended below are indented by four spaces so that they belong to the mgmt entry.
  // An empty argument leaves its key out altogether instead of writing a key without a value.
  std::string yaml =
      "management: mgmt\n"
      "clusters:\n"
      "  - name: mgmt\n"
      "    namespace: ostrel-system\n"
      "    clusterObject: false\n";
  if (!kinds.empty()) yaml += "    kinds:\n" + kinds;
  if (!objects.empty()) yaml += "    objects:\n" + objects;
  if (!faults.empty()) yaml += "    faults:\n" + faults;
  return yaml;
}

// Makes one list item for the "kinds:" section. The group and version are fixed, so this serves
// only infrastructure kinds; a kind named here can be listed even when the fleet holds no object
// of it.
std::string Kind(const std::string& kind) {
  return "      - {apiVersion: infrastructure.cluster.x-k8s.io/v1beta1, kind: " + kind + "}\n";
}

// A Cluster with its control plane and machine deployment but no infrastructure objects, for tests
// where the infrastructure lists are empty, unserved or failing.
const std::vector<std::string> kDockerSet = {"cluster-provisioning.json",
                                             "kubeadmcontrolplane.json", "machinedeployment.json"};

// Expected content of a controlPlaneRef or machineDeploymentRef in a posted Cluster record. A
// lookup that found nothing is written as the name followed by 0 and empty strings.
struct Ref {
  std::string name;
  std::int64_t replicas;
  std::string version, kind, template_name;
};

// Fixture that owns one simulated cluster and one sink at a time. A test normally calls Run, then
// reads what reached the sink through Tables or Bodies and what was logged through log_. Run
// replaces both servers, so these show the latest run only.
class ClusterAPIObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy and timeout variables from the surrounding environment could divert or cut short the
    // requests to the loopback servers, so they are removed before any client is made.
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                             "all_proxy", "HTTP_TIMEOUT"}) {
      unsetenv(name);
    }
    // A fatal assertion in SetUp makes GoogleTest skip the test body, so no test runs with a
    // half-filled scheme.
    ASSERT_TRUE(collector::capi::AddClusterAPIV1Beta1(scheme_).has_value());
    ASSERT_TRUE(collector::capi::AddKubeadmControlPlaneV1Beta1(scheme_).has_value());
    // These labels are process-wide state that the stamping reads: "env-type" shows up in records
    // as envType and "entitlement-account-number" as entitlementAccountNumber.
    process::RecordProcessingSettings(
        "", {{"env-type", "staging"}, {"entitlement-account-number", "EAN-7"}, {"other", "x"}});
  }
  // Clears the labels again so that they do not carry over into other tests of the same binary.
  void TearDown() override { process::RecordProcessingSettings("", {}); }

  // Describes the management cluster as the cluster being processed, which is why both IDs and
  // both object keys are equal. It reads the kubeconfig from fleet_, so a fleet must exist before
  // it is called.
  clusters::Cluster Record(const std::string& infra_type) const {
    clusters::Cluster c;
    c.MgmtClusterID = "uid-mgmt";
    c.MgmtClusterObjectKey = {"ostrel-system", "mgmt"};
    c.ClusterID = "uid-mgmt";
    c.ObjectKey = {"ostrel-system", "mgmt"};
    c.InfraType = infra_type;
    c.OstrelVersion = "2.4.0";
    c.Kubeconfig = fleet_->Kubeconfig();
    // The record points at the fixture's scheme, so it must not be used after the fixture is gone.
    c.Scheme = &scheme_;
    c.IsMgmtCluster = true;
    return c;
  }

  // Starts a new fleet and sink, clears the log, runs the processing.
  platform::Status Run(const std::string& yaml, const std::string& infra_type) {
    fleet_ = std::make_unique<capitest::TestFleet>();
    sink_ = std::make_unique<capitest::DatastoreSink>();
    auto started = fleet_->Start(yaml);
    // A fleet that fails to start is returned as if the processing had failed. Tests that expect a
    // failure therefore also compare the message, not just the missing value.
    if (!started) return started;
    // Cleared only after the start, so that exact checks on the first, third or full list of
    // messages see the processing alone.
    log_.Clear();
    return process::ClusterAPIObjectsData(Record(infra_type), sink_->URL(),
                                          collector::capi::SecretKubeconfigPolicy(false));
  }

  // What must have been posted for an infrastructure resource: its listing,
  // stamped for the same cluster.
  std::string StampedListing(const capi::GroupVersionResource& gvr,
                             const std::string& infra_type) const {
    // Reads the listing from the same running fleet and sends it through the same MakeRequestBody
    // and enricher, so the expected body needs no stored copy. These reads add requests and log
    // messages of their own.
    const capi::Collector collector{fleet_->client(), fleet_->client(), &scheme_};
    auto json = collector.GetResourcesListInJSON(gvr, "");
    EXPECT_TRUE(json.has_value());
    // ASSERT macros cannot be used in a function that returns a value, so failures are recorded
    // with EXPECT and an empty string is returned, which then also fails the caller's comparison.
    const schemas::RecordType* type =
        schemas::FindRecordTypeByResource(gvr.Group, gvr.Version, gvr.Resource);
    EXPECT_NE(type, nullptr) << gvr.String();
    if (!json || type == nullptr) return {};
    auto body = process::MakeRequestBody(*type, *json, Record(infra_type), process::commonEnricher);
    EXPECT_TRUE(body.has_value());
    return body ? *body : std::string();
  }

  // Returns copies of the bodies in the order in which the sink received them.
  std::vector<std::string> Bodies() const {
    std::vector<std::string> out;
    for (const auto& p : sink_->Posts()) out.push_back(p.body);
    return out;
  }

  // The "@table" of the first record of each body; "[]" for an empty one.
  std::vector<std::string> Tables() const {
    std::vector<std::string> out;
    simdjson::dom::parser parser;
    for (const auto& body : Bodies()) {
      // The parser is reused for each body, and a new parse invalidates the elements of the last
      // one. The table name is therefore copied into a std::string before the next round.
      auto array = parser.parse(body).get_array();
      out.push_back(array.size() == 0
                        ? "[]"
                        : std::string(std::string_view(array.at(0)["@table"].get_string())));
    }
    return out;
  }

  // The conversions throw a simdjson_error when a field is absent, so each field has to be present
  // in the record, even where the expected value is 0 or empty.
  static void ExpectRef(simdjson::dom::element ref, const Ref& want) {
    EXPECT_EQ(std::string_view(ref["name"]), want.name);
    EXPECT_EQ(std::int64_t(ref["replicas"]), want.replicas);
    EXPECT_EQ(std::string_view(ref["k8sVersion"]), want.version);
    EXPECT_EQ(std::string_view(ref["infrastructureTemplate"]["kind"]), want.kind);
    EXPECT_EQ(std::string_view(ref["infrastructureTemplate"]["name"]), want.template_name);
  }

  // Counts matching INFO messages by prefix, for messages whose remainder is not of interest to
  // the test.
  int InfoStartingWith(std::string_view prefix) const {
    int n = 0;
    for (const auto& m : log_.Messages("INFO")) n += m.starts_with(prefix) ? 1 : 0;
    return n;
  }

  // Declared first and so destroyed last: the records and collectors made by the fixture hold
  // pointers to it.
  kube::Scheme scheme_;
  std::unique_ptr<capitest::TestFleet> fleet_;
  std::unique_ptr<capitest::DatastoreSink> sink_;
  testsupport::LogCapture log_;
};

// The real objects of each provider set go through without error: the Cluster
// records carry their control plane and machine deployment, the
// infrastructure records are their listings stamped, in the order Cluster,
// infrastructure cluster, machine template.
TEST_F(ClusterAPIObjects, RealObjectsOfEachProvider) {
  // One provider per row. files are the fixtures loaded, infra the resources expected after the
  // Clusters in posting order, and tables the record type of each post, so tables has one entry
  // more than infra.
  struct Case {
    std::string set, infra_type;
    std::vector<std::string> files;
    std::string kinds;  // served without objects
    std::vector<capi::GroupVersionResource> infra;
    std::vector<std::string> tables;
    std::string cluster;
    Ref control_plane, machine_deployment;
  };
  const Case cases[] = {
      {"aws",
       "AWSCluster",
       {"cluster.json", "kubeadmcontrolplane.json", "machinedeployment.json", "awscluster.json",
        "awscluster-bastion-no-status.json", "awsmachinetemplate-control-plane.json",
        "awsmachinetemplate-md-0.json", "awsmachinetemplate-gpu-rootvolume.json"},
       "",
       {capi::AWSClusterGVR, capi::AWSMachineTemplateGVR},
       {"ostrel_clusters", "ostrel_awsclusters", "ostrel_awsmachinetemplates"},
       "capa-multi-az",
       {"capa-multi-az-control-plane", 3, "v1.25.6", "AWSMachineTemplate",
        "capa-multi-az-control-plane"},
       {"capa-multi-az-md-0", 2, "v1.25.6", "AWSMachineTemplate", "capa-multi-az-md-0"}},
      {"azure",
       "AzureCluster",
       {"cluster.json", "kubeadmcontrolplane.json", "machinedeployment-md-0.json",
        "machinedeployment-md-win.json", "azurecluster.json",
        "azuremachinetemplate-control-plane.json", "azuremachinetemplate-md-0.json",
        "azuremachinetemplate-md-win.json", "azuremachinetemplate-ephemeral-os.json"},
       "",
       {capi::AzureClusterGVR, capi::AzureMachineTemplateGVR},
       {"ostrel_clusters", "ostrel_azureclusters", "ostrel_azuremachinetemplates"},
       "capz-win",
       {"capz-win-control-plane", 3, "v1.32.4", "AzureMachineTemplate", "capz-win-control-plane"},
       {"capz-win-md-0", 2, "v1.32.4", "AzureMachineTemplate", "capz-win-md-0"}},
      // Resources without objects are posted as [].
      {"docker",
       "WelkraCluster",
       kDockerSet,
       Kind("WelkraCluster") + Kind("WelkraMachineTemplate"),
       {capi::WelkraClusterGVR, capi::WelkraMachineTemplateGVR},
       {"ostrel_clusters", "[]", "[]"},
       "quick-start-kl8fpc",
       {"quick-start-kl8fpc-control-plane", 1, "v1.33.0", "DockerMachineTemplate",
        "quick-start-kl8fpc-control-plane"},
       {"quick-start-kl8fpc-md-0", 1, "v1.33.0", "DockerMachineTemplate",
        "quick-start-kl8fpc-md-0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    auto done = Run(Fleet(Files(c.set, c.files), c.kinds), c.infra_type);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    const auto posts = sink_->Posts();
    // Fatal on purpose: posts[0] and posts[i + 1] below are read without a bounds check. Three
    // posts are one for the Clusters and one for each of the two infrastructure resources.
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(Tables(), c.tables);
    for (const auto& post : posts) {
      EXPECT_EQ(post.method, "POST");
      EXPECT_EQ(post.path, "/ingest");
      EXPECT_EQ(post.headers.find("Accept")->second, "*/*");
      EXPECT_EQ(post.headers.find("Content-Type")->second, "application/json");
    }
    // The record elements point into the parser's memory, so the parser has to stay in scope and
    // unused for other input until the checks on them are done.
    simdjson::dom::parser parser;
    auto records = parser.parse(posts[0].body).get_array();
    ASSERT_EQ(records.size(), 1u);
    auto record = records.at(0);
    EXPECT_EQ(std::string_view(record["metadata"]["name"]), c.cluster);
    // Stamped with the management cluster and the labels.
    EXPECT_EQ(std::string_view(record["clusterName"]), "ostrel-system/mgmt");
    // The infrastructure type is stamped as given in the cluster record, also for the docker set,
    // whose Cluster really uses Docker templates.
    EXPECT_EQ(std::string_view(record["infraType"]), c.infra_type);
    EXPECT_EQ(std::string_view(record["envType"]), "staging");
    EXPECT_EQ(std::string_view(record["entitlementAccountNumber"]), "EAN-7");
    ExpectRef(record["spec"]["controlPlaneRef"], c.control_plane);
    ExpectRef(record["spec"]["machineDeploymentRef"], c.machine_deployment);

    EXPECT_EQ(log_.Messages("INFO").front(),
              "Getting the GVRs to process for cluster: ostrel-system/mgmt");
    // One listing and one successful send are logged per resource, also for those that are posted
    // as [].
    EXPECT_EQ(InfoStartingWith("Getting the resource list of ["), 3);
    EXPECT_EQ(InfoStartingWith("Sending the processed data to [" + sink_->URL() +
                               "] with response [200 OK]"),
              3);
    EXPECT_TRUE(log_.Messages("WARN").empty());
    EXPECT_TRUE(log_.Messages("ERROR").empty());
    // Checked last: reading the listings again logs.
    for (std::size_t i = 0; i < c.infra.size(); ++i) {
      // Post 0 holds the Clusters, so the infrastructure resource i is found at i + 1. The whole
      // body is compared, which covers every record and stamp in it.
      EXPECT_EQ(posts[i + 1].body, StampedListing(c.infra[i], c.infra_type)) << i;
    }
  }
}

TEST_F(ClusterAPIObjects, UnsupportedInfraTypePostsOnlyClusters) {
  // The match is exact: "awscluster" differs from a supported type only in case and is still
  // refused. The call succeeds all the same, with a warning in place of an error.
  for (std::string infra : {"", "awscluster", "DockerCluster"}) {
    SCOPED_TRACE("'" + infra + "'");
    auto done = Run(Fleet(Files("docker", kDockerSet), Kind("AWSCluster")), infra);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(Tables(), std::vector<std::string>{"ostrel_clusters"});
    EXPECT_EQ(log_.Messages("WARN"),
              std::vector<std::string>{"The infraType " + infra +
                                       " is not supported. Only clusters resource will be "
                                       "processed"});
    // AWSCluster is served by this fleet, so the zero shows that the list was not requested at
    // all, rather than requested and refused.
    EXPECT_EQ(fleet_->RequestsTo("awsclusters"), 0);
  }
}

// A provider that is not installed fails its list, as does a failing server;
// each failure is logged twice and returned, and the next resource is still
// processed. Two failures make two lines, in the order of the resources.
TEST_F(ClusterAPIObjects, FailingResourcesAreCollected) {
  // The message for a kind the fleet does not serve. In the rows below, each kind left out of
  // kinds yields this error.
  const std::string kNotFound = "the server could not find the requested resource";
  struct Case {
    std::string infra_type, kinds, faults;
    std::vector<std::string> errors;
    std::vector<std::string> tables;
  };
  // In the first row only the templates are served: listing AWSCluster fails, yet the empty
  // template list is still posted as []. In the last two rows one resource is unserved and the
  // other has a fault, so both fail and only the Clusters are posted; the errors swap places with
  // the resources.
  const Case cases[] = {
      {"AWSCluster", Kind("AWSMachineTemplate"), "", {kNotFound}, {"ostrel_clusters", "[]"}},
      {"AzureCluster", Kind("AzureCluster"), "", {kNotFound}, {"ostrel_clusters", "[]"}},
      {"WelkraCluster",
       Kind("WelkraMachineTemplate"),
       "      - {path: /apis/infrastructure.cluster.x-k8s.io/v1beta1/welkramachinetemplates, "
       "status: 503, message: templates are unavailable}\n",
       {kNotFound, "templates are unavailable"},
       {"ostrel_clusters"}},
      {"WelkraCluster",
       Kind("WelkraCluster"),
       "      - {path: /apis/infrastructure.cluster.x-k8s.io/v1beta1/welkraclusters, "
       "status: 500, message: clusters are unavailable}\n",
       {"clusters are unavailable", kNotFound},
       {"ostrel_clusters"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.infra_type + " " + c.faults);
    auto done = Run(Fleet(Files("docker", kDockerSet), c.kinds, c.faults), c.infra_type);
    ASSERT_FALSE(done.has_value());
    std::string want;
    // Builds the joined message with a newline between entries and none before the first.
    for (const auto& e : c.errors) want += (want.empty() ? "" : "\n") + e;
    EXPECT_EQ(done.error().message(), want);
    EXPECT_EQ(Tables(), c.tables);
    std::vector<std::string> logged;
    // The two log entries of a failure stand next to each other: errors A and B are expected as A,
    // A, B, B, not A, B, A, B.
    for (const auto& e : c.errors) logged.insert(logged.end(), {e, e});
    EXPECT_EQ(log_.Messages("ERROR"), logged);
  }
}

// Only "<name>-md-0" is looked up. A cluster without one (built from a
// ClusterClass, say), or without a control plane reference, has its failed
// lookups logged twice: by the reader, then with the Cluster's name. Its
// record goes without what was not found, the other records are enriched,
// every list is posted, and the call's error does not mention it.
TEST_F(ClusterAPIObjects, FailedLookupsLeaveTheRecordWithoutWhatWasNotFound) {
  // Three Clusters cover the cases: quick-start-kl8fpc has its control plane but only a deployment
  // ending in "-workers", bare has neither, and full has both. The inline YAML uses the
  // indentation that Files produces, and its final newline lets the next file entry start on a
  // line of its own.
  const std::string objects =
      Files("docker", {"cluster-provisioning.json", "kubeadmcontrolplane.json"}) +
      R"(      - apiVersion: cluster.x-k8s.io/v1beta1
        kind: MachineDeployment
        metadata: {name: quick-start-kl8fpc-workers, namespace: quick-start-ud2x6e}
        spec: {replicas: 1, template: {spec: {version: v1.33.0}}}
      - apiVersion: cluster.x-k8s.io/v1beta1
        kind: Cluster
        metadata: {name: bare, namespace: default}
        spec: {}
      - apiVersion: cluster.x-k8s.io/v1beta1
        kind: Cluster
        metadata: {name: full, namespace: default}
        spec: {controlPlaneRef: {name: full-cp}}
      - apiVersion: controlplane.cluster.x-k8s.io/v1beta1
        kind: KubeadmControlPlane
        metadata: {name: full-cp, namespace: default}
        spec: {replicas: 3, version: v1.31.0, machineTemplate: {infrastructureRef: {kind: K, name: full-cp-t}}}
      - apiVersion: cluster.x-k8s.io/v1beta1
        kind: MachineDeployment
        metadata: {name: full-md-0, namespace: default}
        spec: {replicas: 4, template: {spec: {version: v1.31.0, infrastructureRef: {kind: K, name: full-md-t}}}}
)" + Files("aws", {"awscluster.json", "awsmachinetemplate-md-0.json"});
  auto done = Run(Fleet(objects), "AWSCluster");
  ASSERT_TRUE(done.has_value()) << done.error().message();
  ASSERT_EQ(Tables(), (std::vector<std::string>{"ostrel_clusters", "ostrel_awsclusters",
                                                "ostrel_awsmachinetemplates"}));

  simdjson::dom::parser parser;
  // Records are looked up by name so that the checks do not depend on their order in the list. The
  // elements refer to the parser's document, so the parser must not parse anything else while the
  // map is in use.
  std::map<std::string, simdjson::dom::element> by_name;
  for (auto record : parser.parse(Bodies()[0]).get_array()) {
    by_name[std::string(std::string_view(record["metadata"]["name"]))] = record;
  }
  ASSERT_EQ(by_name.size(), 3u);
  ExpectRef(by_name["full"]["spec"]["controlPlaneRef"],
            {"full-cp", 3, "v1.31.0", "K", "full-cp-t"});
  ExpectRef(by_name["full"]["spec"]["machineDeploymentRef"],
            {"full-md-0", 4, "v1.31.0", "K", "full-md-t"});
  ExpectRef(by_name["quick-start-kl8fpc"]["spec"]["controlPlaneRef"],
            {"quick-start-kl8fpc-control-plane", 1, "v1.33.0", "DockerMachineTemplate",
             "quick-start-kl8fpc-control-plane"});
  // The reference still carries the name that was looked up, made from the Cluster's name and
  // "-md-0"; only the values that would come from the deployment stay 0 or empty.
  ExpectRef(by_name["quick-start-kl8fpc"]["spec"]["machineDeploymentRef"],
            {"quick-start-kl8fpc-md-0", 0, "", "", ""});
  ExpectRef(by_name["bare"]["spec"]["machineDeploymentRef"], {"bare-md-0", 0, "", "", ""});
  // The stamped clusterName is that of the management cluster, not of the Cluster object in the
  // record.
  EXPECT_EQ(std::string_view(by_name["bare"]["clusterName"]), "ostrel-system/mgmt");

  const auto errors = log_.Messages("ERROR");
  // Three lookups fail, one for quick-start-kl8fpc and two for bare, and each is logged twice.
  ASSERT_EQ(errors.size(), 6u);
  const std::string quick = "Cluster quick-start-ud2x6e/quick-start-kl8fpc goes without its ";
  const std::string bare = "Cluster default/bare goes without its ";
  const std::vector<std::string> named = {
      quick + "machine deployment: ", bare + "control plane: ", bare + "machine deployment: "};
  // Messages come in pairs: the even index holds the reader's text, the odd one the same text
  // behind the Cluster's name. At i = 2, errors[3] must equal named[1], the control plane prefix
  // of bare, followed by errors[2].
  for (std::size_t i = 0; i < errors.size(); i += 2) {
    EXPECT_EQ(errors[i + 1], named[i / 2] + errors[i]) << i;
  }
  EXPECT_NE(errors[0].find("quick-start-kl8fpc-md-0"), std::string::npos) << errors[0];
  // The Cluster bare has no controlPlaneRef, so its control plane is looked up with an empty name
  // and this is the error for it.
  EXPECT_EQ(errors[2], "resource name may not be empty");
  EXPECT_NE(errors[4].find("bare-md-0"), std::string::npos) << errors[4];
  EXPECT_EQ(log_.Messages("INFO")[2],
            "Getting KubeadmControlPlanes quick-start-kl8fpc-control-plane under namespace "
            "quick-start-ud2x6e");
  // One lookup is announced per Cluster, whether or not it then succeeds.
  EXPECT_EQ(InfoStartingWith("Getting MachineDeployment "), 3);
  // The two spaces are intended: the empty name of bare's control plane stands between them.
  EXPECT_EQ(InfoStartingWith("Getting KubeadmControlPlanes  under namespace default"), 1);
}

TEST_F(ClusterAPIObjects, UnreadableKubeconfigEndsTheCall) {
  // Set up by hand instead of through Run, because the kubeconfig has to be replaced between
  // building the record and starting the processing.
  fleet_ = std::make_unique<capitest::TestFleet>();
  sink_ = std::make_unique<capitest::DatastoreSink>();
  ASSERT_TRUE(fleet_->Start(Fleet(Files("docker", kDockerSet))).has_value());
  log_.Clear();
  clusters::Cluster record = Record("AWSCluster");
  // An unclosed YAML list, so the text cannot be parsed at all.
  record.Kubeconfig = "clusters: [unterminated";
  auto done = process::ClusterAPIObjectsData(record, sink_->URL(),
                                             collector::capi::SecretKubeconfigPolicy(false));
  ASSERT_FALSE(done.has_value());
  // Unlike a failing resource, this error is logged once, with the same text that is returned.
  EXPECT_EQ(log_.Messages("ERROR"), std::vector<std::string>{done.error().message()});
  // Not even the opening message about the GVRs appears, and neither server is contacted: the call
  // ends before any resource is considered.
  EXPECT_TRUE(log_.Messages("INFO").empty());
  EXPECT_TRUE(sink_->Posts().empty());
  EXPECT_EQ(fleet_->RequestCount(), 0u);
}

}  // namespace
