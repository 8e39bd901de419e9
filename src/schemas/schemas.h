// The telemetry records: the datastore's wire format. Each record type is a
// projection of one kind of Kubernetes or Cluster API object, stamped with
// its table name and the identity of its cluster. Every type is described
// once, by its member table; one generic decoder and encoder walk the tables.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "clusters/cluster.h"
#include "platform/json/any.h"
#include "platform/json/bind.h"
#include "schemas/registry.h"

namespace schemas {

namespace json = platform::json;
using json::Any;
using json::Member;
using json::Omit;

// What every record type does on a mutable record.
class Schema {
 public:
  // Replaces the nine shared fields with the values of getSharedTableFields.
  virtual void SetSharedTableFields(const clusters::Cluster& cluster,
                                    const clusters::Labels& labels) = 0;
  // Sets "@table" to the type's table name.
  virtual void SetTableName() = 0;

 protected:
  // Protected and not virtual, so a record cannot be deleted through a Schema pointer. The typed
  // storage owns the records as their own type and destroys them as such; a Schema* is only a view
  // for stamping.
  ~Schema() = default;
};

// The identity every record carries, written first and left out when empty.
struct SharedTableFields {
  // These nine members stand in the order of kSharedFields, and SharedRows pairs the two by
  // position. A new identity field needs a member here, a key there, a row in SharedRows and a
  // value in getSharedTableFields.
  std::string ClusterName;
  std::string ClusterID;
  std::string MgmtClusterName;
  // Holds the ID of the management cluster, not one of the cluster itself, which is in ClusterID.
  std::string OstrelInstanceID;
  std::string InfraType;
  std::string InfraID;
  std::string OstrelVersion;
  // This and EnvType come from the labels, the other seven from the Cluster. Without the label the
  // value is empty and the key is not written.
  std::string EntitlementAccountNumber;
  std::string EnvType;
};

// Builds a new set of values on each call and changes neither argument. A field with no source
// value comes back empty, never as an error.
SharedTableFields getSharedTableFields(const clusters::Cluster& cluster,
                                       const clusters::Labels& labels);

// The base of every record type: the shared fields, then "@table".
template <class Self>
struct Record : Schema, SharedTableFields {
  // Kept outside SharedTableFields, so stamping the identity does not touch it. It stays empty
  // until SetTableName runs, unless the decoder has filled it from an "@table" key in the source.
  std::string TableName;

  void SetSharedTableFields(const clusters::Cluster& cluster,
                            const clusters::Labels& labels) override {
    // The cast limits the assignment to the nine identity strings; "@table" and the members of the
    // derived record keep their values. All nine are replaced, so an identity value already in the
    // record does not survive even where the new one is empty.
    static_cast<SharedTableFields&>(*this) = getSharedTableFields(cluster, labels);
  }
  void SetTableName() override {
    // Self's JSON type is declared after Self; this body is compiled later.
    static constexpr std::string_view kTable =
        FindRecordKind(JsonType(std::type_identity<Self>{}).name)->table;
    // The lookup goes by the JSON type's name, which the table macro makes from the struct's name.
    // A record struct must therefore be spelled as its registry row, and one without a row fails
    // to compile. For CsiDriver the result is "ostrel_csi", which could not be derived from the
    // type name.
    TableName = kTable;
  }
};

// The rows every record table starts with; `table` says whether an empty
// "@table" is left out.
template <class R>
constexpr std::array<json::Field, 10> SharedRows(Omit table = Omit::kNever) {
  constexpr Omit e = Omit::kWhenEmpty;
  // The pairing is by index alone: key[3] is "ostrelInstanceID" and goes with OstrelInstanceID.
  // All these members are strings, so a changed order in kSharedFields would still compile and
  // send values under the wrong keys.
  constexpr auto& key = kSharedFields;  // in the order of SharedTableFields
  // Ten rows: nine identity keys and then "@table". The identity rows are left out when empty
  // whatever the argument says; only the last row follows it.
  return {
      Member<R, &R::ClusterName>(key[0], e),     Member<R, &R::ClusterID>(key[1], e),
      Member<R, &R::MgmtClusterName>(key[2], e), Member<R, &R::OstrelInstanceID>(key[3], e),
      Member<R, &R::InfraType>(key[4], e),       Member<R, &R::InfraID>(key[5], e),
      Member<R, &R::OstrelVersion>(key[6], e),   Member<R, &R::EntitlementAccountNumber>(key[7], e),
      Member<R, &R::EnvType>(key[8], e),         Member<R, &R::TableName>(kTableKey, table),
  };
}

// Declares the table of T (an array of rows) and makes it T's JSON type.
#define OSTREL_SCHEMA_TABLE(T, ...)                                               \
  inline constexpr auto k##T##Fields = __VA_ARGS__;                               \
  inline constexpr ::platform::json::ObjectType k##T##Type{#T, k##T##Fields};     \
  constexpr const ::platform::json::ObjectType& JsonType(std::type_identity<T>) { \
    return k##T##Type;                                                            \
  }

// ---- Shapes used by several types ----

struct OwnerReference {
  // Of a Kubernetes owner reference only the kind and the name are kept, so an owner is known by
  // these two and not by its UID.
  std::string Kind;
  std::string Name;
};
// The table must come after its struct, because it takes pointers to the members. The macro
// receives it as variadic arguments, since the preprocessor splits at commas inside braces. The
// quoted strings are the wire keys: renaming a C++ member leaves the format alone, and changing a
// string changes it.
OSTREL_SCHEMA_TABLE(OwnerReference, std::array{
                                        Member<OwnerReference, &OwnerReference::Kind>("kind"),
                                        Member<OwnerReference, &OwnerReference::Name>("name"),
                                    })

// A reference by kind and name (roleRef, infrastructureRef, ...).
struct TypedRef {
  // The API group of the target is not kept, so a reader tells targets apart by kind. The shape
  // equals OwnerReference, but the separate type lets either one change without the other.
  std::string Kind;
  std::string Name;
};
OSTREL_SCHEMA_TABLE(TypedRef, std::array{
                                  Member<TypedRef, &TypedRef::Kind>("kind"),
                                  Member<TypedRef, &TypedRef::Name>("name"),
                              })

struct ClusterScopedMetadata {
  // Kept as text; nothing here parses it as a time. Kubernetes writes it in RFC 3339 form.
  std::string CreationTimestamp;
  // There is no namespace member, because Kubernetes objects of this scope have none. The name
  // alone identifies an object among those of its kind in one cluster.
  std::string Name;
};
// These rows give no Omit, so the default of Member decides what happens to an empty value. The
// pod tables further down name kWhenEmpty row by row instead.
OSTREL_SCHEMA_TABLE(ClusterScopedMetadata,
                    std::array{
                        Member<ClusterScopedMetadata, &ClusterScopedMetadata::CreationTimestamp>(
                            "creationTimestamp"),
                        Member<ClusterScopedMetadata, &ClusterScopedMetadata::Name>("name"),
                    })

struct NamespacedMetadata {
  std::string CreationTimestamp;
  // Unique only within its namespace, so records of these types are told apart by name and
  // namespace together.
  std::string Name;
  std::string Namespace;
};
OSTREL_SCHEMA_TABLE(
    NamespacedMetadata,
    std::array{
        Member<NamespacedMetadata, &NamespacedMetadata::CreationTimestamp>("creationTimestamp"),
        Member<NamespacedMetadata, &NamespacedMetadata::Name>("name"),
        Member<NamespacedMetadata, &NamespacedMetadata::Namespace>("namespace"),
    })

// ---- Cluster-scoped types with metadata only ----

struct Namespace : Record<Namespace> {
  // The record holds nothing else of the object: a member of the source that has no row in a table
  // has no place to go.
  ClusterScopedMetadata Metadata;
};
// Concat puts the shared rows first, so identity and "@table" come before the type's own keys.
// With the default argument of SharedRows, "@table" is written even when empty, so a record that
// was not stamped shows up as such.
OSTREL_SCHEMA_TABLE(Namespace, json::Concat(SharedRows<Namespace>(),
                                            std::array{
                                                Member<Namespace, &Namespace::Metadata>("metadata"),
                                            }))

struct CustomResourceDefinition : Record<CustomResourceDefinition> {
  // The versions and validation schemas of a definition, usually its bulk, have no member here and
  // do not reach the record.
  ClusterScopedMetadata Metadata;
};
OSTREL_SCHEMA_TABLE(
    CustomResourceDefinition,
    json::Concat(
        SharedRows<CustomResourceDefinition>(),
        std::array{
            Member<CustomResourceDefinition, &CustomResourceDefinition::Metadata>("metadata"),
        }))

struct CsiDriverMetadata {
  std::string CreationTimestamp;
  // The wire key is still "name", as for other cluster-scoped types; only the C++ member is called
  // differently.
  std::string CsiName;
};
OSTREL_SCHEMA_TABLE(
    CsiDriverMetadata,
    std::array{
        Member<CsiDriverMetadata, &CsiDriverMetadata::CreationTimestamp>("creationTimestamp"),
        Member<CsiDriverMetadata, &CsiDriverMetadata::CsiName>("name"),
    })

struct CsiDriver : Record<CsiDriver> {
  // Has its own metadata type, so a change to ClusterScopedMetadata does not reach CSI driver
  // records.
  CsiDriverMetadata Metadata;
};
OSTREL_SCHEMA_TABLE(CsiDriver, json::Concat(SharedRows<CsiDriver>(),
                                            std::array{
                                                Member<CsiDriver, &CsiDriver::Metadata>("metadata"),
                                            }))

// ---- Node ----

struct NodeSpec {
  // Set by the cloud integration in Kubernetes; a node without one may have no such key, and the
  // string then stays empty.
  std::string ProviderID;
};
OSTREL_SCHEMA_TABLE(NodeSpec, std::array{
                                  Member<NodeSpec, &NodeSpec::ProviderID>("providerID"),
                              })

struct NodeStatus {
  // This and the three members below hold free JSON. Resource maps can have keys that no fixed
  // struct could list, such as those of device plugins, and their quantities are texts like
  // "3920m" or "16Gi", which are not turned into numbers here.
  Any Allocatable;
  Any Capacity;
  // In Kubernetes this is a list, with one entry for each condition type, where the neighbouring
  // members are objects. Any takes both.
  Any Conditions;
  Any NodeInfo;
};
OSTREL_SCHEMA_TABLE(NodeStatus, std::array{
                                    Member<NodeStatus, &NodeStatus::Allocatable>("allocatable"),
                                    Member<NodeStatus, &NodeStatus::Capacity>("capacity"),
                                    Member<NodeStatus, &NodeStatus::Conditions>("conditions"),
                                    Member<NodeStatus, &NodeStatus::NodeInfo>("nodeInfo"),
                                })

struct Node : Record<Node> {
  ClusterScopedMetadata Metadata;
  NodeSpec Spec;
  // Nested by value, so every node record has a status object to write, even if the source had
  // none.
  NodeStatus Status;
};
OSTREL_SCHEMA_TABLE(Node,
                    json::Concat(SharedRows<Node>(), std::array{
                                                         Member<Node, &Node::Metadata>("metadata"),
                                                         Member<Node, &Node::Spec>("spec"),
                                                         Member<Node, &Node::Status>("status"),
                                                     }))

// ---- Namespaced types with metadata only, or little more ----

struct ConfigMap : Record<ConfigMap> {
  // The data and binaryData of a config map have no member here, so the record tells that the map
  // exists and when it was made, not what it contains.
  NamespacedMetadata Metadata;
};
OSTREL_SCHEMA_TABLE(ConfigMap, json::Concat(SharedRows<ConfigMap>(),
                                            std::array{
                                                Member<ConfigMap, &ConfigMap::Metadata>("metadata"),
                                            }))

struct ServiceSpec {
  // A Kubernetes service type such as "ClusterIP" or "LoadBalancer", kept as text so that a new
  // type needs no change here. Ports, selectors and addresses are not part of the record.
  std::string Type;
};
OSTREL_SCHEMA_TABLE(ServiceSpec, std::array{
                                     Member<ServiceSpec, &ServiceSpec::Type>("type"),
                                 })

struct Service : Record<Service> {
  NamespacedMetadata Metadata;
  ServiceSpec Spec;
};
OSTREL_SCHEMA_TABLE(Service, json::Concat(SharedRows<Service>(),
                                          std::array{
                                              Member<Service, &Service::Metadata>("metadata"),
                                              Member<Service, &Service::Spec>("spec"),
                                          }))

// ---- RBAC ----

struct ClusterRole : Record<ClusterRole> {
  ClusterScopedMetadata Metadata;
  // The whole rule list as free JSON. Rules differ in which members they carry: one may name
  // resources, another only non-resource URLs. No rule is looked into here, and a null list needs
  // no special case.
  Any Rules;
};
OSTREL_SCHEMA_TABLE(ClusterRole,
                    json::Concat(SharedRows<ClusterRole>(),
                                 std::array{
                                     Member<ClusterRole, &ClusterRole::Metadata>("metadata"),
                                     Member<ClusterRole, &ClusterRole::Rules>("rules"),
                                 }))

struct Role : Record<Role> {
  // Unlike a ClusterRole, a role lives in a namespace, and two namespaces may each have one of the
  // same name. This member is the only difference between the two record shapes.
  NamespacedMetadata Metadata;
  Any Rules;
};
OSTREL_SCHEMA_TABLE(Role,
                    json::Concat(SharedRows<Role>(), std::array{
                                                         Member<Role, &Role::Metadata>("metadata"),
                                                         Member<Role, &Role::Rules>("rules"),
                                                     }))

struct Subject {
  std::string Kind;
  std::string Name;
  // In Kubernetes only a service account has a namespace; for a user or a group this stays empty.
  // A service account is identified by namespace and name together.
  std::string Namespace;
};
OSTREL_SCHEMA_TABLE(Subject, std::array{
                                 Member<Subject, &Subject::Kind>("kind"),
                                 Member<Subject, &Subject::Name>("name"),
                                 Member<Subject, &Subject::Namespace>("namespace"),
                             })

// There is no table of cluster role bindings: they share the roles' table.
struct ClusterRoleBinding : Record<ClusterRoleBinding> {
  ClusterScopedMetadata Metadata;
  // Kind and name are what links a binding to the role it grants; the role's rules are in the
  // record of that role.
  TypedRef RoleRef;
  // Optional, because Kubernetes allows a binding without subjects: the type can hold "no list"
  // apart from an empty list.
  std::optional<std::vector<Subject>> Subjects;
};
// Bindings and cluster roles arrive in one table, and there is no key for the record type. What
// tells a binding's record apart is its "roleRef" and "subjects", where a cluster role has
// "rules".
OSTREL_SCHEMA_TABLE(
    ClusterRoleBinding,
    json::Concat(SharedRows<ClusterRoleBinding>(),
                 std::array{
                     Member<ClusterRoleBinding, &ClusterRoleBinding::Metadata>("metadata"),
                     Member<ClusterRoleBinding, &ClusterRoleBinding::RoleRef>("roleRef"),
                     Member<ClusterRoleBinding, &ClusterRoleBinding::Subjects>("subjects"),
                 }))

struct RoleBinding : Record<RoleBinding> {
  NamespacedMetadata Metadata;
  // Here the kind matters: a role binding may point to a Role in its own namespace or to a
  // ClusterRole.
  TypedRef RoleRef;
  std::optional<std::vector<Subject>> Subjects;
};
OSTREL_SCHEMA_TABLE(RoleBinding,
                    json::Concat(SharedRows<RoleBinding>(),
                                 std::array{
                                     Member<RoleBinding, &RoleBinding::Metadata>("metadata"),
                                     Member<RoleBinding, &RoleBinding::RoleRef>("roleRef"),
                                     Member<RoleBinding, &RoleBinding::Subjects>("subjects"),
                                 }))

// ---- Pod: every member left out when empty, nested objects never ----

struct PodMetadata {
  // Has the first three members of NamespacedMetadata, but its rows leave empty values out. This
  // matters for pod templates, whose metadata often has neither name nor timestamp.
  std::string CreationTimestamp;
  std::string Name;
  std::string Namespace;
  // Absent for a pod that nothing owns, and for the usual template. There may be more than one
  // owner, hence a list.
  std::optional<std::vector<OwnerReference>> OwnerReferences;
};
OSTREL_SCHEMA_TABLE(
    PodMetadata,
    std::array{
        Member<PodMetadata, &PodMetadata::CreationTimestamp>("creationTimestamp", Omit::kWhenEmpty),
        Member<PodMetadata, &PodMetadata::Name>("name", Omit::kWhenEmpty),
        Member<PodMetadata, &PodMetadata::Namespace>("namespace", Omit::kWhenEmpty),
        Member<PodMetadata, &PodMetadata::OwnerReferences>("ownerReferences", Omit::kWhenEmpty),
    })

struct Container {
  // Only the image is kept of a container. Its name, command, environment and mounts have no
  // member, so a pod with two containers gives two objects with at most one key each.
  std::string Image;
};
OSTREL_SCHEMA_TABLE(Container, std::array{
                                   Member<Container, &Container::Image>("image", Omit::kWhenEmpty),
                               })

struct PodSpec {
  // Covers the ordinary containers; init containers are under another key in Kubernetes and are
  // not kept.
  std::optional<std::vector<Container>> Containers;
  std::string DNSPolicy;
  std::string RestartPolicy;
  std::string SchedulerName;
  // Not a member of the Kubernetes pod spec: the kPod enricher sets it. The templates inside
  // deployments and replica sets are not in a pod list, so that enricher does not reach them.
  std::int64_t NumOfVolumes = 0;
  // Each volume is free JSON, because every kind of volume source has its own shape. The outer
  // vector is typed, so the volumes can be counted without looking into them.
  std::optional<std::vector<Any>> Volumes;
};
// The order of the rows is the order of the keys on the wire, which need not be that of the
// struct. "numOfVolumes" stands among the source's own keys although it is an added value.
OSTREL_SCHEMA_TABLE(PodSpec,
                    std::array{
                        Member<PodSpec, &PodSpec::Containers>("containers", Omit::kWhenEmpty),
                        Member<PodSpec, &PodSpec::DNSPolicy>("dnsPolicy", Omit::kWhenEmpty),
                        Member<PodSpec, &PodSpec::RestartPolicy>("restartPolicy", Omit::kWhenEmpty),
                        Member<PodSpec, &PodSpec::SchedulerName>("schedulerName", Omit::kWhenEmpty),
                        Member<PodSpec, &PodSpec::NumOfVolumes>("numOfVolumes", Omit::kWhenEmpty),
                        Member<PodSpec, &PodSpec::Volumes>("volumes", Omit::kWhenEmpty),
                    })

struct PodStatus {
  std::string Phase;
  // Missing while a pod has not yet been taken up by a node's kubelet, and its key is then left
  // out rather than sent as an empty text.
  std::string StartTime;
  // "Guaranteed", "Burstable" or "BestEffort" in Kubernetes, which works it out from the
  // containers' requests and limits. Those are not kept here, so it could not be worked out again
  // from the record.
  std::string QOSClass;
};
OSTREL_SCHEMA_TABLE(PodStatus,
                    std::array{
                        Member<PodStatus, &PodStatus::Phase>("phase", Omit::kWhenEmpty),
                        Member<PodStatus, &PodStatus::StartTime>("startTime", Omit::kWhenEmpty),
                        Member<PodStatus, &PodStatus::QOSClass>("qosClass", Omit::kWhenEmpty),
                    })

struct Pod : Record<Pod> {
  // Stands beside the metadata, not in it, because it is an added value and not part of the source
  // object.
  std::string ReplicaSetRef;  // filled by enrichment
  PodMetadata Metadata;
  PodSpec Spec;
  // A template has no status in Kubernetes, but this member exists there too. Its row names no
  // Omit, so an empty one is still written, as "status":{}.
  PodStatus Status;
};
// The argument is what makes one type serve as record and as template. A template is never
// stamped, so its identity and "@table" are empty and all ten shared keys vanish from it. With the
// default, every deployment would carry a second, empty "@table" inside "template".
OSTREL_SCHEMA_TABLE(Pod, json::Concat(SharedRows<Pod>(Omit::kWhenEmpty),
                                      std::array{
                                          Member<Pod, &Pod::ReplicaSetRef>("replicaSetRef",
                                                                           Omit::kWhenEmpty),
                                          Member<Pod, &Pod::Metadata>("metadata"),
                                          Member<Pod, &Pod::Spec>("spec"),
                                          Member<Pod, &Pod::Status>("status"),
                                      }))

// ---- Workloads: the pod template is a Pod record never stamped ----

struct DeploymentSpec {
  // The wanted number of pods, where the status has the actual numbers. The initializer gives 0
  // when the source has no such key.
  std::int64_t Replicas = 0;
  // A whole Pod held by value, with its own identity strings, which stay empty. Stamping the
  // deployment sets only the outer record's fields.
  Pod Template;
};
OSTREL_SCHEMA_TABLE(DeploymentSpec,
                    std::array{
                        Member<DeploymentSpec, &DeploymentSpec::Replicas>("replicas"),
                        Member<DeploymentSpec, &DeploymentSpec::Template>("template"),
                    })

struct DeploymentStatus {
  // Kubernetes leaves counts of zero out of a deployment's status, so a missing key and 0 mean the
  // same, and the initializers supply the 0. An available pod has been ready for the required
  // minimum time, so this count can lag behind ReadyReplicas.
  std::int64_t AvailableReplicas = 0;
  std::int64_t ReadyReplicas = 0;
  std::int64_t Replicas = 0;
  // Counts pods made from the current template. During a rollout it differs from Replicas, which
  // also counts pods of the older template: with 3 old pods and 1 new one, Replicas is 4 and this
  // is 1.
  std::int64_t UpdatedReplicas = 0;
};
OSTREL_SCHEMA_TABLE(
    DeploymentStatus,
    std::array{
        Member<DeploymentStatus, &DeploymentStatus::AvailableReplicas>("availableReplicas"),
        Member<DeploymentStatus, &DeploymentStatus::ReadyReplicas>("readyReplicas"),
        Member<DeploymentStatus, &DeploymentStatus::Replicas>("replicas"),
        Member<DeploymentStatus, &DeploymentStatus::UpdatedReplicas>("updatedReplicas"),
    })

struct Deployment : Record<Deployment> {
  NamespacedMetadata Metadata;
  DeploymentSpec Spec;
  DeploymentStatus Status;
};
// "replicas" occurs twice in a record, under "spec" and under "status"; only the path tells the
// wanted from the actual number.
OSTREL_SCHEMA_TABLE(Deployment,
                    json::Concat(SharedRows<Deployment>(),
                                 std::array{
                                     Member<Deployment, &Deployment::Metadata>("metadata"),
                                     Member<Deployment, &Deployment::Spec>("spec"),
                                     Member<Deployment, &Deployment::Status>("status"),
                                 }))

struct ReplicaSetMetadata {
  std::string CreationTimestamp;
  std::string Name;
  std::string Namespace;
  // Holds the same members as PodMetadata, this list included. The two are separate types because
  // a table belongs to a type, and here the rows do not ask for empty values to be left out.
  std::optional<std::vector<OwnerReference>> OwnerReferences;
};
OSTREL_SCHEMA_TABLE(
    ReplicaSetMetadata,
    std::array{
        Member<ReplicaSetMetadata, &ReplicaSetMetadata::CreationTimestamp>("creationTimestamp"),
        Member<ReplicaSetMetadata, &ReplicaSetMetadata::Name>("name"),
        Member<ReplicaSetMetadata, &ReplicaSetMetadata::Namespace>("namespace"),
        Member<ReplicaSetMetadata, &ReplicaSetMetadata::OwnerReferences>("ownerReferences"),
    })

struct ReplicaSetSpec {
  std::int64_t Replicas = 0;
  // As in a deployment, the template is not stamped; the kReplicaSet enricher works on the outer
  // record.
  Pod Template;
};
OSTREL_SCHEMA_TABLE(ReplicaSetSpec,
                    std::array{
                        Member<ReplicaSetSpec, &ReplicaSetSpec::Replicas>("replicas"),
                        Member<ReplicaSetSpec, &ReplicaSetSpec::Template>("template"),
                    })

struct ReplicaSetStatus {
  std::int64_t AvailableReplicas = 0;
  std::int64_t ReadyReplicas = 0;
  std::int64_t Replicas = 0;
  // Counts the pods that carry all the labels of the template, a number that a deployment's status
  // does not have.
  std::int64_t FullyLabeledReplicas = 0;
};
OSTREL_SCHEMA_TABLE(
    ReplicaSetStatus,
    std::array{
        Member<ReplicaSetStatus, &ReplicaSetStatus::AvailableReplicas>("availableReplicas"),
        Member<ReplicaSetStatus, &ReplicaSetStatus::ReadyReplicas>("readyReplicas"),
        Member<ReplicaSetStatus, &ReplicaSetStatus::Replicas>("replicas"),
        Member<ReplicaSetStatus, &ReplicaSetStatus::FullyLabeledReplicas>("fullyLabeledReplicas"),
    })

struct ReplicaSet : Record<ReplicaSet> {
  // The counterpart of a pod's ReplicaSetRef: together they let a reader go from pod to replica
  // set to deployment. Unlike the pod's, its row does not name kWhenEmpty.
  std::string DeploymentRef;  // filled by enrichment
  ReplicaSetMetadata Metadata;
  ReplicaSetSpec Spec;
  ReplicaSetStatus Status;
};
OSTREL_SCHEMA_TABLE(
    ReplicaSet, json::Concat(SharedRows<ReplicaSet>(),
                             std::array{
                                 Member<ReplicaSet, &ReplicaSet::DeploymentRef>("deploymentRef"),
                                 Member<ReplicaSet, &ReplicaSet::Metadata>("metadata"),
                                 Member<ReplicaSet, &ReplicaSet::Spec>("spec"),
                                 Member<ReplicaSet, &ReplicaSet::Status>("status"),
                             }))

// ---- Cluster API ----

// A control plane or machine deployment as enrichment finds it; of the
// control plane only the name comes from the source object.
struct ClusterRef {
  // One shape serves both the control plane and the machine deployment, so a reader finds the same
  // keys under either. Members that a lookup does not fill keep their empty or zero values.
  std::string Name;
  std::int32_t Replicas = 0;
  std::string K8SVersion;
  // The kind names a provider's template type, for example "AWSMachineTemplate", and the name
  // picks the object. The sizes of the machines are in that template's own record, not here.
  TypedRef InfrastructureTemplate;
};
OSTREL_SCHEMA_TABLE(ClusterRef, std::array{
                                    Member<ClusterRef, &ClusterRef::Name>("name"),
                                    Member<ClusterRef, &ClusterRef::Replicas>("replicas"),
                                    Member<ClusterRef, &ClusterRef::K8SVersion>("k8sVersion"),
                                    Member<ClusterRef, &ClusterRef::InfrastructureTemplate>(
                                        "infrastructureTemplate"),
                                })

struct ClusterSpec {
  // Decoding the cluster object yields only the name here; the kCluster enricher looks the rest up
  // afterwards. A list encoded before enrichment would have zero replicas and no version.
  ClusterRef ControlPlaneRef;
  // One reference and not a list, so a cluster record describes a single machine deployment.
  ClusterRef MachineDeploymentRef;
  // The kind here, such as "AWSCluster", is the same text that kProviders lists as infra_kind, so
  // ProviderOf can turn it into a provider. For a kind not in that list it gives kNone.
  TypedRef InfrastructureRef;
};
OSTREL_SCHEMA_TABLE(
    ClusterSpec,
    std::array{
        Member<ClusterSpec, &ClusterSpec::ControlPlaneRef>("controlPlaneRef"),
        Member<ClusterSpec, &ClusterSpec::MachineDeploymentRef>("machineDeploymentRef"),
        Member<ClusterSpec, &ClusterSpec::InfrastructureRef>("infrastructureRef"),
    })

struct ClusterStatus {
  // The three flags start as false, so a cluster whose status does not yet have them reads as not
  // initialized and not ready.
  bool ControlPlaneInitialized = false;
  bool ControlPlaneReady = false;
  bool InfrastructureReady = false;
  std::string Phase;
};
OSTREL_SCHEMA_TABLE(
    ClusterStatus,
    std::array{
        Member<ClusterStatus, &ClusterStatus::ControlPlaneInitialized>("controlPlaneInitialized"),
        Member<ClusterStatus, &ClusterStatus::ControlPlaneReady>("controlPlaneReady"),
        Member<ClusterStatus, &ClusterStatus::InfrastructureReady>("infrastructureReady"),
        Member<ClusterStatus, &ClusterStatus::Phase>("phase"),
    })

struct Cluster : Record<Cluster> {
  NamespacedMetadata Metadata;
  ClusterSpec Spec;
  // The member has the name of its class. C++ allows this only while the class declares no
  // constructor, so adding one to this struct means renaming the member first.
  ClusterStatus Cluster;  // the object's "status"
};
// Cluster::Cluster names the status member here, since the member hides the class's own name. Its
// key is "status", as in every other record that has one.
OSTREL_SCHEMA_TABLE(Cluster, json::Concat(SharedRows<Cluster>(),
                                          std::array{
                                              Member<Cluster, &Cluster::Metadata>("metadata"),
                                              Member<Cluster, &Cluster::Spec>("spec"),
                                              Member<Cluster, &Cluster::Cluster>("status"),
                                          }))

// ---- Welkra provider ----

struct WelkraCloud {
  // The deepest value of the provider settings. In a WelkraCluster record its path is spec,
  // cloudProviderConfiguration, providerConfig, cloud, controllerImage; each step has a struct of
  // its own, because a table describes the keys of one object only.
  std::string ControllerImage;
};
OSTREL_SCHEMA_TABLE(WelkraCloud,
                    std::array{
                        Member<WelkraCloud, &WelkraCloud::ControllerImage>("controllerImage"),
                    })

struct WelkraProviderConfig {
  WelkraCloud Cloud;
  // Free JSON beside the typed cloud settings: it passes through without its keys being known
  // here.
  Any Storage;
};
OSTREL_SCHEMA_TABLE(WelkraProviderConfig,
                    std::array{
                        Member<WelkraProviderConfig, &WelkraProviderConfig::Cloud>("cloud"),
                        Member<WelkraProviderConfig, &WelkraProviderConfig::Storage>("storage"),
                    })

struct WelkraCloudProviderConfiguration {
  // Also free JSON, so a change in its layout changes the record without any change to these
  // tables.
  Any Network;
  WelkraProviderConfig ProviderConfig;
};
OSTREL_SCHEMA_TABLE(
    WelkraCloudProviderConfiguration,
    std::array{
        Member<WelkraCloudProviderConfiguration, &WelkraCloudProviderConfiguration::Network>(
            "network"),
        Member<WelkraCloudProviderConfiguration, &WelkraCloudProviderConfiguration::ProviderConfig>(
            "providerConfig"),
    })

struct WelkraClusterSpec {
  // The only part of the cluster's spec that is kept. Another setting needs both a member here and
  // a row in the table below; a member without a row is neither decoded nor written.
  WelkraCloudProviderConfiguration CloudProviderConfiguration;
};
OSTREL_SCHEMA_TABLE(WelkraClusterSpec,
                    std::array{
                        Member<WelkraClusterSpec, &WelkraClusterSpec::CloudProviderConfiguration>(
                            "cloudProviderConfiguration"),
                    })

struct WelkraCluster : Record<WelkraCluster> {
  // Name and namespace match a cluster to the settings that its infrastructureRef points to,
  // though that reference carries only the name.
  NamespacedMetadata Metadata;
  WelkraClusterSpec Spec;
};
OSTREL_SCHEMA_TABLE(WelkraCluster,
                    json::Concat(SharedRows<WelkraCluster>(),
                                 std::array{
                                     Member<WelkraCluster, &WelkraCluster::Metadata>("metadata"),
                                     Member<WelkraCluster, &WelkraCluster::Spec>("spec"),
                                 }))

struct WelkraMachineSpec {
  std::string CloneMode;
  std::string Datacenter;
  std::string Datastore;
  // Going by the wire keys, the disk is in GiB while the memory below is in MiB: a machine with 40
  // GiB of disk and 16 GiB of memory has 40 here and 16384 there.
  std::int64_t DiskGiB = 0;
  std::string Folder;
  std::int64_t MemoryMiB = 0;
  // The one member of a machine's settings kept as free JSON; the rest are plain texts and
  // numbers.
  Any Network;
  std::int64_t NumCPUs = 0;
  std::string ResourcePool;
  // A text, unlike the Template members of the workload and machine template types, which hold
  // nested objects.
  std::string Template;
};
OSTREL_SCHEMA_TABLE(WelkraMachineSpec,
                    std::array{
                        Member<WelkraMachineSpec, &WelkraMachineSpec::CloneMode>("cloneMode"),
                        Member<WelkraMachineSpec, &WelkraMachineSpec::Datacenter>("datacenter"),
                        Member<WelkraMachineSpec, &WelkraMachineSpec::Datastore>("datastore"),
                        Member<WelkraMachineSpec, &WelkraMachineSpec::DiskGiB>("diskGiB"),
                        Member<WelkraMachineSpec, &WelkraMachineSpec::Folder>("folder"),
                        Member<WelkraMachineSpec, &WelkraMachineSpec::MemoryMiB>("memoryMiB"),
                        Member<WelkraMachineSpec, &WelkraMachineSpec::Network>("network"),
                        Member<WelkraMachineSpec, &WelkraMachineSpec::NumCPUs>("numCPUs"),
                        Member<WelkraMachineSpec, &WelkraMachineSpec::ResourcePool>("resourcePool"),
                        Member<WelkraMachineSpec, &WelkraMachineSpec::Template>("template"),
                    })

struct WelkraMachineTemplateResource {
  // Exists for the nesting alone. A machine template wraps the machine's settings as spec,
  // template, spec, and the wire keeps that path, so each level needs its struct.
  WelkraMachineSpec Spec;
};
OSTREL_SCHEMA_TABLE(
    WelkraMachineTemplateResource,
    std::array{
        Member<WelkraMachineTemplateResource, &WelkraMachineTemplateResource::Spec>("spec"),
    })

struct WelkraMachineTemplateSpec {
  WelkraMachineTemplateResource Template;
};
OSTREL_SCHEMA_TABLE(
    WelkraMachineTemplateSpec,
    std::array{
        Member<WelkraMachineTemplateSpec, &WelkraMachineTemplateSpec::Template>("template"),
    })

struct WelkraMachineTemplate : Record<WelkraMachineTemplate> {
  NamespacedMetadata Metadata;
  // The outer of the two "spec" keys; the machine's settings are under the inner one.
  WelkraMachineTemplateSpec Spec;
};
OSTREL_SCHEMA_TABLE(
    WelkraMachineTemplate,
    json::Concat(SharedRows<WelkraMachineTemplate>(),
                 std::array{
                     Member<WelkraMachineTemplate, &WelkraMachineTemplate::Metadata>("metadata"),
                     Member<WelkraMachineTemplate, &WelkraMachineTemplate::Spec>("spec"),
                 }))

// ---- AWS provider ----

struct AWSBastion {
  // False both when the source switches the bastion off and when it does not mention one; the
  // record does not tell these apart.
  bool Enabled = false;
};
OSTREL_SCHEMA_TABLE(AWSBastion, std::array{
                                    Member<AWSBastion, &AWSBastion::Enabled>("enabled"),
                                })

struct AWSSubnet {
  std::string AvailabilityZone;
  std::string CIDRBlock;
  // False when the source has no such key, so a subnet not marked as public reads as private.
  bool IsPublic = false;
  std::string ID;
};
OSTREL_SCHEMA_TABLE(AWSSubnet,
                    std::array{
                        Member<AWSSubnet, &AWSSubnet::AvailabilityZone>("availabilityZone"),
                        Member<AWSSubnet, &AWSSubnet::CIDRBlock>("cidrBlock"),
                        Member<AWSSubnet, &AWSSubnet::IsPublic>("isPublic"),
                        Member<AWSSubnet, &AWSSubnet::ID>("id"),
                    })

struct AWSNetworkSpec {
  // The optional can hold a missing list apart from an empty one. The VPC beside the subnets has
  // no member and is not kept.
  std::optional<std::vector<AWSSubnet>> Subnets;
};
OSTREL_SCHEMA_TABLE(AWSNetworkSpec, std::array{
                                        Member<AWSNetworkSpec, &AWSNetworkSpec::Subnets>("subnets"),
                                    })

struct AWSClusterSpec {
  std::string Region;
  AWSBastion Bastion;
  // An object of its own, although it has a single member, so that the path stays networkSpec,
  // subnets as in the source.
  AWSNetworkSpec NetworkSpec;
};
OSTREL_SCHEMA_TABLE(AWSClusterSpec,
                    std::array{
                        Member<AWSClusterSpec, &AWSClusterSpec::Region>("region"),
                        Member<AWSClusterSpec, &AWSClusterSpec::Bastion>("bastion"),
                        Member<AWSClusterSpec, &AWSClusterSpec::NetworkSpec>("networkSpec"),
                    })

struct AWSCluster : Record<AWSCluster> {
  NamespacedMetadata Metadata;
  // The registry marks this type with Provider::kAWS: only management clusters on AWS have such
  // objects.
  AWSClusterSpec Spec;
};
OSTREL_SCHEMA_TABLE(AWSCluster,
                    json::Concat(SharedRows<AWSCluster>(),
                                 std::array{
                                     Member<AWSCluster, &AWSCluster::Metadata>("metadata"),
                                     Member<AWSCluster, &AWSCluster::Spec>("spec"),
                                 }))

struct AWSRootVolume {
  // 0 when the source gives no root volume, which then means "not stated" rather than a disk of
  // that size.
  std::int32_t Size = 0;
};
OSTREL_SCHEMA_TABLE(AWSRootVolume, std::array{
                                       Member<AWSRootVolume, &AWSRootVolume::Size>("size"),
                                   })

struct AWSMachineSpec {
  // The AWS name of the machine size, such as "m5.large". CPU and memory follow from it and are
  // not in the record.
  std::string InstanceType;
  AWSRootVolume RootVolume;
};
OSTREL_SCHEMA_TABLE(AWSMachineSpec,
                    std::array{
                        Member<AWSMachineSpec, &AWSMachineSpec::InstanceType>("instanceType"),
                        Member<AWSMachineSpec, &AWSMachineSpec::RootVolume>("rootVolume"),
                    })

struct AWSMachineTemplateResource {
  AWSMachineSpec Spec;
};
OSTREL_SCHEMA_TABLE(
    AWSMachineTemplateResource,
    std::array{
        Member<AWSMachineTemplateResource, &AWSMachineTemplateResource::Spec>("spec"),
    })

struct AWSMachineTemplateSpec {
  // The same wrapping as in the Welkra template: the instance type is at spec, template, spec,
  // instanceType.
  AWSMachineTemplateResource Template;
};
OSTREL_SCHEMA_TABLE(
    AWSMachineTemplateSpec,
    std::array{
        Member<AWSMachineTemplateSpec, &AWSMachineTemplateSpec::Template>("template"),
    })

struct AWSMachineTemplate : Record<AWSMachineTemplate> {
  NamespacedMetadata Metadata;
  AWSMachineTemplateSpec Spec;
};
OSTREL_SCHEMA_TABLE(
    AWSMachineTemplate,
    json::Concat(SharedRows<AWSMachineTemplate>(),
                 std::array{
                     Member<AWSMachineTemplate, &AWSMachineTemplate::Metadata>("metadata"),
                     Member<AWSMachineTemplate, &AWSMachineTemplate::Spec>("spec"),
                 }))

// ---- Azure provider ----

struct AzureVnet {
  // Only the name of the virtual network is kept, still inside its own object, so the wire path is
  // networkSpec, vnet, name.
  std::string Name;
};
OSTREL_SCHEMA_TABLE(AzureVnet, std::array{
                                   Member<AzureVnet, &AzureVnet::Name>("name"),
                               })

struct AzureNetworkSpec {
  AzureVnet Vnet;
};
OSTREL_SCHEMA_TABLE(AzureNetworkSpec, std::array{
                                          Member<AzureNetworkSpec, &AzureNetworkSpec::Vnet>("vnet"),
                                      })

struct AzureClusterSpec {
  std::string Location;
  AzureNetworkSpec NetworkSpec;
  // Azure groups resources by this name, so it helps to find the cluster's resources in a
  // subscription; the subscription itself is not kept.
  std::string ResourceGroup;
};
OSTREL_SCHEMA_TABLE(AzureClusterSpec,
                    std::array{
                        Member<AzureClusterSpec, &AzureClusterSpec::Location>("location"),
                        Member<AzureClusterSpec, &AzureClusterSpec::NetworkSpec>("networkSpec"),
                        Member<AzureClusterSpec, &AzureClusterSpec::ResourceGroup>("resourceGroup"),
                    })

struct AzureCluster : Record<AzureCluster> {
  NamespacedMetadata Metadata;
  AzureClusterSpec Spec;
};
OSTREL_SCHEMA_TABLE(AzureCluster,
                    json::Concat(SharedRows<AzureCluster>(),
                                 std::array{
                                     Member<AzureCluster, &AzureCluster::Metadata>("metadata"),
                                     Member<AzureCluster, &AzureCluster::Spec>("spec"),
                                 }))

struct AzureManagedDisk {
  // The storage class of the disk as Azure names it, for example "Premium_LRS".
  std::string StorageAccountType;
};
OSTREL_SCHEMA_TABLE(
    AzureManagedDisk,
    std::array{
        Member<AzureManagedDisk, &AzureManagedDisk::StorageAccountType>("storageAccountType"),
    })

struct AzureOSDisk {
  // 0 stands for a size that the source does not give. The 32-bit type bounds what the member can
  // hold.
  std::int32_t DiskSizeGB = 0;
  std::string OSType;
  std::string VMSize;
  AzureManagedDisk ManagedDisk;
};
OSTREL_SCHEMA_TABLE(AzureOSDisk, std::array{
                                     Member<AzureOSDisk, &AzureOSDisk::DiskSizeGB>("diskSizeGB"),
                                     Member<AzureOSDisk, &AzureOSDisk::OSType>("osType"),
                                     Member<AzureOSDisk, &AzureOSDisk::VMSize>("vmSize"),
                                     Member<AzureOSDisk, &AzureOSDisk::ManagedDisk>("managedDisk"),
                                 })

struct AzureMachineSpec {
  std::string Location;
  // Held by value with its managed disk inside, so both objects exist in the record even when the
  // source describes neither.
  AzureOSDisk OSDisk;
};
OSTREL_SCHEMA_TABLE(AzureMachineSpec,
                    std::array{
                        Member<AzureMachineSpec, &AzureMachineSpec::Location>("location"),
                        Member<AzureMachineSpec, &AzureMachineSpec::OSDisk>("osDisk"),
                    })

struct AzureMachineTemplateResource {
  AzureMachineSpec Spec;
};
OSTREL_SCHEMA_TABLE(
    AzureMachineTemplateResource,
    std::array{
        Member<AzureMachineTemplateResource, &AzureMachineTemplateResource::Spec>("spec"),
    })

struct AzureMachineTemplateSpec {
  // Azure uses the same wrapping as the other two providers, with types of its own, so one
  // provider's table can change without touching the others.
  AzureMachineTemplateResource Template;
};
OSTREL_SCHEMA_TABLE(
    AzureMachineTemplateSpec,
    std::array{
        Member<AzureMachineTemplateSpec, &AzureMachineTemplateSpec::Template>("template"),
    })

struct AzureMachineTemplate : Record<AzureMachineTemplate> {
  NamespacedMetadata Metadata;
  AzureMachineTemplateSpec Spec;
};
OSTREL_SCHEMA_TABLE(
    AzureMachineTemplate,
    json::Concat(SharedRows<AzureMachineTemplate>(),
                 std::array{
                     Member<AzureMachineTemplate, &AzureMachineTemplate::Metadata>("metadata"),
                     Member<AzureMachineTemplate, &AzureMachineTemplate::Spec>("spec"),
                 }))

#undef OSTREL_SCHEMA_TABLE

}  // namespace schemas
