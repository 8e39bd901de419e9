/*
 * Joins each registry row with its C++ type at compile time and answers lookups over the joined
 * table. Decoders go from a resource or result file name to a row, and the row's make_storage then
 * creates the list for the right type. It also builds the identity values that records are stamped
 * with.
 */
#include "schemas/schemas.h"

#include <array>

#include "schemas/record_list.h"

namespace schemas {

SharedTableFields getSharedTableFields(const clusters::Cluster& cluster,
                                       const clusters::Labels& labels) {
  // A label that is not set gives "", and SharedRows then leaves its key out of the record.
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

// Its address goes into the row, so a RecordList can create storage without knowing T.
template <class T>
std::unique_ptr<internal::Storage> MakeStorage() {
  return std::make_unique<internal::TypedStorage<T>>();
}

// The registry's row of T, found by T's name; a type without one does not
// compile (the lookup runs at compile time).
template <class T>
constexpr RecordType Row() {
  constexpr const RecordKind& kind = *FindRecordKind(JsonType(std::type_identity<T>{}).name);
  return RecordType{kind, &JsonType(std::type_identity<T>{}), &MakeStorage<T>};
}

// The order must be that of kRecordKinds; the assertion below holds it.
constexpr std::array kRecordTypes{
    Row<Namespace>(),
    Row<Node>(),
    Row<CustomResourceDefinition>(),
    Row<Deployment>(),
    Row<ReplicaSet>(),
    Row<Pod>(),
    Row<Service>(),
    Row<ConfigMap>(),
    Row<CsiDriver>(),
    Row<ClusterRole>(),
    Row<Role>(),
    Row<ClusterRoleBinding>(),
    Row<RoleBinding>(),
    Row<Cluster>(),
    Row<WelkraCluster>(),
    Row<WelkraMachineTemplate>(),
    Row<AWSCluster>(),
    Row<AWSMachineTemplate>(),
    Row<AzureCluster>(),
    Row<AzureMachineTemplate>(),
};

constexpr bool InRegistryOrder() {
  if (kRecordTypes.size() != kRecordKinds.size()) return false;
  for (std::size_t i = 0; i < kRecordTypes.size(); ++i) {
    if (kRecordTypes[i].name != kRecordKinds[i].name) return false;
  }
  return true;
}
static_assert(InRegistryOrder(), "one C++ type per registry row, in its order");

}  // namespace

std::span<const RecordType> RecordTypes() {
  // The table is static, so the span and the pointers to its rows stay valid for the whole
  // program.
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

const RecordType* FindRecordTypeByResultFile(std::string_view base_name) {
  // The Cluster API types have an empty result_file, so without this check an empty name would
  // find the Cluster row.
  if (base_name.empty()) return nullptr;
  for (const RecordType& t : kRecordTypes) {
    if (t.result_file == base_name) return &t;
  }
  return nullptr;
}

}  // namespace schemas
