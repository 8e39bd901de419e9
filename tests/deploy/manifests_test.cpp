// The manifests under deploy/kubernetes, as kustomize renders the base with
// every combination of its Components: they render alike in any order,
// kubectl accepts them, the pod is locked down, and their RBAC rules allow
// the service account exactly what the collector asks of it.
// deploy/datastore's Deployment is locked down as well.
#include <cmath>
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

using deploy::Combination;
using deploy::kKubectl;

constexpr char kCronJob[] = "CronJob/ostrel-telemetry@ostrel-telemetry";
constexpr char kConfigMap[] = "ConfigMap/ostrel-telemetry@ostrel-telemetry";
// The collector's image, with the tool and without it (tool-from-image).
const std::set<std::string> kCollectorImages = {
    "registry.ostrel.dev/ostrel/ostrel-telemetry-tessor",
    "registry.ostrel.dev/ostrel/ostrel-telemetry"};

// The documents of a rendering, by "Kind/name@namespace".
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

// A memory quantity in MiB; only the binary suffixes that the manifests use.
double MiB(const std::string& q) {
  if (q.ends_with("Gi")) return std::stod(q) * 1024;
  if (q.ends_with("Mi")) return std::stod(q);
  ADD_FAILURE() << "unexpected quantity " << q;
  return 0;
}

YAML::Node PodSpec(const YAML::Node& cronjob) {
  return cronjob["spec"]["jobTemplate"]["spec"]["template"]["spec"];
}

YAML::Node Collector(const YAML::Node& pod) {
  for (const YAML::Node& c : pod["containers"])
    if (c["name"].as<std::string>() == "ostrel-telemetry") return c;
  return YAML::Node();
}

std::string ImageName(const std::string& image) {
  return image.substr(0, image.rfind(':'));
}
std::string ImageTag(const std::string& image) {
  const auto colon = image.rfind(':');
  return colon == std::string::npos ? std::string() : image.substr(colon + 1);
}

// The collector's arguments as Kubernetes expands them: each $(NAME) from
// the container's variable of that name, a value, a key of the rendered
// ConfigMap or "<secret NAME/KEY>". A reference that resolves to nothing
// fails the test: Kubernetes would leave it in the argument as it stands,
// and a missing ConfigMap key would keep the pod from starting.
std::vector<std::string> ExpandedArgs(const std::map<std::string, YAML::Node>& objects) {
  const YAML::Node container = Collector(PodSpec(objects.at(kCronJob)));
  const YAML::Node data =
      objects.contains(kConfigMap) ? objects.at(kConfigMap)["data"] : YAML::Node();
  std::map<std::string, std::string> env;
  for (const YAML::Node& e : container["env"]) {
    const std::string name = e["name"].as<std::string>();
    if (e["value"]) {
      env[name] = e["value"].as<std::string>();
    } else if (auto ref = e["valueFrom"]["configMapKeyRef"]) {
      EXPECT_EQ(ref["name"].as<std::string>(), "ostrel-telemetry") << name;
      const std::string key = ref["key"].as<std::string>();
      EXPECT_TRUE(data && data[key]) << name << ": the ConfigMap has no key " << key;
      if (data && data[key]) env[name] = data[key].as<std::string>();
    } else if (auto secret = e["valueFrom"]["secretKeyRef"]) {
      env[name] = "<secret " + secret["name"].as<std::string>() + "/" +
                  secret["key"].as<std::string>() + ">";
    }
  }
  std::vector<std::string> out;
  for (const YAML::Node& a : container["args"]) {
    std::string arg = a.as<std::string>(), expanded;
    for (std::size_t i = 0; i < arg.size();) {
      const auto close = arg.find(')', i);
      if (arg.compare(i, 2, "$(") == 0 && close != std::string::npos) {
        const std::string name = arg.substr(i + 2, close - i - 2);
        EXPECT_TRUE(env.contains(name)) << arg << ": no variable " << name;
        expanded += env[name];
        i = close + 1;
      } else {
        expanded += arg[i++];
      }
    }
    out.push_back(expanded);
  }
  return out;
}

// The plain install, kubectl apply -k deploy/kubernetes, is the base alone.
TEST(Manifests, ThePlainInstallIsTheBase) {
  if (!fs::exists(kKubectl)) GTEST_SKIP() << "no kubectl";
  auto plain = deploy::RenderFolder("");
  const auto& base = deploy::Cached(Combination{});
  ASSERT_TRUE(plain.ok) << plain.error;
  ASSERT_TRUE(base.ok) << base.error;
  EXPECT_EQ(plain.text, base.text);
}

// The Components combine freely: every subset renders, the same whatever
// the order in which the overlay lists them.
TEST(Manifests, EveryCombinationRendersAlikeInAnyOrder) {
  if (!fs::exists(kKubectl)) GTEST_SKIP() << "no kubectl";
  for (const auto& combination : deploy::AllCombinations()) {
    SCOPED_TRACE(combination.Name());
    const auto& rendered = deploy::Cached(combination);
    ASSERT_TRUE(rendered.ok) << rendered.error;
    auto reversed = deploy::Render(combination, true);
    ASSERT_TRUE(reversed.ok) << reversed.error;
    EXPECT_EQ(reversed.text, rendered.text);
  }
}

// Every object carries the recommended labels, and so do the CronJob's pods;
// there is one version, and it is the collector image's tag.
TEST(Manifests, RecommendedLabelsAndOneVersionEverywhere) {
  if (!fs::exists(kKubectl)) GTEST_SKIP() << "no kubectl";
  for (const auto& combination : deploy::AllCombinations()) {
    SCOPED_TRACE(combination.Name());
    const auto& rendered = deploy::Cached(combination);
    ASSERT_TRUE(rendered.ok) << rendered.error;
    std::set<std::string> versions;
    for (const auto& [key, object] : Objects(rendered)) {
      auto check = [&key, &versions](const YAML::Node& labels, const char* where) {
        for (const char* label : {"app.kubernetes.io/name", "app.kubernetes.io/instance",
                                  "app.kubernetes.io/version", "app.kubernetes.io/component",
                                  "app.kubernetes.io/part-of", "app.kubernetes.io/managed-by"}) {
          EXPECT_TRUE(labels && labels[label]) << key << where << " lacks " << label;
        }
        if (labels && labels["app.kubernetes.io/version"])
          versions.insert(labels["app.kubernetes.io/version"].as<std::string>());
      };
      check(object["metadata"]["labels"], "");
      if (object["kind"].as<std::string>() == "CronJob") {
        check(object["spec"]["jobTemplate"]["spec"]["template"]["metadata"]["labels"], " (pods)");
      }
    }
    ASSERT_EQ(versions.size(), 1u);
    const std::string image =
        Collector(PodSpec(Objects(rendered)[kCronJob]))["image"].as<std::string>();
    EXPECT_TRUE(kCollectorImages.contains(ImageName(image))) << image;
    EXPECT_EQ(ImageTag(image), *versions.begin());
  }
}

TEST(Manifests, KubectlAppliesEveryCombinationOnADryRun) {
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
  for (const auto& combination : deploy::AllCombinations()) {
    SCOPED_TRACE(combination.Name());
    const auto& rendered = deploy::Cached(combination);
    ASSERT_TRUE(rendered.ok) << rendered.error;
    auto run = testsupport::Run(
        kKubectl,
        {"kubectl", "--kubeconfig", kubeconfig, "--cache-dir", dir.path() + "/cache", "apply",
         "--dry-run=client", "--validate=false", "-f", rendered.file().string()},
        {"HOME=" + dir.path(), "KUBECONFIG=" + kubeconfig});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> objects = {
        "namespace/ostrel-telemetry", "serviceaccount/ostrel-telemetry",
        "configmap/ostrel-telemetry",
        "clusterrole.rbac.authorization.k8s.io/ostrel-telemetry-clusters",
        "cronjob.batch/ostrel-telemetry"};
    if (combination.Has("welkra")) {
      objects.insert(objects.end(),
                     {"role.rbac.authorization.k8s.io/ostrel-telemetry-welkra-machines",
                      "rolebinding.rbac.authorization.k8s.io/ostrel-telemetry-corvane-credential"});
    }
    if (combination.Has("narrow-rbac")) {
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

// Without schema validation a misspelt field would pass kubectl unnoticed
// and leave the pod without the setting. Whatever the components, the Job
// runs once, locked down, with a writable /tmp, its arguments from the
// ConfigMap, and a memory limit that gives the collector's default bound.
TEST(Manifests, TheJobRunsOnceLockedDownAndWithAWritableTmp) {
  if (!fs::exists(kKubectl)) GTEST_SKIP() << "no kubectl";
  for (const auto& combination : deploy::AllCombinations()) {
    SCOPED_TRACE(combination.Name());
    const auto& rendered = deploy::Cached(combination);
    ASSERT_TRUE(rendered.ok) << rendered.error;
    auto objects = Objects(rendered);
    YAML::Node cronjob = objects[kCronJob];
    ASSERT_TRUE(cronjob);
    YAML::Node job = cronjob["spec"]["jobTemplate"]["spec"];
    YAML::Node pod = job["template"]["spec"];
    ASSERT_EQ(pod["containers"].size(), 1u);
    YAML::Node container = Collector(pod);
    ASSERT_TRUE(container);
    YAML::Node security = container["securityContext"];

    EXPECT_EQ(cronjob["spec"]["concurrencyPolicy"].as<std::string>(), "Forbid");
    EXPECT_EQ(cronjob["spec"]["timeZone"].as<std::string>(), "Etc/UTC");
    // A run is not repeated: the sharded Job's limit is per index instead.
    EXPECT_EQ(job[combination.Has("sharded") ? "backoffLimitPerIndex" : "backoffLimit"].as<int>(),
              0);
    EXPECT_GT(job["activeDeadlineSeconds"].as<int>(), 0);
    EXPECT_EQ(pod["restartPolicy"].as<std::string>(), "Never");
    EXPECT_TRUE(pod["securityContext"]["runAsNonRoot"].as<bool>());
    EXPECT_EQ(pod["securityContext"]["runAsUser"].as<int>(), 65532);
    EXPECT_EQ(pod["securityContext"]["seccompProfile"]["type"].as<std::string>(), "RuntimeDefault");
    EXPECT_FALSE(security["allowPrivilegeEscalation"].as<bool>());
    EXPECT_TRUE(security["readOnlyRootFilesystem"].as<bool>());
    EXPECT_EQ(security["capabilities"]["drop"].as<std::vector<std::string>>(),
              std::vector<std::string>{"ALL"});
    // The disk the run fills is /tmp's emptyDir; the limit covers it and the
    // log, so the kubelet stops the pod before the node's disk fills.
    EXPECT_EQ(Quantity(container["resources"]["requests"]["ephemeral-storage"]), "1Gi");
    EXPECT_EQ(Quantity(container["resources"]["limits"]["ephemeral-storage"]), "4608Mi");

    // The only writable place is /tmp: an emptyDir that TMPDIR, HOME and the
    // working directory (where the tool leaves its archives) all point at.
    std::string tmp_volume;
    for (const YAML::Node& m : container["volumeMounts"]) {
      if (m["mountPath"].as<std::string>() == "/tmp") {
        tmp_volume = m["name"].as<std::string>();
      } else {
        EXPECT_TRUE(m["readOnly"] && m["readOnly"].as<bool>()) << m["mountPath"];
      }
    }
    ASSERT_FALSE(tmp_volume.empty());
    bool empty_dir = false;
    for (const auto& v : pod["volumes"]) {
      if (v["name"].as<std::string>() != tmp_volume) continue;
      empty_dir = v["emptyDir"].IsDefined();
      EXPECT_EQ(Quantity(v["emptyDir"]["sizeLimit"]), "4Gi");
    }
    EXPECT_TRUE(empty_dir);
    EXPECT_EQ(container["workingDir"].as<std::string>(), "/tmp");
    std::map<std::string, YAML::Node> env;
    for (const YAML::Node& e : container["env"]) env[e["name"].as<std::string>()] = e;
    EXPECT_EQ(env["TMPDIR"]["value"].as<std::string>(), "/tmp");
    EXPECT_EQ(env["HOME"]["value"].as<std::string>(), "/tmp");
    // The Job fails when the run delivered nothing.
    EXPECT_EQ(env["OSTREL_EXIT_ON_CLUSTER_FAILURE"]["value"].as<std::string>(), "all");

    // No fixed bound: the collector's default one from the memory limit,
    // B = (limit x 0.8 - 64 MiB) / (2 MiB + OSTREL_TOOL_MEMORY), is the 16
    // that the comments and docs/operations.md promise.
    EXPECT_FALSE(env.contains("OSTREL_MAX_PARALLEL"));
    const double limit = MiB(container["resources"]["limits"]["memory"].as<std::string>());
    const double tool = MiB(env["OSTREL_TOOL_MEMORY"]["value"].as<std::string>());
    EXPECT_EQ(Quantity(container["resources"]["requests"]["memory"]),
              Quantity(container["resources"]["limits"]["memory"]));
    EXPECT_GE(std::floor((limit * 0.8 - 64) / (2 + tool)), 16);

    // The datastore URL may carry a password: it comes from a Secret, never
    // from the manifest's own text. The other arguments come from the
    // ConfigMap.
    const auto args = ExpandedArgs(objects);
    EXPECT_THAT(args,
                ::testing::Contains("-datastore-url=<secret ostrel-telemetry-datastore/url>"));
    EXPECT_THAT(
        args, ::testing::Contains("-labels=entitlement-account-number=EAN-0000000,env-type=prod"));
    if (!combination.Has("tool-from-image")) {
      EXPECT_THAT(args, ::testing::Contains("-tessor-bin-path=/usr/local/bin/tessor"));
      // Empty: the collector's built-in default.
      EXPECT_THAT(args, ::testing::Contains("-tessor-image="));
    }
  }
}

// The sharded CronJob is the same combination's plain one split over an
// Indexed Job: one pod per shard, each told the shard count (its index
// comes from the Job), and otherwise nothing that differs, so that it keeps
// every lock-down, the memory limit and so the bound of the plain one.
TEST(Manifests, TheShardedJobIsThePlainOneOverAnIndexedJob) {
  if (!fs::exists(kKubectl)) GTEST_SKIP() << "no kubectl";
  for (const auto& combination : deploy::AllCombinations()) {
    if (!combination.Has("sharded")) continue;
    SCOPED_TRACE(combination.Name());
    Combination unsharded;
    for (const auto& c : combination.components)
      if (c != "sharded") unsharded.components.push_back(c);
    const auto& base = deploy::Cached(unsharded);
    const auto& overlay = deploy::Cached(combination);
    ASSERT_TRUE(base.ok) << base.error;
    ASSERT_TRUE(overlay.ok) << overlay.error;
    YAML::Node plain = Objects(base)[kCronJob];
    YAML::Node sharded = Objects(overlay)[kCronJob];
    ASSERT_TRUE(plain && sharded);
    YAML::Node job = sharded["spec"]["jobTemplate"]["spec"];
    YAML::Node container = Collector(job["template"]["spec"]);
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

    // Everything else is the plain CronJob's.
    for (YAML::Node cronjob : {plain, sharded}) {
      YAML::Node spec = cronjob["spec"]["jobTemplate"]["spec"];
      for (const char* key :
           {"completionMode", "completions", "parallelism", "backoffLimitPerIndex", "backoffLimit"})
        spec.remove(key);
      YAML::Node c = Collector(spec["template"]["spec"]);
      YAML::Node kept(YAML::NodeType::Sequence);
      for (const YAML::Node& e : c["env"]) {
        if (e["name"].as<std::string>() != "OSTREL_SHARD_COUNT") kept.push_back(e);
      }
      c["env"] = kept;
    }
    EXPECT_EQ(YAML::Dump(sharded), YAML::Dump(plain));
  }
}

// The tool binary from its own image: an init container copies it into an
// emptyDir that the collector's container mounts read-only and runs it from;
// both containers as the restricted Pod Security level demands.
TEST(Manifests, ToolFromAnImageThroughAnInitContainer) {
  if (!fs::exists(kKubectl)) GTEST_SKIP() << "no kubectl";
  for (const auto& combination : deploy::AllCombinations()) {
    if (!combination.Has("tool-from-image")) continue;
    SCOPED_TRACE(combination.Name());
    const auto& rendered = deploy::Cached(combination);
    ASSERT_TRUE(rendered.ok) << rendered.error;
    auto objects = Objects(rendered);
    YAML::Node pod = PodSpec(objects[kCronJob]);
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
    const auto args = ExpandedArgs(objects);
    EXPECT_THAT(args, ::testing::Contains("-tessor-bin-path=" + main_path + "/tessor"));
    // The binary's image and the image it runs in the clusters, of one
    // version of the tool (docs/tessor.md).
    EXPECT_EQ(ImageTag(init["image"].as<std::string>()), "v0.20.0");
    EXPECT_THAT(args, ::testing::Contains(
                          "-tessor-image=registry.ostrel.dev/ostrel/tessor:v0.20.0_korvel.2"));
    EXPECT_EQ(ImageName(main["image"].as<std::string>()),
              "registry.ostrel.dev/ostrel/ostrel-telemetry");
  }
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
  const auto args = c["args"].as<std::vector<std::string>>();
  EXPECT_THAT(args, ::testing::Contains(::testing::StartsWith("--token-file=")));
  EXPECT_THAT(args, ::testing::Not(::testing::Contains("--no-token")));
  EXPECT_EQ(c["readinessProbe"]["httpGet"]["path"].as<std::string>(), "/healthz");
  EXPECT_EQ(c["livenessProbe"]["httpGet"]["path"].as<std::string>(), "/livez");
}

// The account's rules in a rendering.
platform::Result<deploy::Policy> PolicyOf(const deploy::Rendered& rendered) {
  auto account = deploy::CronJobAccount({rendered.folder()});
  if (!account) return std::unexpected(account.error());
  return deploy::PolicyFor({rendered.folder()}, *account);
}

TEST(Rbac, NoWildcardInAnyCombination) {
  if (!fs::exists(kKubectl)) GTEST_SKIP() << "no kubectl";
  for (const auto& combination : deploy::AllCombinations()) {
    SCOPED_TRACE(combination.Name());
    const auto& rendered = deploy::Cached(combination);
    ASSERT_TRUE(rendered.ok) << rendered.error;
    auto policy = PolicyOf(rendered);
    ASSERT_TRUE(policy) << policy.error().message();
    EXPECT_THAT(deploy::Wildcards(*policy), IsEmpty());
  }
}

TEST(Rbac, RefusesWhatTheCollectorNeverAsksOfItsAccount) {
  if (!fs::exists(kKubectl)) GTEST_SKIP() << "no kubectl";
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
      // Its own ConfigMap is read by the kubelet, not by the collector.
      {"GET", "/api/v1/namespaces/ostrel-telemetry/configmaps/ostrel-telemetry", ""},
      // Anything else.
      {"GET", "/api/v1/namespaces/tessor/pods", "labelSelector=component%3Dtessor"},
      {"POST", "/api/v1/namespaces", ""},
      {"GET", "/metrics", ""},
      {"POST", "/apis", ""},
  };
  for (const auto& combination : deploy::AllCombinations()) {
    SCOPED_TRACE(combination.Name());
    const auto& rendered = deploy::Cached(combination);
    ASSERT_TRUE(rendered.ok) << rendered.error;
    auto policy = PolicyOf(rendered);
    ASSERT_TRUE(policy) << policy.error().message();
    for (const auto& request : requests) {
      EXPECT_FALSE(deploy::Allows(*policy, deploy::Describe(request)))
          << request.method << " " << request.path << "?" << request.query;
    }
  }
}

// The collector's own start-up and discovery, run in-process against the
// simulated fleet with a management connection of its own credential (a
// bearer token, which the clusters' kubeconfigs never use), on a Welkra
// management cluster. Every combination with the welkra component must
// allow every request made with it, and without narrow-rbac all of them;
// what the others refuse is listed. Together with the requests it must
// make, so that an empty record cannot pass.
TEST(Rbac, AllowsEveryRequestOfStartUpAndDiscovery) {
  if (!fs::exists(kKubectl)) GTEST_SKIP() << "no kubectl";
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
  auto found = discovery::GetClusters();
  platform::log::SetSinkForTesting(nullptr);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->Records.size(), 2u);
  EXPECT_EQ(found->Records[0].InfraID, corvane.instance_uuid);

  std::vector<deploy::Request> made;
  std::set<std::string> paths;
  for (const auto& r : (*fleet)->Requests()) {
    if (r.auth != fleetsim::Auth::kToken) continue;
    made.push_back({r.method, r.path, r.query});
    paths.insert(r.method + " " + r.path);
  }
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

  for (const auto& combination : deploy::AllCombinations()) {
    SCOPED_TRACE(combination.Name());
    const auto& rendered = deploy::Cached(combination);
    ASSERT_TRUE(rendered.ok) << rendered.error;
    auto policy = PolicyOf(rendered);
    ASSERT_TRUE(policy) << policy.error().message();
    const bool welkra = combination.Has("welkra"), narrow = combination.Has("narrow-rbac");
    std::set<std::string> refused;
    // Without its rules the Welkra identity stays empty (a WARN line); the
    // cluster-wide rule on Secrets covers the credential too.
    if (!welkra) {
      refused.insert(
          "GET /apis/infrastructure.cluster.x-k8s.io/v1beta1/namespaces/ostrel-system/"
          "welkramachines");
    }
    if (!welkra && narrow) {
      refused.insert(
          "GET /api/v1/namespaces/capw-system/secrets/capw-manager-bootstrap-credentials");
    }
    // The example list names team-a's Secrets only: w2 of team-b is not
    // collected.
    if (narrow) refused.insert("GET /api/v1/namespaces/team-b/secrets/w2-kubeconfig");
    for (const auto& request : made) {
      const std::string key = request.method + " " + request.path;
      EXPECT_EQ(deploy::Allows(*policy, deploy::Describe(request)), !refused.contains(key)) << key;
    }
  }
}

// The narrow variant: kubeconfig Secrets by name in the namespaces listed,
// nothing cluster-wide; discovery's other rights unchanged.
TEST(NarrowRbac, KubeconfigSecretsOnlyByName) {
  if (!fs::exists(kKubectl)) GTEST_SKIP() << "no kubectl";
  for (const auto& combination : deploy::AllCombinations()) {
    if (!combination.Has("narrow-rbac")) continue;
    SCOPED_TRACE(combination.Name());
    const auto& rendered = deploy::Cached(combination);
    ASSERT_TRUE(rendered.ok) << rendered.error;
    auto policy = PolicyOf(rendered);
    ASSERT_TRUE(policy) << policy.error().message();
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
}

}  // namespace
