/*
 * Builds a simulated fleet in memory: credentials, object stores and kubeconfigs for clusters that
 * share one port on 127.0.0.1. Create runs the steps in a fixed order: IssueCredentials makes an
 * entry in clusters_ for each cluster of the spec, then BuildStores gives the entries their stores
 * and fills these. The order matters because the kubeconfig secrets put in the management
 * cluster's store embed the client certificates issued first. Once Create is done nothing adds to
 * or removes from clusters_, so the pointers Find returns stay good for as long as the Clusters
 * object lives.
 */
#include "fleetsim/clusters.h"

#include <openssl/rand.h>

#include <fmt/format.h>

#include "fleetsim/pki.h"
#include "platform/strings/strings.h"

namespace fleetsim::internal {
namespace {

constexpr std::string_view kCAPIVersion = "cluster.x-k8s.io/v1beta1";

// Gives 48 hex digits for 24 random bytes. The 02 in the format keeps leading zeros, so byte 0x0a
// becomes 0a and the length is fixed.
platform::Result<std::string> RandomToken() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::unexpected(SSLError("random token"));
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

Clusters::Clusters(FleetSpec spec, const CertificateAuthority& ca, int port)
    : spec_(std::move(spec)), ca_(ca), port_(port) {}

platform::Result<std::unique_ptr<Clusters>> Clusters::Create(FleetPlan plan,
                                                             const CertificateAuthority& ca,
                                                             int port) {
  // Only spec is moved out of the plan; plan.clusters stays in place for BuildStores. The
  // constructor is private, so make_unique could not call it.
  std::unique_ptr<Clusters> clusters(new Clusters(std::move(plan.spec), ca, port));
  if (auto st = clusters->IssueCredentials(); !st) return std::unexpected(st.error());
  if (auto st = clusters->BuildStores(plan); !st) return std::unexpected(st.error());
  return clusters;
}

platform::Result<Clusters::Cluster*> Clusters::Find(std::string_view id) {
  auto it = clusters_.find(id);
  if (it == clusters_.end()) return platform::Failf("no cluster {:?} in the fleet", id);
  return &it->second;
}

platform::Result<const Clusters::Cluster*> Clusters::Find(std::string_view id) const {
  auto it = clusters_.find(id);
  if (it == clusters_.end()) return platform::Failf("no cluster {:?} in the fleet", id);
  return &it->second;
}

// The user in the kubeconfig, dev-admin for cluster dev, is just a label within that text; the
// certificate is issued to fleetsim:dev.
platform::Result<std::string> Clusters::Kubeconfig(std::string_view id,
                                                   Credential credential) const {
  auto c = Find(id);
  if (!c) return std::unexpected(c.error());
  std::string name(id);
  std::string user = name + "-admin";
  // The text ends with an open user mapping, so the credential lines appended below need their
  // four-space indent to fall under it. Doubled braces are fmt's escape for a literal pair.
  std::string out = fmt::format(
      "apiVersion: v1\nkind: Config\nclusters:\n- name: {0}\n  cluster:\n    server: {1}\n"
      "    certificate-authority-data: {2}\ncontexts:\n- name: {0}\n  context:\n    cluster: "
      "{0}\n"
      "    user: {3}\ncurrent-context: {0}\npreferences: {{}}\nusers:\n- name: {3}\n  user:\n",
      Quoted(name), Quoted(ServerURL(name)), platform::strings::EncodeBase64(ca_.CertPEM()),
      Quoted(user));
  if (credential == Credential::kToken) {
    out += fmt::format("    token: {}\n", Quoted((*c)->token));
  } else {
    out += fmt::format("    client-certificate-data: {}\n    client-key-data: {}\n",
                       platform::strings::EncodeBase64((*c)->client.cert_pem),
                       platform::strings::EncodeBase64((*c)->client.key_pem));
  }
  return out;
}

platform::Status Clusters::IssueCredentials() {
  for (const auto& spec : spec_.clusters) {
    Cluster& c = clusters_[spec.id];
    c.user = "fleetsim:" + spec.id;
    // Kubernetes gives the group system:masters full access.
    auto client = ca_.IssueClient(c.user, {"system:masters"});
    if (!client) return std::unexpected(client.error());
    c.client = std::move(*client);
    auto token = RandomToken();
    if (!token) return std::unexpected(token.error());
    c.token = std::move(*token);
  }
  return {};
}

// Works in three passes: make each store, put the generated objects into the management store,
// then move in the objects of the plan. It stops at the first failure.
platform::Status Clusters::BuildStores(FleetPlan& plan) {
  std::string address = fmt::format("127.0.0.1:{}", port_);
  for (auto& cp : plan.clusters) {
    Cluster& c = clusters_[cp.spec.id];
    c.store = std::make_unique<Store>(Store::Config{cp.spec.pod_phase, address, cp.forbidden});
    for (const auto& k : cp.kinds) c.store->Serve(k);
  }
  const std::string& mgmt_id = spec_.management;
  // The management id must be among plan.clusters, because only the loop above makes stores.
  Store& mgmt = *clusters_[mgmt_id].store;
  for (const char* kind : {"Cluster", "MachineDeployment", "Machine"})
    mgmt.Serve(*ResolveKind(kCAPIVersion, kind, true));
  mgmt.Serve(*ResolveKind("controlplane.cluster.x-k8s.io/v1beta1", "KubeadmControlPlane", true));
  for (const auto& spec : spec_.clusters) {
    // A spec without a cluster object gets no secret either. With one, kMissing leaves the secret
    // out, kForbidden adds it with the forbidden flag set, and kNoValue adds it without its value
    // key.
    if (!spec.cluster_object) continue;
    if (auto st = mgmt.Add(ClusterObject(spec)); !st) return st;
    if (spec.kubeconfig_secret == KubeconfigSecret::kMissing) continue;
    auto secret = KubeconfigSecretObject(spec);
    if (!secret) return std::unexpected(secret.error());
    if (auto st =
            mgmt.Add(std::move(*secret), spec.kubeconfig_secret == KubeconfigSecret::kForbidden);
        !st)
      return st;
  }
  for (auto& cp : plan.clusters) {
    for (auto& entry : cp.objects) {
      // The object is moved, not copied, which is why the plan is taken by non-const reference and
      // its emptied entries are cleared afterwards.
      if (auto st = clusters_[cp.spec.id].store->Add(std::move(entry.object), entry.forbidden); !st)
        return platform::Failf("cluster {:?}: {}", cp.spec.id, st.error().message());
    }
    cp.objects.clear();
  }
  return {};
}

// The management cluster is served at the root as well; its URL is the root.
std::string Clusters::ServerURL(std::string_view id) const {
  const std::string base = fmt::format("https://127.0.0.1:{}", port_);
  return id == spec_.management ? base : fmt::format("{}/clusters/{}", base, id);
}

Value Clusters::ClusterObject(const ClusterSpec& s) const {
  Value obj(Members{{"apiVersion", std::string(kCAPIVersion)}, {"kind", "Cluster"}});
  Value& meta = obj.Child("metadata");
  meta.Set("name", s.name);
  meta.Set("namespace", s.ns);
  meta.Set("uid", s.uid);
  // Matches observedGeneration below, which by Kubernetes convention says that the controller has
  // seen the latest spec.
  meta.Set("generation", Number{"2"});
  meta.Child("labels").Set("cluster.x-k8s.io/cluster-name", s.name);
  if (s.ostrel_version) meta.Child("annotations").Set("OSTRELVERSION", *s.ostrel_version);
  meta.Set("finalizers", Array{Value("cluster.cluster.x-k8s.io")});
  Value& spec = obj.Child("spec");
  Value& endpoint = spec.Child("controlPlaneEndpoint");
  endpoint.Set("host", "127.0.0.1");
  endpoint.Set("port", Number{std::to_string(port_)});
  Value& cp = spec.Child("controlPlaneRef");
  cp.Set("apiVersion", "controlplane.cluster.x-k8s.io/v1beta1");
  cp.Set("kind", "KubeadmControlPlane");
  cp.Set("name", s.name + "-control-plane");
  cp.Set("namespace", s.ns);
  // An empty kind leaves out the whole reference, though infrastructureReady is still true.
  if (!s.infrastructure_kind.empty()) {
    Value& infra = spec.Child("infrastructureRef");
    infra.Set("apiVersion", "infrastructure.cluster.x-k8s.io/v1beta1");
    infra.Set("kind", s.infrastructure_kind);
    infra.Set("name", s.name);
    infra.Set("namespace", s.ns);
  }
  Value& status = obj.Child("status");
  status.Set("controlPlaneReady", s.control_plane_ready);
  status.Set("infrastructureReady", true);
  status.Set("observedGeneration", Number{"2"});
  status.Set("phase", s.phase);
  return obj;
}

platform::Result<Value> Clusters::KubeconfigSecretObject(const ClusterSpec& s) const {
  Value obj(Members{{"apiVersion", "v1"}, {"kind", "Secret"}});
  Value& meta = obj.Child("metadata");
  meta.Set("name", s.name + "-kubeconfig");
  meta.Set("namespace", s.ns);
  meta.Child("labels").Set("cluster.x-k8s.io/cluster-name", s.name);
  Value& data = obj.Child("data");
  // The certificates inside the kubeconfig are already base64; the whole text is encoded once more
  // because Secret data holds base64 values. Kubeconfig looks the cluster up by id, while the
  // secret is named after s.name.
  if (s.kubeconfig_secret != KubeconfigSecret::kNoValue) {
    auto kc = Kubeconfig(s.id, Credential::kClientCert);
    if (!kc) return std::unexpected(kc.error());
    data.Set("value", platform::strings::EncodeBase64(*kc));
  }
  obj.Set("type", "cluster.x-k8s.io/secret");
  return obj;
}

}  // namespace fleetsim::internal
