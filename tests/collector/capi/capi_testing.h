// Shared by the Cluster API reader, Cluster API processing and inspector
// tests: a simulated fleet started in-process with a client of its
// management cluster, and a datastore sink.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "fleetsim/fleetsim.h"
#include "platform/fs/fs.h"
#include "platform/kube/kube.h"
#include "platform/result.h"

namespace capitest {

// A provider's resource, written out here rather than taken from the
// registry that the code under test reads.
inline platform::kube::GroupVersionResource InfraResource(std::string resource) {
  return {"infrastructure.cluster.x-k8s.io", "v1beta1", std::move(resource)};
}

// A fleet of fleetsim in a private state folder, and a client of its
// management cluster.
class TestFleet {
 public:
  TestFleet() = default;
  TestFleet(const TestFleet&) = delete;
  TestFleet& operator=(const TestFleet&) = delete;

  platform::Status Start(const std::string& yaml);

  fleetsim::Fleet& fleet() { return *fleet_; }
  const platform::kube::Client& client() const { return client_; }
  // The management cluster's kubeconfig document (client certificate).
  std::string Kubeconfig() const;
  // Requests so far whose path holds `part`.
  int RequestsTo(std::string_view part) const;
  std::size_t RequestCount() const { return fleet_->Requests().size(); }

 private:
  platform::fs::DirGuard state_;
  std::unique_ptr<fleetsim::Fleet> fleet_;
  platform::kube::Client client_;
};

// A datastore on 127.0.0.1 that answers 200 to every request and records it.
class DatastoreSink {
 public:
  struct Post {
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;
  };
  DatastoreSink();
  ~DatastoreSink();
  DatastoreSink(const DatastoreSink&) = delete;
  DatastoreSink& operator=(const DatastoreSink&) = delete;

  std::string URL() const;
  std::vector<Post> Posts() const;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Post> posts_;
};

// The text of a file of the shared fixtures, e.g. "capi-objects/aws/cluster.json".
std::string SharedFixture(std::string_view relative);
std::string SharedFixturePath(std::string_view relative);

}  // namespace capitest
