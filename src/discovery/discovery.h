// Finds the management cluster and every workload cluster it knows.
#pragma once

#include <vector>

#include "clusters/cluster.h"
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

// One record per ready cluster with a kubeconfig, in the server's order, over
// the connection that StartUp built.
platform::Result<std::vector<clusters::Cluster>> GetClusters();

// The same over a given connection and scheme; timer paces the retry of the
// infrastructure identity.
platform::Result<std::vector<clusters::Cluster>> GetClusters(
    const Management& mgmt, const platform::kube::Scheme& scheme,
    const platform::kube::Timer& timer = platform::kube::RealTimer());

}  // namespace discovery
