// A whole run of the built collector whose management connection uses a
// bearer token, which the clusters' kubeconfigs never use: every request made
// with it must be allowed by the manifests' RBAC rules. The requests made
// with the clusters' own kubeconfigs (the tool's, and the Cluster API objects
// read through a record's kubeconfig) are outside the account's rules.
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deploy/rbac.h"
#include "deploy/render.h"
#include "e2e/harness.h"
#include "fleetsim/corvane/server.h"

namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;

// Builds two YAML list items, indented by six spaces and ending in a line break, so that calls can
// be chained straight after the last entry of an `objects:` list. For ("w1", "team-a") they are
// w1-control-plane and w1-md-0, both in namespace team-a. A change of indentation here must match
// the fleet text in the test below.
std::string ClusterObjects(const std::string& name, const std::string& ns) {
  return "      - object: {apiVersion: controlplane.cluster.x-k8s.io/v1beta1, kind: "
         "KubeadmControlPlane, metadata: {name: " +
         name + "-control-plane, namespace: " + ns +
         "}, spec: {replicas: 1, version: v1.30.1}}\n"
         "      - object: {apiVersion: cluster.x-k8s.io/v1beta1, kind: MachineDeployment, "
         "metadata: {name: " +
         name + "-md-0, namespace: " + ns +
         "}, spec: {replicas: 2, template: {spec: {version: v1.30.1}}}}\n";
}

TEST(FullRun, EveryRequestOfTheAccountIsAllowed) {
  if (!fs::exists(deploy::kKubectl)) GTEST_SKIP() << "no kubectl";
  // The rules come from the rendered manifests themselves: the folder gives the CronJob's account,
  // and the account selects the policy that the requests are held against at the end.
  auto rendered = deploy::Render(deploy::Combination{{"welkra"}});
  ASSERT_TRUE(rendered.ok) << rendered.error;
  auto account = deploy::CronJobAccount({rendered.folder()});
  ASSERT_TRUE(account) << account.error().message();
  auto policy = deploy::PolicyFor({rendered.folder()}, *account);
  ASSERT_TRUE(policy) << policy.error().message();

  // Started before the fleet, because its URL is written into the spec of WelkraMachine m0.
  fleetsim::corvane::Options corvane;
  auto server = fleetsim::corvane::Server::Start(corvane);
  ASSERT_TRUE(server) << server.error().message();
  e2e::Harness h;
  // The objects of w1 and w2 are listed under mgmt, since all three ClusterObjects calls come
  // before the "- name: w1" entry. w2 has `kubeconfigSecret: missing`, and the run is still
  // expected to exit with 0 and log no ERROR.
  h.StartFleet(
      "management: mgmt\nclusters:\n"
      "  - name: mgmt\n    namespace: ostrel-system\n    infrastructure: WelkraCluster\n"
      "    ostrelVersion: '1'\n"
      "    tessor: {generate: {namespaces: 1, podsPerNamespace: 1, nodes: 1}}\n"
      "    kinds:\n"
      "      - {apiVersion: infrastructure.cluster.x-k8s.io/v1beta1, kind: WelkraCluster}\n"
      "      - {apiVersion: infrastructure.cluster.x-k8s.io/v1beta1, kind: "
      "WelkraMachineTemplate}\n"
      "    objects:\n"
      "      - object: {apiVersion: infrastructure.cluster.x-k8s.io/v1beta1, kind: "
      "WelkraMachine, metadata: {name: m0, namespace: ostrel-system}, spec: {server: '" +
      (*server)->URL() + "'}}\n" + ClusterObjects("mgmt", "ostrel-system") +
      ClusterObjects("w1", "team-a") + ClusterObjects("w2", "team-b") +
      "  - name: w1\n    namespace: team-a\n    ostrelVersion: '1'\n"
      "    tessor: {generate: {namespaces: 1, podsPerNamespace: 1, nodes: 1}}\n"
      "  - {name: w2, namespace: team-b, kubeconfigSecret: missing}\n");
  // The simulated server's default user name and password, in base64.
  ASSERT_TRUE(h.fleet().AddObject(
      "mgmt",
      R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"capw-manager-bootstrap-credentials","namespace":"capw-system"},"data":{"credentials.yaml":"dXNlcm5hbWU6IGFkbWluaXN0cmF0b3JAd2Vsa3JhLmxvY2FsCnBhc3N3b3JkOiBDb3J2YW5lITIzCg=="}})"));

  // The token is what later tells the account's requests from the others in the fleet's log.
  auto kubeconfig = h.fleet().Kubeconfig("mgmt", fleetsim::Credential::kToken);
  ASSERT_TRUE(kubeconfig) << kubeconfig.error().message();
  const fs::path path = h.root() / "token-kubeconfig";
  // The temporary stream closes at the end of this statement, so the content is on file before the
  // collector starts.
  std::ofstream(path) << *kubeconfig;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);

  auto run = h.Collect({}, {"KUBECONFIG=" + path.string()});
  ASSERT_EQ(run.completed.status, 0) << run.completed.err;
  EXPECT_THAT(run.Messages("ERROR"), IsEmpty()) << run.completed.err.substr(0, 20000);

  // `made` keeps every request with its query for the policy check; `paths` drops the query and
  // duplicates, so a needed entry matches whatever the query was.
  std::vector<deploy::Request> made;
  std::set<std::string> paths;
  for (const auto& r : h.fleet().Requests()) {
    if (r.auth != fleetsim::Auth::kToken) continue;
    made.push_back({r.method, r.path, r.query});
    paths.insert(r.method + " " + r.path);
  }
  // With no token requests at all this would have nothing to object to; the list of needed paths
  // below rules that out.
  EXPECT_THAT(deploy::Uncovered(*policy, made), IsEmpty());
  // The run did reach every kind of request the account makes.
  for (const char* needed : {
           "GET /apis/cluster.x-k8s.io/v1beta1/clusters",
           "GET /api/v1/namespaces/team-a/secrets/w1-kubeconfig",
           "GET /apis/infrastructure.cluster.x-k8s.io/v1beta1/namespaces/ostrel-system/"
           "welkramachines",
           "GET /api/v1/namespaces/capw-system/secrets/capw-manager-bootstrap-credentials",
       }) {
    // The match is exact on method, one space and path, and each absent entry is reported on its
    // own.
    EXPECT_TRUE(paths.contains(needed)) << needed;
  }
}

}  // namespace
