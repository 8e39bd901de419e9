// Cluster-API object processing: the management cluster's Cluster API
// objects, read through a Collector and sent as records.
#pragma once

#include <string_view>
#include <vector>

#include "clusters/cluster.h"
#include "collector/capi/capi.h"
#include "collector/capi/kinds.h"
#include "platform/kube/kube.h"
#include "platform/result.h"
#include "schemas/record_list.h"

namespace process {

// What enrichCluster reads of the management cluster: one control plane and
// one machine deployment per Cluster record. The Collector of the running
// call serves it; ostrel-records serves it from a file.
class ClusterLookup {
 public:
  virtual ~ClusterLookup() = default;
  virtual platform::Result<collector::capi::KubeadmControlPlane> GetKubeadmControlPlane(
      std::string_view name, std::string_view ns) const = 0;
  virtual platform::Result<collector::capi::MachineDeployment> GetMachineDeployment(
      std::string_view name, std::string_view ns) const = 0;
};

// A Collector as the lookup of one call.
class CollectorLookup : public ClusterLookup {
 public:
  explicit CollectorLookup(const collector::capi::Collector& collector) : collector_(collector) {}
  platform::Result<collector::capi::KubeadmControlPlane> GetKubeadmControlPlane(
      std::string_view name, std::string_view ns) const override {
    return collector_.GetKubeadmControlPlane(name, ns);
  }
  platform::Result<collector::capi::MachineDeployment> GetMachineDeployment(
      std::string_view name, std::string_view ns) const override {
    return collector_.GetMachineDeployment(name, ns);
  }

 private:
  const collector::capi::Collector& collector_;
};

// Stamps every Cluster record, then fills its control plane and
// "<name>-md-0" machine deployment references from lookup. Every record is
// visited; the failed lookups come back as one combined error.
platform::Status enrichCluster(schemas::RecordList& records, const clusters::Cluster& cluster,
                               const ClusterLookup& lookup);

// enrichCluster's lookups alone. Each failed one is logged at ERROR with the
// name of the Cluster it was for, and that record keeps what it had.
platform::Status lookUpClusterRefs(schemas::RecordList& records, const ClusterLookup& lookup);

// The resources to read for the cluster: Clusters, then its infrastructure
// provider's clusters and machine templates.
std::vector<platform::kube::GroupVersionResource> getGVRsToProcess(
    const clusters::Cluster& cluster);

// Reads, enriches and sends every resource of getGVRsToProcess, reaching
// the cluster by its kubeconfig under policy; a failing resource never stops
// the others. The failures come back combined.
platform::Status ClusterAPIObjectsData(const clusters::Cluster& cluster,
                                       std::string_view datastore_url,
                                       const platform::kube::KubeconfigPolicy& policy);

}  // namespace process
