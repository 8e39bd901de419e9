/*
 * Lists the clusters known to a management cluster and turns each ready one into a record with its
 * kubeconfig. StartUp comes first: it fills the process-wide scheme and keeps the management
 * connection, without which the short GetClusters returns an error. The long GetClusters takes
 * connection, scheme and timer as arguments, identifies the management cluster and its
 * infrastructure, then reads one Secret for each ready cluster of the shard.
 */
#include "discovery/discovery.h"

#include <chrono>
#include <optional>

#include "collector/capi/capi.h"
#include "inspector/infra/infra.h"
#include "inspector/infra/providers/providers.h"
#include "platform/log/log.h"

namespace discovery {

using clusters::Cluster;
using clusters::ObjectKey;

namespace plog = platform::log;
namespace kube = platform::kube;
namespace capi = collector::capi;

namespace {

constexpr char kReadyPhase[] = "Provisioned";
constexpr char kVersionAnnotation[] = "OSTRELVERSION";
constexpr char kKubeconfigKey[] = "value";

// The infrastructure identity is the one thing retried: 3 attempts, 1 s apart
// with up to 10% jitter.
const kube::Backoff kInfraIDBackoff{3, std::chrono::seconds(1), 1.0, 0.1, {}};

// A static inside a function is built at its first use, so code running during static
// initialization of other files can call it too.
kube::Scheme& TheScheme() {
  static kube::Scheme scheme;
  return scheme;
}

std::optional<Management>& TheManagement() {
  static std::optional<Management> mgmt;
  return mgmt;
}

}  // namespace

const platform::Error& ErrMissingManagementCluster() {
  static const platform::Error err(fmt::format(
      "unable to get ostrel management cluster under namespace: {}", kManagementNamespace));
  return err;
}

const kube::Scheme& SharedScheme() {
  return TheScheme();
}

// Stops at the first failure, leaving the scheme with the types added so far.
platform::Status FillScheme(kube::Scheme& scheme) {
  for (auto add :
       {kube::AddKubernetesBuiltins, capi::AddClusterAPIV1Beta1, capi::AddWelkraV1Beta1,
        capi::AddAWSV1Beta1, capi::AddAzureV1Beta1, capi::AddKubeadmControlPlaneV1Beta1}) {
    if (auto s = add(scheme); !s) return s;
  }
  return {};
}

// The scheme is filled before the object client is built on it, and the connection is stored last,
// so a failed start leaves TheManagement as it was.
platform::Status StartUp() {
  (void)ErrMissingManagementCluster();
  if (auto s = FillScheme(TheScheme()); !s) return s;
  if (auto s = inspector::infra::providers::InitScheme(); !s) return s;
  auto config = kube::LoadConfig();
  if (!config) return std::unexpected(config.error());
  auto client = kube::Client::New(*config);
  if (!client) return std::unexpected(client.error());
  auto objects = kube::ObjectClient::New(*client, TheScheme());
  if (!objects) return std::unexpected(objects.error());
  // One client serves as both ClientSet and DynamicClient.
  TheManagement() = Management{*client, *client, std::move(*objects)};
  return {};
}

platform::Result<Discovered> GetClusters(std::optional<Shard> shard) {
  if (!TheManagement()) return platform::Fail("the management connection was not built");
  return GetClusters(*TheManagement(), TheScheme(), kube::RealTimer(), shard);
}

platform::Result<Discovered> GetClusters(const Management& mgmt, const kube::Scheme& scheme,
                                         const kube::Timer& timer, std::optional<Shard> shard) {
  collector::capi::Collector collector{mgmt.ClientSet, mgmt.DynamicClient, &scheme};

  auto mgmt_list = collector.GetClusters(kManagementNamespace);
  if (!mgmt_list) {
    plog::Error(mgmt_list.error());
    return std::unexpected(mgmt_list.error());
  }
  if (mgmt_list->empty()) return std::unexpected(ErrMissingManagementCluster());
  // If the management namespace holds several clusters, the first one listed is taken.
  const capi::Cluster& mgmt_cluster = mgmt_list->front();
  const std::string mgmt_id = mgmt_cluster.Metadata.UID;
  const ObjectKey mgmt_key{mgmt_cluster.Metadata.Namespace, mgmt_cluster.Metadata.Name};

  std::string infra_kind;
  if (mgmt_cluster.InfrastructureRef) infra_kind = mgmt_cluster.InfrastructureRef->Kind;
  auto inspector =
      inspector::infra::NewInfraInspector(infra_kind, mgmt.ClientSet, mgmt.DynamicClient);
  const std::string infra_type = inspector->GetInfraType();
  std::string infra_id;
  // The predicate accepts any error, so each failure is retried until the three attempts are used
  // up.
  auto retried = kube::Retry(
      kInfraIDBackoff, [](const platform::Error&) { return true; },
      [&]() -> platform::Status {
        auto id = inspector->GetInfraID();
        // Cleared again on failure, so after the last failed attempt the id is empty. That only
        // logs a warning: the records are still made, with an empty InfraID.
        infra_id = id.value_or(std::string());
        if (!id) return std::unexpected(id.error());
        return {};
      },
      timer);
  if (!retried) plog::Warn(retried.error());

  auto all = collector.GetClusters("");
  if (!all) {
    plog::Error(all.error());
    return std::unexpected(all.error());
  }

  // Filtering before the loop means a shard reads only the Secrets of its own clusters. The
  // management cluster was looked up separately above, so its identity is known even when it
  // belongs to another shard.
  if (shard) *all = FilterShard(std::move(*all), *shard);

  Discovered found;
  found.Clusters.reserve(all->size());
  // Only a fleet whose every Secret read fails (no permission at all, say)
  // ends the run; one Secret that cannot be read costs its cluster alone.
  std::optional<platform::Error> first_unreadable;
  std::size_t reads = 0, unreadable = 0;
  for (const capi::Cluster& c : *all) {
    const auto& ns = c.Metadata.Namespace;
    const auto& name = c.Metadata.Name;
    // Added before the checks, so a skipped cluster is reported as well: kRecord stands unless a
    // branch below replaces it.
    Found& f = found.Clusters.emplace_back(Found{ObjectKey{ns, name}, Finding::kRecord});
    if (c.Phase != kReadyPhase || !c.ControlPlaneReady) {
      plog::Warn("The cluster {}/{} is not ready", ns, name);
      f.What = Finding::kNotReady;
      continue;
    }
    std::string version;
    if (auto it = c.Metadata.Annotations.find(kVersionAnnotation);
        it != c.Metadata.Annotations.end()) {
      version = it->second;
    } else {
      // A missing version does not cost the cluster its record; the field stays empty.
      plog::Warn("Unable to find the Ostrel version of cluster {}/{}", ns, name);
    }
    ++reads;
    auto secret = mgmt.ObjectClient.Get<kube::Secret>(ns, name + "-kubeconfig");
    if (!secret) {
      // A missing Secret counts as a read but not as unreadable, since the server did answer.
      if (secret.error().code() == platform::ErrorCode::kNotFound) {
        plog::Warn("The kubeconfig of cluster {}/{} is not found", ns, name);
        f.What = Finding::kNoKubeconfig;
        continue;
      }
      plog::Error(secret.error());
      if (!first_unreadable) first_unreadable = secret.error();
      ++unreadable;
      f.What = Finding::kUnreadableSecret;
      continue;
    }
    auto value = secret->Data.find(kKubeconfigKey);
    if (value == secret->Data.end()) {
      plog::Warn("Cluster {} under namespace {} does not have kubeconfig ready.", name, ns);
      f.What = Finding::kNoKubeconfig;
      continue;
    }
    Cluster record;
    record.MgmtClusterID = mgmt_id;
    record.MgmtClusterObjectKey = mgmt_key;
    record.ClusterID = c.Metadata.UID;
    record.ObjectKey = f.Key;
    record.InfraType = infra_type;
    record.InfraID = infra_id;
    record.OstrelVersion = std::move(version);
    record.Kubeconfig = std::move(value->second);
    record.Scheme = &scheme;
    // True for any cluster in the management namespace, not just the one whose identity was taken
    // above.
    record.IsMgmtCluster = ns == kManagementNamespace;
    found.Records.push_back(std::move(record));
  }
  // Three reads that all fail return the first error; two failures and one missing Secret still
  // return the findings. With no ready cluster there are no reads and no error, so the run
  // succeeds without records.
  if (first_unreadable && unreadable == reads) return std::unexpected(*first_unreadable);
  return found;
}

}  // namespace discovery
