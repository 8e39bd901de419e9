// Finds the management cluster and every workload cluster it knows.
#pragma once

#include <optional>
#include <vector>

#include "clusters/cluster.h"
#include "discovery/shard.h"
#include "platform/kube/kube.h"
#include "platform/result.h"

namespace discovery {

inline constexpr char kManagementNamespace[] = "ostrel-system";

// The management connection's three clients.
struct Management {
  platform::kube::Client ClientSet;
  platform::kube::Client DynamicClient;
  platform::kube::ObjectClient ObjectClient;
};

// The start-up work: fills the shared registry of kinds and builds the
// management connection. Runs once, before the command line is read; a
// failure ends the program.
platform::Status StartUp();

// The shared registry of kinds; filled by StartUp (or FillScheme in tests).
const platform::kube::Scheme& SharedScheme();
platform::Status FillScheme(platform::kube::Scheme& scheme);

// The error returned when "ostrel-system" holds no Cluster object.
const platform::Error& ErrMissingManagementCluster();

// What discovery made of one Cluster object.
enum class Finding {
  kRecord,            // ready, with a kubeconfig: a record to collect
  kNotReady,          // skipped
  kNoKubeconfig,      // skipped: no Secret, or no "value" in it
  kUnreadableSecret,  // failed: its kubeconfig Secret could not be read (not NotFound)
};

struct Found {
  clusters::ObjectKey Key;
  Finding What = Finding::kRecord;
};

struct Discovered {
  // One per Found of kRecord, in the same order.
  std::vector<clusters::Cluster> Records;
  // Every Cluster object of the run (of its shard, when sharded), in the
  // server's order.
  std::vector<Found> Clusters;
};

// Every cluster found and a record of each ready one with a kubeconfig, over
// the connection that StartUp built. With a shard, only the Cluster objects
// of that shard are looked at: the others' Secrets are not read and nothing
// is logged about them. A kubeconfig Secret that cannot be read fails its
// cluster alone, unless every Secret read made fails: then discovery fails
// with the first of those errors.
platform::Result<Discovered> GetClusters(std::optional<Shard> shard = {});

// The same over a given connection and scheme; timer paces the retry of the
// infrastructure identity.
platform::Result<Discovered> GetClusters(
    const Management& mgmt, const platform::kube::Scheme& scheme,
    const platform::kube::Timer& timer = platform::kube::RealTimer(),
    std::optional<Shard> shard = {});

}  // namespace discovery
