// The few writes the stand-in tool makes to its cluster's API server.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/kube/kube.h"
#include "platform/result.h"

namespace faketessor {

struct Reply {
  long status = 0;
  std::string body;
};

class ClusterApi {
 public:
  explicit ClusterApi(platform::kube::Config config) : config_(std::move(config)) {}

  // One request to path below the server URL; any HTTP status is a reply.
  platform::Result<Reply> Send(std::string_view method, std::string_view path,
                               std::string_view body = {}) const;

 private:
  platform::kube::Config config_;
};

// The cluster id in a server URL ending in "/clusters/ID"; empty if none.
std::string ClusterIdOf(std::string_view server_url);

}  // namespace faketessor
