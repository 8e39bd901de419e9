// Where each request to the listener goes: to a route that Fleet::Handle
// set, or to the cluster its /clusters/ID prefix names (the management
// cluster without one), which checks its credentials, records it and lets
// its store answer unless a fault answers first.
#pragma once

#include <shared_mutex>
#include <string>
#include <vector>

#include "fleetsim/clusters.h"
#include "fleetsim/faults.h"
#include "fleetsim/fleetsim.h"
#include "fleetsim/request_log.h"

namespace fleetsim::internal {

class Router {
 public:
  Router(Clusters& clusters, Faults& faults, RequestLog& log)
      : clusters_(clusters), faults_(faults), log_(log) {}

  // Ahead of the management cluster, for paths outside /clusters/.
  void Add(std::string method, std::string path_prefix, Fleet::Handler handler);
  void Dispatch(const httplib::Request& req, httplib::Response& res);

 private:
  struct Route {
    std::string method;
    std::string prefix;
    Fleet::Handler handler;
  };

  void Record(std::string_view id, const httplib::Request& req, std::string_view path, Auth auth);

  Clusters& clusters_;
  Faults& faults_;
  RequestLog& log_;
  std::shared_mutex routes_mu_;
  std::vector<Route> routes_;
};

}  // namespace fleetsim::internal
