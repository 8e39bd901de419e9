// The manifests under deploy/kubernetes, as kustomize renders the base and
// each overlay: kubectl accepts them, the pod is locked down, and their RBAC
// rules allow the service account exactly what the collector asks of it.
// deploy/datastore's Deployment is locked down as well.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "deploy/rbac.h"
#include "deploy/render.h"
#include "discovery/discovery.h"
#include "fleetsim/corvane/server.h"
#include "fleetsim/fleetsim.h"
#include "platform/log/log.h"
#include "support/fleetsim_testing.h"
#include "support/paths.h"
#include "support/subprocess.h"

namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;

using deploy::kKubectl;
const std::vector<std::string> kOverlays = {"", "welkra", "narrow-rbac", "tool-from-image",
                                            "sharded"};

// The documents of a rendered overlay, by "Kind/name".
std::map<std::string, YAML::Node> Objects(const deploy::Rendered& r) {
  std::map<std::string, YAML::Node> out;
  for (const YAML::Node& d : YAML::LoadAllFromFile(r.file().string())) {
    out[d["kind"].as<std::string>() + "/" + d["metadata"]["name"].as<std::string>() +
        (d["metadata"]["namespace"] ? "@" + d["metadata"]["namespace"].as<std::string>() : "")] = d;
  }
  return out;
}

std::string Quantity(const YAML::Node& n) {
  return n ? n.as<std::string>() : std::string("(none)");
}

TEST(Manifests, KubectlAppliesEveryOverlayOnADryRun) {
  if (!fs::exists(kKubectl)) GTEST_SKIP() << "no kubectl";
  // kubectl resolves every kind through a server's discovery even on a
  // client-side dry run; the simulated fleet serves the built-in kinds.
  // It serves no OpenAPI document, hence no schema validation.
  fleetsim::testing::TempDir dir;
  auto fleet =
      fleetsim::Fleet::Start({.fleet_yaml = "clusters: [{name: mgmt, namespace: ostrel-system}]",
                              .state_dir = dir.path() + "/state"});
  ASSERT_TRUE(fleet) << fleet.error().message();
  const std::string kubeconfig = (*fleet)->ManagementKubeconfigPath();
  for (const auto& overlay : kOverlays) {
    SCOPED_TRACE(overlay);
    auto rendered = deploy::Render(overlay);
    ASSERT_TRUE(rendered.ok) << rendered.error;
    auto run = testsupport::Run(
        kKubectl,
        {"kubectl", "--kubeconfig", kubeconfig, "--cache-dir", dir.path() + "/cache", "apply",
         "--dry-run=client", "--validate=false", "-f", rendered.file().string()},
        {"HOME=" + dir.path(), "KUBECONFIG=" + kubeconfig});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> objects = {
        "namespace/ostrel-telemetry", "serviceaccount/ostrel-telemetry",
        "clusterrole.rbac.authorization.k8s.io/ostrel-telemetry-clusters",
        "cronjob.batch/ostrel-telemetry"};
    if (overlay == "welkra") {
      objects.insert(objects.end(),
                     {"role.rbac.authorization.k8s.io/ostrel-telemetry-welkra-machines",
                      "rolebinding.rbac.authorization.k8s.io/ostrel-telemetry-corvane-credential"});
    }
    if (overlay == "narrow-rbac") {
      objects.push_back("rolebinding.rbac.authorization.k8s.io/ostrel-telemetry-kubeconfigs");
      EXPECT_THAT(
          run.out,
          ::testing::Not(::testing::HasSubstr(
              "clusterrolebinding.rbac.authorization.k8s.io/ostrel-telemetry-kubeconfigs")));
    } else {
      objects.push_back(
          "clusterrolebinding.rbac.authorization.k8s.io/ostrel-telemetry-kubeconfigs");
    }
    for (const auto& object : objects) {
      EXPECT_THAT(run.out, ::testing::HasSubstr(object + " created (dry run)"));
    }
  }
}

// Every object carries the recommended labels, and so do the CronJob's pods.
TEST(Manifests, RecommendedLabelsEverywhere) {
  if (!fs::exists(kKubectl)) GTEST_SKIP() << "no kubectl";
  for (const auto& overlay : kOverlays) {
    SCOPED_TRACE(overlay);
    auto rendered = deploy::Render(overlay);
    ASSERT_TRUE(rendered.ok) << rendered.error;
    for (const auto& [key, object] : Objects(rendered)) {
      auto check = [&key](const YAML::Node& labels, const char* where) {
        for (const char* label : {"app.kubernetes.io/name", "app.kubernetes.io/instance",
                                  "app.kubernetes.io/version", "app.kubernetes.io/component",
                                  "app.kubernetes.io/part-of", "app.kubernetes.io/managed-by"}) {
          EXPECT_TRUE(labels && labels[label]) << key << where << " lacks " << label;
        }
      };
      check(object["metadata"]["labels"], "");
      if (object["kind"].as<std::string>() == "CronJob") {
        check(object["spec"]["jobTemplate"]["spec"]["template"]["metadata"]["labels"], " (pods)");
      }
    }
  }
}

// The sharded CronJob is the plain one split over an Indexed Job: one pod per
// shard, each told the shard count (its index comes from the Job), a bound
// that fits its memory limit by the sizing rule, and otherwise nothing that
// differs, so that it keeps every lock-down of the plain one.
TEST(Manifests, TheShardedJobIsThePlainOneOverAnIndexedJob) {
  if (!fs::exists(kKubectl)) GTEST_SKIP() << "no kubectl";
  auto base = deploy::Render("");
  auto overlay = deploy::Render("sharded");
  ASSERT_TRUE(base.ok) << base.error;
  ASSERT_TRUE(overlay.ok) << overlay.error;
  const std::string cronjob_key = "CronJob/ostrel-telemetry@ostrel-telemetry";
  YAML::Node plain = Objects(base)[cronjob_key];
  YAML::Node sharded = Objects(overlay)[cronjob_key];
  ASSERT_TRUE(plain && sharded);
  YAML::Node job = sharded["spec"]["jobTemplate"]["spec"];
  YAML::Node container = job["template"]["spec"]["containers"][0];
  std::map<std::string, std::string> env;
  for (const YAML::Node& e : container["env"])
    if (e["value"]) env[e["name"].as<std::string>()] = e["value"].as<std::string>();

  EXPECT_EQ(job["completionMode"].as<std::string>(), "Indexed");
  const int shards = job["completions"].as<int>();
  EXPECT_GT(shards, 1);
  EXPECT_EQ(job["parallelism"].as<int>(), shards);
  EXPECT_EQ(env["OSTREL_SHARD_COUNT"], std::to_string(shards));
  // A fixed index would make every pod the same shard.
  EXPECT_FALSE(env.contains("OSTREL_SHARD_INDEX"));
  EXPECT_FALSE(env.contains("JOB_COMPLETION_INDEX"));
  // One failed shard neither repeats nor ends the others.
  EXPECT_EQ(job["backoffLimitPerIndex"].as<int>(), 0);
  EXPECT_FALSE(job["backoffLimit"].IsDefined());

  // The sizing rule of docs/operations.md with its planning figure for the
  // tool: 64Mi + bound x (2Mi + 96Mi) within the limit.
  const std::string limit = container["resources"]["limits"]["memory"].as<std::string>();
  ASSERT_TRUE(limit.ends_with("Gi") || limit.ends_with("Mi")) << limit;
  const long limit_mib = std::stol(limit) * (limit.ends_with("Gi") ? 1024 : 1);
  const long bound = std::stol(env["OSTREL_MAX_PARALLEL"]);
  EXPECT_GT(bound, 0);
  EXPECT_LE(64 + bound * (2 + 96), limit_mib);

  // Everything else is the plain CronJob's.
  for (YAML::Node cronjob : {plain, sharded}) {
    YAML::Node spec = cronjob["spec"]["jobTemplate"]["spec"];
    for (const char* key : {"completionMode", "completions", "parallelism", "backoffLimitPerIndex",
                            "backoffLimit", "activeDeadlineSeconds"})
      spec.remove(key);
    YAML::Node c = spec["template"]["spec"]["containers"][0];
    c.remove("resources");
    YAML::Node kept(YAML::NodeType::Sequence);
    for (const YAML::Node& e : c["env"]) {
      const std::string name = e["name"].as<std::string>();
      if (name != "OSTREL_SHARD_COUNT" && name != "OSTREL_MAX_PARALLEL") kept.push_back(e);
    }
    c["env"] = kept;
  }
  EXPECT_EQ(YAML::Dump(sharded), YAML::Dump(plain));
}

// Without schema validation a misspelt field would pass kubectl unnoticed
// and leave the pod without the setting.
TEST(Manifests, TheJobRunsOnceLockedDownAndWithAWritableTmp) {
  if (!fs::exists(kKubectl)) GTEST_SKIP() << "no kubectl";
  auto rendered = deploy::Render("");
  ASSERT_TRUE(rendered.ok) << rendered.error;
  YAML::Node cronjob = Objects(rendered)["CronJob/ostrel-telemetry@ostrel-telemetry"];
  ASSERT_TRUE(cronjob);
  YAML::Node job = cronjob["spec"]["jobTemplate"]["spec"];
  YAML::Node pod = job["template"]["spec"];
  ASSERT_EQ(pod["containers"].size(), 1u);
  YAML::Node container = pod["containers"][0];
  YAML::Node security = container["securityContext"];

  EXPECT_EQ(cronjob["spec"]["concurrencyPolicy"].as<std::string>(), "Forbid");
  EXPECT_EQ(cronjob["spec"]["timeZone"].as<std::string>(), "Etc/UTC");
  EXPECT_EQ(job["backoffLimit"].as<int>(), 0);
  EXPECT_GT(job["activeDeadlineSeconds"].as<int>(), 0);
  EXPECT_EQ(pod["restartPolicy"].as<std::string>(), "Never");
  EXPECT_TRUE(pod["securityContext"]["runAsNonRoot"].as<bool>());
  EXPECT_EQ(pod["securityContext"]["runAsUser"].as<int>(), 65532);
  EXPECT_EQ(pod["securityContext"]["seccompProfile"]["type"].as<std::string>(), "RuntimeDefault");
  EXPECT_FALSE(security["allowPrivilegeEscalation"].as<bool>());
  EXPECT_TRUE(security["readOnlyRootFilesystem"].as<bool>());
  EXPECT_EQ(security["capabilities"]["drop"].as<std::vector<std::string>>(),
            std::vector<std::string>{"ALL"});
  EXPECT_TRUE(container["resources"]["limits"]["memory"].IsScalar());
  // The disk the run fills is /tmp's emptyDir; the limit covers it and the
  // log, so the kubelet stops the pod before the node's disk fills.
  EXPECT_EQ(Quantity(container["resources"]["requests"]["ephemeral-storage"]), "1Gi");
  EXPECT_EQ(Quantity(container["resources"]["limits"]["ephemeral-storage"]), "4608Mi");

  // The only writable place is /tmp: an emptyDir that TMPDIR, HOME and the
  // working directory (where the tool leaves its archives) all point at.
  ASSERT_EQ(container["volumeMounts"].size(), 1u);
  EXPECT_EQ(container["volumeMounts"][0]["mountPath"].as<std::string>(), "/tmp");
  const std::string volume = container["volumeMounts"][0]["name"].as<std::string>();
  bool empty_dir = false;
  for (const auto& v : pod["volumes"]) {
    if (v["name"].as<std::string>() != volume) continue;
    empty_dir = v["emptyDir"].IsDefined();
    EXPECT_EQ(Quantity(v["emptyDir"]["sizeLimit"]), "4Gi");
  }
  EXPECT_TRUE(empty_dir);
  EXPECT_EQ(container["workingDir"].as<std::string>(), "/tmp");
  std::map<std::string, YAML::Node> env;
  for (const YAML::Node& e : container["env"]) env[e["name"].as<std::string>()] = e;
  EXPECT_EQ(env["TMPDIR"]["value"].as<std::string>(), "/tmp");
  EXPECT_EQ(env["HOME"]["value"].as<std::string>(), "/tmp");

  // The datastore URL may carry a password: it comes from a Secret, never
  // from the manifest's own text.
  EXPECT_TRUE(env["DATASTORE_URL"]["valueFrom"]["secretKeyRef"].IsDefined());
  std::vector<std::string> args = container["args"].as<std::vector<std::string>>();
  EXPECT_THAT(args, ::testing::Contains("-datastore-url=$(DATASTORE_URL)"));
  EXPECT_THAT(args, ::testing::Contains("-tessor-bin-path=/usr/local/bin/tessor"));
}

// The tool binary from its own image: an init container copies it into an
// emptyDir that the collector's container mounts read-only and runs it from;
// both containers as the restricted Pod Security level demands.
TEST(Manifests, ToolFromAnImageThroughAnInitContainer) {
  if (!fs::exists(kKubectl)) GTEST_SKIP() << "no kubectl";
  auto rendered = deploy::Render("tool-from-image");
  ASSERT_TRUE(rendered.ok) << rendered.error;
  YAML::Node pod = Objects(rendered)["CronJob/ostrel-telemetry@ostrel-telemetry"]["spec"]
                                    ["jobTemplate"]["spec"]["template"]["spec"];
  ASSERT_TRUE(pod);
  ASSERT_EQ(pod["initContainers"].size(), 1u);
  ASSERT_EQ(pod["containers"].size(), 1u);
  YAML::Node init = pod["initContainers"][0];
  YAML::Node main = pod["containers"][0];
  EXPECT_TRUE(pod["securityContext"]["runAsNonRoot"].as<bool>());
  EXPECT_EQ(pod["securityContext"]["seccompProfile"]["type"].as<std::string>(), "RuntimeDefault");
  for (const YAML::Node& c : {init, main}) {
    SCOPED_TRACE(c["name"].as<std::string>());
    EXPECT_FALSE(c["securityContext"]["allowPrivilegeEscalation"].as<bool>());
    EXPECT_EQ(c["securityContext"]["capabilities"]["drop"].as<std::vector<std::string>>(),
              std::vector<std::string>{"ALL"});
    EXPECT_TRUE(c["resources"]["limits"]["ephemeral-storage"].IsScalar());
  }
  // The shared folder: written by the init container, read by the collector.
  std::string shared, init_path, main_path;
  for (const auto& m : init["volumeMounts"]) {
    shared = m["name"].as<std::string>();
    init_path = m["mountPath"].as<std::string>();
  }
  for (const auto& m : main["volumeMounts"]) {
    if (m["name"].as<std::string>() != shared) continue;
    main_path = m["mountPath"].as<std::string>();
    EXPECT_TRUE(m["readOnly"].as<bool>());
  }
  ASSERT_FALSE(main_path.empty());
  bool empty_dir = false;
  for (const auto& v : pod["volumes"])
    if (v["name"].as<std::string>() == shared) empty_dir = v["emptyDir"].IsDefined();
  EXPECT_TRUE(empty_dir);
  const auto command = init["command"].as<std::vector<std::string>>();
  ASSERT_FALSE(command.empty());
  EXPECT_EQ(command.back(), init_path + "/tessor");
  EXPECT_THAT(main["args"].as<std::vector<std::string>>(),
              ::testing::Contains("-tessor-bin-path=" + main_path + "/tessor"));
  EXPECT_NE(init["image"].as<std::string>(), main["image"].as<std::string>());
}

// The datastore's Deployment under the restricted Pod Security level, with a
// token, and probes that tell a dead process from an unreachable database.
TEST(Manifests, TheDatastoreRunsRestrictedWithATokenAndBothProbes) {
  YAML::Node deployment;
  for (const YAML::Node& d : YAML::LoadAllFromFile(
           (fs::path(testsupport::SourceDir()) / "deploy/datastore/datastore.yaml").string())) {
    if (d["kind"].as<std::string>() == "Deployment") deployment = d;
  }
  ASSERT_TRUE(deployment);
  YAML::Node pod = deployment["spec"]["template"]["spec"];
  EXPECT_TRUE(pod["securityContext"]["runAsNonRoot"].as<bool>());
  EXPECT_EQ(pod["securityContext"]["seccompProfile"]["type"].as<std::string>(), "RuntimeDefault");
  for (const char* host : {"hostNetwork", "hostPID", "hostIPC"}) EXPECT_FALSE(pod[host]) << host;
  const std::set<std::string> allowed_volumes = {"configMap", "csi",       "downwardAPI",
                                                 "emptyDir",  "ephemeral", "persistentVolumeClaim",
                                                 "projected", "secret"};
  for (const auto& v : pod["volumes"]) {
    for (const auto& field : v) {
      const auto key = field.first.as<std::string>();
      if (key != "name") {
        EXPECT_TRUE(allowed_volumes.contains(key)) << key;
      }
    }
  }
  ASSERT_EQ(pod["containers"].size(), 1u);
  YAML::Node c = pod["containers"][0];
  EXPECT_FALSE(c["securityContext"]["allowPrivilegeEscalation"].as<bool>());
  EXPECT_FALSE(c["securityContext"]["privileged"]);
  EXPECT_EQ(c["securityContext"]["capabilities"]["drop"].as<std::vector<std::string>>(),
            std::vector<std::string>{"ALL"});
  EXPECT_FALSE(c["securityContext"]["capabilities"]["add"]);
  // It serves the report itself (/report): nothing to write anywhere.
  EXPECT_TRUE(c["securityContext"]["readOnlyRootFilesystem"].as<bool>());
  const auto args = c["args"].as<std::vector<std::string>>();
  EXPECT_THAT(args, ::testing::Contains(::testing::StartsWith("--token-file=")));
  EXPECT_THAT(args, ::testing::Not(::testing::Contains("--no-token")));
  EXPECT_EQ(c["readinessProbe"]["httpGet"]["path"].as<std::string>(), "/healthz");
  EXPECT_EQ(c["livenessProbe"]["httpGet"]["path"].as<std::string>(), "/livez");
}

class Rbac : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kKubectl)) GTEST_SKIP() << "no kubectl";
    rendered_ = deploy::Render("welkra");
    ASSERT_TRUE(rendered_.ok) << rendered_.error;
    auto account = deploy::CronJobAccount({rendered_.folder()});
    ASSERT_TRUE(account) << account.error().message();
    account_ = *account;
    auto policy = deploy::PolicyFor({rendered_.folder()}, account_);
    ASSERT_TRUE(policy) << policy.error().message();
    policy_ = *policy;
  }

  deploy::Rendered rendered_;
  deploy::ServiceAccount account_;
  deploy::Policy policy_;
};

TEST_F(Rbac, NoWildcard) {
  EXPECT_THAT(deploy::Wildcards(policy_), IsEmpty());
}

TEST_F(Rbac, RefusesWhatTheCollectorNeverAsksOfItsAccount) {
  const std::vector<deploy::Request> requests = {
      // Secrets are read one by one, never listed or watched, never written.
      {"GET", "/api/v1/secrets", ""},
      {"GET", "/api/v1/namespaces/team-a/secrets", ""},
      {"GET", "/api/v1/namespaces/team-a/secrets", "watch=true"},
      {"PUT", "/api/v1/namespaces/team-a/secrets/w1-kubeconfig", ""},
      {"DELETE", "/api/v1/namespaces/team-a/secrets/w1-kubeconfig", ""},
      // Cluster objects are listed, nothing else.
      {"GET", "/apis/cluster.x-k8s.io/v1beta1/namespaces/team-a/clusters/w1", ""},
      {"GET", "/apis/cluster.x-k8s.io/v1beta1/clusters", "watch=true"},
      {"DELETE", "/apis/cluster.x-k8s.io/v1beta1/namespaces/team-a/clusters/w1", ""},
      {"PATCH", "/apis/cluster.x-k8s.io/v1beta1/namespaces/team-a/clusters/w1/status", ""},
      // Welkra machines of the management namespace only.
      {"GET", "/apis/infrastructure.cluster.x-k8s.io/v1beta1/welkramachines", ""},
      {"GET", "/apis/infrastructure.cluster.x-k8s.io/v1beta1/namespaces/team-a/welkramachines", ""},
      // Made with the management cluster's own kubeconfig (from its
      // kubeconfig Secret), not with this account.
      {"GET",
       "/apis/controlplane.cluster.x-k8s.io/v1beta1/namespaces/ostrel-system/"
       "kubeadmcontrolplanes/mgmt-control-plane",
       ""},
      {"GET",
       "/apis/cluster.x-k8s.io/v1beta1/namespaces/ostrel-system/machinedeployments/mgmt-md-0", ""},
      {"GET", "/apis/infrastructure.cluster.x-k8s.io/v1beta1/awsclusters", ""},
      {"GET", "/apis/infrastructure.cluster.x-k8s.io/v1beta1/welkramachinetemplates", ""},
      // Anything else.
      {"GET", "/api/v1/namespaces/tessor/pods", "labelSelector=component%3Dtessor"},
      {"POST", "/api/v1/namespaces", ""},
      {"GET", "/metrics", ""},
      {"POST", "/apis", ""},
  };
  for (const auto& request : requests) {
    EXPECT_FALSE(deploy::Allows(policy_, deploy::Describe(request)))
        << request.method << " " << request.path << "?" << request.query;
  }
}

// The collector's own start-up and discovery, run in-process against the
// simulated fleet with a management connection of its own credential (a
// bearer token, which the clusters' kubeconfigs never use): every request
// made with it must be allowed. Together with the requests it must make, so
// that an empty record cannot pass.
TEST_F(Rbac, AllowsEveryRequestOfStartUpAndDiscovery) {
  fleetsim::testing::TempDir dir;
  fleetsim::corvane::Options corvane;
  auto server = fleetsim::corvane::Server::Start(corvane);
  ASSERT_TRUE(server) << server.error().message();
  const std::string fleet_yaml = R"(
management: mgmt
clusters:
  - name: mgmt
    namespace: ostrel-system
    infrastructure: WelkraCluster
    objects:
      - object:
          apiVersion: infrastructure.cluster.x-k8s.io/v1beta1
          kind: WelkraMachine
          metadata: {name: m0, namespace: ostrel-system}
          spec: {server: ")" + (*server)->URL() +
                                 R"("}
  - {name: w1, namespace: team-a}
  - {name: w2, namespace: team-b, kubeconfigSecret: missing}
  - {name: w3, namespace: team-b, phase: Provisioning}
)";
  auto fleet = fleetsim::Fleet::Start({.fleet_yaml = fleet_yaml, .state_dir = dir.path() + "/s"});
  ASSERT_TRUE(fleet) << fleet.error().message();
  // The credential document holds the simulated server's default user name
  // and password, in base64.
  ASSERT_TRUE((*fleet)->AddObject(
      "mgmt",
      R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"capw-manager-bootstrap-credentials","namespace":"capw-system"},"data":{"credentials.yaml":"dXNlcm5hbWU6IGFkbWluaXN0cmF0b3JAd2Vsa3JhLmxvY2FsCnBhc3N3b3JkOiBDb3J2YW5lITIzCg=="}})"));

  auto kubeconfig = (*fleet)->Kubeconfig("mgmt", fleetsim::Credential::kToken);
  ASSERT_TRUE(kubeconfig) << kubeconfig.error().message();
  const std::string path = dir.path() + "/token-kubeconfig";
  std::ofstream(path) << *kubeconfig;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(::setenv("KUBECONFIG", path.c_str(), 1), 0);
  ::unsetenv("KUBERNETES_SERVICE_HOST");

  platform::log::SetSinkForTesting([](std::string_view) {});
  auto started = discovery::StartUp();
  ASSERT_TRUE(started) << started.error().message();
  auto records = discovery::GetClusters();
  platform::log::SetSinkForTesting(nullptr);
  ASSERT_TRUE(records) << records.error().message();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].InfraID, corvane.instance_uuid);

  std::vector<deploy::Request> made;
  std::set<std::string> paths;
  for (const auto& r : (*fleet)->Requests()) {
    if (r.auth != fleetsim::Auth::kToken) continue;
    made.push_back({r.method, r.path, r.query});
    paths.insert(r.method + " " + r.path);
  }
  EXPECT_THAT(deploy::Uncovered(policy_, made), IsEmpty());

  for (const char* needed : {
           "GET /api",
           "GET /api/v1",
           "GET /apis",
           "GET /apis/cluster.x-k8s.io/v1beta1",
           "GET /apis/cluster.x-k8s.io/v1beta1/namespaces/ostrel-system/clusters",
           "GET /apis/cluster.x-k8s.io/v1beta1/clusters",
           "GET /apis/infrastructure.cluster.x-k8s.io/v1beta1/namespaces/ostrel-system/"
           "welkramachines",
           "GET /api/v1/namespaces/capw-system/secrets/capw-manager-bootstrap-credentials",
           "GET /api/v1/namespaces/ostrel-system/secrets/mgmt-kubeconfig",
           "GET /api/v1/namespaces/team-a/secrets/w1-kubeconfig",
           "GET /api/v1/namespaces/team-b/secrets/w2-kubeconfig",
       }) {
    EXPECT_TRUE(paths.contains(needed)) << needed;
  }
}

// The narrow variant: kubeconfig Secrets by name in the namespaces listed,
// nothing cluster-wide; discovery's other rights unchanged.
TEST(NarrowRbac, KubeconfigSecretsOnlyByName) {
  if (!fs::exists(kKubectl)) GTEST_SKIP() << "no kubectl";
  auto rendered = deploy::Render("narrow-rbac");
  ASSERT_TRUE(rendered.ok) << rendered.error;
  auto account = deploy::CronJobAccount({rendered.folder()});
  ASSERT_TRUE(account) << account.error().message();
  auto policy = deploy::PolicyFor({rendered.folder()}, *account);
  ASSERT_TRUE(policy) << policy.error().message();
  EXPECT_THAT(deploy::Wildcards(*policy), IsEmpty());
  struct Case {
    deploy::Request request;
    bool allowed;
  };
  const Case cases[] = {
      {{"GET", "/api/v1/namespaces/ostrel-system/secrets/mgmt-kubeconfig", ""}, true},
      {{"GET", "/api/v1/namespaces/team-a/secrets/w1-kubeconfig", ""}, true},
      {{"GET", "/api/v1/namespaces/team-a/secrets/w2-kubeconfig", ""}, true},
      {{"GET", "/apis/cluster.x-k8s.io/v1beta1/clusters", ""}, true},
      {{"GET", "/api/v1/namespaces/team-a/secrets/other", ""}, false},
      {{"GET", "/api/v1/namespaces/team-b/secrets/w3-kubeconfig", ""}, false},
      {{"GET", "/api/v1/namespaces/ostrel-system/secrets/w1-kubeconfig", ""}, false},
      {{"GET", "/api/v1/namespaces/team-a/secrets", ""}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deploy::Allows(*policy, deploy::Describe(c.request)), c.allowed) << c.request.path;
  }
}

}  // namespace
