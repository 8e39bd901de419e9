// Drives the external diagnostics tool against one cluster through its
// command line and returns the path of the result archive it downloads.
#pragma once

#include <string>
#include <string_view>

#include "clusters/cluster.h"
#include "platform/result.h"

namespace collector::tessor {

inline constexpr std::string_view kDefaultTessorImage =
    "registry.ostrel.dev/ostrel/tessor:v0.20.0_korvel.2";

// The container image the tool is told to use. Set once by the run before
// any task starts; only read afterwards.
void SetTessorImage(std::string image);
const std::string& TessorImage();

// Runs the tool (tessor_path: a path, or a name looked up along PATH) against
// the cluster and returns the archive path it printed, relative paths being
// relative to our working directory. The archive belongs to the caller.
// Temporary files are gone when this returns.
platform::Result<std::string> CollectData(const clusters::Cluster& cluster,
                                          const std::string& tessor_path);

}  // namespace collector::tessor
