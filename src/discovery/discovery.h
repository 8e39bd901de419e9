// Finds the management cluster and every workload cluster it knows.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "clusters/cluster.h"
#include "corvane/corvane.h"
#include "discovery/shard.h"
#include "platform/kube/kube.h"
#include "platform/result.h"

namespace discovery {

inline constexpr char kManagementNamespace[] = "ostrel-system";

// The management connection's clients.
struct Management {
  platform::kube::Client Client;  // serves typed and dynamic reads alike
  platform::kube::ObjectClient ObjectClient;
};

// The registry of kinds and the management connection built on it; the
// records of discovery point at the registry, so it stays where it is.
struct Connection {
  std::unique_ptr<platform::kube::Scheme> Scheme;
  Management Mgmt;
};

// The start-up work: fills a registry of kinds and builds the management
// connection, its responses capped at max_response_bytes. Runs once, before
// the command line is read; a failure ends the program.
platform::Result<Connection> StartUp(
    std::size_t max_response_bytes = platform::kube::kDefaultMaxResponseBytes);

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
// the management connection; timer paces the retry of the infrastructure
// identity, which a Welkra management cluster reads over Corvane sessions
// with the given settings. With a shard, only the Cluster objects of that
// shard are looked at: the others' Secrets are not read and nothing is
// logged about them. A kubeconfig Secret that cannot be read fails its
// cluster alone, unless every Secret read made fails: then discovery fails
// with the first of those errors.
platform::Result<Discovered> GetClusters(
    const Management& mgmt, const platform::kube::Scheme& scheme,
    const platform::kube::Timer& timer = platform::kube::RealTimer(),
    std::optional<Shard> shard = {}, const corvane::Settings& corvane = {});

}  // namespace discovery
