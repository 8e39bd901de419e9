// The built collector end to end: exit status, what the datastore received,
// the log, and what is left behind.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "harness.h"
#include "process/enrich.h"
#include "process/records.h"
#include "schemas/record_list.h"
#include "support/paths.h"
#include "support/subprocess.h"
#include "tools/fleetsim/corvane/server.h"

namespace fs = std::filesystem;

namespace {

// Control plane, "-md-0" machine deployment and infrastructure objects for
// a Cluster object, so that its enrichment finds everything.
std::string CapiObjects(const std::string& name, const std::string& ns) {
  // Each entry is indented six spaces because the caller appends the text straight under a
  // cluster's "objects:" key, and ends in a newline so that calls can be chained. Name and
  // namespace go in unquoted, so they must be plain YAML scalars. For w1 the objects are named
  // w1-control-plane and w1-md-0.
  return "      - object: {apiVersion: controlplane.cluster.x-k8s.io/v1beta1, kind: "
         "KubeadmControlPlane, metadata: {name: " +
         name + "-control-plane, namespace: " + ns +
         "}, spec: {replicas: 3, version: v1.30.1, machineTemplate: {infrastructureRef: {kind: "
         "AWSMachineTemplate, name: " +
         name + "-cp}}}}\n" +
         "      - object: {apiVersion: cluster.x-k8s.io/v1beta1, kind: MachineDeployment, "
         "metadata: {name: " +
         name + "-md-0, namespace: " + ns +
         "}, spec: {replicas: 2, template: {spec: {version: v1.30.1, infrastructureRef: {kind: "
         "AWSMachineTemplate, name: " +
         name + "-md}}}}}\n";
}

// What the tests read back from one posted body. The table is that of the last record, so callers
// rely on a body holding records of a single table; for "[]" the table stays empty and there are
// no records.
struct Body {
  std::string table;
  std::vector<std::map<std::string, std::string>> records;  // shared fields and @table
};

// Turns a posted JSON array into maps that own their strings, since the parser and its document
// die on return. Text that is not an array of objects makes simdjson throw, which gtest reports as
// a failure of the running test.
Body ParseBody(const std::string& text) {
  simdjson::dom::parser parser;
  Body body;
  auto doc = parser.parse(text);
  for (auto element : doc.get_array()) {
    std::map<std::string, std::string> fields;
    for (auto field : element.get_object()) {
      // Numbers, booleans, nulls and nested values are dropped, so a count of 0 for a key in the
      // tests means "no string under that key".
      if (field.value.is_string()) {
        fields[std::string(field.key)] = std::string(std::string_view(field.value.get_string()));
      }
    }
    // The table must be read before the move below empties the map. A record without "@table" gets
    // an empty entry here instead of throwing.
    body.table = fields["@table"];
    body.records.push_back(std::move(fields));
  }
  return body;
}

// The stream creates no directories, so the parents come first. Binary mode keeps the bytes as
// given, which matters where a test compares what was sent with records built from the same
// string.
void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Every secret of the fleet: keys, certificates' keys and tokens.
std::vector<std::string> FleetSecrets(fleetsim::Fleet& fleet) {
  std::vector<std::string> secrets;
  for (const auto& c : fleet.Spec().clusters) {
    auto token = fleet.Token(c.id);
    if (token) secrets.push_back(*token);
    auto kubeconfig = fleet.Kubeconfig(c.id);
    // A cluster without a kubeconfig still contributes its token, if it has one.
    if (!kubeconfig) continue;
    auto pos = kubeconfig->find("client-key-data: ");
    if (pos != std::string::npos) {
      // The label "client-key-data: " is 17 characters long, so this lands on the first character
      // of the value, which runs to the end of its line. With no newline after it, substr takes
      // the rest of the text.
      pos += 17;
      secrets.push_back(kubeconfig->substr(pos, kubeconfig->find('\n', pos) - pos));
    }
  }
  // The kubeconfig holds its key base64-encoded; this PEM marker also catches a key logged in
  // decoded form.
  secrets.push_back("PRIVATE KEY");
  return secrets;
}

// An empty secret would be found at position 0 of any log, so it is ruled out first; that
// assertion leaves only this helper, not the calling test. A failure prints no more than 12
// characters of the secret.
void ExpectNoSecrets(const std::string& log, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(log.find(s), std::string::npos) << "secret in the log: " << s.substr(0, 12);
  }
}

// gtest builds a new fixture for each test, so each starts with its own harness and no posts from
// another test.
class E2E : public ::testing::Test {
 protected:
  e2e::Harness h;
};

TEST_F(E2E, HealthyAwsFleet) {
  const fs::path results = h.root() / "results" / "w1";
  // The fixture is a single object; the brackets make it a list of one. The same string is written
  // as w1's result file and later fed to MakeRequestBody, so both sides start from identical
  // input.
  const std::string pods = "[" +
                           testsupport::ReadFile(testsupport::DataDir() +
                                                 "/fixtures/kube-objects/realistic/"
                                                 "pod-nginx-deployment-67d4bdd6f5-w6kd7.json") +
                           "]";
  const std::string namespaces =
      "[" +
      testsupport::ReadFile(testsupport::DataDir() +
                            "/fixtures/kube-objects/core.v1.Namespace.json") +
      "]";
  WriteFile(results / "resources/ns/default/core_v1_pods.json", pods);
  WriteFile(results / "resources/cluster/core_v1_namespaces.json", namespaces);
  // A file the collector does not turn into records: it must only cause the "not supported"
  // message checked below, and no error.
  WriteFile(results / "meta/run.json", "{}");

  std::string yaml =
      "management: mgmt\nclusters:\n"
      "  - name: mgmt\n    namespace: ostrel-system\n    uid: uid-mgmt\n"
      "    infrastructure: AWSCluster\n    ostrelVersion: '2.0'\n"
      "    tessor: {generate: {namespaces: 1, podsPerNamespace: 2, nodes: 1}}\n"
      "    objects:\n" +
      CapiObjects("mgmt", "ostrel-system") + CapiObjects("w1", "default") +
      CapiObjects("w2", "team-a") + CapiObjects("w3", "ostrel-system") +
      "      - object: {apiVersion: infrastructure.cluster.x-k8s.io/v1beta1, kind: "
      "AWSCluster, metadata: {name: mgmt, namespace: ostrel-system}, spec: "
      "{region: us-west-2}}\n"
      "      - object: {apiVersion: infrastructure.cluster.x-k8s.io/v1beta1, kind: "
      "AWSMachineTemplate, metadata: {name: mgmt-md, namespace: ostrel-system}, "
      "spec: {template: {spec: {instanceType: t3.large}}}}\n"
      "  - name: w1\n    namespace: default\n    uid: uid-w1\n"
      "    ostrelVersion: '1.0'\n    tessor: {results: " +
      results.string() +
      "}\n"
      "  - {name: w2, namespace: team-a, uid: uid-w2, ostrelVersion: '1.0'}\n"
      // A second cluster in "ostrel-system" reads the Cluster API objects of
      // its own API server, which serves the kinds but holds none.
      "  - name: w3\n    namespace: ostrel-system\n    uid: uid-w3\n"
      "    ostrelVersion: '1.0'\n    kinds:\n"
      "      - {apiVersion: cluster.x-k8s.io/v1beta1, kind: Cluster}\n"
      "      - {apiVersion: infrastructure.cluster.x-k8s.io/v1beta1, kind: AWSCluster}\n"
      "      - {apiVersion: infrastructure.cluster.x-k8s.io/v1beta1, kind: AWSMachineTemplate}\n";
  h.StartFleet(yaml);
  auto run = h.Collect();
  ASSERT_EQ(run.completed.status, 0) << run.completed.err;

  for (const char* key : {"ostrel-system/mgmt", "default/w1", "team-a/w2", "ostrel-system/w3"}) {
    EXPECT_TRUE(run.Logged("INFO", std::string("processing cluster: ") + key)) << key;
  }
  EXPECT_EQ(run.Messages("ERROR"), std::vector<std::string>{})
      << run.completed.err.substr(0, 20000);
  EXPECT_TRUE(run.Logged("INFO", "Current tessor file: run.json is not supported."));

  // w1's files arrive exactly as records built from the same objects.
  clusters::Cluster w1;
  w1.MgmtClusterID = "uid-mgmt";
  w1.MgmtClusterObjectKey = {"ostrel-system", "mgmt"};
  w1.ClusterID = "uid-w1";
  w1.ObjectKey = {"default", "w1"};
  w1.InfraType = "AWSCluster";
  w1.OstrelVersion = "1.0";
  w1.Labels = {{"entitlement-account-number", "EAN-1"}, {"env-type", "prod"}};
  // The expected bodies come from the collector's own record code, so this checks the path from
  // result file to datastore, not the enrichment rules themselves. Pods take their own enricher,
  // namespaces the common one.
  auto want_pods =
      process::MakeRequestBody(*schemas::FindRecordType("Pod"), pods, w1, process::enrichPod);
  auto want_ns = process::MakeRequestBody(*schemas::FindRecordType("Namespace"), namespaces, w1,
                                          process::commonEnricher);
  ASSERT_TRUE(want_pods && want_ns);

  // Tables are kept in the order of arrival, which the check of the Cluster API objects below
  // depends on.
  std::map<std::string, std::vector<std::string>> tables_by_cluster;
  std::vector<std::string> w1_bodies;
  for (const auto& post : h.sink().Posts()) {
    EXPECT_EQ(post.content_type, "application/json");
    EXPECT_EQ(post.accept, "*/*");
    EXPECT_EQ(post.path, "/ingest");
    Body body = ParseBody(post.body);
    for (const auto& r : body.records) {
      EXPECT_EQ(r.at("mgmtClusterName"), "ostrel-system/mgmt");
      EXPECT_EQ(r.at("ostrelInstanceID"), "uid-mgmt");
      EXPECT_EQ(r.at("infraType"), "AWSCluster");
      // Only the instance ID may be missing here; the fields read with at() must be present, or
      // the lookup throws and the test fails.
      EXPECT_EQ(r.count("infraID"), 0u);
      EXPECT_EQ(r.at("entitlementAccountNumber"), "EAN-1");
      EXPECT_EQ(r.at("envType"), "prod");
    }
    // An empty list names no cluster, so it cannot be filed under one; such posts are counted
    // separately further down.
    if (body.records.empty()) continue;
    const std::string cluster = body.records[0].at("clusterName");
    tables_by_cluster[cluster].push_back(body.table);
    if (cluster == "default/w1") w1_bodies.push_back(post.body);
  }
  // The order in which w1's two bodies arrive is not part of the check, so both sides are sorted.
  // Comparing whole vectors also fails if w1 sends any further body with records.
  std::sort(w1_bodies.begin(), w1_bodies.end());
  std::vector<std::string> want_w1 = {*want_ns, *want_pods};
  std::sort(want_w1.begin(), want_w1.end());
  EXPECT_EQ(w1_bodies, want_w1);

  // The clusters of "ostrel-system" also send the Cluster API objects, in
  // order: clusters, AWS clusters, AWS machine templates; w3's are empty.
  size_t empty_posts = 0;
  // Each comparison adds 0 or 1. The three are w3's kinds, one empty list each, so no other
  // cluster may post an empty list.
  for (const auto& post : h.sink().Posts()) empty_posts += post.body == "[]";
  EXPECT_EQ(empty_posts, 3u);
  for (const char* key : {"ostrel-system/mgmt"}) {
    const auto& tables = tables_by_cluster[key];
    auto at = std::find(tables.begin(), tables.end(), "ostrel_clusters");
    ASSERT_NE(at, tables.end()) << key;
    ASSERT_LE(at + 3, tables.end());
    EXPECT_EQ(*(at + 1), "ostrel_awsclusters");
    EXPECT_EQ(*(at + 2), "ostrel_awsmachinetemplates");
    EXPECT_NE(std::find(tables.begin(), tables.end(), "ostrel_pods"), tables.end()) << key;
  }
  // Outside "ostrel-system" a cluster sends its pods but no Cluster objects.
  EXPECT_EQ(std::count(tables_by_cluster["team-a/w2"].begin(), tables_by_cluster["team-a/w2"].end(),
                       "ostrel_clusters"),
            0);
  EXPECT_NE(std::find(tables_by_cluster["team-a/w2"].begin(), tables_by_cluster["team-a/w2"].end(),
                      "ostrel_pods"),
            tables_by_cluster["team-a/w2"].end());

  EXPECT_EQ(h.Leftovers(), std::vector<std::string>{});
  ExpectNoSecrets(run.completed.err, FleetSecrets(h.fleet()));
}

// The management cluster exists but sits in "default", so the lookup in "ostrel-system" finds
// nothing and the run stops before anything is sent.
TEST_F(E2E, NoManagementClusterEndsWithStatusOne) {
  h.StartFleet("management: m\nclusters:\n  - {name: m, namespace: default}\n");
  auto run = h.Collect();
  EXPECT_EQ(run.completed.status, 1);
  EXPECT_EQ(run.Messages("ERROR"),
            std::vector<std::string>{
                "unable to get ostrel management cluster under namespace: ostrel-system"});
  EXPECT_TRUE(h.sink().Posts().empty());
}

// Each cluster lacks one thing. The first three are skipped with a warning; a missing version only
// warns, and that cluster is still processed, its records going out without the field. The
// warnings are compared in the order the clusters are listed.
TEST_F(E2E, ClustersThatDoNotQualifyAreSkipped) {
  h.StartFleet(R"(management: mgmt
clusters:
  - {name: mgmt, namespace: ostrel-system, phase: Provisioning, ostrelVersion: '1'}
  - {name: notready, namespace: default, controlPlaneReady: false, ostrelVersion: '1'}
  - {name: nokubeconfig, namespace: default, kubeconfigSecret: missing, ostrelVersion: '1'}
  - name: noversion
    namespace: default
    tessor: {generate: {namespaces: 1, podsPerNamespace: 1, nodes: 1}}
)");
  auto run = h.Collect();
  ASSERT_EQ(run.completed.status, 0) << run.completed.err;
  EXPECT_EQ(
      run.Messages("WARN"),
      (std::vector<std::string>{"The cluster ostrel-system/mgmt is not ready",
                                "The cluster default/notready is not ready",
                                "The kubeconfig of cluster default/nokubeconfig is not found",
                                "Unable to find the Ostrel version of cluster default/noversion"}))
      << run.completed.err;
  std::vector<std::string> processing;
  for (const auto& m : run.Messages("INFO"))
    if (m.starts_with("processing cluster: ")) processing.push_back(m);
  EXPECT_EQ(processing, std::vector<std::string>{"processing cluster: default/noversion"});
  ASSERT_FALSE(h.sink().Posts().empty());
  for (const auto& post : h.sink().Posts()) {
    for (const auto& r : ParseBody(post.body).records) {
      EXPECT_EQ(r.at("clusterName"), "default/noversion");
      EXPECT_EQ(r.count("ostrelVersion"), 0u);
      EXPECT_EQ(r.count("infraType"), 0u);
    }
  }
}

TEST_F(E2E, DatastoreAnswering500StillSendsEverything) {
  const std::string yaml = R"(management: mgmt
clusters:
  - name: mgmt
    namespace: default
  - name: w1
    namespace: ostrel-system
    ostrelVersion: '1'
    tessor: {generate: {namespaces: 2, podsPerNamespace: 1, nodes: 1}}
)";
  h.StartFleet(yaml);
  auto ok = h.Collect();
  ASSERT_EQ(ok.completed.status, 0) << ok.completed.err;
  // The sink keeps its posts across runs, so this count is taken before the second one. If the
  // first run sends 9 bodies, the total must then be 18, with 9 error lines; a resent batch would
  // break both numbers.
  const size_t sent_ok = h.sink().Posts().size();
  ASSERT_GT(sent_ok, 2u);

  h.sink().status = 500;
  auto failing = h.Collect();
  ASSERT_EQ(failing.completed.status, 0) << failing.completed.err;
  EXPECT_EQ(h.sink().Posts().size(), 2 * sent_ok);
  // Each refused batch reads as an error, none as a success.
  const std::string line = "Sending the processed data to [" + h.sink().URL() + "] with response [";
  int error_500 = 0;
  for (const auto& m : failing.Messages("ERROR"))
    if (m == line + "500 Internal Server Error]") ++error_500;
  EXPECT_EQ(static_cast<size_t>(error_500), sent_ok);
  for (const auto& m : failing.Messages("INFO")) EXPECT_FALSE(m.starts_with(line)) << m;
}

// Each step of the tool failing on one cluster: that cluster sends nothing,
// the other completes, temporary files are gone and the run ends with 0.
TEST_F(E2E, EachToolStepFailingOnOneCluster) {
  // The template step names no cluster, so the stand-in tool cannot fail it
  // for one cluster alone; the driver's own tests cover it.
  for (const char* step : {"delete", "run", "status", "retrieve"}) {
    SCOPED_TRACE(step);
    // A harness of its own for each step, so that neither posts nor leftovers of one step show up
    // in the next.
    e2e::Harness hs;
    hs.StartFleet(std::string(R"(management: mgmt
clusters:
  - {name: mgmt, namespace: other, ostrelVersion: '1'}
  - name: good
    namespace: ostrel-system
    ostrelVersion: '1'
    tessor: {generate: {namespaces: 1, podsPerNamespace: 1, nodes: 1}}
  - name: bad
    namespace: default
    ostrelVersion: '1'
    tessor: {commands: {)") +
                  step + R"(: {exit: 3, output: 'simulated failure'}}}
)");
    auto run = hs.Collect();
    ASSERT_EQ(run.completed.status, 0) << run.completed.err;
    EXPECT_FALSE(run.Messages("ERROR").empty());
    EXPECT_TRUE(run.Logged("ERROR", "exit status 3")) << run.completed.err;
    // A set, because a cluster sends many records; "bad" must be absent from it even when it fails
    // as late as "retrieve".
    std::set<std::string> senders;
    for (const auto& post : hs.sink().Posts())
      for (const auto& r : ParseBody(post.body).records) senders.insert(r.at("clusterName"));
    EXPECT_EQ(senders, (std::set<std::string>{"ostrel-system/good", "other/mgmt"}));
    EXPECT_EQ(hs.Leftovers(), std::vector<std::string>{});
  }
}

// A Welkra management cluster: the Corvane server's instance UUID reaches
// every record; a failing server is asked three times and the records go
// out without it.
TEST_F(E2E, WelkraInstanceUuidAndFailingCorvane) {
  h.StartFleet(R"(management: mgmt
clusters:
  - name: mgmt
    namespace: ostrel-system
    uid: uid-mgmt
    infrastructure: WelkraCluster
    ostrelVersion: '1'
    tessor: {generate: {namespaces: 1, podsPerNamespace: 1, nodes: 1}}
)");
  // The certificate is issued by the fleet's CA for the address the server is reached at; the
  // collector accepts it because SSL_CERT_FILE, set below, points to that CA.
  auto cert = h.fleet().CA().IssueServer("corvane", {"127.0.0.1"});
  ASSERT_TRUE(cert.has_value());
  fleetsim::corvane::Options options;
  options.instance_uuid = "4c4c4544-0031-3510-8052-b4c04f4e3232";
  options.user_name = "svc-ostrel";
  options.password = "pa55-Corvane-secret";
  options.cert_pem = cert->cert_pem;
  options.key_pem = cert->key_pem;
  auto server = fleetsim::corvane::Server::Start(options);
  ASSERT_TRUE(server.has_value());
  auto& fleet = h.fleet();
  e2e::AddCorvaneAccess(fleet, (*server)->URL());
  for (const char* kind : {"WelkraCluster", "WelkraMachineTemplate"}) {
    ASSERT_TRUE(
        fleet
            .AddObject(
                "mgmt",
                std::string(R"({"apiVersion":"infrastructure.cluster.x-k8s.io/v1beta1","kind":")") +
                    kind + R"(","metadata":{"name":"mgmt","namespace":"ostrel-system"},"spec":{}})")
            .has_value());
  }
  const std::vector<std::string> env = {"SSL_CERT_FILE=" + fleet.CACertPath()};

  auto run = h.Collect({}, env);
  ASSERT_EQ(run.completed.status, 0) << run.completed.err;
  auto posts = h.sink().Posts();
  ASSERT_FALSE(posts.empty());
  for (const auto& post : posts)
    for (const auto& r : ParseBody(post.body).records) {
      // A missing field reads as an empty string, so the failure shows the collector's log instead
      // of an exception from at().
      EXPECT_EQ(r.contains("infraID") ? r.at("infraID") : "",
                "4c4c4544-0031-3510-8052-b4c04f4e3232")
          << run.completed.err;
      EXPECT_EQ(r.at("infraType"), "WelkraCluster");
    }
  EXPECT_TRUE(run.Logged("INFO", "Getting Corvane client"));
  // The Corvane password is not among FleetSecrets, so it needs a check of its own.
  EXPECT_EQ(run.completed.err.find("pa55-Corvane-secret"), std::string::npos);

  (*server)->SetAnswers(fleetsim::corvane::Answer::kUnavailable,
                        fleetsim::corvane::Answer::kNormal);
  // Requests and posts both accumulate from the first run; the failing run is judged by what comes
  // after these two marks.
  const size_t before = (*server)->Requests().size();
  const size_t posted_before = h.sink().Posts().size();
  auto failing = h.Collect({}, env);
  ASSERT_EQ(failing.completed.status, 0) << failing.completed.err;
  EXPECT_EQ((*server)->Requests().size() - before, 3u);
  int getting = 0;
  for (const auto& m : failing.Messages("INFO")) getting += m == "Getting Corvane client";
  EXPECT_EQ(getting, 3);
  auto warns = failing.Messages("WARN");
  // Three attempts, but a single warning, which carries the 503 status.
  ASSERT_EQ(warns.size(), 1u) << failing.completed.err;
  EXPECT_NE(warns[0].find("503"), std::string::npos) << warns[0];
  auto all = h.sink().Posts();
  ASSERT_GT(all.size(), posted_before);
  // Starting at the mark leaves out the first run's records, which do carry the instance UUID.
  for (size_t i = posted_before; i < all.size(); ++i)
    for (const auto& r : ParseBody(all[i].body).records) EXPECT_EQ(r.count("infraID"), 0u);
  ExpectNoSecrets(failing.completed.err + run.completed.err, FleetSecrets(fleet));
}

}  // namespace
