// Runs the built collector as a child process against an in-process
// simulated fleet, the stand-in tool and a recording datastore sink.
#pragma once

#include <httplib.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

enum class SinkFault {
  kStall,           // read the request, never answer it
  kReset,           // reset the connection after the first 16 KiB of the body
  kCloseAfterBody,  // read the whole request, then close without an answer
};

// A datastore written on bare sockets, so that it can misbehave in the middle
// of a request the way no server library lets a handler: a request whose
// first 16 KiB of body hold every string of a fault's `markers` gets that
// fault; the others are answered 200 and recorded.
class RawSink {
 public:
  RawSink();
  ~RawSink();
  std::string URL() const;
  void SetFault(std::vector<std::string> markers, SinkFault fault);
  std::vector<Post> Posts() const;  // the requests answered
  int Faulted() const;              // the requests that got the fault

 private:
  void Serve(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::vector<std::thread> connections_;
  std::vector<int> open_fds_;
  std::vector<Post> posts_;
  std::vector<std::string> markers_;
  SinkFault fault_ = SinkFault::kStall;
  int faulted_ = 0;
};

// A loopback port held bound but never listening: connections are refused,
// and no one else can take the port meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::string URL() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One log entry of the collector: level and message, with its stack lines.
struct Entry {
  std::string level;
  std::string caller;
  std::string message;  // whole: continuation lines joined without their indent
  std::string stack;
  std::string cluster;  // JSON layout only: the cluster whose task logged
};

// Splits standard error into entries; false when a line breaks the layout.
bool ParseLog(const std::string& err, std::vector<Entry>& out);
// The same for the JSON layout (OSTREL_LOG_FORMAT=json, which makes Collect
// use it): false unless every line is one object with the fields of an
// entry, and a stack of frames exactly on WARN and ERROR entries.
bool ParseJsonLog(const std::string& err, std::vector<Entry>& out);

struct Run {
  testsupport::Completed completed;
  std::vector<Entry> log;
  std::vector<std::string> env;  // the environment the collector was given
  // The run did not end by itself: it was killed at CollectOptions::limit or
  // when CollectOptions::stop_when held.
  bool killed = false;
  std::chrono::milliseconds elapsed{0};
  long peak_rss_kib = 0;  // the collector's largest resident set (its children's included)
  // The collector's own peak resident memory (its tool processes not
  // counted), as last read while it ran; read at least every 50 ms.
  std::uint64_t peak_rss_bytes = 0;
  std::vector<std::string> Messages(const std::string& level) const;
  bool Logged(const std::string& level, const std::string& message) const;
};

struct CollectOptions {
  std::vector<std::string> args;  // after the usual ones
  std::vector<std::string> env;   // on top of ours and the usual ones
  std::string datastore_url;      // empty: the sink's
  // A run still going after this long hangs: it is killed and Run::killed set.
  std::chrono::seconds limit{120};
  // Checked about every 50 ms while the run goes on; once true, the run is killed.
  std::function<bool()> stop_when;
  // The collector's umask; unset: ours.
  std::optional<mode_t> umask;
};

// One invocation of the stand-in tool, as its argv.log tells it.
struct ToolCall {
  std::vector<std::string> argv;
  std::optional<std::string> kubeconfig_mode, config_mode;  // "0600"; unset: no such file
  std::vector<std::string> env;                             // sorted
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
  // Every run's standard output and error are searched for every secret of
  // Secrets(); one found is a test failure.
  Run Collect(const std::vector<std::string>& extra_args = {},
              const std::vector<std::string>& extra_env = {});
  Run Collect(const CollectOptions& options);

  // Paths left in TMPDIR and the working directory.
  std::vector<std::string> Leftovers() const;
  // Processes still running with this harness's fleet state in their
  // environment: tool invocations that outlived their run.
  std::vector<int> StrayProcesses() const;

  // The fleet's credentials (tokens, client keys, the kubeconfig Secrets'
  // values, with and without base64) and those given to AddSecret.
  std::vector<std::string> Secrets() const;
  void AddSecret(std::string secret);

  // The stand-in tool's invocations against one cluster (by id), or those
  // that name none (`gen config`) for an empty id, in order.
  std::vector<ToolCall> ToolCalls(const std::string& cluster_id) const;
  // How often the tool's subcommand ran against the cluster (status: since the last run).
  int ToolCount(const std::string& cluster_id, const std::string& subcommand) const;

 private:
  std::filesystem::path root_, state_, tmp_, work_;
  std::unique_ptr<fleetsim::Fleet> fleet_;
  Sink sink_;
  std::vector<std::string> extra_secrets_;
};

std::string Base64(std::string_view in);

// A WelkraMachine in "ostrel-system" of the management cluster that points
// at a Corvane server, and the credential Secret in "capw-system" for the
// user "svc-ostrel" with the password "pa55-Corvane-secret".
void AddCorvaneAccess(fleetsim::Fleet& fleet, const std::string& server_url);

// Fails the current test for every secret that occurs in text.
void ExpectNoSecret(const std::string& text, const std::vector<std::string>& secrets,
                    const std::string& where);

// Sanitized builds keep freed memory in quarantine and run several times
// slower, so figures of memory and time hold for the product's build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// A fleet of the management cluster (whose Cluster API objects are sent too,
// without control planes or machine deployments to look up), a workload
// cluster "team-a/good" that collects, and "default/bad" whose tool run fails.
inline constexpr char kFleetWithFailingTool[] = R"(management: mgmt
clusters:
  - {name: mgmt, namespace: ostrel-system, ostrelVersion: '1'}
  - name: good
    namespace: team-a
    ostrelVersion: '1'
    tessor: {generate: {namespaces: 1, podsPerNamespace: 2, nodes: 1}}
  - name: bad
    namespace: default
    ostrelVersion: '1'
    tessor: {commands: {run: {exit: 3, output: 'simulated failure'}}}
)";

// The 13 result files of a generated cluster with one namespace: these
// tables, ostrel_clusterroles twice (roles and their bindings).
extern const std::multiset<std::string> kAllTessorTables;
// Those of the cluster-scoped files alone, which the walk reaches first.
extern const std::multiset<std::string> kClusterScopedTables;

// The result tables that arrived for each cluster ("namespace/name"), one
// entry per request from the post numbered `from` on; Cluster API tables and
// empty lists are left out. A body that is no JSON fails the test.
std::map<std::string, std::multiset<std::string>> Delivered(const std::vector<Post>& posts,
                                                            size_t from = 0);

}  // namespace e2e
