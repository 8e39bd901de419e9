// Reads Cluster API objects through the dynamic client.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collector/capi/kinds.h"
#include "platform/kube/kube.h"
#include "platform/result.h"
#include "schemas/registry.h"

namespace collector::capi {

using platform::kube::GroupVersionResource;

// The resource a record type is built from (the registry has them all).
GroupVersionResource ResourceOf(const schemas::RecordKind& kind);

// Coordinates of the Cluster API resources read besides the record types'.
extern const GroupVersionResource ClusterGVR;  // the Cluster record type's, for discovery
extern const GroupVersionResource KubeadmControlPlaneGVR;
extern const GroupVersionResource MachineDeploymentGVR;

// A plain value of shared, thread-safe clients; every operation is one
// request, and every failure is returned with a line of context (its own
// text) for the one who reports it.
struct Collector {
  platform::kube::Client Client;  // serves typed and dynamic reads alike
  const platform::kube::Scheme* Scheme = nullptr;

  platform::Result<std::vector<Cluster>> GetClusters(std::string_view ns) const;
  // The listed objects as one JSON array of their complete forms.
  platform::Result<std::string> GetResourcesListInJSON(const GroupVersionResource& gvr,
                                                       std::string_view ns) const;
  platform::Result<KubeadmControlPlane> GetKubeadmControlPlane(std::string_view name,
                                                               std::string_view ns) const;
  platform::Result<MachineDeployment> GetMachineDeployment(std::string_view name,
                                                           std::string_view ns) const;
};

}  // namespace collector::capi
