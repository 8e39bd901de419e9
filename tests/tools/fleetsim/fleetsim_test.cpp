/*
 * Runs a simulated fleet of Kubernetes API servers inside the test process and talks to it over
 * HTTPS as a client would. The fixture starts a fleet with one management cluster and four others
 * from a YAML text; the tests send requests with a cluster's credentials and check the transfer
 * result, the status, the body and what the fleet recorded. Objects, faults and the request log
 * belong to the running fleet, and tests change them through its methods. Each fixture test starts
 * a new fleet, so none of this carries over. Tests about stopping and about rejected fleet files
 * start fleets of their own.
 */
#include "fleetsim/fleetsim.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <simdjson.h>

#include "platform/strings/strings.h"
#include "support/fleetsim_testing.h"
#include "support/paths.h"

namespace fleetsim {
namespace {

using testing::Call;
using testing::Fetch;
using testing::FetchAs;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

// Compared byte for byte, so the order of the members and the lack of spaces count as much as the
// values.
constexpr std::string_view kSecretNotFound =
    R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"secrets \"x\" not found","reason":"NotFound","details":{"name":"x","kind":"secrets"},"code":404})";
constexpr std::string_view kUnauthorized =
    R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"Unauthorized","reason":"Unauthorized","code":401})";

// w1 to w4 differ in their kubeconfig secret: present, missing, without a value, and forbidden. w1
// also holds one forbidden object and one forbidden path prefix, and w2 starts its pods as
// Pending. The text goes through fmt::format, so {0} becomes the test data folder and braces meant
// for YAML are doubled.
std::string FleetYAML() {
  return fmt::format(R"(
management: mgmt
clusters:
  - name: mgmt
    namespace: ostrel-system
    uid: 11111111-1111-4111-8111-111111111111
    ostrelVersion: "2.9.0"
    infrastructure: WelkraCluster
    objects:
      - file: {0}/fixtures/capi-objects/aws/cluster.json
      - file: {0}/fixtures/capi-objects/aws/awscluster-v1alpha3-networkspec.json
      - file: {0}/fixtures/capi-objects/aws/awscluster.json
      - apiVersion: infrastructure.cluster.x-k8s.io/v1beta1
        kind: WelkraMachine
        metadata: {{name: m1, namespace: ostrel-system}}
        spec: {{server: "https://corvane.example"}}
  - name: w1
    namespace: team-a
    phase: Provisioning
    controlPlaneReady: false
    objects:
      - {{apiVersion: v1, kind: Namespace, metadata: {{name: tessor}}}}
      - file: {0}/fixtures/kube-objects/fuzzed-v0.23.17/core.v1.Node.json
      - object:
          apiVersion: v1
          kind: Secret
          metadata: {{name: locked, namespace: tessor}}
        forbidden: true
    forbidden:
      - prefix: /api/v1/namespaces/kube-system
  - name: w2
    namespace: team-a
    kubeconfigSecret: missing
    podPhase: Pending
    objects:
      - {{apiVersion: v1, kind: Namespace, metadata: {{name: tessor}}}}
    tessor: {{status: complete}}
  - name: w3
    namespace: team-b
    kubeconfigSecret: no-value
  - name: w4
    namespace: team-b
    kubeconfigSecret: forbidden
corvane:
  uuid: abc
)",
                     testsupport::DataDir());
}

// The element points into memory of the parser, and the next parse with the same parser makes it
// invalid. Read what is needed from one document before parsing another.
simdjson::dom::element ParseJSON(simdjson::dom::parser& parser, const std::string& text) {
  simdjson::dom::element doc;
  auto err = parser.parse(text).get(doc);
  EXPECT_EQ(err, simdjson::SUCCESS) << text;
  return doc;
}

// A missing member and one that is not a string both give "<absent>", so a test can check for
// absence with a plain comparison.
std::string Str(simdjson::dom::element e, std::string_view pointer) {
  std::string_view s;
  if (e.at_pointer(pointer).get(s)) return "<absent>";
  return std::string(s);
}

class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Fleet::Start({.fleet_yaml = FleetYAML(), .state_dir = state_.path() + "/state"});
    ASSERT_TRUE(started) << started.error().message();
    fleet_ = std::move(*started);
  }

  // Members are destroyed in reverse order, so the fleet ends while its state folder still exists.
  // state_ has to stay declared before fleet_.
  TempDir state_;
  std::unique_ptr<Fleet> fleet_;
  simdjson::dom::parser parser_;
};

TEST_F(FleetTest, WritesItsStateFiles) {
  const std::string dir = fleet_->StateDir();
  std::ifstream port_file(dir + "/port");
  int port = 0;
  port_file >> port;
  EXPECT_EQ(port, fleet_->Port());
  EXPECT_GT(port, 0);

  struct stat st {};
  ASSERT_EQ(stat(fleet_->ManagementKubeconfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::ifstream kc(fleet_->ManagementKubeconfigPath());
  std::string text((std::istreambuf_iterator<char>(kc)), {});
  // mgmt is the cluster that the fleet names as management, so the management file must hold
  // exactly its kubeconfig.
  EXPECT_EQ(text, *fleet_->Kubeconfig("mgmt"));
  EXPECT_THAT(text, HasSubstr(fmt::format("server: \"{}\"", fleet_->BaseURL())));
  EXPECT_THAT(text, HasSubstr("client-key-data: "));
  std::ifstream ca(fleet_->CACertPath());
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(ca)), {}), fleet_->CACertPEM());
  EXPECT_TRUE(std::filesystem::exists(dir + "/fleet.yaml"));
}

std::string Gunzip(std::string_view gz) {
  z_stream z{};
  // 31 is 15 for the largest window plus 16, which makes zlib accept the gzip format and nothing
  // else.
  if (inflateInit2(&z, 31) != Z_OK) return "<not gzip>";
  std::string out;
  char buf[64 * 1024];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  // Each turn offers an empty 64 KiB buffer and keeps the bytes that were written to it. Input
  // that is cut short ends the loop too: inflate can make no progress then and returns
  // Z_BUF_ERROR, which gives "<not gzip>".
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<not gzip>";
}

// Answers go out as an API server sends them: a list of 128 KiB or more as
// gzip when the client takes gzip, everything else as it is, and never as
// brotli, whatever the client offers (the web library's own brotli took
// seconds per list of a large fleet).
TEST_F(FleetTest, GzipsOnlyLargeListsAndNeverBrotli) {
  // 200 objects with 1 KiB of data each make a list of more than 200 KiB, well over the limit of
  // 128 KiB.
  const std::string data(1024, 'x');
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(fleet_->AddObject(
        "w1",
        fmt::format(
            R"({{"apiVersion":"v1","kind":"ConfigMap","metadata":{{"name":"cm-{}","namespace":"default"}},"data":{{"k":"{}"}}}})",
            i, data)));
  const std::string list = "/api/v1/namespaces/default/configmaps";
  // The reference for the cases below; the size check on it makes sure that the list is really
  // long enough to be compressed.
  const auto plain = FetchAs(*fleet_, "w1", list);
  ASSERT_EQ(plain.status, 200);
  ASSERT_GE(plain.body.size(), 128u * 1024);
  // encoding is the Content-Encoding expected in the answer, empty for none.
  struct Case {
    std::string path, accept, encoding;
  };
  // A "*" counts as taking gzip, and gzip is used even where the client prefers br. With br alone,
  // or with gzip at q=0, the list goes out plain. The last path is a single small object, which
  // stays plain although gzip is offered.
  for (const Case& c : {Case{list, "deflate, gzip, br, zstd", "gzip"},
                        {list, "*", "gzip"},
                        {list, "br;q=1, gzip;q=0.5", "gzip"},
                        {list, "br", ""},
                        {list, "gzip;q=0, br", ""},
                        {"/api/v1/namespaces/default", "gzip, br", ""}}) {
    SCOPED_TRACE(c.path + " " + c.accept);
    auto r = FetchAs(*fleet_, "w1", c.path, "GET", {}, c.accept);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.content_encoding, c.encoding);
    if (c.path == list) {
      const std::string body = c.encoding.empty() ? r.body : Gunzip(r.body);
      // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both bodies on a mismatch, each
      // over 200 KiB.
      EXPECT_TRUE(body == plain.body)
          << body.size() << " bytes, not the " << plain.body.size() << " of the plain answer";
    }
  }
}

TEST_F(FleetTest, ListsClusterObjectsInFleetOrder) {
  auto all = FetchAs(*fleet_, "mgmt", "/apis/cluster.x-k8s.io/v1beta1/clusters");
  ASSERT_EQ(all.status, 200) << all.body;
  auto doc = ParseJSON(parser_, all.body);
  EXPECT_EQ(Str(doc, "/apiVersion"), "cluster.x-k8s.io/v1beta1");
  EXPECT_EQ(Str(doc, "/kind"), "ClusterList");
  EXPECT_NE(Str(doc, "/metadata/resourceVersion"), "<absent>");
  std::vector<std::string> names;
  for (auto item : doc["items"].get_array()) {
    names.push_back(Str(item, "/metadata/namespace") + "/" + Str(item, "/metadata/name"));
    EXPECT_EQ(Str(item, "/apiVersion"), "cluster.x-k8s.io/v1beta1");
    EXPECT_EQ(Str(item, "/kind"), "Cluster");
  }
  // The five clusters of the fleet come first, in file order. The sixth comes from the objects
  // listed under mgmt and follows them, even though mgmt is the first cluster in the file.
  EXPECT_THAT(names, ::testing::ElementsAre("ostrel-system/mgmt", "team-a/w1", "team-a/w2",
                                            "team-b/w3", "team-b/w4", "default/capa-multi-az"));

  // The brief fields of the fleet file become a full Cluster object.
  auto mgmt = ParseJSON(parser_, all.body).at_pointer("/items/0");
  EXPECT_EQ(Str(mgmt.value(), "/metadata/uid"), "11111111-1111-4111-8111-111111111111");
  EXPECT_EQ(Str(mgmt.value(), "/metadata/annotations/OSTRELVERSION"), "2.9.0");
  EXPECT_EQ(Str(mgmt.value(), "/spec/infrastructureRef/kind"), "WelkraCluster");
  // mgmt sets neither a phase nor controlPlaneReady, so these two are the defaults.
  EXPECT_EQ(Str(mgmt.value(), "/status/phase"), "Provisioned");
  EXPECT_EQ(mgmt.at_pointer("/status/controlPlaneReady").get_bool().value(), true);
  auto w1 =
      FetchAs(*fleet_, "mgmt", "/apis/cluster.x-k8s.io/v1beta1/namespaces/team-a/clusters/w1");
  auto w1doc = ParseJSON(parser_, w1.body);
  EXPECT_EQ(Str(w1doc, "/status/phase"), "Provisioning");
  EXPECT_EQ(w1doc.at_pointer("/status/controlPlaneReady").get_bool().value(), false);
  // w1 names no version and no infrastructure, and its object then has no such text, not an empty
  // one.
  EXPECT_EQ(Str(w1doc, "/metadata/annotations/OSTRELVERSION"), "<absent>");
  EXPECT_EQ(Str(w1doc, "/spec/infrastructureRef/kind"), "<absent>");

  auto team_b =
      FetchAs(*fleet_, "mgmt", "/apis/cluster.x-k8s.io/v1beta1/namespaces/team-b/clusters");
  std::vector<std::string> b;
  for (auto item : ParseJSON(parser_, team_b.body)["items"].get_array())
    b.push_back(Str(item, "/metadata/name"));
  // The list of one namespace leaves out the clusters of the others and keeps the fleet order.
  EXPECT_THAT(b, ::testing::ElementsAre("w3", "w4"));
}

// The secrets are served by the management cluster, in the namespace of the cluster they belong
// to, under its name with "-kubeconfig" added. Each of w1 to w4 shows one setting of
// kubeconfigSecret.
TEST_F(FleetTest, KubeconfigSecretsFollowTheFleetFile) {
  auto present = FetchAs(*fleet_, "mgmt", "/api/v1/namespaces/team-a/secrets/w1-kubeconfig");
  ASSERT_EQ(present.status, 200) << present.body;
  // Secret data is base64 in the JSON, so it has to be decoded before it can equal the kubeconfig
  // the fleet gives out directly.
  std::string kubeconfig =
      platform::strings::DecodeBase64(Str(ParseJSON(parser_, present.body), "/data/value")).value();
  EXPECT_EQ(kubeconfig, *fleet_->Kubeconfig("w1"));
  EXPECT_THAT(kubeconfig, HasSubstr(fleet_->ServerURL("w1")));

  auto missing = FetchAs(*fleet_, "mgmt", "/api/v1/namespaces/team-a/secrets/w2-kubeconfig");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(
      missing.body,
      R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"secrets \"w2-kubeconfig\" not found","reason":"NotFound","details":{"name":"w2-kubeconfig","kind":"secrets"},"code":404})");

  auto no_value = FetchAs(*fleet_, "mgmt", "/api/v1/namespaces/team-b/secrets/w3-kubeconfig");
  EXPECT_EQ(no_value.status, 200);
  // The secret has a data member without the key "value" in it. A client must tell this from a
  // secret that does not exist, so both the presence of the one and the absence of the other are
  // checked.
  auto data = ParseJSON(parser_, no_value.body)["data"];
  EXPECT_EQ(data.error(), simdjson::SUCCESS);
  EXPECT_EQ(data.at_key("value").error(), simdjson::NO_SUCH_FIELD);

  auto forbidden = FetchAs(*fleet_, "mgmt", "/api/v1/namespaces/team-b/secrets/w4-kubeconfig");
  EXPECT_EQ(forbidden.status, 403);
  auto fdoc = ParseJSON(parser_, forbidden.body);
  EXPECT_EQ(Str(fdoc, "/reason"), "Forbidden");
  EXPECT_EQ(Str(fdoc, "/kind"), "Status");
  EXPECT_THAT(Str(fdoc, "/message"), HasSubstr(R"(secrets "w4-kubeconfig" is forbidden)"));
}

TEST_F(FleetTest, ErrorsAreStatusBodies) {
  auto nf = FetchAs(*fleet_, "w1", "/api/v1/namespaces/default/secrets/x");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, kSecretNotFound);

  auto group_nf =
      FetchAs(*fleet_, "mgmt", "/apis/cluster.x-k8s.io/v1beta1/namespaces/default/clusters/x");
  EXPECT_EQ(group_nf.status, 404);
  auto g = ParseJSON(parser_, group_nf.body);
  // Outside the core group the message adds the group to the resource name, and the details carry
  // it too. For the core secret above neither is there.
  EXPECT_EQ(Str(g, "/message"), R"(clusters.cluster.x-k8s.io "x" not found)");
  EXPECT_EQ(Str(g, "/details/group"), "cluster.x-k8s.io");

  // A kind the cluster does not serve: a provider that is not installed.
  auto unserved = FetchAs(*fleet_, "w1", "/apis/cluster.x-k8s.io/v1beta1/clusters");
  EXPECT_EQ(unserved.status, 404);
  EXPECT_EQ(Str(ParseJSON(parser_, unserved.body), "/message"),
            "the server could not find the requested resource");

  // "locked" is refused by the flag on the object itself, the pods by the path prefix of the
  // cluster. The first path ends in an object name, so the verb is "get" and the name is in the
  // message; the second has no name and gives "list".
  struct Case {
    std::string path;
    std::string message;
  } forbidden[] = {
      {"/api/v1/namespaces/tessor/secrets/locked",
       R"(secrets "locked" is forbidden: User "fleetsim:w1" cannot get resource "secrets" in API group "" in the namespace "tessor")"},
      {"/api/v1/namespaces/kube-system/pods",
       R"(pods is forbidden: User "fleetsim:w1" cannot list resource "pods" in API group "" in the namespace "kube-system")"},
  };
  for (const auto& c : forbidden) {
    auto r = FetchAs(*fleet_, "w1", c.path);
    EXPECT_EQ(r.status, 403) << c.path;
    auto doc = ParseJSON(parser_, r.body);
    EXPECT_EQ(Str(doc, "/message"), c.message);
    EXPECT_EQ(Str(doc, "/reason"), "Forbidden");
    EXPECT_EQ(doc["code"].get_int64().value(), 403);
  }
}

TEST_F(FleetTest, ServesObjectsAsWritten) {
  // The fuzzed node holds integers beyond 2^53 and non-ASCII keys.
  auto r = FetchAs(*fleet_, "w1", "/api/v1/nodes");
  ASSERT_EQ(r.status, 200);
  // At this size doubles lie 1024 apart, so a number that passed through one would come back with
  // other digits.
  EXPECT_THAT(r.body, HasSubstr(R"("sizeBytes":9177598355370950419)"));
  EXPECT_THAT(r.body, HasSubstr(R"("generation":8071137005907523419)"));
  // "<", ">" and "&" go out escaped, as from an API server.
  EXPECT_THAT(r.body, HasSubstr(R"(縕\u003eŽ燹憍峕?狱³-Ǐ忄*齧獚敆Ȏț)"));
}

TEST_F(FleetTest, DiscoveryFollowsTheObjects) {
  auto groups = FetchAs(*fleet_, "mgmt", "/apis");
  ASSERT_EQ(groups.status, 200);
  auto doc = ParseJSON(parser_, groups.body);
  EXPECT_EQ(Str(doc, "/kind"), "APIGroupList");
  // Set when the group turns up. Without it the checks inside the loop would pass unnoticed if the
  // group were missing.
  bool infra = false;
  for (auto g : doc["groups"].get_array()) {
    if (Str(g, "/name") != "infrastructure.cluster.x-k8s.io") continue;
    infra = true;
    // Both versions are served; GA-most (beta before alpha) is preferred.
    EXPECT_EQ(Str(g, "/preferredVersion/version"), "v1beta1");
    EXPECT_EQ(Str(g, "/versions/1/version"), "v1alpha3");
  }
  EXPECT_TRUE(infra) << groups.body;

  auto resources = FetchAs(*fleet_, "mgmt", "/apis/infrastructure.cluster.x-k8s.io/v1beta1");
  ASSERT_EQ(resources.status, 200);
  EXPECT_THAT(
      resources.body,
      HasSubstr(
          R"("name":"welkramachines","singularName":"welkramachine","namespaced":true,"kind":"WelkraMachine")"));
  EXPECT_THAT(resources.body, HasSubstr(R"("name":"awsclusters")"));

  auto w1_groups = FetchAs(*fleet_, "w1", "/apis");
  // The objects of w1 are all of the core group, so the infrastructure group is neither listed nor
  // served there, while mgmt serves it.
  EXPECT_THAT(w1_groups.body, Not(HasSubstr("cluster.x-k8s.io")));
  EXPECT_EQ(FetchAs(*fleet_, "w1", "/apis/infrastructure.cluster.x-k8s.io/v1beta1").status, 404);

  auto core = FetchAs(*fleet_, "w1", "/api/v1");
  // w1 starts without a pod, yet pods are listed: unlike the groups above, this core kind needs no
  // object to be served.
  EXPECT_THAT(core.body,
              HasSubstr(R"("name":"pods","singularName":"pod","namespaced":true,"kind":"Pod")"));
  auto api = FetchAs(*fleet_, "w1", "/api");
  EXPECT_THAT(api.body, HasSubstr(R"("kind":"APIVersions","versions":["v1"])"));
}

TEST_F(FleetTest, AuthenticatesByClientCertificateOrToken) {
  auto w1_cert = *fleet_->ClientCertificate("w1");
  auto w2_cert = *fleet_->ClientCertificate("w2");
  // recorded tells apart two kinds of 401: kRejected when a credential was sent but not accepted,
  // and kNone when nothing was sent. A credential of w2 is valid in the fleet but must not open
  // w1. An empty cert or token means that it is not sent.
  struct Case {
    std::string name;
    CertKey cert;
    std::string token;
    long status;
    Auth recorded;
  } cases[] = {
      {"own certificate", w1_cert, "", 200, Auth::kClientCert},
      {"own token", {}, *fleet_->Token("w1"), 200, Auth::kToken},
      {"wrong token", {}, "not-the-token", 401, Auth::kRejected},
      {"another cluster's token", {}, *fleet_->Token("w2"), 401, Auth::kRejected},
      {"another cluster's certificate", w2_cert, "", 401, Auth::kRejected},
      {"nothing", {}, "", 401, Auth::kNone},
  };
  for (const auto& c : cases) {
    // Clearing the log first makes the request of this case the only one in it, so requests[0] is
    // surely the right one.
    fleet_->ClearRequests();
    Call call;
    call.ca_pem = fleet_->CACertPEM();
    call.client = c.cert;
    call.token = c.token;
    auto r = Fetch(fleet_->ServerURL("w1") + "/api/v1/namespaces/tessor/pods", call);
    // The transfer succeeds in the refused cases too, since a wrong or missing client certificate
    // is answered with a status and does not break the TLS handshake.
    EXPECT_EQ(r.code, CURLE_OK) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(r.body, kUnauthorized) << c.name;
    }
    auto requests = fleet_->Requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].auth, c.recorded) << c.name;
  }
}

TEST_F(FleetTest, UntrustedServerCertificateFailsVerification) {
  TempDir other;
  // A second fleet, alike except that its server certificate must fail the check a client makes.
  auto foreign = Fleet::Start({.fleet_yaml = "clusters: [{name: only}]",
                               .state_dir = other.path(),
                               .untrusted_server_cert = true});
  ASSERT_TRUE(foreign) << foreign.error().message();
  auto r = FetchAs(**foreign, "only", "/api");
  EXPECT_EQ(r.code, CURLE_PEER_FAILED_VERIFICATION);
  // The ordinary fleet passes with the same helper, so the failure above comes from the option and
  // not from the way the request is made.
  EXPECT_EQ(FetchAs(*fleet_, "mgmt", "/api").code, CURLE_OK);
}

TEST_F(FleetTest, RecordsRequests) {
  fleet_->ClearRequests();
  FetchAs(*fleet_, "w1", "/api/v1/namespaces/tessor/pods?labelSelector=component%3Dtessor");
  FetchAs(*fleet_, "mgmt", "/api/v1/namespaces/team-a/secrets/w1-kubeconfig", "DELETE");
  auto requests = fleet_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].cluster, "w1");
  EXPECT_EQ(requests[0].method, "GET");
  // The path is recorded as the cluster sees it, without the /clusters/w1 in front that the URL
  // has.
  EXPECT_EQ(requests[0].path, "/api/v1/namespaces/tessor/pods");
  // The query is kept apart from the path and still percent-encoded, just as it was sent.
  EXPECT_EQ(requests[0].query, "labelSelector=component%3Dtessor");
  EXPECT_EQ(requests[0].auth, Auth::kClientCert);
  EXPECT_EQ(requests[1].cluster, "mgmt");
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].path, "/api/v1/namespaces/team-a/secrets/w1-kubeconfig");
}

// labels is a JSON object that goes in unchanged, so "{}" stands for none. The pod names no
// namespace, which leaves it to the request path to give one.
std::string PodJSON(std::string_view name, std::string_view labels) {
  return fmt::format(
      R"({{"apiVersion":"v1","kind":"Pod","metadata":{{"name":"{}","labels":{}}},"spec":{{"containers":[{{"name":"c","image":"i"}}]}}}})",
      name, labels);
}

std::vector<std::string> PodNames(simdjson::dom::parser& parser, const testing::Reply& r) {
  std::vector<std::string> names;
  for (auto item : ParseJSON(parser, r.body)["items"].get_array())
    names.push_back(Str(item, "/metadata/name"));
  return names;
}

TEST_F(FleetTest, CreatesListsAndDeletesPods) {
  const std::string pods = "/api/v1/namespaces/tessor/pods";
  auto created = FetchAs(*fleet_, "w1", pods, "POST",
                         PodJSON("tessor-a", R"({"component":"tessor","run":"1"})"));
  ASSERT_EQ(created.status, 201) << created.body;
  auto cdoc = ParseJSON(parser_, created.body);
  // w1 sets no podPhase, and a created pod is then Running at once.
  EXPECT_EQ(Str(cdoc, "/status/phase"), "Running");
  EXPECT_EQ(Str(cdoc, "/metadata/namespace"), "tessor");
  EXPECT_NE(Str(cdoc, "/metadata/uid"), "<absent>");
  ASSERT_EQ(
      FetchAs(*fleet_, "w1", pods, "POST", PodJSON("tessor-b", R"({"component":"tessor"})")).status,
      201);
  ASSERT_EQ(
      FetchAs(*fleet_, "w1", pods, "POST", PodJSON("other", R"({"component":"other"})")).status,
      201);

  // The name alone makes the conflict: this pod has other labels than the first "other" and is
  // still refused.
  auto again = FetchAs(*fleet_, "w1", pods, "POST", PodJSON("other", "{}"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Str(ParseJSON(parser_, again.body), "/reason"), "AlreadyExists");
  // The namespace must exist; creating a pod does not create it.
  EXPECT_EQ(
      FetchAs(*fleet_, "w1", "/api/v1/namespaces/nowhere/pods", "POST", PodJSON("p", "{}")).status,
      404);
  // The fleet file gives another cluster's created pods another phase.
  auto pending = FetchAs(*fleet_, "w2", pods, "POST", PodJSON("p", "{}"));
  EXPECT_EQ(Str(ParseJSON(parser_, pending.body), "/status/phase"), "Pending");

  // Decoded, the selectors are "component=tessor", "component=tessor,run=1" and
  // "component==tessor,run!=1", where a comma means that both parts must hold. tessor-b matches
  // run!=1 because it has no run label at all, while tessor-a has run=1 and drops out. The names
  // are expected in the order of creation.
  struct Selector {
    std::string query;
    std::vector<std::string> names;
  } selectors[] = {
      {"", {"tessor-a", "tessor-b", "other"}},
      {"?labelSelector=component%3Dtessor", {"tessor-a", "tessor-b"}},
      {"?labelSelector=component%3Dtessor,run%3D1", {"tessor-a"}},
      {"?labelSelector=component%3D%3Dtessor,run%21%3D1", {"tessor-b"}},
      {"?labelSelector=component%3Dnone", {}},
  };
  for (const auto& s : selectors) {
    auto list = FetchAs(*fleet_, "w1", pods + s.query);
    ASSERT_EQ(list.status, 200) << s.query;
    EXPECT_EQ(Str(ParseJSON(parser_, list.body), "/kind"), "PodList");
    EXPECT_EQ(PodNames(parser_, list), s.names) << s.query;
  }
  // A selector of the "in (...)" form is refused. Ignoring it would return every pod and hide the
  // mistake.
  EXPECT_EQ(FetchAs(*fleet_, "w1", pods + "?labelSelector=component%20in%20(a)").status, 400);

  auto deleted = FetchAs(*fleet_, "w1", pods + "/tessor-a", "DELETE");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(FetchAs(*fleet_, "w1", pods + "/tessor-a").status, 404);
  EXPECT_EQ(FetchAs(*fleet_, "w1", pods + "/tessor-a", "DELETE").status, 404);

  // A DELETE on the list path removes the pods that match and answers with them. tessor-a is
  // already gone by now, so tessor-b is the only one left with this label, and "other" must stay.
  auto collection = FetchAs(*fleet_, "w1", pods + "?labelSelector=component%3Dtessor", "DELETE");
  EXPECT_EQ(collection.status, 200);
  EXPECT_EQ(PodNames(parser_, collection), std::vector<std::string>{"tessor-b"});
  EXPECT_EQ(PodNames(parser_, FetchAs(*fleet_, "w1", pods)), std::vector<std::string>{"other"});
}

TEST_F(FleetTest, ObjectsCanBeChangedAtRunTime) {
  // The object's own status is kept: the pod stays Pending, while one created by POST on w1
  // becomes Running.
  ASSERT_TRUE(fleet_->AddObject("w1", R"(
apiVersion: v1
kind: Pod
metadata: {name: late, namespace: tessor, labels: {component: tessor}}
status: {phase: Pending}
)"));
  auto got = FetchAs(*fleet_, "w1", "/api/v1/namespaces/tessor/pods/late");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(Str(ParseJSON(parser_, got.body), "/status/phase"), "Pending");
  EXPECT_TRUE(fleet_->GetObject("w1", "v1", "Pod", "tessor", "late"));
  ASSERT_TRUE(fleet_->DeleteObject("w1", "v1", "Pod", "tessor", "late"));
  EXPECT_EQ(FetchAs(*fleet_, "w1", "/api/v1/namespaces/tessor/pods/late").status, 404);
  // Deleting the same object again is an error with a reason, not a silent success.
  auto gone = fleet_->DeleteObject("w1", "v1", "Pod", "tessor", "late");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().reason(), "NotFound");
  // An object with only a kind is refused, and so is an object for a cluster the fleet does not
  // have.
  EXPECT_FALSE(fleet_->AddObject("w1", "{\"kind\":\"Pod\"}"));
  EXPECT_FALSE(fleet_->AddObject("nope", "{}"));
}

TEST_F(FleetTest, FaultsAlterResponses) {
  const std::string path = "/api/v1/namespaces/tessor/pods";
  // The undisturbed answer, which the truncated and delayed ones are measured against.
  auto real = FetchAs(*fleet_, "w1", path);
  ASSERT_EQ(real.status, 200);
  // Each case gives a fault, the transfer result, the status and a check of the body. Cut and
  // closed answers still have status 200, because the headers arrive whole and only the body falls
  // short of them, which curl reports as CURLE_PARTIAL_FILE. A fault with just a delay leaves the
  // answer as it is.
  struct Case {
    std::string name;
    Fault fault;
    CURLcode code;
    long status;
    std::function<void(const std::string& body)> check;
  } cases[] = {
      {"status",
       {.action = FaultAction::kStatus, .status = 503, .message = "overloaded"},
       CURLE_OK,
       503,
       [&](const std::string& body) {
         EXPECT_EQ(
             body,
             R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"overloaded","reason":"ServiceUnavailable","details":{},"code":503})");
       }},
      {"garbage",
       {.action = FaultAction::kGarbage},
       CURLE_OK,
       200,
       [&](const std::string& body) {
         simdjson::dom::parser p;
         EXPECT_NE(p.parse(body).error(), simdjson::SUCCESS) << body;
       }},
      {"truncate",
       {.action = FaultAction::kTruncate, .truncate_at = 10},
       CURLE_PARTIAL_FILE,
       200,
       [&](const std::string& body) { EXPECT_EQ(body, real.body.substr(0, 10)); }},
      {"truncate half",
       {.action = FaultAction::kTruncate},
       CURLE_PARTIAL_FILE,
       200,
       [&](const std::string& body) {
         // Without truncate_at the body is cut at half its length, rounded down.
         EXPECT_EQ(body, real.body.substr(0, real.body.size() / 2));
       }},
      {"close",
       {.action = FaultAction::kClose},
       CURLE_PARTIAL_FILE,
       200,
       [&](const std::string& body) { EXPECT_EQ(body, ""); }},
      {"delay only",
       {.delay = std::chrono::milliseconds(20)},
       CURLE_OK,
       200,
       [&](const std::string& body) { EXPECT_EQ(body, real.body); }},
  };
  for (auto& c : cases) {
    // Faults add to those already set, so the one from the previous case goes first and each case
    // is seen alone.
    fleet_->ClearFaults();
    c.fault.cluster = "w1";
    c.fault.path_prefix = path;
    ASSERT_TRUE(fleet_->SetFault(c.fault)) << c.name;
    auto r = FetchAs(*fleet_, "w1", path);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    c.check(r.body);
    // Other clusters and other paths are untouched.
    EXPECT_EQ(FetchAs(*fleet_, "w2", path).status, 200) << c.name;
    EXPECT_EQ(FetchAs(*fleet_, "w1", "/api/v1/nodes").status, 200) << c.name;
  }
  fleet_->ClearFaults();
  // With the faults cleared the first answer comes back to the byte, so none of them changed the
  // objects themselves.
  EXPECT_EQ(FetchAs(*fleet_, "w1", path).body, real.body);
}

TEST_F(FleetTest, FaultsSelectByMethodRegexAndCount) {
  // No cluster is given, so the fault covers the whole fleet and its two uses are shared. The
  // DELETE on w1 takes one and the DELETE on w2 the other, and the third gets the real 404. The
  // GET does not match the method and uses none up.
  ASSERT_TRUE(fleet_->SetFault({.method = "DELETE",
                                .path_regex = "/pods/[^/]+$",
                                .action = FaultAction::kStatus,
                                .status = 500,
                                .times = 2}));
  EXPECT_EQ(FetchAs(*fleet_, "w1", "/api/v1/namespaces/tessor/pods/x").status,
            404);  // GET: no fault
  EXPECT_EQ(FetchAs(*fleet_, "w1", "/api/v1/namespaces/tessor/pods/x", "DELETE").status, 500);
  EXPECT_EQ(FetchAs(*fleet_, "w2", "/api/v1/namespaces/tessor/pods/x", "DELETE").status, 500);
  EXPECT_EQ(FetchAs(*fleet_, "w1", "/api/v1/namespaces/tessor/pods/x", "DELETE").status,
            404);  // used up
  // A bad regex and an unknown cluster are refused when the fault is set, not at the first request
  // that could meet it.
  EXPECT_FALSE(fleet_->SetFault({.path_regex = "(", .action = FaultAction::kStatus}));
  EXPECT_FALSE(fleet_->SetFault({.cluster = "nope", .action = FaultAction::kStatus}));
}

// Here the fault comes from the fleet file, so it is in force before the first request.
TEST(FleetStop, ReleasesHungRequests) {
  TempDir dir;
  auto fleet = Fleet::Start({.fleet_yaml = R"(
clusters:
  - name: only
faults:
  - {cluster: only, path: /api/v1/pods, action: hang}
)",
                             .state_dir = dir.path()});
  ASSERT_TRUE(fleet) << fleet.error().message();
  std::atomic<bool> done = false;
  testing::Reply hung;
  // The request runs in a thread of its own because it does not return until the fleet ends. done
  // is atomic since both threads use it; hung is read only after the join, so it needs no lock.
  std::thread client([&] {
    hung = FetchAs(**fleet, "only", "/api/v1/pods");
    done = true;
  });
  // Another request is served while one hangs.
  while ((*fleet)->Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(FetchAs(**fleet, "only", "/api/v1/nodes").status, 200);
  // Still false after another request was answered, which shows that the first one really hangs
  // and is not just slow to start.
  EXPECT_FALSE(done);
  // Destroying the fleet must let the hanging request go, or the join on the next line would never
  // return.
  fleet->reset();
  client.join();
  EXPECT_TRUE(done);
  // How the request ends is left open: either the connection breaks or the answer is a 503.
  EXPECT_TRUE(hung.code != CURLE_OK || hung.status == 503);
}

TEST(FleetFile, RejectsBadFleets) {
  // Each fleet has one mistake, and the error must contain the given text. Unknown keys are
  // errors, so a misspelt setting cannot go unnoticed. Bad regexes, unreadable object files and
  // bad durations are found at the start and not at a later request. An id such as "a/b" is
  // refused because ids stand in URLs as one segment, as in /clusters/w1/api.
  struct Case {
    std::string yaml;
    std::string error;
  } cases[] = {
      {"clusters: []", "clusters must be a non-empty list"},
      {"clusters: [{name: a, colour: red}]", R"(unknown key "colour")"},
      {"clusters: [{name: a}, {name: a}]", R"(the id "a" is used twice)"},
      {"clusters: [{name: a, kubeconfigSecret: maybe}]", "kubeconfigSecret"},
      {"clusters: [{name: a}]\nmanagement: b", R"(unknown cluster "b")"},
      {"clusters: [{name: a, faults: [{action: explode}]}]", R"(unknown action "explode")"},
      {"clusters: [{name: a}]\nfaults: [{cluster: zz, action: hang}]", R"(unknown cluster "zz")"},
      {"clusters: [{name: a, faults: [{regex: '(', action: hang}]}]", "bad regex"},
      {"clusters: [{name: a, objects: [{file: /nonexistent.json}]}]",
       "cannot read /nonexistent.json"},
      {"clusters: [{name: a, objects: [{apiVersion: v1, kind: Pod}]}]", "metadata.name"},
      {"clusters: [{name: a, faults: [{delay: soon}]}]", "bad duration"},
      {"clusters: [{name: 'a/b'}]", "cannot be a path segment"},
      {"clusters: [{name: a}", "invalid YAML"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so nothing from an earlier start can affect the next one.
    TempDir dir;
    auto fleet = Fleet::Start({.fleet_yaml = c.yaml, .state_dir = dir.path()});
    ASSERT_FALSE(fleet) << c.yaml;
    EXPECT_THAT(fleet.error().message(), HasSubstr(c.error)) << c.yaml;
  }
}

TEST_F(FleetTest, KeepsBlocksForOtherTools) {
  const FleetSpec& spec = fleet_->Spec();
  EXPECT_EQ(spec.management, "mgmt");
  ASSERT_EQ(spec.clusters.size(), 5u);
  const ClusterSpec* w2 = spec.Find("w2");
  // Fatal, because w2 is dereferenced right below.
  ASSERT_NE(w2, nullptr);
  // The blocks are kept as YAML text in the style they were written in: with braces here, and as a
  // plain "uuid: abc" without its indentation for the block below.
  EXPECT_EQ(w2->extensions.at("tessor"), "{status: complete}");
  EXPECT_EQ(spec.extensions.at("corvane"), "uuid: abc");
  EXPECT_EQ(w2->kubeconfig_secret, KubeconfigSecret::kMissing);
}

TEST_F(FleetTest, ExtraRoutesAndTheRootPaths) {
  // The route is added while the server is already running.
  fleet_->Handle("POST", "/sdk", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.body = "soap";
  });
  // This call sends neither a certificate nor a token and still gets 200, so extra routes do not
  // ask for the credentials of a cluster.
  auto soap = Fetch(fleet_->BaseURL() + "/sdk",
                    {.method = "POST", .body = "<x/>", .ca_pem = fleet_->CACertPEM()});
  EXPECT_EQ(soap.status, 200);
  EXPECT_EQ(soap.body, "soap");
  // Everything else at the root is the management cluster.
  Call call{.ca_pem = fleet_->CACertPEM(), .client = *fleet_->ClientCertificate("mgmt")};
  auto root = Fetch(fleet_->BaseURL() + "/api/v1/namespaces/team-a/secrets/w1-kubeconfig", call);
  EXPECT_EQ(root.status, 200);
  // An unknown cluster gives 404 even with credentials that are valid for the management cluster.
  EXPECT_EQ(Fetch(fleet_->BaseURL() + "/clusters/nope/api", call).status, 404);
}

}  // namespace
}  // namespace fleetsim
