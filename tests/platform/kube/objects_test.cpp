#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include "platform/kube/kube.h"
#include "support/paths.h"
#include "support/subprocess.h"

namespace kube = platform::kube;
using ::testing::HasSubstr;

namespace {

std::string Fixture(const std::string& rel) {
  return testsupport::ReadFile(testsupport::DataDir() + "/fixtures/" + rel);
}

kube::Scheme SharedScheme() {
  kube::Scheme s;
  for (auto add :
       {kube::AddKubernetesBuiltins, kube::AddClusterAPIV1Beta1, kube::AddWelkraV1Beta1,
        kube::AddAWSV1Beta1, kube::AddAzureV1Beta1, kube::AddKubeadmControlPlaneV1Beta1}) {
    auto st = add(s);
    EXPECT_TRUE(st) << st.error().message();
  }
  return s;
}

TEST(Scheme, RegistrationErrors) {
  kube::Scheme s = SharedScheme();
  EXPECT_TRUE(s.Recognizes({"cluster.x-k8s.io", "v1beta1", "ClusterList"}));
  EXPECT_TRUE(
      s.Recognizes({"infrastructure.cluster.x-k8s.io", "v1beta1", "WelkraMachineTemplate"}));
  EXPECT_TRUE(s.Recognizes({"", "v1", "Secret"}));
  EXPECT_FALSE(s.Recognizes({"cluster.x-k8s.io", "v1alpha3", "Cluster"}));

  auto twice = kube::AddAWSV1Beta1(s);
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error().message(), HasSubstr("\"AWSCluster\" is already registered"));
  EXPECT_FALSE(s.AddKnownType({"g", "v1", ""}));
}

TEST(ParseList, ItemsKeepTheirTextInServerOrderAndGainTheirKind) {
  const std::string body =
      R"({"apiVersion":"v1","kind":"PodList","metadata":{"resourceVersion":"7"},
    "items":[{"metadata":{"name":"b","namespace":"x"},"status":{"phase":"Pending"}},
             {"apiVersion":"v1","kind":"Pod","metadata":{"name":"a","namespace":"y"},"n":1.50},
             {}]})";
  auto list = kube::internal::ParseList(body);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->Kind, "PodList");
  ASSERT_EQ(list->Items.size(), 3u);
  EXPECT_EQ(list->Items[0].Name, "b");
  EXPECT_EQ(list->Items[0].Namespace, "x");
  EXPECT_EQ(
      list->Items[0].Json,
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"b","namespace":"x"},"status":{"phase":"Pending"}})");
  // Unchanged text, numbers as written.
  EXPECT_EQ(list->Items[1].Json,
            R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"a","namespace":"y"},"n":1.50})");
  EXPECT_EQ(list->Items[2].Json, R"({"apiVersion":"v1","kind":"Pod"})");
  for (const auto& item : list->Items) {
    simdjson::dom::parser p;
    EXPECT_EQ(p.parse(item.Json).error(), simdjson::SUCCESS) << item.Json;
  }

  auto empty = kube::internal::ParseList(R"({"apiVersion":"v1","kind":"PodList","items":null})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Items.empty());
}

TEST(ParseList, BrokenBodiesAreErrors) {
  const std::string cases[] = {
      "",
      "<html>gateway</html>",
      R"({"apiVersion":"v1","kind":"PodList","items":[{"metadata":{"name":"a"}},{"meta)",
      R"({"apiVersion":"v1","kind":"PodList","items":[{"a":tru}]})",
      R"({"apiVersion":"v1","kind":"PodList","items":{}})",
      R"({"apiVersion":"v1","kind":"PodList","items":[1]})",
      R"([])",
  };
  for (const auto& body : cases) {
    auto list = kube::internal::ParseList(body);
    EXPECT_FALSE(list) << body;
    if (!list) {
      EXPECT_THAT(list.error().message(), HasSubstr("unable to decode")) << body;
    }
  }
  EXPECT_FALSE(kube::internal::ParseObject(R"({"kind":"Secret","data":{)"));
}

TEST(ErrorFromResponse, Table) {
  struct Case {
    long code;
    std::string body;
    std::string message;
    std::string reason;
  } cases[] = {
      {404,
       R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"secrets \"c1-kubeconfig\" not found","reason":"NotFound","details":{"name":"c1-kubeconfig","kind":"secrets"},"code":404})",
       "secrets \"c1-kubeconfig\" not found", "NotFound"},
      {403,
       R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"secrets \"c1-kubeconfig\" is forbidden: User \"x\" cannot get resource \"secrets\"","reason":"Forbidden","code":403})",
       "secrets \"c1-kubeconfig\" is forbidden: User \"x\" cannot get resource \"secrets\"",
       "Forbidden"},
      // A Status without a reason gets the code's.
      {404, R"({"kind":"Status","message":"gone fishing"})", "gone fishing", "NotFound"},
      {404, "404 page not found\n",
       "the server could not find the requested resource (get secrets c1-kubeconfig; HTTP 404)",
       "NotFound"},
      {403, "no way", "forbidden: no way (get secrets c1-kubeconfig; HTTP 403)", "Forbidden"},
      {502, "<html>bad gateway</html>",
       "an error on the server (\"<html>bad gateway</html>\") has prevented the request from "
       "succeeding (get secrets c1-kubeconfig; HTTP 502)",
       ""},
      {500, R"({"kind":"Status","message":)",
       "an error on the server (\"{\\\"kind\\\":\\\"Status\\\",\\\"message\\\":\") has prevented "
       "the request from succeeding (get secrets c1-kubeconfig; HTTP 500)",
       "InternalError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto e = kube::internal::ErrorFromResponse(c.code, c.body, "get", "secrets", "c1-kubeconfig");
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.reason(), c.reason);
  }
}

kube::Object ObjectOf(const std::string& json) {
  auto o = kube::internal::ParseObject(json);
  EXPECT_TRUE(o) << o.error().message();
  return o ? *o : kube::Object{};
}

TEST(Convert, ClusterAPIFixtures) {
  const kube::Scheme scheme = SharedScheme();
  auto cluster =
      kube::Convert<kube::Cluster>(scheme, ObjectOf(Fixture("capi-objects/aws/cluster.json")));
  ASSERT_TRUE(cluster) << cluster.error().message();
  EXPECT_EQ(cluster->Metadata.Name, "capa-multi-az");
  EXPECT_EQ(cluster->Metadata.Namespace, "default");
  EXPECT_EQ(cluster->Metadata.UID, "c9f7d116-b346-5945-a909-69c2be169def");
  ASSERT_TRUE(cluster->InfrastructureRef);
  EXPECT_EQ(cluster->InfrastructureRef->Kind, "AWSCluster");
  EXPECT_EQ(cluster->ControlPlaneRef->Name, "capa-multi-az-control-plane");
  EXPECT_EQ(cluster->Phase, "Provisioned");
  EXPECT_TRUE(cluster->ControlPlaneReady);

  auto provisioning = kube::Convert<kube::Cluster>(
      scheme, ObjectOf(Fixture("capi-objects/docker/cluster-provisioning.json")));
  ASSERT_TRUE(provisioning);
  EXPECT_EQ(provisioning->Phase, "Provisioning");
  EXPECT_FALSE(provisioning->ControlPlaneReady);

  auto kcp = kube::Convert<kube::KubeadmControlPlane>(
      scheme, ObjectOf(Fixture("capi-objects/azure/kubeadmcontrolplane.json")));
  ASSERT_TRUE(kcp) << kcp.error().message();
  EXPECT_EQ(kcp->Replicas, 3);
  EXPECT_EQ(kcp->Version, "v1.32.4");
  EXPECT_EQ(kcp->InfrastructureRef.Kind, "AzureMachineTemplate");

  auto md = kube::Convert<kube::MachineDeployment>(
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
  auto list = kube::internal::ParseList(
      R"({"apiVersion":"infrastructure.cluster.x-k8s.io/v1beta1","kind":"WelkraMachineList","items":[
        {"metadata":{"name":"m1"},"spec":{}},{"metadata":{"name":"m2"},"spec":{"server":"vc.example"}}]})");
  ASSERT_TRUE(list);
  auto machines = kube::ConvertList<kube::WelkraMachine>(shared, *list);
  ASSERT_TRUE(machines) << machines.error().message();
  ASSERT_EQ(machines->size(), 2u);
  EXPECT_EQ((*machines)[0].Server, "");
  EXPECT_EQ((*machines)[1].Server, "vc.example");

  auto secret = kube::Convert<kube::Secret>(
      shared, ObjectOf(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s"},
                           "data":{"value":"YXBpVmVyc2lvbjogdjEK","empty":"","bin":"AP8="}})"));
  ASSERT_TRUE(secret) << secret.error().message();
  EXPECT_EQ(secret->Data.at("value"), "apiVersion: v1\n");
  EXPECT_EQ(secret->Data.at("empty"), "");
  EXPECT_EQ(secret->Data.at("bin"), std::string("\0\xff", 2));

  struct Case {
    std::string name;
    platform::Status result;
    std::string want;
  };
  const kube::Scheme welkra_only = [] {
    kube::Scheme s;
    EXPECT_TRUE(kube::AddWelkraV1Beta1(s));
    return s;
  }();
  auto cluster_list = kube::internal::ParseList(
      R"({"apiVersion":"cluster.x-k8s.io/v1beta1","kind":"ClusterList","items":[]})");
  ASSERT_TRUE(cluster_list);
  auto drop = [](auto r) -> platform::Status {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  Case cases[] = {
      {"kind missing from the scheme",
       drop(kube::Convert<kube::Cluster>(welkra_only,
                                         ObjectOf(Fixture("capi-objects/aws/cluster.json")))),
       "no kind \"Cluster\" is registered for version \"cluster.x-k8s.io/v1beta1\" in scheme"},
      {"list kind missing from the scheme",
       drop(kube::ConvertList<kube::Cluster>(welkra_only, *cluster_list)),
       "no kind \"ClusterList\" is registered for version \"cluster.x-k8s.io/v1beta1\" in scheme"},
      {"object of another kind",
       drop(kube::Convert<kube::KubeadmControlPlane>(
           shared, ObjectOf(Fixture("capi-objects/aws/cluster.json")))),
       "cannot convert Cluster"},
      {"wrong field type",
       drop(kube::Convert<kube::MachineDeployment>(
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
    EXPECT_THAT(c.result.error().message(), HasSubstr(c.want));
  }
}

// Secret data is strict base64: padding only at the end, no whitespace.
TEST(Convert, SecretDataIsStrictBase64) {
  const kube::Scheme shared = SharedScheme();
  auto decode = [&](const std::string& b64) -> platform::Result<std::string> {
    auto s = kube::Convert<kube::Secret>(
        shared, ObjectOf(R"({"apiVersion":"v1","kind":"Secret","data":{"k":")" + b64 + R"("}})"));
    if (!s) return std::unexpected(s.error());
    return s->Data.at("k");
  };
  for (const auto& [b64, want] : {std::pair<std::string, std::string>{"QQ==", "A"},
                                  {"QUI=", "AB"},
                                  {"QUJD", "ABC"},
                                  {"QUJDRA==", "ABCD"}}) {
    auto got = decode(b64);
    ASSERT_TRUE(got) << b64 << ": " << got.error().message();
    EXPECT_EQ(*got, want) << b64;
  }
  for (const std::string b64 :
       {"QQ=A", "Q===", "=QUJ", "QQ==QUJD", " QUJ", "QUJD\\n", "QU JD", "QUI", "QU!D"}) {
    auto got = decode(b64);
    ASSERT_FALSE(got) << b64 << " gave " << *got;
    EXPECT_THAT(got.error().message(), HasSubstr("illegal base64")) << b64;
  }
}

}  // namespace
