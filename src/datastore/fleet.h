// The fleet as the report shows it, gathered from a store: every cluster
// with its latest snapshot and its collections over time, the fleet after
// each of its last collections, and what changed since the one before. The
// report renders this and reads nothing else, so its figures are this
// model's, and a test can hold the model against SQL over the database.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "datastore/collections.h"
#include "datastore/store.h"
#include "platform/result.h"

namespace datastore {

// One collection of one cluster.
struct CollectionFacts {
  std::string run;    // the collector's run identifier; "" when it sent none
  std::string shard;  // "I/N", or ""
  TimePoint first, last;
  std::string infra_type, infra_id;
  std::size_t nodes = 0, pods = 0, namespaces = 0;  // records
  std::string version;  // the kubelet version most of its nodes run; "" when none says
};

struct NodeFacts {
  std::string name, version, cpu, memory;
};

struct Workload {
  std::string ns, kind, name;  // kind and name of the pods' first owner, else "Pod" and the pod
  std::size_t pods = 0;
};

struct ImageUse {
  std::string image;
  std::size_t containers = 0;
  std::vector<Workload> workloads;  // by namespace, kind, name
};

enum class ClusterState { kFresh, kStale, kNeverCollected };

struct ClusterFacts {
  ClusterKey key;
  std::string page;  // the name of its page: 16 hex digits of its identity
  ClusterState state = ClusterState::kNeverCollected;
  // The phase its Cluster object had in its management cluster's latest
  // list; nullopt when that list does not hold it.
  std::optional<std::string> phase;
  std::optional<CollectionFacts> latest;          // nullopt: never collected
  std::vector<CollectionFacts> history;           // its last collections, oldest first
  std::vector<NodeFacts> nodes;                   // of the latest collection, by name
  std::map<std::string, std::size_t> namespaces;  // of the latest collection: name -> pods
  std::vector<ImageUse> images;                   // of the latest collection's pods, by image
};

// The fleet after one of its collections (runs that started together): each
// cluster at its latest collection then, if that is in the latest run of its
// management cluster and shard, and that run is not stale then.
struct FleetPoint {
  TimePoint at;                   // the end of its last run
  std::vector<std::string> runs;  // "mgmt run shard" of the runs that made it
  std::size_t clusters = 0, nodes = 0, pods = 0;
  std::map<std::string, std::size_t> versions, infra;  // clusters per; "unknown" when none
};

struct Change {
  std::size_t cluster = 0;  // index into Fleet::clusters
  std::string what;         // "Kubernetes version", "nodes", "infrastructure"
  std::string before, after;
};

struct ImageChange {
  std::size_t cluster = 0;
  std::string image;
  bool appeared = false;  // else disappeared
};

// The last fleet point against the one before.
struct Changes {
  bool has_previous = false;
  TimePoint previous, latest;
  std::vector<std::size_t> added, gone;  // clusters
  std::vector<Change> changed;
  std::vector<ImageChange> images;
};

struct FleetOptions {
  std::chrono::system_clock::time_point now;
  std::chrono::seconds stale = std::chrono::hours(36);
  std::size_t points = 30;  // fleet points and collections per cluster kept
};

struct Fleet {
  FleetOptions options;
  std::vector<ClusterFacts> clusters;  // by name, management cluster, identity
  // Over every cluster's latest snapshot, as the latest views hold them.
  std::size_t fresh = 0, stale = 0, never_collected = 0;
  std::size_t nodes = 0, pods = 0, namespaces = 0;
  std::map<std::string, std::size_t> images;  // image -> containers
  std::set<std::string> lists;      // management clusters whose list of Cluster objects is known
  std::vector<FleetPoint> history;  // oldest first
  Changes changes;

  // The cluster whose page is named page, or nullptr.
  const ClusterFacts* Page(std::string_view page) const;
};

platform::Result<Fleet> GatherFleet(Store& store, const FleetOptions& options);

}  // namespace datastore
