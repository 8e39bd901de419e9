/*
 * Stamps decoded records with their table name and cluster fields, and computes a few members of
 * Pods and ReplicaSets from their own content. commonEnricher stamps any record type through
 * schemas::Schema; the typed enrichers go through StampedAs, which stamps first and then returns
 * the list in its concrete type. EnricherFor picks the function for a record type. Nothing is kept
 * between calls, so a list may arrive in several pieces.
 */
#include "process/enrich.h"

#include <string>

namespace process {

platform::Status commonEnricher(schemas::RecordList& records, const clusters::Cluster& cluster) {
  if (!records.holds_list()) {
    return platform::Fail(
        "unable to update the common schema properties. the input interface is not the type of "
        "slice. Actual type is: invalid");
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    schemas::Schema* record = records.at(i);
    if (record == nullptr) continue;  // absent: a null of the source
    record->SetTableName();
    record->SetSharedTableFields(cluster, cluster.Labels);
  }
  return {};
}

namespace {

// The records of a type-specific enricher's own type, after stamping.
template <class T>
platform::Result<std::vector<std::optional<T>>*> StampedAs(schemas::RecordList& records,
                                                           const clusters::Cluster& cluster) {
  if (auto stamped = commonEnricher(records, cluster); !stamped) {
    return platform::Fail(std::move(stamped.error()).AddContext());
  }
  // The type is checked only after stamping, so on a mismatch the records are already stamped when
  // the error goes back.
  auto* items = records.As<T>();
  if (items == nullptr) {
    return platform::Fail(
        platform::Error(fmt::format("unable to cast {} records to {}", records.type()->name,
                                    schemas::RecordTypeOf<T>().name))
            .AddContext());
  }
  return items;
}

// Namespace "default" and owner "web" give "default/web". A Kubernetes owner reference carries no
// namespace of its own, so the dependent's is used.
std::string OwnerRef(const std::string& ns, const schemas::OwnerReference& owner) {
  std::string ref;
  ref.reserve(ns.size() + 1 + owner.Name.size());
  return ref.append(ns).append("/").append(owner.Name);
}

}  // namespace

platform::Status enrichReplicaSet(schemas::RecordList& records, const clusters::Cluster& cluster) {
  auto items = StampedAs<schemas::ReplicaSet>(records, cluster);
  if (!items) return platform::Fail(items.error());
  for (auto& rs : **items) {
    if (!rs) continue;
    const auto& owners = rs->Metadata.OwnerReferences;
    if (owners && !owners->empty())
      rs->DeploymentRef = OwnerRef(rs->Metadata.Namespace, owners->front());
  }
  return {};
}

platform::Status enrichPod(schemas::RecordList& records, const clusters::Cluster& cluster) {
  auto items = StampedAs<schemas::Pod>(records, cluster);
  if (!items) return platform::Fail(items.error());
  for (auto& pod : **items) {
    if (!pod) continue;
    const auto& owners = pod->Metadata.OwnerReferences;
    if (owners && !owners->empty())
      pod->ReplicaSetRef = OwnerRef(pod->Metadata.Namespace, owners->front());
    auto& volumes = pod->Spec.Volumes;
    // The count has to be taken before the reset below: three volumes give 3, absent ones 0. For
    // the same reason a record must pass through only once, as a second pass would find no volumes
    // and write 0.
    pod->Spec.NumOfVolumes = volumes ? static_cast<std::int64_t>(volumes->size()) : 0;
    volumes.reset();
  }
  return {};
}

Enricher EnricherFor(const schemas::RecordType& type) {
  switch (type.enricher) {
    case schemas::EnricherKind::kPod:
      return enrichPod;
    case schemas::EnricherKind::kReplicaSet:
      return enrichReplicaSet;
    case schemas::EnricherKind::kCommon:
    case schemas::EnricherKind::kCluster:
      break;
  }
  return commonEnricher;
}

}  // namespace process
