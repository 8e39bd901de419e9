// The RBAC checker decides as the API server's authorizer does.
#include "deploy/rbac.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fleetsim_testing.h"

namespace {

namespace fs = std::filesystem;

// Compares whole strings, because String prints all attributes of a resource request but the path,
// so a wrong value in a field the case was not written for fails as well. The "non-resource"
// prefix shows how the path was classified.
TEST(Describe, ReadsRequestsAsTheAuthorizerDoes) {
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    const char* want;
  };
  const Case cases[] = {
      {"GET", "/api", "", "non-resource get /api"},
      {"GET", "/api/v1", "", "non-resource get /api/v1"},
      {"GET", "/apis/cluster.x-k8s.io/v1beta1", "",
       "non-resource get /apis/cluster.x-k8s.io/v1beta1"},
      {"GET", "/apis/cluster.x-k8s.io", "", "non-resource get /apis/cluster.x-k8s.io"},
      {"POST", "/healthz", "", "non-resource post /healthz"},
      {"GET", "/api/v1/secrets", "", R"(verb=list group="" resource=secrets namespace="" name="")"},
      {"GET", "/api/v1/namespaces/a/secrets/b", "",
       R"(verb=get group="" resource=secrets namespace="a" name="b")"},
      {"HEAD", "/api/v1/namespaces/a/secrets/b", "",
       R"(verb=get group="" resource=secrets namespace="a" name="b")"},
      {"GET", "/apis/cluster.x-k8s.io/v1beta1/namespaces/a/clusters", "limit=5&watch=true",
       R"(verb=watch group="cluster.x-k8s.io" resource=clusters namespace="a" name="")"},
      {"GET", "/apis/cluster.x-k8s.io/v1beta1/namespaces/a/clusters", "watch=false",
       R"(verb=list group="cluster.x-k8s.io" resource=clusters namespace="a" name="")"},
      {"DELETE", "/api/v1/namespaces/a/pods", "",
       R"(verb=deletecollection group="" resource=pods namespace="a" name="")"},
      {"DELETE", "/api/v1/namespaces/a/pods/p", "",
       R"(verb=delete group="" resource=pods namespace="a" name="p")"},
      {"PUT", "/apis/apps/v1/namespaces/a/deployments/d/scale", "",
       R"(verb=update group="apps" resource=deployments/scale namespace="a" name="d")"},
      {"POST", "/api/v1/namespaces/a/pods", "",
       R"(verb=create group="" resource=pods namespace="a" name="")"},
      {"PATCH", "/api/v1/nodes/n1", "",
       R"(verb=patch group="" resource=nodes namespace="" name="n1")"},
      // A namespace is an object of its own, named by its own namespace.
      {"GET", "/api/v1/namespaces/a", "",
       R"(verb=get group="" resource=namespaces namespace="a" name="a")"},
      {"PUT", "/api/v1/namespaces/a/finalize", "",
       R"(verb=update group="" resource=namespaces/finalize namespace="a" name="a")"},
  };
  // EXPECT rather than ASSERT, so one wrong case does not hide those after it.
  for (const auto& c : cases) {
    EXPECT_EQ(deploy::Describe({c.method, c.path, c.query}).String(), c.want)
        << c.method << " " << c.path << "?" << c.query;
  }
}

// Gives a test a temporary folder for its manifests and a fixed account to ask about. A test calls
// Write, builds a policy from the folders it returns and, where it checks access, passes requests
// to Allowed; no cluster is involved.
class Checker : public ::testing::Test {
 protected:
  std::vector<fs::path> Write(const std::string& yaml) {
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before anyone reads the folder. Opening it again truncates it, so a second Write replaces
    // the earlier manifests instead of adding to them.
    std::ofstream(dir_.path() + "/rbac.yaml") << yaml;
    return {dir_.path()};
  }

  bool Allowed(const deploy::Policy& policy, const char* method, const char* path,
               const char* query = "") {
    // Goes through Describe, as Uncovered does, so the cases are written as plain requests and
    // cover the parsing and the rule matching together.
    return deploy::Allows(policy, deploy::Describe({method, path, query}));
  }

  fleetsim::testing::TempDir dir_;
  // Namespace first, then name. The manifests below spell out the same pair, so a change here must
  // be made in them too.
  const deploy::ServiceAccount account_{"ns1", "s"};
};

// The ClusterRole "pods" is bound twice: in ns2 for the account ns1/s, and cluster-wide for ns2/s,
// a different account with the same name. If the subject's namespace were ignored, the second
// binding would open pods everywhere and /metrics as well, and the cases that expect a refusal
// would fail.
constexpr char kBindings[] = R"(
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRole
metadata: {name: pods}
rules:
  - {apiGroups: [""], resources: [pods], verbs: [get]}
  - {nonResourceURLs: [/metrics], verbs: [get]}
---
# A ClusterRole through a RoleBinding: its rules hold in ns2 alone, and its
# non-resource rule not at all.
apiVersion: rbac.authorization.k8s.io/v1
kind: RoleBinding
metadata: {name: pods, namespace: ns2}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: pods}
subjects: [{kind: ServiceAccount, name: s, namespace: ns1}]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: Role
metadata: {name: one-map, namespace: ns3}
rules:
  - {apiGroups: [""], resources: [configmaps], resourceNames: [x], verbs: [get, update]}
---
apiVersion: rbac.authorization.k8s.io/v1
kind: RoleBinding
metadata: {name: one-map, namespace: ns3}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: Role, name: one-map}
subjects: [{kind: ServiceAccount, name: s, namespace: ns1}]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRole
metadata: {name: scale}
rules:
  - {apiGroups: [apps], resources: [deployments/scale], verbs: [update]}
  - {nonResourceURLs: ["/logs/*"], verbs: [get]}
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRoleBinding
metadata: {name: scale}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: scale}
subjects: [{kind: ServiceAccount, name: s, namespace: ns1}]
---
# Bound to another account: grants this one nothing.
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRoleBinding
metadata: {name: other}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: pods}
subjects: [{kind: ServiceAccount, name: s, namespace: ns2}]
)";

// The policy holds six rules: the built-in discovery rule, two from "pods", one from "one-map" and
// two from "scale". The cases pair an allowed request with near misses that differ in one respect,
// such as namespace, object name, subresource, API group or verb.
TEST_F(Checker, ScopesRulesByBindingNamespaceNameAndSubresource) {
  auto policy = deploy::PolicyFor(Write(kBindings), account_);
  // Stops the test here, since policy is dereferenced below and holds no value after an error.
  ASSERT_TRUE(policy) << policy.error().message();
  struct Case {
    const char* method;
    const char* path;
    bool allowed;
  };
  const Case cases[] = {
      {"GET", "/api/v1/namespaces/ns2/pods/p", true},
      {"GET", "/api/v1/namespaces/ns1/pods/p", false},
      {"GET", "/api/v1/pods/p", false},
      {"GET", "/api/v1/namespaces/ns2/pods", false},  // list, not get
      {"GET", "/metrics", false},                     // via a RoleBinding
      {"GET", "/api/v1/namespaces/ns3/configmaps/x", true},
      {"PUT", "/api/v1/namespaces/ns3/configmaps/x", true},
      {"GET", "/api/v1/namespaces/ns3/configmaps/y", false},
      {"GET", "/api/v1/namespaces/ns3/configmaps", false},  // a list names no object
      {"PUT", "/apis/apps/v1/namespaces/ns9/deployments/d/scale", true},
      {"PUT", "/apis/apps/v1/namespaces/ns9/deployments/d", false},
      {"PUT", "/apis/extensions/v1/namespaces/ns9/deployments/d/scale", false},
      {"GET", "/logs/kubelet.log", true},
      {"GET", "/logs", false},
      // Discovery, granted to every authenticated user.
      {"GET", "/apis", true},
      {"GET", "/apis/apps/v1", true},
      {"POST", "/apis", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Allowed(*policy, c.method, c.path), c.allowed) << c.method << " " << c.path;
  }
}

// The binding names the group "system:serviceaccounts:ns1" instead of the account, so the grant
// arrives only if membership of the namespace's group is recognised.
TEST_F(Checker, ReportsWildcards) {
  auto policy = deploy::PolicyFor(Write(R"(
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRole
metadata: {name: wide}
rules: [{apiGroups: ["*"], resources: [secrets], verbs: [get]}]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRoleBinding
metadata: {name: wide}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: wide}
subjects: [{kind: Group, name: "system:serviceaccounts:ns1"}]
)"),
                                  account_);
  ASSERT_TRUE(policy) << policy.error().message();
  // The group in this path appears in no manifest; only the "*" in apiGroups can let it through.
  EXPECT_TRUE(Allowed(*policy, "GET", "/apis/any.group/v1/namespaces/a/secrets/b"));
  // ElementsAre with a single matcher demands exactly one entry. The discovery rule has three
  // paths that end in "*", and they would appear here if Wildcards did not leave it out.
  EXPECT_THAT(deploy::Wildcards(*policy),
              ::testing::ElementsAre(::testing::HasSubstr("apiGroups *")));
}

// Runs both loaders on the same manifests and looks for the wanted text in either error, so a case
// need not say which of them should fail.
TEST_F(Checker, FailsOnManifestsThatCannotWork) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* error;
  };
  // Each of these leaves the account without a right it was meant to have.
  const Case cases[] = {
      {"binding to a role that is not defined", R"(
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRoleBinding
metadata: {name: b}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: typo}
subjects: [{kind: ServiceAccount, name: s, namespace: ns1}]
)",
       "which the manifests do not define"},
      {"Role of another namespace", R"(
apiVersion: rbac.authorization.k8s.io/v1
kind: Role
metadata: {name: r, namespace: ns4}
rules: []
---
apiVersion: rbac.authorization.k8s.io/v1
kind: RoleBinding
metadata: {name: b, namespace: ns5}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: Role, name: r}
subjects: [{kind: ServiceAccount, name: s, namespace: ns1}]
)",
       "which the manifests do not define"},
      {"CronJob of an account that is not created", R"(
apiVersion: batch/v1
kind: CronJob
metadata: {name: j, namespace: ns1}
spec: {jobTemplate: {spec: {template: {spec: {serviceAccountName: s}}}}}
---
apiVersion: v1
kind: ServiceAccount
metadata: {name: s, namespace: ns2}
)",
       "no ServiceAccount ns1/s"},
  };
  for (const auto& c : cases) {
    // Written once per case, replacing the file of the case before; both calls below read it.
    auto dirs = Write(c.yaml);
    auto policy = deploy::PolicyFor(dirs, account_);
    auto account = deploy::CronJobAccount(dirs);
    // The two messages are joined with "|", and a success leaves its side empty. The CronJob case
    // has no bindings, so PolicyFor succeeds and the text starts with "|no ServiceAccount ns1/s".
    // The binding cases have "no CronJob" on the right, which the substring match ignores.
    std::string errors =
        (policy ? "" : policy.error().message()) + "|" + (account ? "" : account.error().message());
    EXPECT_THAT(errors, ::testing::HasSubstr(c.error)) << c.name;
  }
}

}  // namespace
