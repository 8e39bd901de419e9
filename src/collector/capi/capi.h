// Reads Cluster API objects through the dynamic client.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collector/capi/kinds.h"
#include "platform/kube/kube.h"
#include "platform/result.h"

namespace collector::capi {

using platform::kube::GroupVersionResource;

// Coordinates of every Cluster API resource the system reads.
extern const GroupVersionResource ClusterGVR;
extern const GroupVersionResource KubeadmControlPlaneGVR;
extern const GroupVersionResource MachineDeploymentGVR;
extern const GroupVersionResource WelkraClusterGVR;
extern const GroupVersionResource WelkraMachineTemplateGVR;
extern const GroupVersionResource AWSClusterGVR;
extern const GroupVersionResource AWSMachineTemplateGVR;
extern const GroupVersionResource AzureClusterGVR;
extern const GroupVersionResource AzureMachineTemplateGVR;

// A plain value of shared, thread-safe clients; every operation is one
// request, and every failure is returned with a line of context (its own
// text) for the one who reports it.
struct Collector {
  platform::kube::Client ClientSet;  // carried for its users; not read here
  platform::kube::Client DynamicClient;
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
