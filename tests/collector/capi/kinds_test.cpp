/*
 * Tests the conversion of Kubernetes and Cluster API objects into typed values through a scheme,
 * and the errors for a missing registration, a wrong kind or a bad field. JSON from fixtures or
 * inline text is parsed into a generic object or list, then converted against a scheme that holds
 * all the needed kinds or deliberately few. No server is involved. A last test checks the policy
 * for kubeconfigs that come from secrets.
 */
#include "collector/capi/kinds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/kube/kube.h"
#include "support/env_guard.h"
#include "support/paths.h"
#include "support/subprocess.h"

namespace kube = platform::kube;
namespace capi = collector::capi;
using ::testing::HasSubstr;

namespace {

std::string Fixture(const std::string& rel) {
  return testsupport::ReadFile(testsupport::DataDir() + "/fixtures/" + rel);
}

// Each set of kinds is added once, because adding one twice is an error. Failures are recorded
// with EXPECT, since a fatal ASSERT cannot be used in a function that returns a value.
kube::Scheme SharedScheme() {
  kube::Scheme s;
  for (auto add :
       {kube::AddKubernetesBuiltins, capi::AddClusterAPIV1Beta1, capi::AddWelkraV1Beta1,
        capi::AddAWSV1Beta1, capi::AddAzureV1Beta1, capi::AddKubeadmControlPlaneV1Beta1}) {
    auto st = add(s);
    EXPECT_TRUE(st) << st.error().message();
  }
  return s;
}

// Recognition needs group, version and kind to match: v1alpha3 of a known group and kind is
// refused. List kinds are registered next to their elements, and the empty group is the Kubernetes
// core group.
TEST(Scheme, RegistrationErrors) {
  kube::Scheme s = SharedScheme();
  EXPECT_TRUE(s.Recognizes({"cluster.x-k8s.io", "v1beta1", "ClusterList"}));
  EXPECT_TRUE(
      s.Recognizes({"infrastructure.cluster.x-k8s.io", "v1beta1", "WelkraMachineTemplate"}));
  EXPECT_TRUE(s.Recognizes({"", "v1", "Secret"}));
  EXPECT_FALSE(s.Recognizes({"cluster.x-k8s.io", "v1alpha3", "Cluster"}));

  // The scheme already holds these kinds from SharedScheme, so the second call must fail and name
  // the kind that clashed.
  auto twice = capi::AddAWSV1Beta1(s);
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error().message(), HasSubstr("\"AWSCluster\" is already registered"));
  // A kind without a name cannot be registered.
  EXPECT_FALSE(s.AddKnownType({"g", "v1", ""}));
}

// After a parse failure it records the error and returns an empty object, so the test goes on
// without dereferencing a failed result. The streamed error() is evaluated only when the check
// fails.
kube::Object ObjectOf(const std::string& json) {
  auto o = kube::internal::ParseObject(json);
  EXPECT_TRUE(o) << o.error().message();
  return o ? *o : kube::Object{};
}

// Takes fixtures from several providers, so that the expected values differ between objects: the
// control plane here is version v1.32.4, the machine deployment v1.25.6.
TEST(Convert, ClusterAPIFixtures) {
  const kube::Scheme scheme = SharedScheme();
  auto cluster =
      kube::Convert<capi::Cluster>(scheme, ObjectOf(Fixture("capi-objects/aws/cluster.json")));
  ASSERT_TRUE(cluster) << cluster.error().message();
  EXPECT_EQ(cluster->Metadata.Name, "capa-multi-az");
  EXPECT_EQ(cluster->Metadata.Namespace, "default");
  EXPECT_EQ(cluster->Metadata.UID, "c9f7d116-b346-5945-a909-69c2be169def");
  ASSERT_TRUE(cluster->InfrastructureRef);
  EXPECT_EQ(cluster->InfrastructureRef->Kind, "AWSCluster");
  EXPECT_EQ(cluster->ControlPlaneRef->Name, "capa-multi-az-control-plane");
  EXPECT_EQ(cluster->Phase, "Provisioned");
  EXPECT_TRUE(cluster->ControlPlaneReady);

  // A cluster still being set up reads as not ready, the opposite of the provisioned one above.
  auto provisioning = kube::Convert<capi::Cluster>(
      scheme, ObjectOf(Fixture("capi-objects/docker/cluster-provisioning.json")));
  ASSERT_TRUE(provisioning);
  EXPECT_EQ(provisioning->Phase, "Provisioning");
  EXPECT_FALSE(provisioning->ControlPlaneReady);

  auto kcp = kube::Convert<capi::KubeadmControlPlane>(
      scheme, ObjectOf(Fixture("capi-objects/azure/kubeadmcontrolplane.json")));
  ASSERT_TRUE(kcp) << kcp.error().message();
  EXPECT_EQ(kcp->Replicas, 3);
  EXPECT_EQ(kcp->Version, "v1.32.4");
  EXPECT_EQ(kcp->InfrastructureRef.Kind, "AzureMachineTemplate");

  auto md = kube::Convert<capi::MachineDeployment>(
      scheme, ObjectOf(Fixture("capi-objects/aws/machinedeployment.json")));
  ASSERT_TRUE(md) << md.error().message();
  EXPECT_EQ(md->Replicas, 2);
  EXPECT_EQ(md->Version, "v1.25.6");
  EXPECT_EQ(md->InfrastructureRef.Kind, "AWSMachineTemplate");
  EXPECT_EQ(md->InfrastructureRef.Name, "capa-multi-az-md-0");

  auto pod = kube::Convert<kube::Pod>(
      scheme,
      ObjectOf(Fixture("kube-objects/realistic/pod-nginx-deployment-67d4bdd6f5-w6kd7.json")));
  ASSERT_TRUE(pod) << pod.error().message();
  EXPECT_EQ(pod->Phase, "Running");
  EXPECT_EQ(pod->Metadata.Namespace, "default");
}

TEST(Convert, ListsSecretsAndKindErrors) {
  const kube::Scheme shared = SharedScheme();
  // The items carry no apiVersion or kind of their own; the list's WelkraMachineList is all that
  // tells their type.
  auto list = kube::internal::ParseList(
      R"({"apiVersion":"infrastructure.cluster.x-k8s.io/v1beta1","kind":"WelkraMachineList","items":[
        {"metadata":{"name":"m1"},"spec":{}},{"metadata":{"name":"m2"},"spec":{"server":"vc.example"}}]})");
  ASSERT_TRUE(list);
  auto machines = kube::ConvertList<capi::WelkraMachine>(shared, *list);
  ASSERT_TRUE(machines) << machines.error().message();
  ASSERT_EQ(machines->size(), 2u);
  // A spec without a server gives an empty string, not an error.
  EXPECT_EQ((*machines)[0].Server, "");
  EXPECT_EQ((*machines)[1].Server, "vc.example");

  // Secret data is base64 in JSON and decoded bytes in the typed value, so the expected strings
  // below are the decoded ones.
  auto secret = kube::Convert<kube::Secret>(
      shared, ObjectOf(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s"},
                           "data":{"value":"YXBpVmVyc2lvbjogdjEK","empty":"","bin":"AP8="}})"));
  ASSERT_TRUE(secret) << secret.error().message();
  EXPECT_EQ(secret->Data.at("value"), "apiVersion: v1\n");
  EXPECT_EQ(secret->Data.at("empty"), "");
  // The length is given because the value starts with a zero byte: "AP8=" decodes to 00 ff, and a
  // plain C string would stop before its first character.
  EXPECT_EQ(secret->Data.at("bin"), std::string("\0\xff", 2));

  struct Case {
    std::string name;
    platform::Status result;
    std::string want;
  };
  // Registers one set of kinds only, so that a well-formed Cluster fails at the look-up and not
  // for its content.
  const kube::Scheme welkra_only = [] {
    kube::Scheme s;
    EXPECT_TRUE(capi::AddWelkraV1Beta1(s));
    return s;
  }();
  auto cluster_list = kube::internal::ParseList(
      R"({"apiVersion":"cluster.x-k8s.io/v1beta1","kind":"ClusterList","items":[]})");
  ASSERT_TRUE(cluster_list);
  // Turns results of different types into one status type, so that they fit a single table.
  auto drop = [](auto r) -> platform::Status {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // The conversions run while the table is built; the loop only looks at their outcomes. The third
  // row passes the registration look-up, since the shared scheme knows Cluster, and fails because
  // the target type is another one. The last two name the faulty field: replicas is the text "2"
  // instead of a number, and "abc" has three characters where padded base64 needs a multiple of
  // four.
  Case cases[] = {
      {"kind missing from the scheme",
       drop(kube::Convert<capi::Cluster>(welkra_only,
                                         ObjectOf(Fixture("capi-objects/aws/cluster.json")))),
       "no kind \"Cluster\" is registered for version \"cluster.x-k8s.io/v1beta1\" in scheme"},
      {"list kind missing from the scheme",
       drop(kube::ConvertList<capi::Cluster>(welkra_only, *cluster_list)),
       "no kind \"ClusterList\" is registered for version \"cluster.x-k8s.io/v1beta1\" in scheme"},
      {"object of another kind",
       drop(kube::Convert<capi::KubeadmControlPlane>(
           shared, ObjectOf(Fixture("capi-objects/aws/cluster.json")))),
       "cannot convert Cluster"},
      {"wrong field type",
       drop(kube::Convert<capi::MachineDeployment>(
           shared, ObjectOf(R"({"apiVersion":"cluster.x-k8s.io/v1beta1","kind":"MachineDeployment",
                               "metadata":{"name":"md"},"spec":{"replicas":"2"}})"))),
       "spec.replicas: expected a 32-bit integer"},
      {"bad base64",
       drop(kube::Convert<kube::Secret>(
           shared, ObjectOf(R"({"apiVersion":"v1","kind":"Secret","data":{"k":"abc"}})"))),
       "data.k: illegal base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    // Matches a part of the message, which leaves room for text around it.
    EXPECT_THAT(c.result.error().message(), HasSubstr(c.want));
  }
}

// Data only, whatever the run says of exec plugins (the variable itself is
// the run's to read: setting it here changes nothing).
TEST(SecretKubeconfigPolicy, ExecOnlyWhenTheRunAllowsIt) {
  testsupport::EnvGuard env(kube::kAllowKubeconfigExecVariable, "1");
  // The variable stays "1" in both rounds, so a false AllowExec in the first shows that the
  // argument alone decides.
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow);
    const auto policy = capi::SecretKubeconfigPolicy(allow);
    EXPECT_TRUE(policy.DataOnly);
    EXPECT_EQ(policy.AllowExec, allow);
  }
}

}  // namespace
