#include "process/clusterapi.h"

#include <string>

#include "platform/log/log.h"
#include "process/enrich.h"
#include "process/records.h"
#include "process/send_data.h"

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
    return platform::Fail(std::move(s.error()).AddContext());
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
      plog::WriteContext(found.error());
      plog::Error("Cluster {}/{} goes without its control plane: {}", ns, r.Metadata.Name,
                  found.error().message());
      failures.push_back(std::unexpected(found.error().WithoutContext()));
    }
    auto& md = r.Spec.MachineDeploymentRef;
    md.Name = r.Metadata.Name + "-md-0";
    if (auto found = lookup.GetMachineDeployment(md.Name, ns); found) {
      if (found->Replicas) md.Replicas = *found->Replicas;
      if (found->Version) md.K8SVersion = *found->Version;
      CopyRef(md.InfrastructureTemplate, found->InfrastructureRef);
    } else {
      plog::WriteContext(found.error());
      plog::Error("Cluster {}/{} goes without its machine deployment: {}", ns, r.Metadata.Name,
                  found.error().message());
      failures.push_back(std::unexpected(found.error().WithoutContext()));
    }
  }
  return platform::Combine(failures);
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

Processed ClusterAPIObjectsData(const clusters::Cluster& cluster, Uploader& uploader,
                                const kube::KubeconfigPolicy& policy,
                                std::size_t max_response_bytes) {
  Processed done;
  auto config = kube::ConfigFromKubeconfig(cluster.Kubeconfig, policy);
  if (!config) {
    done.status = platform::WithContext<void>(std::unexpected(config.error()));
    return done;
  }
  config->MaxResponseBytes = max_response_bytes;
  auto client = kube::Client::New(*config);
  if (!client) {
    done.status = platform::WithContext<void>(std::unexpected(client.error()));
    return done;
  }
  const capi::Collector collector{*client, cluster.Scheme};
  const CollectorLookup lookup(collector);

  // A failing resource never stops the others, and what is said of it is
  // said as it fails: the failures go on without their context.
  std::vector<platform::Status> failures;
  const auto failed = [&](const platform::Error& e) {
    plog::WriteContext(e);
    failures.push_back(std::unexpected(e.WithoutContext()));
  };
  for (const auto& gvr : getGVRsToProcess(cluster)) {
    auto json = collector.GetResourcesListInJSON(gvr, "");
    if (!json) {
      failed(platform::Error(json.error()).AddContext());
      continue;
    }
    const schemas::RecordType* type =
        schemas::FindRecordTypeByResource(gvr.Group, gvr.Version, gvr.Resource);
    if (type == nullptr) {
      failed(platform::Error(fmt::format("no record type for {}", gvr.String())).AddContext());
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
    auto batch = MakeBatch(*type, *json, cluster, enrich);
    if (!batch) {
      if (enricher_failed) {
        plog::WriteContext(batch.error());
      } else {
        failed(batch.error());
      }
      continue;
    }
    if (auto sent = sendData(uploader, batch->body, batch->records); sent) {
      done.sent += *sent;
    } else {
      failed(sent.error());
    }
  }
  done.status = platform::Combine(failures);
  return done;
}

}  // namespace process
