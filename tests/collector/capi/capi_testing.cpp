/*
 * Runs the servers that the tests talk to: a fleet in a fresh temporary folder, reached through
 * its own kubeconfig, and an HTTP sink that keeps each POST. Start has to succeed before the other
 * fleet methods are used, as they dereference the fleet pointer. The sink's handler runs on server
 * threads, so its records are shared under a mutex.
 */
#include "collector/capi/capi_testing.h"

#include <chrono>
#include <stdexcept>

#include "support/paths.h"
#include "support/temp_dir.h"

namespace capitest {

namespace kube = platform::kube;

platform::Status TestFleet::Start(const std::string& yaml) {
  auto dir = platform::fs::CreateTempDir(testsupport::TempFolder(), "capi-test-fleet-");
  if (!dir) return std::unexpected(dir.error());
  // The guard takes the folder before a later step can fail and return. It is declared ahead of
  // the fleet, so the fleet is destroyed first.
  state_ = platform::fs::DirGuard(*dir);
  fleetsim::Options options;
  options.fleet_yaml = yaml;
  options.state_dir = *dir;
  auto fleet = fleetsim::Fleet::Start(std::move(options));
  if (!fleet) return std::unexpected(fleet.error());
  fleet_ = std::move(*fleet);
  auto config = kube::ConfigFromKubeconfigFile(fleet_->ManagementKubeconfigPath());
  if (!config) return std::unexpected(config.error());
  auto client = kube::Client::New(*config);
  if (!client) return std::unexpected(client.error());
  client_ = std::move(*client);
  // Forgets requests made during set-up, so that tests count from 0.
  fleet_->ClearRequests();
  return {};
}

// Gives an empty string when the file cannot be read.
std::string TestFleet::Kubeconfig() const {
  auto text = platform::fs::ReadFile(fleet_->ManagementKubeconfigPath());
  return text ? *text : std::string();
}

int TestFleet::RequestsTo(std::string_view part) const {
  int n = 0;
  for (const auto& r : fleet_->Requests()) {
    if (r.path.find(part) != std::string::npos) ++n;
  }
  return n;
}

DatastoreSink::DatastoreSink() {
  server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu_);
      posts_.push_back({req.method, req.path, req.headers, req.body});
    }
    res.status = 200;
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("DatastoreSink: cannot listen on 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() does nothing to a server whose loop has not started yet.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

DatastoreSink::~DatastoreSink() {
  // Ends the listening loop; without it join would wait forever.
  server_.stop();
  thread_.join();
}

std::string DatastoreSink::URL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/ingest";
}

std::vector<DatastoreSink::Post> DatastoreSink::Posts() const {
  // The copy is made under the lock, so the caller's vector stays fixed while more posts arrive.
  std::lock_guard lock(mu_);
  return posts_;
}

std::string SharedFixturePath(std::string_view relative) {
  return testsupport::DataDir() + "/fixtures/" + std::string(relative);
}

std::string SharedFixture(std::string_view relative) {
  auto text = platform::fs::ReadFile(SharedFixturePath(relative));
  return text ? *text : std::string();
}

}  // namespace capitest
