#include "schemas/schemas.h"

#include <array>

#include "schemas/record_list.h"

namespace schemas {

SharedTableFields getSharedTableFields(const clusters::Cluster& cluster,
                                       const clusters::Labels& labels) {
  auto label = [&](const char* key) {
    auto it = labels.find(key);
    return it == labels.end() ? std::string() : it->second;
  };
  return SharedTableFields{
      .ClusterName = cluster.ObjectKey.String(),
      .ClusterID = cluster.ClusterID,
      .MgmtClusterName = cluster.MgmtClusterObjectKey.String(),
      .OstrelInstanceID = cluster.MgmtClusterID,
      .InfraType = cluster.InfraType,
      .InfraID = cluster.InfraID,
      .OstrelVersion = cluster.OstrelVersion,
      .EntitlementAccountNumber = label("entitlement-account-number"),
      .EnvType = label("env-type"),
  };
}

namespace {

template <class T>
std::unique_ptr<internal::Storage> MakeStorage() {
  return std::make_unique<internal::TypedStorage<T>>();
}

template <class T>
constexpr RecordType Row(std::string_view name, std::string_view group, std::string_view version,
                         std::string_view resource) {
  return RecordType{name,           T::kTableName, group,
                    version,        resource,      &JsonType(std::type_identity<T>{}),
                    &MakeStorage<T>};
}

constexpr std::string_view kCapi = "cluster.x-k8s.io";
constexpr std::string_view kInfra = "infrastructure.cluster.x-k8s.io";

const std::array kRecordTypes{
    Row<Namespace>("Namespace", "", "v1", "namespaces"),
    Row<Node>("Node", "", "v1", "nodes"),
    Row<CustomResourceDefinition>("CustomResourceDefinition", "apiextensions.k8s.io", "v1",
                                  "customresourcedefinitions"),
    Row<Deployment>("Deployment", "apps", "v1", "deployments"),
    Row<ReplicaSet>("ReplicaSet", "apps", "v1", "replicasets"),
    Row<Pod>("Pod", "", "v1", "pods"),
    Row<Service>("Service", "", "v1", "services"),
    Row<ConfigMap>("ConfigMap", "", "v1", "configmaps"),
    Row<CsiDriver>("CsiDriver", "storage.k8s.io", "v1", "csidrivers"),
    Row<ClusterRole>("ClusterRole", "rbac.authorization.k8s.io", "v1", "clusterroles"),
    Row<Role>("Role", "rbac.authorization.k8s.io", "v1", "roles"),
    Row<ClusterRoleBinding>("ClusterRoleBinding", "rbac.authorization.k8s.io", "v1",
                            "clusterrolebindings"),
    Row<RoleBinding>("RoleBinding", "rbac.authorization.k8s.io", "v1", "rolebindings"),
    Row<Cluster>("Cluster", kCapi, "v1beta1", "clusters"),
    Row<WelkraCluster>("WelkraCluster", kInfra, "v1beta1", "welkraclusters"),
    Row<WelkraMachineTemplate>("WelkraMachineTemplate", kInfra, "v1beta1",
                               "welkramachinetemplates"),
    Row<AWSCluster>("AWSCluster", kInfra, "v1beta1", "awsclusters"),
    Row<AWSMachineTemplate>("AWSMachineTemplate", kInfra, "v1beta1", "awsmachinetemplates"),
    Row<AzureCluster>("AzureCluster", kInfra, "v1beta1", "azureclusters"),
    Row<AzureMachineTemplate>("AzureMachineTemplate", kInfra, "v1beta1", "azuremachinetemplates"),
};

}  // namespace

std::span<const RecordType> RecordTypes() {
  return kRecordTypes;
}

const RecordType* FindRecordType(std::string_view name) {
  for (const RecordType& t : kRecordTypes) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

const RecordType* FindRecordTypeByResource(std::string_view group, std::string_view version,
                                           std::string_view resource) {
  for (const RecordType& t : kRecordTypes) {
    if (t.group == group && t.version == version && t.resource == resource) return &t;
  }
  return nullptr;
}

}  // namespace schemas
