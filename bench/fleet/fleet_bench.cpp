// One collector run against a large simulated fleet: N workload clusters with
// tiny result archives, the tool "complete" at its first status poll. Prints
// the wall time, the collector's own CPU time per cluster, its peak resident
// memory and its peak thread count, and checks that nothing failed.
//
// How the collector alone is measured: it runs as our child. When it has
// exited we wait for it with WNOWAIT, so it stays a zombie whose
// /proc/PID/stat still holds its own utime and stime (fields 14 and 15: all
// its threads, none of its children, whose time is kept apart in fields 16
// and 17); only then is it reaped. The memory of a zombie is gone, so peak
// RSS (VmHWM, a high-water mark) and the thread count come from sampling
// /proc/PID/status every few milliseconds while it runs.
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "datastore-sink/store.h"
#include "fleetsim/fleetsim.h"
#include "platform/fs/fs.h"

extern char** environ;

namespace {

struct Options {
  int clusters = 300;
  std::string collector = OSTREL_COLLECTOR_BIN;
  std::string tool = OSTREL_TOOL_BIN;
};

std::string FleetYAML(int clusters) {
  std::string y =
      "management: mgmt\n"
      "tessor:\n"
      "  completeAfter: 1\n"
      "  generate: {namespaces: 1, podsPerNamespace: 2, nodes: 1}\n"
      "clusters:\n"
      "  - name: mgmt\n"
      "    namespace: ostrel-system\n"
      "    infrastructure: AWSCluster\n"
      "    ostrelVersion: \"1\"\n"
      "    kinds:\n"
      "      - {apiVersion: infrastructure.cluster.x-k8s.io/v1beta1, kind: AWSCluster}\n"
      "      - {apiVersion: infrastructure.cluster.x-k8s.io/v1beta1, kind: "
      "AWSMachineTemplate}\n"
      "    objects:\n";
  // Every Cluster object's control plane and first machine deployment, so
  // that their lookups succeed as in a healthy fleet.
  auto objects_for = [&](const std::string& name, const std::string& ns) {
    y += fmt::format(
        "      - {{apiVersion: controlplane.cluster.x-k8s.io/v1beta1, kind: KubeadmControlPlane, "
        "metadata: {{name: {0}-control-plane, namespace: {1}}}, spec: {{replicas: 1, version: "
        "v1.29.4}}}}\n"
        "      - {{apiVersion: cluster.x-k8s.io/v1beta1, kind: MachineDeployment, metadata: "
        "{{name: {0}-md-0, namespace: {1}}}, spec: {{replicas: 2, template: {{spec: {{version: "
        "v1.29.4}}}}}}}}\n",
        name, ns);
  };
  objects_for("mgmt", "ostrel-system");
  for (int i = 1; i <= clusters; ++i) objects_for(fmt::format("wl-{:04}", i), "fleet");
  for (int i = 1; i <= clusters; ++i) {
    y += fmt::format(
        "  - name: wl-{:04}\n"
        "    namespace: fleet\n"
        "    infrastructure: AWSCluster\n"
        "    ostrelVersion: \"1\"\n",
        i);
  }
  return y;
}

// A loopback datastore storing into SQLite, in this process.
class Sink {
 public:
  explicit Sink(std::unique_ptr<datastore_sink::Store> store) : store_(std::move(store)) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    server_.Post("/ingest", [this](const httplib::Request& req, httplib::Response& res) {
      if (auto stored = store_->StoreBatch(req.body); !stored) {
        ++rejected_;
        res.status = 400;
        return;
      }
      res.status = 200;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Sink() {
    server_.stop();
    thread_.join();
  }
  int Port() const { return port_; }
  int Rejected() const { return rejected_; }
  const datastore_sink::Store& Store() const { return *store_; }

 private:
  std::unique_ptr<datastore_sink::Store> store_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> rejected_{0};
};

struct Sample {
  long vm_hwm_kb = 0;
  long threads = 0;
};

bool ReadStatus(pid_t pid, Sample& out) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  if (!in) return false;
  std::string line;
  bool any = false;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) out.vm_hwm_kb = std::stol(line.substr(6)), any = true;
    if (line.starts_with("Threads:")) out.threads = std::stol(line.substr(8));
  }
  return any;
}

// utime, stime, cutime, cstime of /proc/PID/stat, in clock ticks.
bool ReadTimes(pid_t pid, long long (&times)[4]) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int field = 3; field < 14; ++field) fields >> skip;
  for (auto& t : times) fields >> t;
  return static_cast<bool>(fields);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

long long Count(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  long long n = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return n;
}

int Run(const Options& opt) {
  auto dir = platform::fs::CreateTempDir("fleet-bench-");
  if (!dir) {
    fmt::print(stderr, "fleet_bench: {}\n", dir.error().message());
    return 1;
  }
  platform::fs::DirGuard guard(*dir);
  const std::string fleet_file = *dir + "/fleet.yaml";
  const std::string state = *dir + "/state";
  const std::string db = *dir + "/telemetry.db";
  const std::string log = *dir + "/collector.log";
  const std::string tmp = *dir + "/tmp";
  if (auto st = platform::fs::WriteFile(fleet_file, FleetYAML(opt.clusters)); !st) {
    fmt::print(stderr, "fleet_bench: {}\n", st.error().message());
    return 1;
  }
  ::mkdir(tmp.c_str(), 0700);

  fleetsim::Options fo;
  fo.fleet_file = fleet_file;
  fo.state_dir = state;
  auto fleet = fleetsim::Fleet::Start(fo);
  if (!fleet) {
    fmt::print(stderr, "fleet_bench: fleetsim: {}\n", fleet.error().message());
    return 1;
  }
  auto store = datastore_sink::Store::Open(db);
  if (!store) {
    fmt::print(stderr, "fleet_bench: {}\n", store.error().message());
    return 1;
  }
  Sink sink(std::move(*store));

  std::vector<std::string> args = {opt.collector,
                                   "-tessor-bin-path",
                                   opt.tool,
                                   "-datastore-url",
                                   fmt::format("http://127.0.0.1:{}/ingest", sink.Port()),
                                   "-labels",
                                   "entitlement-account-number=EAN-BENCH,env-type=bench"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("KUBECONFIG=") || kv.starts_with("TMPDIR=") || kv.starts_with("FLEETSIM_"))
      continue;
    env.emplace_back(kv);
  }
  env.push_back("KUBECONFIG=" + (*fleet)->ManagementKubeconfigPath());
  env.push_back("TMPDIR=" + tmp);
  env.push_back("FLEETSIM_FLEET=" + fleet_file);
  env.push_back("FLEETSIM_STATE=" + state);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const auto start = std::chrono::steady_clock::now();
  int rc = posix_spawn(&pid, opt.collector.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    fmt::print(stderr, "fleet_bench: cannot start {}: {}\n", opt.collector, std::strerror(rc));
    return 1;
  }

  // Sample until the child has exited (it then stays a zombie: WNOWAIT).
  Sample peak;
  siginfo_t info{};
  while (true) {
    Sample s;
    if (ReadStatus(pid, s)) {
      peak.vm_hwm_kb = std::max(peak.vm_hwm_kb, s.vm_hwm_kb);
      peak.threads = std::max(peak.threads, s.threads);
    }
    info = {};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto wall = std::chrono::steady_clock::now() - start;
  long long times[4] = {};
  bool have_times = ReadTimes(pid, times);
  int status = 0;
  waitpid(pid, &status, 0);

  const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  const double own_ms = static_cast<double>(times[0] + times[1]) * tick_ms;
  const double children_ms = static_cast<double>(times[2] + times[3]) * tick_ms;
  const int all_clusters = opt.clusters + 1;
  const double per_cluster = own_ms / all_clusters;

  std::string log_text = Slurp(log);
  // Entry lines are time, level, caller, message separated by tabs; the
  // level may be coloured.
  int errors = 0, warns = 0;
  std::map<std::string, int> problems;  // level and message -> times
  std::istringstream lines(log_text);
  for (std::string line; std::getline(lines, line);) {
    auto first = line.find('\t');
    auto second = first == std::string::npos ? first : line.find('\t', first + 1);
    auto third = second == std::string::npos ? second : line.find('\t', second + 1);
    if (third == std::string::npos) continue;
    std::string_view level(line.data() + first + 1, second - first - 1);
    bool error = level.find("ERROR") != std::string_view::npos;
    bool warn = level.find("WARN") != std::string_view::npos;
    errors += error;
    warns += warn;
    if (error || warn)
      ++problems[fmt::format("{} {}", error ? "ERROR" : "WARN", line.substr(third + 1))];
  }
  long long with_pods = Count(db, "SELECT COUNT(DISTINCT clusterName) FROM ostrel_pods");
  long long capi = Count(db, "SELECT COUNT(*) FROM ostrel_clusters");

  const bool exited0 = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  fmt::print("clusters:                 {} workload + 1 management\n", opt.clusters);
  fmt::print("wall time:                {:.2f} s\n", std::chrono::duration<double>(wall).count());
  if (have_times) {
    fmt::print("collector CPU:            {:.0f} ms ({:.2f} ms per cluster; target <= 15)\n",
               own_ms, per_cluster);
    fmt::print("  of which user / system: {:.0f} ms / {:.0f} ms\n",
               static_cast<double>(times[0]) * tick_ms, static_cast<double>(times[1]) * tick_ms);
    fmt::print("tool CPU (reaped children, not counted above): {:.0f} ms\n", children_ms);
  } else {
    fmt::print("collector CPU:            unavailable (/proc/{}/stat unreadable)\n", pid);
  }
  fmt::print("collector peak RSS:       {:.1f} MB (VmHWM; target <= 300)\n",
             static_cast<double>(peak.vm_hwm_kb) / 1024.0);
  fmt::print("collector peak threads:   {}\n", peak.threads);
  fmt::print("exit status:              {}\n",
             WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  fmt::print("log:                      {} ERROR, {} WARN entries\n", errors, warns);
  fmt::print(
      "datastore:                {} records in {} posts ({} refused); pods from {} of {} "
      "clusters; {} Cluster records\n",
      sink.Store().Records(), sink.Store().Batches(), sink.Rejected(), with_pods, all_clusters,
      capi);

  bool ok = exited0 && errors == 0 && sink.Rejected() == 0 && with_pods == all_clusters &&
            capi == all_clusters;
  bool targets = have_times && per_cluster <= 15.0 && peak.vm_hwm_kb <= 300 * 1024;
  int shown = 0;
  for (const auto& [message, count] : problems) {
    if (++shown > 20) break;
    fmt::print("  {} (x{})\n", message, count);
  }
  fmt::print("result:                   {}\n", !ok ? "FAILED" : targets ? "ok" : "targets missed");
  return ok && targets ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    if (name == "--clusters") {
      opt.clusters = std::atoi(argv[i + 1]);
    } else if (name == "--collector") {
      opt.collector = argv[i + 1];
    } else if (name == "--tool") {
      opt.tool = argv[i + 1];
    } else {
      fmt::print(stderr, "usage: fleet_bench [--clusters N] [--collector PATH] [--tool PATH]\n");
      return 2;
    }
  }
  if (argc % 2 == 0 || opt.clusters < 1) {
    fmt::print(stderr, "usage: fleet_bench [--clusters N] [--collector PATH] [--tool PATH]\n");
    return 2;
  }
  return Run(opt);
}
