// Runs the built collector as a child process against an in-process
// simulated fleet, the stand-in tool and a recording datastore sink.
#pragma once

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/subprocess.h"
#include "tools/fleetsim/fleetsim.h"

namespace e2e {

struct Post {
  std::string path;
  std::string content_type;
  std::string accept;
  std::string body;
};

// A loopback datastore that records every request and answers `status`.
class Sink {
 public:
  Sink();
  ~Sink();
  std::string URL() const;
  std::vector<Post> Posts() const;
  std::atomic<int> status{200};

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Post> posts_;
};

// One log entry of the collector: level and message, with its stack lines.
struct Entry {
  std::string level;
  std::string caller;
  std::string message;
  std::string stack;
};

// Splits standard error into entries; false when a line breaks the layout.
bool ParseLog(const std::string& err, std::vector<Entry>& out);

struct Run {
  testsupport::Completed completed;
  std::vector<Entry> log;
  std::vector<std::string> Messages(const std::string& level) const;
  bool Logged(const std::string& level, const std::string& message) const;
};

class Harness {
 public:
  Harness();
  ~Harness();

  // Starts the fleet from YAML text.
  void StartFleet(const std::string& yaml);
  fleetsim::Fleet& fleet() { return *fleet_; }
  Sink& sink() { return sink_; }
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& tmp() const { return tmp_; }
  const std::filesystem::path& work() const { return work_; }

  // Runs the collector with the fake tool, the sink and these labels.
  Run Collect(const std::vector<std::string>& extra_args = {},
              const std::vector<std::string>& extra_env = {});

  // Paths left in TMPDIR and the working directory.
  std::vector<std::string> Leftovers() const;

 private:
  std::filesystem::path root_, state_, tmp_, work_;
  std::unique_ptr<fleetsim::Fleet> fleet_;
  Sink sink_;
};

}  // namespace e2e
