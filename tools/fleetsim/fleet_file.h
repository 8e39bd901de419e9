// The fleet file: YAML naming the clusters, their Cluster objects, extra
// objects, forbidden paths and faults. README.md describes the format.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "fleetsim/fleetsim.h"
#include "fleetsim/json.h"
#include "fleetsim/store.h"
#include "platform/result.h"

namespace fleetsim::internal {

struct ObjectEntry {
  Value object;
  bool forbidden = false;
};

struct ClusterPlan {
  ClusterSpec spec;
  std::vector<ObjectEntry> objects;
  std::vector<KindInfo> kinds;
  std::vector<PathRule> forbidden;
};

struct FleetPlan {
  FleetSpec spec;
  std::vector<ClusterPlan> clusters;
  std::vector<Fault> faults;
};

platform::Result<FleetPlan> ParseFleet(std::string_view text, const std::string& base_dir);

// Objects of a JSON or YAML text: one object, several YAML documents, or a
// List whose items are the objects.
platform::Result<std::vector<Value>> ParseObjects(std::string_view text);

// What a tool needs of the fleet file, as small YAML files (README.md):
// the management cluster's id, the folder relative paths start at and the
// fleet-wide blocks; and one cluster's blocks.
platform::Result<std::string> FleetBlocksYAML(const FleetSpec& spec);
platform::Result<std::string> ClusterBlocksYAML(const ClusterSpec& spec);

// "250ms", "2s", "1m", or a number of milliseconds.
platform::Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

}  // namespace fleetsim::internal
