/*
 * Runs a simulated fleet, writes its state directory and gives callers a hold on the running
 * servers. Start parses the fleet text, binds the port, builds the clusters for that port, writes
 * the state files and only then lets the listener answer. The listener passes a request to the
 * router, which is built on the clusters, faults and request log that Impl owns. The public
 * methods work on these same objects while the fleet runs, and those that read or change a cluster
 * look it up by id first and pass on the lookup's error.
 */
#include "fleetsim/fleetsim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "fleetsim/clusters.h"
#include "fleetsim/faults.h"
#include "fleetsim/fleet_file.h"
#include "fleetsim/listener.h"
#include "fleetsim/pki.h"
#include "fleetsim/request_log.h"
#include "fleetsim/routes.h"
#include "platform/fs/fs.h"

namespace fleetsim {
namespace {

// The blocks for other tools, cut out of the fleet file: a tool invoked
// for one cluster then reads two small files, not a fleet file of some
// megabytes. Made in a folder beside and renamed into place, so no file
// of an earlier start stays. Owner-only: a block may hold a password.
platform::Status WriteBlocks(const std::filesystem::path& state_dir, const FleetSpec& spec) {
  namespace fs = std::filesystem;
  const fs::path dir = state_dir / "blocks", tmp = state_dir / "blocks.tmp";
  std::error_code ec;
  // Clears what an interrupted start may have left. The error is not looked at, since mkdir then
  // fails on the folder that is still there and reports it.
  fs::remove_all(tmp, ec);
  // Both folders are made by mkdir with mode 0700, so they are closed to other users from the
  // start and not only after a later chmod.
  if (::mkdir(tmp.c_str(), 0700) != 0 || ::mkdir((tmp / "clusters").c_str(), 0700) != 0)
    return platform::Failf("cannot create {}: {}", tmp.string(), std::strerror(errno));
  auto fleet = internal::FleetBlocksYAML(spec);
  if (!fleet) return std::unexpected(fleet.error());
  if (auto st = platform::fs::ReplaceFile((tmp / "fleet.yaml").string(), *fleet, {.mode = 0600});
      !st)
    return st;
  for (const auto& cluster : spec.clusters) {
    auto blocks = internal::ClusterBlocksYAML(cluster);
    if (!blocks) return platform::Failf("cluster {:?}: {}", cluster.id, blocks.error().message());
    // The cluster id is the file name: a cluster "east" ends up in blocks/clusters/east.yaml.
    if (auto st = platform::fs::ReplaceFile((tmp / "clusters" / (cluster.id + ".yaml")).string(),
                                            *blocks, {.mode = 0600});
        !st)
      return st;
  }
  // rename cannot replace a folder that has entries, so the old one goes first. For a moment there
  // is no "blocks" at all; if the removal fails, the rename below reports it.
  fs::remove_all(dir, ec);
  if (::rename(tmp.c_str(), dir.c_str()) != 0)
    return platform::Failf("cannot create {}: {}", dir.string(), std::strerror(errno));
  return {};
}

// "ca.crt", "kubeconfig" (the management cluster's), "fleet.yaml" and the
// blocks.
platform::Status WriteState(const std::filesystem::path& state_dir,
                            const internal::Clusters& clusters, const std::string& ca_pem,
                            std::string_view fleet_text) {
  std::error_code ec;
  // A folder that exists already is no error here, so a state directory can be used again.
  std::filesystem::create_directories(state_dir, ec);
  if (ec) return platform::Failf("cannot create {}: {}", state_dir.string(), ec.message());
  if (auto st = platform::fs::ReplaceFile((state_dir / "ca.crt").string(), ca_pem, {.mode = 0644});
      !st)
    return st;
  // This file holds the management cluster's client credentials, hence mode 0600 below, while the
  // CA certificate is public and gets 0644.
  auto kc = clusters.Kubeconfig(clusters.Spec().management, Credential::kClientCert);
  if (!kc) return std::unexpected(kc.error());
  if (auto st = platform::fs::ReplaceFile((state_dir / "kubeconfig").string(), *kc, {.mode = 0600});
      !st)
    return st;
  if (auto st = platform::fs::ReplaceFile((state_dir / "fleet.yaml").string(), fleet_text,
                                          {.mode = 0600});
      !st)
    return st;
  return WriteBlocks(state_dir, clusters.Spec());
}

}  // namespace

// Returns a pointer into `clusters`, so it holds only as long as that vector is neither changed
// nor destroyed; nullptr when no cluster has the id.
const ClusterSpec* FleetSpec::Find(std::string_view id) const {
  for (const auto& c : clusters)
    if (c.id == id) return &c;
  return nullptr;
}

// Owns all that a running fleet needs. The router is given the clusters, faults and request log,
// and the listener's threads call the router, so the listener must end before the rest is
// destroyed.
struct Fleet::Impl {
  std::filesystem::path state_dir;
  std::string state_dir_text;
  // Optional because Impl is made before the authority is created; Start fills it before anything
  // reads it.
  std::optional<CertificateAuthority> ca;
  std::unique_ptr<internal::Clusters> clusters;
  internal::Faults faults;
  internal::RequestLog requests;
  std::unique_ptr<internal::Router> router;
  std::unique_ptr<internal::Listener> listener;

  // Delayed and hung requests are let go first: the listener joins the
  // threads that serve them.
  ~Impl() {
    // In the other order listener.reset() would wait for threads that are themselves waiting for
    // this release.
    faults.Release();
    listener.reset();
  }

  // Used for the faults of the fleet file and for SetFault, so both get the same check of the
  // cluster id. An empty id means every cluster and skips the lookup. Needs `clusters` to be set.
  platform::Status AddFault(Fault f) {
    if (!f.cluster.empty())
      if (auto c = clusters->Find(f.cluster); !c) return std::unexpected(c.error());
    return faults.Add(std::move(f));
  }
};

Fleet::Fleet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the header, because unique_ptr needs the complete Impl to delete it;
// the work is done in ~Impl.
Fleet::~Fleet() = default;

// Each step needs the results of those before it, so the order matters. An early return destroys
// `impl`, which also closes down a listener that is already bound or running.
platform::Result<std::unique_ptr<Fleet>> Fleet::Start(Options options) {
  std::string fleet_text;
  std::string base_dir;
  // A file wins over fleet_yaml when both are given.
  if (!options.fleet_file.empty()) {
    std::ifstream in(options.fleet_file, std::ios::binary);
    if (!in) return platform::Failf("cannot read the fleet file {}", options.fleet_file);
    std::ostringstream ss;
    ss << in.rdbuf();
    fleet_text = ss.str();
    // Relative paths in a fleet file start at its own folder: "sim/fleet.yaml" started from /work
    // gives the base /work/sim.
    base_dir = std::filesystem::absolute(options.fleet_file).parent_path().string();
  } else {
    fleet_text = options.fleet_yaml;
    base_dir = std::filesystem::current_path().string();
  }
  if (options.state_dir.empty()) return platform::Fail("a state directory is required");
  auto plan = internal::ParseFleet(fleet_text, base_dir);
  if (!plan) return std::unexpected(plan.error());
  auto impl = std::make_unique<Impl>();
  // Made absolute once, so the paths handed out later stay right if the process changes its
  // working directory.
  impl->state_dir = std::filesystem::absolute(options.state_dir);
  impl->state_dir_text = impl->state_dir.string();

  auto ca = CertificateAuthority::Create("fleetsim-ca");
  if (!ca) return std::unexpected(ca.error());
  impl->ca = std::move(*ca);
  // Needed only to sign the server certificate below, so it ends with this function.
  std::optional<CertificateAuthority> foreign_ca;
  if (options.untrusted_server_cert) {
    auto foreign = CertificateAuthority::Create("fleetsim-foreign-ca");
    if (!foreign) return std::unexpected(foreign.error());
    foreign_ca = std::move(*foreign);
  }
  // The choice concerns the server's certificate alone. Clients are still checked against
  // impl->ca, and the clusters are built with it too, so with the foreign CA a client that trusts
  // only ca.crt refuses the connection.
  const CertificateAuthority& server_ca = foreign_ca ? *foreign_ca : *impl->ca;
  auto server_cert = server_ca.IssueServer("fleetsim", {"127.0.0.1", "localhost"});
  if (!server_cert) return std::unexpected(server_cert.error());
  // Bound before the clusters are made, since they are created with the port, and port 0 gets its
  // real number only here.
  auto listener = internal::Listener::Bind(*server_cert, impl->ca->CertPEM(), options.port);
  if (!listener) return std::unexpected(listener.error());
  impl->listener = std::move(*listener);

  // Taken out first, because the next line moves the whole plan away.
  std::vector<Fault> faults = std::move(plan->faults);
  auto clusters = internal::Clusters::Create(std::move(*plan), *impl->ca, impl->listener->Port());
  if (!clusters) return std::unexpected(clusters.error());
  impl->clusters = std::move(*clusters);
  // Comes after the clusters exist, as AddFault looks up the cluster ids. One bad fault in the
  // fleet file fails the start.
  for (auto& f : faults)
    if (auto st = impl->AddFault(std::move(f)); !st) return std::unexpected(st.error());
  impl->router = std::make_unique<internal::Router>(*impl->clusters, impl->faults, impl->requests);

  if (auto st = WriteState(impl->state_dir, *impl->clusters, impl->ca->CertPEM(), fleet_text); !st)
    return std::unexpected(st.error());
  // The handler keeps a plain pointer to the router. It stays valid when `impl` moves into the
  // Fleet, because only the owning pointer moves, and ~Impl stops the listener before the router
  // goes.
  impl->listener->Run(
      [router = impl->router.get()](const httplib::Request& req, httplib::Response& res) {
        router->Dispatch(req, res);
      });
  // Written last, after Run has returned, so the server is already answering on this port when its
  // number reaches the file.
  if (auto st =
          platform::fs::ReplaceFile((impl->state_dir / "port").string(),
                                    std::to_string(impl->listener->Port()) + "\n", {.mode = 0644});
      !st)
    return std::unexpected(st.error());
  return std::unique_ptr<Fleet>(new Fleet(std::move(impl)));
}

int Fleet::Port() const {
  return impl_->listener->Port();
}
std::string Fleet::BaseURL() const {
  return fmt::format("https://127.0.0.1:{}", Port());
}
std::string Fleet::ServerURL(std::string_view id) const {
  return fmt::format("{}/clusters/{}", BaseURL(), id);
}
const std::string& Fleet::CACertPEM() const {
  return impl_->ca->CertPEM();
}
std::string Fleet::CACertPath() const {
  return (impl_->state_dir / "ca.crt").string();
}
std::string Fleet::ManagementKubeconfigPath() const {
  return (impl_->state_dir / "kubeconfig").string();
}
const std::string& Fleet::StateDir() const {
  return impl_->state_dir_text;
}
const FleetSpec& Fleet::Spec() const {
  return impl_->clusters->Spec();
}
const CertificateAuthority& Fleet::CA() const {
  return *impl_->ca;
}

platform::Result<std::string> Fleet::Kubeconfig(std::string_view id, Credential credential) const {
  return impl_->clusters->Kubeconfig(id, credential);
}

// The token is copied into the result, so the caller may keep it after the fleet is gone.
platform::Result<std::string> Fleet::Token(std::string_view id) const {
  auto c = impl_->clusters->Find(id);
  if (!c) return std::unexpected(c.error());
  return (*c)->token;
}

platform::Result<CertKey> Fleet::ClientCertificate(std::string_view id) const {
  auto c = impl_->clusters->Find(id);
  if (!c) return std::unexpected(c.error());
  return (*c)->client;
}

// Returns the records by value; a later ClearRequests does not touch a list already fetched.
std::vector<RequestRecord> Fleet::Requests() const {
  return impl_->requests.All();
}

void Fleet::ClearRequests() {
  impl_->requests.Clear();
}

platform::Status Fleet::SetFault(Fault fault) {
  return impl_->AddFault(std::move(fault));
}

void Fleet::ClearFaults() {
  impl_->faults.Clear();
}

// The text may hold several objects. All of it is parsed before the first is stored, so malformed
// text adds nothing, but when the store refuses one object, those added before it stay.
platform::Status Fleet::AddObject(std::string_view id, std::string_view object) {
  auto c = impl_->clusters->Find(id);
  if (!c) return std::unexpected(c.error());
  auto values = internal::ParseObjects(object);
  if (!values) return std::unexpected(values.error());
  for (auto& v : *values)
    if (auto st = (*c)->store->Add(std::move(v)); !st) return st;
  return {};
}

platform::Status Fleet::DeleteObject(std::string_view id, std::string_view api_version,
                                     std::string_view kind, std::string_view ns,
                                     std::string_view name) {
  auto c = impl_->clusters->Find(id);
  if (!c) return std::unexpected(c.error());
  return (*c)->store->Delete(api_version, kind, ns, name);
}

platform::Result<std::string> Fleet::GetObject(std::string_view id, std::string_view api_version,
                                               std::string_view kind, std::string_view ns,
                                               std::string_view name) const {
  auto c = impl_->clusters->Find(id);
  if (!c) return std::unexpected(c.error());
  return (*c)->store->Get(api_version, kind, ns, name);
}

void Fleet::Handle(std::string method, std::string path_prefix, Handler handler) {
  impl_->router->Add(std::move(method), std::move(path_prefix), std::move(handler));
}

}  // namespace fleetsim
