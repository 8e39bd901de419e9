// The clusters of a fleet: each one's spec, its objects and the credentials
// it accepts, and the kubeconfigs that reach it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "fleetsim/fleet_file.h"
#include "fleetsim/fleetsim.h"
#include "fleetsim/store.h"
#include "platform/result.h"

namespace fleetsim::internal {

class Clusters {
 public:
  struct Cluster {
    std::unique_ptr<Store> store;
    std::string user;  // the common name of its client certificate
    std::string token;
    CertKey client;
  };

  // The plan's clusters, served on 127.0.0.1:port, with credentials that ca
  // issues. Each store serves the kinds and holds the objects of the fleet
  // file; the management cluster's holds as well a Cluster object and a
  // kubeconfig secret for each cluster.
  static platform::Result<std::unique_ptr<Clusters>> Create(FleetPlan plan,
                                                            const CertificateAuthority& ca,
                                                            int port);
  Clusters(const Clusters&) = delete;
  Clusters& operator=(const Clusters&) = delete;

  const FleetSpec& Spec() const { return spec_; }
  // Fails for an id that is not in the fleet.
  platform::Result<Cluster*> Find(std::string_view id);
  platform::Result<const Cluster*> Find(std::string_view id) const;

  platform::Result<std::string> Kubeconfig(std::string_view id, Credential credential) const;

 private:
  Clusters(FleetSpec spec, const CertificateAuthority& ca, int port);
  platform::Status IssueCredentials();
  platform::Status BuildStores(FleetPlan& plan);
  std::string ServerURL(std::string_view id) const;
  Value ClusterObject(const ClusterSpec& s) const;
  platform::Result<Value> KubeconfigSecretObject(const ClusterSpec& s) const;

  const FleetSpec spec_;
  const CertificateAuthority ca_;
  const int port_;
  std::map<std::string, Cluster, std::less<>> clusters_;
};

}  // namespace fleetsim::internal
