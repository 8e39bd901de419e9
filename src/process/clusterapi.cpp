/*
 * Reads the Cluster API objects of a management cluster, turns each resource list into a request
 * body and sends it to the datastore. ClusterAPIObjectsData drives this: getGVRsToProcess picks
 * the resources by infra type, kGVRTable gives each its record type and enricher kind, and
 * MakeRequestBody calls the enriching lambda back while it builds the body. Cluster records are
 * also completed from their control plane and machine deployment, read through the same collector.
 * A kubeconfig or client failure ends the call at once; later failures are gathered per resource
 * and returned combined.
 */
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

enum class EnricherKind { kCluster, kCommon };

// The row holds the address of a GVR and not a copy, so the table does not depend on the GVR
// constants being initialised before it. type is a key for FindRecordType: a misspelt one shows
// only at run time, as a "no record type" failure.
struct GVRRow {
  const kube::GroupVersionResource* gvr;
  const char* type;       // the record type of gvrSchemaTypes
  EnricherKind enricher;  // gvrEnrichers
};

// gvrSchemaTypes and gvrEnrichers in one table.
const GVRRow kGVRTable[] = {
    {&capi::ClusterGVR, "Cluster", EnricherKind::kCluster},
    {&capi::WelkraClusterGVR, "WelkraCluster", EnricherKind::kCommon},
    {&capi::WelkraMachineTemplateGVR, "WelkraMachineTemplate", EnricherKind::kCommon},
    {&capi::AWSClusterGVR, "AWSCluster", EnricherKind::kCommon},
    {&capi::AWSMachineTemplateGVR, "AWSMachineTemplate", EnricherKind::kCommon},
    {&capi::AzureClusterGVR, "AzureCluster", EnricherKind::kCommon},
    {&capi::AzureMachineTemplateGVR, "AzureMachineTemplate", EnricherKind::kCommon},
};

// Compares the values behind the pointers, because callers pass copies. A GVR added to
// getGVRsToProcess needs a row in the table too, or its list is fetched and then reported as a
// failure.
const GVRRow* FindRow(const kube::GroupVersionResource& gvr) {
  for (const auto& row : kGVRTable) {
    if (*row.gvr == gvr) return &row;
  }
  return nullptr;
}

void CopyRef(schemas::TypedRef& to, const kube::ObjectReference& from) {
  to.Kind = from.Kind;
  to.Name = from.Name;
}

}  // namespace

// Stamping comes first, and its failure ends the call before any lookup is made.
// ClusterAPIObjectsData runs the two steps itself instead: a lookup failure returned from an
// enricher would make MakeBatch drop the whole list.
platform::Status enrichCluster(schemas::RecordList& records, const clusters::Cluster& cluster,
                               const ClusterLookup& lookup) {
  if (auto s = commonEnricher(records, cluster); !s) {
    plog::Error(s.error());
    return s;
  }
  return lookUpClusterRefs(records, lookup);
}

platform::Status lookUpClusterRefs(schemas::RecordList& records, const ClusterLookup& lookup) {
  // As gives null when the list holds another record type, so a wrong list is turned away before
  // any lookup.
  auto* list = records.As<schemas::Cluster>();
  if (list == nullptr) return platform::Fail("enrichCluster: the records are not Cluster records");
  std::vector<platform::Status> failures;
  for (auto& item : *list) {
    if (!item) continue;  // a null of the source
    schemas::Cluster& r = *item;
    const std::string& ns = r.Metadata.Namespace;
    auto& cp = r.Spec.ControlPlaneRef;
    if (auto found = lookup.GetKubeadmControlPlane(cp.Name, ns); found) {
      // An absent replica count leaves the record's value alone rather than setting it to zero.
      if (found->Replicas) cp.Replicas = *found->Replicas;
      cp.K8SVersion = found->Version;
      CopyRef(cp.InfrastructureTemplate, found->InfrastructureRef);
    } else {
      plog::Error("Cluster {}/{} goes without its control plane: {}", ns, r.Metadata.Name,
                  found.error().message());
      // The loop goes on to the machine deployment after this, so one Cluster can add two
      // failures.
      failures.push_back(std::unexpected(found.error()));
    }
    auto& md = r.Spec.MachineDeploymentRef;
    // The name is derived, not read from a reference: Cluster "demo" looks for "demo-md-0" in its
    // own namespace. It is set before the lookup and so stays in the record even when nothing is
    // found.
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

// The infra type must match exactly, case included. "AWSCluster" gives three entries: Clusters,
// AWS clusters and AWS machine templates; an unknown type gives Clusters alone and is no error.
std::vector<kube::GroupVersionResource> getGVRsToProcess(const clusters::Cluster& cluster) {
  plog::Info("Getting the GVRs to process for cluster: {}", cluster.ObjectKey);
  std::vector<kube::GroupVersionResource> gvrs{capi::ClusterGVR};
  const std::string& infra = cluster.InfraType;
  if (infra == "AWSCluster") {
    gvrs.insert(gvrs.end(), {capi::AWSClusterGVR, capi::AWSMachineTemplateGVR});
  } else if (infra == "AzureCluster") {
    gvrs.insert(gvrs.end(), {capi::AzureClusterGVR, capi::AzureMachineTemplateGVR});
  } else if (infra == "WelkraCluster") {
    gvrs.insert(gvrs.end(), {capi::WelkraClusterGVR, capi::WelkraMachineTemplateGVR});
  } else {
    plog::Warn("The infraType {} is not supported. Only clusters resource will be processed",
               infra);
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
  const capi::Collector collector{*client, *client, cluster.Scheme};
  // CollectorLookup keeps only a reference, so collector has to outlive it.
  const CollectorLookup lookup(collector);

  std::vector<platform::Status> failures;
  for (const auto& gvr : getGVRsToProcess(cluster)) {
    auto json = collector.GetResourcesListInJSON(gvr, "");
    if (!json) {
      plog::Error(json.error());
      failures.push_back(std::unexpected(json.error()));
      continue;
    }
    const GVRRow* row = FindRow(gvr);
    // A GVR without a row and a row whose type is not registered both end as null here. Past the
    // check below, row is known to be non-null, which the lambda relies on.
    const schemas::RecordType* type = row ? schemas::FindRecordType(row->type) : nullptr;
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
    // MakeBatch calls this once per decoded piece of the list, so enricher_failed lives outside it
    // and stays set once any piece fails.
    auto enrich = [&](schemas::RecordList& records, const clusters::Cluster& c) {
      auto s = commonEnricher(records, c);
      if (!s) {
        if (row->enricher == EnricherKind::kCluster) plog::Error(s.error());
        enricher_failed = true;
        return s;
      }
      // The result is discarded on purpose: each failed lookup has been logged, and returning it
      // would cost the whole list.
      if (row->enricher == EnricherKind::kCluster) (void)lookUpClusterRefs(records, lookup);
      return s;
    };
    auto body = MakeRequestBody(*type, *json, cluster, enrich);
    if (!body) {
      // With the flag unset the enricher never failed, so the error is one of decoding and has to
      // be reported here.
      if (!enricher_failed) failures.push_back(std::unexpected(body.error()));
      continue;
    }
    if (auto sent = sendData(*body, datastore_url); !sent) failures.push_back(sent);
  }
  return utils::NewCombinedError(failures);
}

}  // namespace process
