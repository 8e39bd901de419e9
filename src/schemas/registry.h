// The record types as both programs know them: the wire contract between the
// collector, which builds and sends records, and the datastore, which stores
// them. Where a record type's records come from, how they are enriched, which
// table holds them and which identity fields they carry is said here once;
// the collector's processing, the Cluster API reader, the inspector factory,
// the datastore and the test sink all read this table. Standard headers only,
// so the datastore may include it without the collector's code.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace schemas {

// What runs over a list of records between decoding and encoding.
enum class EnricherKind {
  kCommon,      // stamps "@table" and the shared fields
  kReplicaSet,  // stamps, then "deploymentRef"
  kPod,         // stamps, then "replicaSetRef" and "numOfVolumes"
  kCluster,     // stamps, then the control plane and machine deployment lookups
};

// The infrastructure providers the system knows: each has an inspector, and
// its own Cluster API objects are read from a management cluster on it.
enum class Provider { kNone, kWelkra, kAWS, kAzure };

struct ProviderInfo {
  Provider provider;
  std::string_view infra_kind;  // the kind of its infrastructure cluster: a cluster's InfraType
};

inline constexpr std::array<ProviderInfo, 3> kProviders{{
    {Provider::kWelkra, "WelkraCluster"},
    {Provider::kAWS, "AWSCluster"},
    {Provider::kAzure, "AzureCluster"},
}};

// The provider whose infrastructure kind this is (exact text); kNone if none.
constexpr Provider ProviderOf(std::string_view infra_kind) {
  for (const ProviderInfo& p : kProviders) {
    if (p.infra_kind == infra_kind) return p.provider;
  }
  return Provider::kNone;
}

// The infrastructure kind of a provider; "" for kNone.
constexpr std::string_view InfraKindOf(Provider provider) {
  for (const ProviderInfo& p : kProviders) {
    if (p.provider == provider) return p.infra_kind;
  }
  return {};
}

struct RecordKind {
  std::string_view name;  // the record type's name: "Pod", "CsiDriver", "AWSCluster", ...
  // The Kubernetes resource the records are built from.
  std::string_view group;  // "" for the core group
  std::string_view version;
  std::string_view resource;
  // The diagnostics tool's result file that holds the objects; "" for the
  // types read from the management cluster's Cluster API objects instead.
  std::string_view result_file;
  std::string_view table;  // "@table"
  EnricherKind enricher;
  // The provider whose management clusters alone have these objects; kNone
  // for the types every cluster has.
  Provider provider;
};

namespace internal {
inline constexpr std::string_view kCapi = "cluster.x-k8s.io";
inline constexpr std::string_view kInfra = "infrastructure.cluster.x-k8s.io";
inline constexpr std::string_view kRbac = "rbac.authorization.k8s.io";
}  // namespace internal

// All twenty, in the order of the datastore's table list.
inline constexpr std::array<RecordKind, 20> kRecordKinds{{
    // clang-format off
    {"Namespace", "", "v1", "namespaces", "core_v1_namespaces.json", "ostrel_namespaces",
     EnricherKind::kCommon, Provider::kNone},
    {"Node", "", "v1", "nodes", "core_v1_nodes.json", "ostrel_nodes",
     EnricherKind::kCommon, Provider::kNone},
    {"CustomResourceDefinition", "apiextensions.k8s.io", "v1", "customresourcedefinitions",
     "apiextensions.k8s.io_v1_customresourcedefinitions.json", "ostrel_crds",
     EnricherKind::kCommon, Provider::kNone},
    {"Deployment", "apps", "v1", "deployments", "apps_v1_deployments.json", "ostrel_deployments",
     EnricherKind::kCommon, Provider::kNone},
    {"ReplicaSet", "apps", "v1", "replicasets", "apps_v1_replicasets.json", "ostrel_replicasets",
     EnricherKind::kReplicaSet, Provider::kNone},
    {"Pod", "", "v1", "pods", "core_v1_pods.json", "ostrel_pods",
     EnricherKind::kPod, Provider::kNone},
    {"Service", "", "v1", "services", "core_v1_services.json", "ostrel_services",
     EnricherKind::kCommon, Provider::kNone},
    {"ConfigMap", "", "v1", "configmaps", "core_v1_configmaps.json", "ostrel_configmaps",
     EnricherKind::kCommon, Provider::kNone},
    {"CsiDriver", "storage.k8s.io", "v1", "csidrivers", "storage.k8s.io_v1_csidrivers.json",
     "ostrel_csi", EnricherKind::kCommon, Provider::kNone},
    {"ClusterRole", internal::kRbac, "v1", "clusterroles",
     "rbac.authorization.k8s.io_v1_clusterroles.json", "ostrel_clusterroles",
     EnricherKind::kCommon, Provider::kNone},
    {"Role", internal::kRbac, "v1", "roles", "rbac.authorization.k8s.io_v1_roles.json",
     "ostrel_roles", EnricherKind::kCommon, Provider::kNone},
    // There is no table of cluster role bindings: they share the roles'.
    {"ClusterRoleBinding", internal::kRbac, "v1", "clusterrolebindings",
     "rbac.authorization.k8s.io_v1_clusterrolebindings.json", "ostrel_clusterroles",
     EnricherKind::kCommon, Provider::kNone},
    {"RoleBinding", internal::kRbac, "v1", "rolebindings",
     "rbac.authorization.k8s.io_v1_rolebindings.json", "ostrel_rolebindings",
     EnricherKind::kCommon, Provider::kNone},
    {"Cluster", internal::kCapi, "v1beta1", "clusters", "", "ostrel_clusters",
     EnricherKind::kCluster, Provider::kNone},
    {"WelkraCluster", internal::kInfra, "v1beta1", "welkraclusters", "", "ostrel_welkraclusters",
     EnricherKind::kCommon, Provider::kWelkra},
    {"WelkraMachineTemplate", internal::kInfra, "v1beta1", "welkramachinetemplates", "",
     "ostrel_welkramachinetemplates", EnricherKind::kCommon, Provider::kWelkra},
    {"AWSCluster", internal::kInfra, "v1beta1", "awsclusters", "", "ostrel_awsclusters",
     EnricherKind::kCommon, Provider::kAWS},
    {"AWSMachineTemplate", internal::kInfra, "v1beta1", "awsmachinetemplates", "",
     "ostrel_awsmachinetemplates", EnricherKind::kCommon, Provider::kAWS},
    {"AzureCluster", internal::kInfra, "v1beta1", "azureclusters", "", "ostrel_azureclusters",
     EnricherKind::kCommon, Provider::kAzure},
    {"AzureMachineTemplate", internal::kInfra, "v1beta1", "azuremachinetemplates", "",
     "ostrel_azuremachinetemplates", EnricherKind::kCommon, Provider::kAzure},
    // clang-format on
}};

// By name; nullptr if unknown.
constexpr const RecordKind* FindRecordKind(std::string_view name) {
  for (const RecordKind& k : kRecordKinds) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

// The key under which every record names its table.
inline constexpr std::string_view kTableKey = "@table";

// The identity members every record carries, in the order they are written;
// the datastore gives each a column of its own.
inline constexpr std::array<std::string_view, 9> kSharedFields = {
    "clusterName", "clusterID",     "mgmtClusterName",          "ostrelInstanceID", "infraType",
    "infraID",     "ostrelVersion", "entitlementAccountNumber", "envType"};

// The request headers that tell which collection a batch is of: the
// collector's run (a random version 4 UUID per run and shard) and, in a
// sharded run, its shard as "I/N".
inline constexpr std::string_view kRunIdHeader = "X-Ostrel-Run-Id";
inline constexpr std::string_view kShardHeader = "X-Ostrel-Shard";

namespace internal {

constexpr bool TableBefore(std::size_t row) {
  for (std::size_t i = 0; i < row; ++i) {
    if (kRecordKinds[i].table == kRecordKinds[row].table) return true;
  }
  return false;
}

constexpr std::size_t CountTables() {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kRecordKinds.size(); ++i) n += TableBefore(i) ? 0 : 1;
  return n;
}

}  // namespace internal

// Every table a record goes to, each once, in the order of kRecordKinds.
inline constexpr auto kTables = [] {
  std::array<std::string_view, internal::CountTables()> out{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < kRecordKinds.size(); ++i) {
    if (!internal::TableBefore(i)) out[n++] = kRecordKinds[i].table;
  }
  return out;
}();

}  // namespace schemas
