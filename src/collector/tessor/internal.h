// The steps of CollectData, exposed for tests.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "clusters/cluster.h"
#include "collector/tessor/tessor.h"
#include "platform/fs/fs.h"
#include "platform/kube/kube.h"
#include "platform/result.h"

namespace collector::tessor::internal {

using std::chrono::steady_clock;

// How the readiness and completion waits poll.
struct Timing {
  steady_clock::duration interval = std::chrono::milliseconds(500);
  steady_clock::duration ready_timeout = std::chrono::seconds(30);
  steady_clock::duration complete_timeout = std::chrono::seconds(60);
  const platform::kube::Timer* timer = nullptr;  // nullptr: the real clock
};

struct Command {
  std::string program;
  std::vector<std::string> args;
};

platform::Result<std::string> CollectData(const clusters::Cluster& cluster, const Tool& tool,
                                          const Timing& timing);

// The temporary files; their owner removes them.
platform::Result<platform::fs::FileGuard> generateKubeconfig(const clusters::Cluster& cluster);
platform::Result<platform::fs::FileGuard> generateNoPluginsConfig(const Tool& tool);
platform::Result<std::string> runTessor(const Tool& tool, const std::string& config_path,
                                        const std::string& kubeconfig_path,
                                        const clusters::Cluster& cluster, const Timing& timing);
Command getTessorRunCmd(const std::string& tessor_path, const std::string& kubeconfig_path,
                        const std::string& config_path);
platform::Status deleteTessor(const std::string& kubeconfig_path, const Tool& tool);

// The configuration without plugins made from the template the tool printed.
platform::Result<std::string> EditConfig(std::string_view template_output);

// The archive path in the retrieve invocation's output.
std::string ArchivePath(std::string_view retrieve_output);

}  // namespace collector::tessor::internal
