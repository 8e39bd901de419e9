// A workload cluster record with every identity field set, for benchmarks
// and fuzz targets that need one but check none of its values.
#pragma once

#include <utility>

#include "clusters/cluster.h"

namespace testsupport {

inline clusters::Cluster SampleWorkload(clusters::Labels labels = {}) {
  clusters::Cluster c;
  c.MgmtClusterID = "0c5e7a2d-3f41-4b8e-9d6a-1f2e3d4c5b6a";
  c.MgmtClusterObjectKey = {"ostrel-system", "mgmt-01"};
  c.ClusterID = "8b1f4c2e-77d0-4e59-a3c1-5d9e0f6a7b8c";
  c.ObjectKey = {"team-a", "wl-01"};
  c.InfraType = "WelkraCluster";
  c.InfraID = "421c8e2f-6b3a-4d5e-8f70-9a1b2c3d4e5f";
  c.OstrelVersion = "v2.3.1";
  c.Labels = std::move(labels);
  return c;
}

}  // namespace testsupport
