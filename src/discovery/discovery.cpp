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

}  // namespace

const platform::Error& ErrMissingManagementCluster() {
  static const platform::Error err(fmt::format(
      "unable to get ostrel management cluster under namespace: {}", kManagementNamespace));
  return err;
}

platform::Status FillScheme(kube::Scheme& scheme) {
  for (auto add :
       {kube::AddKubernetesBuiltins, capi::AddClusterAPIV1Beta1, capi::AddWelkraV1Beta1,
        capi::AddAWSV1Beta1, capi::AddAzureV1Beta1, capi::AddKubeadmControlPlaneV1Beta1}) {
    if (auto s = add(scheme); !s) return s;
  }
  return {};
}

platform::Result<Connection> StartUp(std::size_t max_response_bytes) {
  (void)ErrMissingManagementCluster();
  auto scheme = std::make_unique<kube::Scheme>();
  if (auto s = FillScheme(*scheme); !s) return std::unexpected(s.error());
  auto config = kube::LoadConfig();
  if (!config) return std::unexpected(config.error());
  config->MaxResponseBytes = max_response_bytes;
  auto client = kube::Client::New(*config);
  if (!client) return std::unexpected(client.error());
  auto objects = kube::ObjectClient::New(*client, *scheme);
  if (!objects) return std::unexpected(objects.error());
  return Connection{std::move(scheme), Management{*client, std::move(*objects)}};
}

platform::Result<Discovered> GetClusters(const Management& mgmt, const kube::Scheme& scheme,
                                         const kube::Timer& timer, std::optional<Shard> shard,
                                         const corvane::Settings& corvane) {
  collector::capi::Collector collector{mgmt.Client, &scheme};

  auto mgmt_list = platform::WithContext(collector.GetClusters(kManagementNamespace));
  if (!mgmt_list) return std::unexpected(mgmt_list.error());
  if (mgmt_list->empty()) return std::unexpected(ErrMissingManagementCluster());
  const capi::Cluster& mgmt_cluster = mgmt_list->front();
  const std::string mgmt_id = mgmt_cluster.Metadata.UID;
  const ObjectKey mgmt_key{mgmt_cluster.Metadata.Namespace, mgmt_cluster.Metadata.Name};

  std::string infra_kind;
  if (mgmt_cluster.InfrastructureRef) infra_kind = mgmt_cluster.InfrastructureRef->Kind;
  auto inspector = inspector::infra::NewInfraInspector(infra_kind, mgmt.Client, corvane);
  const std::string infra_type = inspector->GetInfraType();
  std::string infra_id;
  auto retried = kube::Retry(
      kInfraIDBackoff, [](const platform::Error&) { return true; },
      [&]() -> platform::Status {
        auto id = inspector->GetInfraID();
        infra_id = id.value_or(std::string());
        if (!id) {
          // What each attempt's steps say is said as it fails.
          plog::WriteContext(id.error());
          return std::unexpected(id.error().WithoutContext());
        }
        return {};
      },
      timer);
  if (!retried) plog::Warn(retried.error());

  auto all = platform::WithContext(collector.GetClusters(""));
  if (!all) return std::unexpected(all.error());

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
      plog::Warn("Unable to find the Ostrel version of cluster {}/{}", ns, name);
    }
    ++reads;
    auto secret = mgmt.ObjectClient.Get<kube::Secret>(ns, name + "-kubeconfig");
    if (!secret) {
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
    record.IsMgmtCluster = ns == kManagementNamespace;
    found.Records.push_back(std::move(record));
  }
  if (first_unreadable && unreadable == reads) return std::unexpected(*first_unreadable);
  return found;
}

}  // namespace discovery
