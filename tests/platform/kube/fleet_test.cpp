// The client against the simulated fleet: TLS, both kinds of credentials,
// per-cluster path prefixes, API errors and faults.
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "fleetsim/fleetsim.h"
#include "platform/http/tls.h"
#include "platform/kube/internal.h"
#include "platform/kube/kube.h"
#include "support/temp_dir.h"

namespace kube = platform::kube;
using ::testing::HasSubstr;

namespace {

// The tests below depend on these entries. There are three clusters, which ListsAndErrors expects
// by namespace and name and ConcurrentUse expects by count. Only mgmt has an infrastructure kind,
// only w1 holds the namespace tessor, and reading the kubeconfig Secret of w2 is forbidden.
constexpr const char* kFleet = R"(
management: mgmt
clusters:
  - name: mgmt
    namespace: ostrel-system
    infrastructure: WelkraCluster
  - name: w1
    namespace: team-a
    objects:
      - {apiVersion: v1, kind: Namespace, metadata: {name: tessor}}
  - name: w2
    namespace: team-b
    kubeconfigSecret: forbidden
)";

// The resource is the lower-case plural used in request paths, here
// /apis/cluster.x-k8s.io/v1beta1/clusters, and not the kind, which is Cluster.
const kube::GroupVersionResource kClusters{"cluster.x-k8s.io", "v1beta1", "clusters"};

// Gives each test its own fleet and temporary directory. A test calls Start first, since the fleet
// does not exist before that, and then takes clients from ClientFor or builds them from an edited
// configuration.
class FleetTest : public ::testing::Test {
 protected:
  void Start(bool untrusted = false) {
    fleetsim::Options options;
    options.fleet_yaml = kFleet;
    options.state_dir = dir_.path() + "/state";
    options.untrusted_server_cert = untrusted;
    auto fleet = fleetsim::Fleet::Start(options);
    ASSERT_TRUE(fleet) << fleet.error().message();
    fleet_ = std::move(*fleet);
  }
  // Goes the way a real caller does, from kubeconfig text to Config to Client. It checks with
  // EXPECT because ASSERT works only in functions that return void; if the client cannot be made,
  // the caller gets a default one and the failure is already recorded.
  kube::Client ClientFor(const std::string& id,
                         fleetsim::Credential cred = fleetsim::Credential::kClientCert) {
    auto kubeconfig = fleet_->Kubeconfig(id, cred);
    EXPECT_TRUE(kubeconfig) << kubeconfig.error().message();
    auto cfg = kube::ConfigFromKubeconfig(*kubeconfig);
    EXPECT_TRUE(cfg) << cfg.error().message();
    auto client = kube::Client::New(*cfg);
    EXPECT_TRUE(client) << client.error().message();
    return client ? *client : kube::Client();
  }

  // Declared before fleet_ so that it is destroyed after it: the fleet keeps its state in a
  // subdirectory of this directory.
  testsupport::TempDir dir_;
  std::unique_ptr<fleetsim::Fleet> fleet_;
};

// Reads the same object once with each kind of credential and then looks at the fleet's own record
// of the request, which shows how the server saw the client and not just that the call succeeded.
TEST_F(FleetTest, CredentialsAndPathPrefix) {
  Start();
  struct Case {
    fleetsim::Credential cred;
    fleetsim::Auth auth;
  } cases[] = {{fleetsim::Credential::kClientCert, fleetsim::Auth::kClientCert},
               {fleetsim::Credential::kToken, fleetsim::Auth::kToken}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fleetsim::AuthName(c.auth));
    // The record is emptied for each case, so that the single request expected below can only be
    // this one.
    fleet_->ClearRequests();
    // The empty group selects the core API, whose paths start with /api/v1 and not /apis, and the
    // empty namespace is right because namespaces are themselves cluster-scoped.
    auto ns = ClientFor("w1", c.cred).Get({"", "v1", "namespaces"}, "", "tessor");
    ASSERT_TRUE(ns) << ns.error().message();
    EXPECT_EQ(ns->Name, "tessor");
    auto requests = fleet_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The cluster is recorded apart from the path, so the path expected next has no cluster prefix
    // in it.
    EXPECT_EQ(requests[0].cluster, "w1");
    EXPECT_EQ(requests[0].path, "/api/v1/namespaces/tessor");
    EXPECT_EQ(requests[0].auth, c.auth);
  }
}

// The part of a Cluster API Cluster this test reads.
struct ClusterRecord {
  static kube::GroupVersionKind Kind() { return {"cluster.x-k8s.io", "v1beta1", "Cluster"}; }
  kube::ObjectMeta Metadata;
  std::optional<kube::ObjectReference> InfrastructureRef;
};

// A failure in the metadata is returned at once, before the reference is looked at.
platform::Status DecodeRecord(const kube::Fields& fields, ClusterRecord& out) {
  if (auto st = fields.Meta(out.Metadata); !st) return st;
  return fields.Ref({"spec", "infrastructureRef"}, out.InfrastructureRef);
}

TEST_F(FleetTest, ListsAndErrors) {
  Start();
  auto client = ClientFor("mgmt");
  kube::Scheme scheme;
  // Group, version and kind repeat what ClusterRecord::Kind() returns and have to change together
  // with it.
  ASSERT_TRUE(kube::AddWithLists(scheme, "cluster.x-k8s.io", "v1beta1", {"Cluster"}));

  // An empty namespace lists across all namespaces, which is why the three clusters of three
  // different namespaces come back.
  auto all = client.ListObjects(kClusters, "");
  ASSERT_TRUE(all) << all.error().message();
  auto clusters = kube::ConvertList<ClusterRecord>(scheme, *all);
  ASSERT_TRUE(clusters) << clusters.error().message();
  std::vector<std::string> names;
  for (const auto& c : *clusters) names.push_back(c.Metadata.Namespace + "/" + c.Metadata.Name);
  // The comparison covers order as well as content, so a cluster added to kFleet has to be added
  // here in its place.
  EXPECT_EQ(names, (std::vector<std::string>{"ostrel-system/mgmt", "team-a/w1", "team-b/w2"}));
  // The first entry is mgmt, the one cluster with an infrastructure kind in kFleet.
  EXPECT_EQ((*clusters)[0].InfrastructureRef->Kind, "WelkraCluster");

  auto team_a = client.ListObjects(kClusters, "team-a");
  ASSERT_TRUE(team_a) << team_a.error().message();
  ASSERT_EQ(team_a->Items.size(), 1u);
  EXPECT_EQ(team_a->Items[0].Name, "w1");

  // The Secret is named after its cluster and lies in the cluster's namespace. Secret data travels
  // as base64, so finding plain kubeconfig text in it shows that the value was decoded.
  auto present = client.GetSecret("team-a", "w1-kubeconfig");
  ASSERT_TRUE(present) << present.error().message();
  EXPECT_THAT(present->Data.at("value"), HasSubstr("apiVersion"));

  // No cluster c1 exists, so this is the server's ordinary answer for an absent object. Reason and
  // message are both compared exactly, because callers see the server's own text.
  auto missing = client.GetSecret("team-a", "c1-kubeconfig");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().reason(), "NotFound");
  EXPECT_EQ(missing.error().message(), "secrets \"c1-kubeconfig\" not found");
  auto forbidden = client.GetSecret("team-b", "w2-kubeconfig");
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().reason(), "Forbidden");

  kube::Scheme builtins;
  ASSERT_TRUE(kube::AddKubernetesBuiltins(builtins));
  // Reads the same Secret through the typed client; equal data means that both ways of reading
  // decode it alike.
  auto objects = kube::ObjectClient::New(client, builtins);
  ASSERT_TRUE(objects) << objects.error().message();
  auto via_objects = objects->Get<kube::Secret>("team-a", "w1-kubeconfig");
  ASSERT_TRUE(via_objects) << via_objects.error().message();
  EXPECT_EQ(via_objects->Data, present->Data);
}

TEST_F(FleetTest, TLSServerNameIsVerifiedInsteadOfTheHost) {
  Start();
  auto kubeconfig = fleet_->Kubeconfig("w1");
  ASSERT_TRUE(kubeconfig);
  auto cfg = kube::ConfigFromKubeconfig(*kubeconfig);
  ASSERT_TRUE(cfg);
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"localhost", true}, {"elsewhere.example", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg->TLSServerName = c.name;
    // The client is made after the name is set. New succeeds even for the wrong name, because the
    // name is compared with the certificate only when a request opens a connection.
    auto client = kube::Client::New(*cfg);
    ASSERT_TRUE(client) << client.error().message();
    auto ns = client->Get({"", "v1", "namespaces"}, "", "tessor");
    EXPECT_EQ(bool(ns), c.ok) << (ns ? "" : ns.error().message());
  }
}

TEST_F(FleetTest, ServerCertificateFromAnotherCAIsRefused) {
  Start(/*untrusted=*/true);
  auto list = ClientFor("mgmt").ListObjects(kClusters, "");
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().message(), HasSubstr("certificate"));
  // The client gives up during the TLS handshake, so the fleet never gets to see a request.
  EXPECT_TRUE(fleet_->Requests().empty());
}

TEST_F(FleetTest, FaultsEndRequestsWithErrors) {
  Start();
  // One client serves all the cases on purpose: the last list in this test then has to work with
  // whatever connections the faults left behind.
  auto client = ClientFor("mgmt");
  struct Case {
    fleetsim::FaultAction action;
    std::string want;
  } cases[] = {{fleetsim::FaultAction::kTruncate, "/apis/cluster.x-k8s.io/v1beta1/clusters"},
               {fleetsim::FaultAction::kClose, "/apis/cluster.x-k8s.io/v1beta1/clusters"},
               {fleetsim::FaultAction::kGarbage, "unable to decode"}};
  for (const auto& c : cases) {
    // Removes the fault of the previous case, so that each error below has a single cause.
    fleet_->ClearFaults();
    fleetsim::Fault fault;
    fault.action = c.action;
    fault.path_prefix = "/apis/cluster.x-k8s.io";
    ASSERT_TRUE(fleet_->SetFault(fault));
    auto list = client.ListObjects(kClusters, "");
    ASSERT_FALSE(list);
    // A response that is cut off or never comes yields an error naming the request path, while
    // garbage arrives whole and fails only when it is decoded.
    EXPECT_THAT(list.error().message(), HasSubstr(c.want));
  }
  fleet_->ClearFaults();
  EXPECT_TRUE(client.ListObjects(kClusters, ""));  // the pool recovers from closed connections
}

// Writes a private key as PEM text. The traditional form names the algorithm in its header, as in
// RSA PRIVATE KEY; the other form is PKCS #8, encrypted if a cipher is given. The cipher has no
// effect on the traditional form.
std::string Pem(EVP_PKEY* key, bool traditional, const EVP_CIPHER* cipher = nullptr) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (traditional) {
    PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    static char pass[] = "secret";
    // The length 6 counts the letters of the password without the terminating zero. Without a
    // cipher no password is passed and the key is written in the clear.
    PEM_write_bio_PKCS8PrivateKey(bio, key, cipher, cipher ? pass : nullptr, cipher ? 6 : 0,
                                  nullptr, nullptr);
  }
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
  // copied by length and before the BIO is freed.
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

TEST_F(FleetTest, ClientCredentialForms) {
  Start();
  auto kubeconfig = fleet_->Kubeconfig("mgmt", fleetsim::Credential::kClientCert);
  ASSERT_TRUE(kubeconfig);
  auto base = kube::ConfigFromKubeconfig(*kubeconfig);
  ASSERT_TRUE(base);
  // The BIO reads KeyData in place without copying it, so base has to stay unchanged until the key
  // is parsed.
  BIO* bio = BIO_new_mem_buf(base->KeyData.data(), static_cast<int>(base->KeyData.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  // A sound key that does not belong to the certificate, for the mismatch case.
  EVP_PKEY* other = EVP_EC_gen("P-256");

  struct Case {
    const char* name;
    std::function<void(kube::Config&)> edit;
    std::string want_error;  // empty: the list succeeds
  } cases[] = {
      {"PKCS #8 key", [&](kube::Config& c) { c.KeyData = Pem(key, false); }, ""},
      {"EC key", [&](kube::Config& c) { c.KeyData = Pem(key, true); }, ""},
      {"key and certificate in one text",
       [&](kube::Config& c) { c.KeyData = c.CertData + Pem(key, true); }, ""},
      {"encrypted key", [&](kube::Config& c) { c.KeyData = Pem(key, false, EVP_aes_128_cbc()); },
       "unable to load the client key"},
      {"another key", [&](kube::Config& c) { c.KeyData = Pem(other, false); },
       "the client key does not match the client certificate"},
      {"no key", [&](kube::Config& c) { c.KeyData.clear(); }, "unable to load the client key"},
      {"bad certificate",
       [&](kube::Config& c) { c.CertData = "-----BEGIN CERTIFICATE-----\nAAAA\n"; },
       "unable to load the client certificate"},
      {"bad CA", [&](kube::Config& c) { c.CAData = "not a certificate"; },
       "unable to load root certificates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh copy, so no edit carries over into the next case.
    kube::Config config = *base;
    c.edit(config);
    auto client = kube::Client::New(config);
    // New succeeds with unusable credentials too; the error comes from the first request, which is
    // where the cases look for it.
    ASSERT_TRUE(client);
    auto list = client->ListObjects(kClusters, "");
    if (c.want_error.empty()) {
      EXPECT_TRUE(list) << list.error().message();
    } else {
      ASSERT_FALSE(list);
      EXPECT_THAT(list.error().message(), HasSubstr(c.want_error));
      // Key material must not leak into error text, and every PEM private key has this word in its
      // header.
      EXPECT_THAT(list.error().message(), ::testing::Not(HasSubstr("PRIVATE")));
    }
  }
  // The edits above refer to both keys, so the keys are freed only after the last case has run.
  EVP_PKEY_free(key);
  EVP_PKEY_free(other);
}

// The direct RSA readers, which the simulated fleet's EC keys never reach.
TEST(TlsMaterial, ReadsRsaKeysInBothForms) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("client"), -1, -1, 0);
  // Issuer and subject are the same, which makes the certificate self-signed. The subject has to
  // be filled in first, because it is copied here.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  // Signing comes last because the signature covers all the fields set above. The call returns the
  // signature's size, or zero on failure.
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  const std::string cert_pem(data, static_cast<size_t>(len));
  BIO_free(bio);

  for (bool traditional : {true, false}) {
    const std::string key_pem = Pem(key, traditional);
    // Makes sure each pass tests the form it means to: BEGIN PRIVATE KEY does not occur within
    // BEGIN RSA PRIVATE KEY.
    EXPECT_THAT(key_pem, HasSubstr(traditional ? "RSA PRIVATE KEY" : "BEGIN PRIVATE KEY"));
    auto loaded = platform::http::internal::TlsMaterial::Load(cert_pem, cert_pem, key_pem);
    EXPECT_TRUE(loaded) << loaded.error().message();
  }
  EVP_PKEY* other = EVP_RSA_gen(2048);
  auto mismatched = platform::http::internal::TlsMaterial::Load("", cert_pem, Pem(other, true));
  ASSERT_FALSE(mismatched);
  EXPECT_THAT(mismatched.error().message(), HasSubstr("does not match"));
  EVP_PKEY_free(other);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// A plugin's certificate that the server rejects is replaced by the one the
// plugin hands out next, and the connection made with the rejected one is
// not used again: otherwise the retry would present the old certificate.
TEST_F(FleetTest, PluginCertificateReplacedAfterRejection) {
  Start();
  // The certificate of another cluster is well formed and has a matching key, so it loads without
  // error and is turned down only by the server of w1.
  auto wrong = fleet_->ClientCertificate("mgmt");
  auto right = fleet_->ClientCertificate("w1");
  ASSERT_TRUE(wrong && right);
  // QuoteJson supplies the quotation marks and escapes the line breaks of the PEM text, so the
  // format string has bare placeholders. Doubled braces stand for single ones in the output.
  auto credential = [](const fleetsim::CertKey& ck) {
    return fmt::format(
        R"({{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{{"clientCertificateData":{},"clientKeyData":{}}}}})",
        kube::internal::QuoteJson(ck.cert_pem), kube::internal::QuoteJson(ck.key_pem));
  };
  dir_.Write("cred-1.json", credential(*wrong));
  dir_.Write("cred-later.json", credential(*right));
  // The script counts its runs in a file. Run 1 finds cred-1.json and prints the wrong
  // certificate; run 2 finds no cred-2.json and falls back to cred-later.json, the right one, as
  // does each later run.
  const std::string plugin = dir_.Write("plugin", R"(#!/bin/sh
n=$(cat "$STATE/count" 2>/dev/null || echo 0)
n=$((n + 1))
echo $n > "$STATE/count"
if [ -f "$STATE/cred-$n.json" ]; then cat "$STATE/cred-$n.json"; else cat "$STATE/cred-later.json"; fi
)",
                                        true);
  auto kubeconfig = fleet_->Kubeconfig("w1", fleetsim::Credential::kToken);
  ASSERT_TRUE(kubeconfig) << kubeconfig.error().message();
  auto cfg = kube::ConfigFromKubeconfig(*kubeconfig);
  ASSERT_TRUE(cfg) << cfg.error().message();
  // Without the token, the plugin is the only source of credentials; with it, requests could
  // succeed without the plugin's certificate.
  cfg->BearerToken.clear();
  kube::ExecConfig exec;
  exec.Command = plugin;
  exec.Env = {{"STATE", dir_.path()}};
  exec.ApiVersion = "client.authentication.k8s.io/v1";
  exec.InteractiveMode = "Never";
  cfg->Exec = exec;
  auto client = kube::Client::New(*cfg);
  ASSERT_TRUE(client) << client.error().message();

  fleet_->ClearRequests();
  auto ns = client->Get({"", "v1", "namespaces"}, "", "tessor");
  ASSERT_TRUE(ns) << ns.error().message();
  auto again = client->Get({"", "v1", "namespaces"}, "", "tessor");
  ASSERT_TRUE(again) << again.error().message();
  std::vector<fleetsim::Auth> auths;
  for (const auto& r : fleet_->Requests()) auths.push_back(r.auth);
  // Two calls make three requests: the first call is rejected with the old certificate and
  // repeated with the new one, and the second call goes straight through with the new one.
  EXPECT_EQ(auths,
            (std::vector<fleetsim::Auth>{fleetsim::Auth::kRejected, fleetsim::Auth::kClientCert,
                                         fleetsim::Auth::kClientCert}));
}

// Four threads share one client and make five lists each, so 20 complete answers are expected. The
// threads only count successes, and the one check is made after they have been joined.
TEST_F(FleetTest, ConcurrentUse) {
  Start();
  auto client = ClientFor("mgmt", fleetsim::Credential::kToken);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto list = client.ListObjects(kClusters, "");
        // A list counts only if it holds all three clusters of kFleet, so a mixed-up or partial
        // answer lowers the total as an error would.
        if (list && list->Items.size() == 3) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
}

}  // namespace
