#include "process/clusterapi.h"

#include <string>

#include "platform/log/log.h"
#include "process/enrich.h"
#include "process/records.h"
#include "process/send_data.h"
#include "utils/errors.h"

namespace process {

namespace plog = platform::log;
namespace kube = platform::kube;
namespace capi = collector::capi;

namespace {

void CopyRef(schemas::TypedRef& to, const kube::ObjectReference& from) {
  to.Kind = from.Kind;
  to.Name = from.Name;
}

}  // namespace

platform::Status enrichCluster(schemas::RecordList& records, const clusters::Cluster& cluster,
                               const ClusterLookup& lookup) {
  if (auto s = commonEnricher(records, cluster); !s) {
    plog::Error(s.error());
    return s;
  }
  return LookUpClusterRefs(records, lookup);
}

platform::Status LookUpClusterRefs(schemas::RecordList& records, const ClusterLookup& lookup) {
  auto* list = records.As<schemas::Cluster>();
  if (list == nullptr) return platform::Fail("enrichCluster: the records are not Cluster records");
  std::vector<platform::Status> failures;
  for (auto& item : *list) {
    if (!item) continue;  // a null of the source
    schemas::Cluster& r = *item;
    const std::string& ns = r.Metadata.Namespace;
    auto& cp = r.Spec.ControlPlaneRef;
    if (auto found = lookup.GetKubeadmControlPlane(cp.Name, ns); found) {
      if (found->Replicas) cp.Replicas = *found->Replicas;
      cp.K8SVersion = found->Version;
      CopyRef(cp.InfrastructureTemplate, found->InfrastructureRef);
    } else {
      plog::Error("Cluster {}/{} goes without its control plane: {}", ns, r.Metadata.Name,
                  found.error().message());
      failures.push_back(std::unexpected(found.error()));
    }
    auto& md = r.Spec.MachineDeploymentRef;
    md.Name = r.Metadata.Name + "-md-0";
    if (auto found = lookup.GetMachineDeployment(md.Name, ns); found) {
      if (found->Replicas) md.Replicas = *found->Replicas;
      if (found->Version) md.K8SVersion = *found->Version;
      CopyRef(md.InfrastructureTemplate, found->InfrastructureRef);
    } else {
      plog::Error("Cluster {}/{} goes without its machine deployment: {}", ns, r.Metadata.Name,
                  found.error().message());
      failures.push_back(std::unexpected(found.error()));
    }
  }
  return utils::NewCombinedError(failures);
}

std::vector<kube::GroupVersionResource> getGVRsToProcess(const clusters::Cluster& cluster) {
  plog::Info("Getting the GVRs to process for cluster: {}", cluster.ObjectKey);
  // Clusters first, then what the cluster's provider adds, in registry order.
  const schemas::Provider provider = schemas::ProviderOf(cluster.InfraType);
  std::vector<kube::GroupVersionResource> gvrs;
  for (const schemas::RecordKind& kind : schemas::kRecordKinds) {
    const bool from_capi = kind.result_file.empty();
    if (from_capi && (kind.provider == schemas::Provider::kNone || kind.provider == provider)) {
      gvrs.push_back(capi::ResourceOf(kind));
    }
  }
  if (provider == schemas::Provider::kNone) {
    plog::Warn("The infraType {} is not supported. Only clusters resource will be processed",
               cluster.InfraType);
  }
  return gvrs;
}

platform::Status ClusterAPIObjectsData(const clusters::Cluster& cluster,
                                       std::string_view datastore_url,
                                       const kube::KubeconfigPolicy& policy) {
  auto config = kube::ConfigFromKubeconfig(cluster.Kubeconfig, policy);
  if (!config) {
    plog::Error(config.error());
    return std::unexpected(config.error());
  }
  auto client = kube::Client::New(*config);
  if (!client) {
    plog::Error(client.error());
    return std::unexpected(client.error());
  }
  const capi::Collector collector{*client, cluster.Scheme};
  const CollectorLookup lookup(collector);

  std::vector<platform::Status> failures;
  for (const auto& gvr : getGVRsToProcess(cluster)) {
    auto json = collector.GetResourcesListInJSON(gvr, "");
    if (!json) {
      plog::Error(json.error());
      failures.push_back(std::unexpected(json.error()));
      continue;
    }
    const schemas::RecordType* type =
        schemas::FindRecordTypeByResource(gvr.Group, gvr.Version, gvr.Resource);
    if (type == nullptr) {
      auto err = platform::Error(fmt::format("no record type for {}", gvr.String()));
      plog::Error(err);
      failures.push_back(std::unexpected(err));
      continue;
    }
    // A failed enricher drops its list unsent; its causes are logged already
    // and it is not one of the call's failures. A Cluster whose control plane
    // or "-md-0" machine deployment is not found (one built from a
    // ClusterClass, say) is no such failure: its record goes without what
    // was not found, and the other records are not held back for it.
    bool enricher_failed = false;
    const bool cluster_records = type->enricher == schemas::EnricherKind::kCluster;
    const Enricher stamp = cluster_records ? commonEnricher : EnricherFor(*type);
    auto enrich = [&](schemas::RecordList& records, const clusters::Cluster& c) {
      auto s = stamp(records, c);
      if (!s) {
        if (cluster_records) plog::Error(s.error());
        enricher_failed = true;
        return s;
      }
      if (cluster_records) (void)LookUpClusterRefs(records, lookup);
      return s;
    };
    auto body = MakeRequestBody(*type, *json, cluster, enrich);
    if (!body) {
      if (!enricher_failed) failures.push_back(std::unexpected(body.error()));
      continue;
    }
    if (auto sent = sendData(*body, datastore_url); !sent) failures.push_back(sent);
  }
  return utils::NewCombinedError(failures);
}

}  // namespace process
