// One collector run against a large simulated fleet: N workload clusters with
// tiny result archives, the tool "complete" at its first status poll. Prints
// the wall time, the collector's own CPU time per cluster, its peak resident
// memory and its peak thread count, and checks that nothing failed.
//
// With --tool-mib M every tool invocation keeps M MiB resident, as a real
// tool does; with --max-parallel B the collector runs at most B collections
// at once (OSTREL_MAX_PARALLEL), and the peak memory of the whole process
// tree (collector plus tool processes, sampled) is held against the sizing
// rule. With --shards K the same fleet is collected by K runs one after the
// other, shard 0 to K-1, and the evenness of the split is shown.
//
// How the collector alone is measured: it runs as our child. When it has
// exited we wait for it with WNOWAIT, so it stays a zombie whose
// /proc/PID/stat still holds its own utime and stime (fields 14 and 15: all
// its threads, none of its children, whose time is kept apart in fields 16
// and 17); only then is it reaped. The memory of a zombie is gone, so peak
// RSS (VmHWM, a high-water mark) and the thread count come from sampling
// /proc/PID/status every few milliseconds while it runs.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
  int max_parallel = 0;  // 0: OSTREL_MAX_PARALLEL unset
  int tool_mib = 0;
  int shards = 1;
};

// The sizing rule of docs/operations.md, in MiB: the collector's base, its
// share per collection running, and the footprint of one tool process,
// which is the stand-in's own plus what it is told to keep resident.
constexpr double kCollectorBaseMiB = 64;
constexpr double kPerTaskMiB = 2;
constexpr double kStandInMiB = 16;

std::string FleetYAML(int clusters, int tool_mib) {
  std::string y =
      "management: mgmt\n"
      "tessor:\n"
      "  completeAfter: 1\n"
      "  generate: {namespaces: 1, podsPerNamespace: 2, nodes: 1}\n" +
      (tool_mib > 0 ? fmt::format("  residentMiB: {}\n", tool_mib) : std::string()) +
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

// Resident memory of one process in KiB (statm counts shared pages in every
// process that maps them, so a sum over processes errs on the high side).
long ResidentKb(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/statm", pid));
  long size = 0, resident = 0;
  if (!(in >> size >> resident)) return 0;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The children of every thread of pid (the tool is started from the task
// threads), and theirs, depth first.
void Descendants(pid_t pid, std::vector<pid_t>& out) {
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) {
      out.push_back(child);
      Descendants(child, out);
    }
  }
}

struct Tree {
  long total_kb = 0;    // collector and all its descendants
  long largest_kb = 0;  // the largest descendant
  int processes = 0;    // descendants alive
};

Tree SampleTree(pid_t collector) {
  Tree t;
  std::vector<pid_t> pids;
  Descendants(collector, pids);
  t.total_kb = ResidentKb(collector);
  for (pid_t p : pids) {
    long kb = ResidentKb(p);
    if (kb == 0) continue;  // gone, or a zombie
    t.total_kb += kb;
    t.largest_kb = std::max(t.largest_kb, kb);
    ++t.processes;
  }
  return t;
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

// What one collector run showed.
struct Measured {
  int status = -1;
  double wall_s = 0;
  bool have_times = false;
  double user_ms = 0, system_ms = 0, children_ms = 0;
  long hwm_kb = 0, threads = 0;
  Tree peak;            // the sample with the largest total
  long largest_kb = 0;  // the largest tool process of any sample
  int most_processes = 0;
  int errors = 0, warns = 0, processed = 0;
  std::map<std::string, int> problems;  // level and message -> times
};

Measured RunCollector(const Options& opt, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::string& log) {
  Measured m;
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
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
    return m;
  }

  // Sample until the child has exited (it then stays a zombie: WNOWAIT).
  // The whole tree is walked every 20 ms, the collector alone every 5 ms.
  siginfo_t info{};
  for (int round = 0;; ++round) {
    Sample s;
    if (ReadStatus(pid, s)) {
      m.hwm_kb = std::max(m.hwm_kb, s.vm_hwm_kb);
      m.threads = std::max(m.threads, s.threads);
    }
    if (round % 4 == 0) {
      Tree t = SampleTree(pid);
      if (t.total_kb > m.peak.total_kb) m.peak = t;
      m.largest_kb = std::max(m.largest_kb, t.largest_kb);
      m.most_processes = std::max(m.most_processes, t.processes);
    }
    info = {};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  m.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long long times[4] = {};
  m.have_times = ReadTimes(pid, times);
  int status = 0;
  waitpid(pid, &status, 0);
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  m.user_ms = static_cast<double>(times[0]) * tick_ms;
  m.system_ms = static_cast<double>(times[1]) * tick_ms;
  m.children_ms = static_cast<double>(times[2] + times[3]) * tick_ms;

  // Entry lines are time, level, caller, message separated by tabs; the
  // level may be coloured.
  std::istringstream lines(Slurp(log));
  for (std::string line; std::getline(lines, line);) {
    auto first = line.find('\t');
    auto second = first == std::string::npos ? first : line.find('\t', first + 1);
    auto third = second == std::string::npos ? second : line.find('\t', second + 1);
    if (third == std::string::npos) continue;
    std::string_view level(line.data() + first + 1, second - first - 1);
    std::string_view message(line.data() + third + 1, line.size() - third - 1);
    bool error = level.find("ERROR") != std::string_view::npos;
    bool warn = level.find("WARN") != std::string_view::npos;
    m.errors += error;
    m.warns += warn;
    m.processed += message.starts_with("processing cluster: ");
    if (error || warn) ++m.problems[fmt::format("{} {}", error ? "ERROR" : "WARN", message)];
  }
  return m;
}

double MiB(long kb) {
  return static_cast<double>(kb) / 1024.0;
}

int Run(const Options& opt) {
  auto dir = platform::fs::CreateTempDir(platform::fs::TempDirectory(std::getenv("TMPDIR")),
                                         "fleet-bench-");
  if (!dir) {
    fmt::print(stderr, "fleet_bench: {}\n", dir.error().message());
    return 1;
  }
  platform::fs::DirGuard guard(*dir);
  const std::string fleet_file = *dir + "/fleet.yaml";
  const std::string state = *dir + "/state";
  const std::string db = *dir + "/telemetry.db";
  const std::string tmp = *dir + "/tmp";
  if (auto st = platform::fs::WriteFile(fleet_file, FleetYAML(opt.clusters, opt.tool_mib)); !st) {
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

  const std::vector<std::string> args = {opt.collector,
                                         "-tessor-bin-path",
                                         opt.tool,
                                         "-datastore-url",
                                         fmt::format("http://127.0.0.1:{}/ingest", sink.Port()),
                                         "-labels",
                                         "entitlement-account-number=EAN-BENCH,env-type=bench"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("KUBECONFIG=") || kv.starts_with("TMPDIR=") || kv.starts_with("FLEETSIM_") ||
        kv.starts_with("OSTREL_MAX_PARALLEL=") || kv.starts_with("OSTREL_SHARD_") ||
        kv.starts_with("JOB_COMPLETION_INDEX="))
      continue;
    env.emplace_back(kv);
  }
  env.push_back("KUBECONFIG=" + (*fleet)->ManagementKubeconfigPath());
  env.push_back("TMPDIR=" + tmp);
  env.push_back("FLEETSIM_FLEET=" + fleet_file);
  env.push_back("FLEETSIM_STATE=" + state);
  if (opt.max_parallel > 0) env.push_back(fmt::format("OSTREL_MAX_PARALLEL={}", opt.max_parallel));

  const int all_clusters = opt.clusters + 1;
  const int bound = opt.max_parallel > 0 ? opt.max_parallel : all_clusters;
  const double tool_mib = kStandInMiB + opt.tool_mib;
  const double rule_mib =
      kCollectorBaseMiB + std::min(bound, all_clusters) * (kPerTaskMiB + tool_mib);

  fmt::print("clusters:                 {} workload + 1 management\n", opt.clusters);
  fmt::print("tool:                     {} MiB kept resident per invocation\n", opt.tool_mib);
  fmt::print("bound:                    {}\n",
             opt.max_parallel > 0 ? std::to_string(opt.max_parallel) : "none (all at once)");
  fmt::print("sizing rule:              {:.0f} + {} x ({:.0f} + {:.0f}) = {:.0f} MiB\n",
             kCollectorBaseMiB, std::min(bound, all_clusters), kPerTaskMiB, tool_mib, rule_mib);

  bool ok = true, targets = true;
  double total_wall = 0, total_cpu = 0;
  int errors = 0, processed = 0, largest_shard = 0;
  std::map<std::string, int> problems;
  for (int shard = 0; shard < opt.shards; ++shard) {
    std::vector<std::string> shard_env = env;
    if (opt.shards > 1) {
      shard_env.push_back(fmt::format("OSTREL_SHARD_COUNT={}", opt.shards));
      shard_env.push_back(fmt::format("OSTREL_SHARD_INDEX={}", shard));
      fmt::print("--- shard {} of {}\n", shard, opt.shards);
    }
    Measured m =
        RunCollector(opt, args, shard_env, fmt::format("{}/collector-{}.log", *dir, shard));
    const double own_ms = m.user_ms + m.system_ms;
    const double per_cluster = m.processed > 0 ? own_ms / m.processed : 0;
    fmt::print("clusters collected:       {}\n", m.processed);
    fmt::print("wall time:                {:.2f} s\n", m.wall_s);
    if (m.have_times) {
      fmt::print("collector CPU:            {:.0f} ms ({:.2f} ms per cluster; target <= 15)\n",
                 own_ms, per_cluster);
      fmt::print("  of which user / system: {:.0f} ms / {:.0f} ms\n", m.user_ms, m.system_ms);
      fmt::print("tool CPU (reaped children, not counted above): {:.0f} ms\n", m.children_ms);
    } else {
      fmt::print("collector CPU:            unavailable\n");
    }
    fmt::print("collector peak RSS:       {:.1f} MB (VmHWM; target <= 300)\n", MiB(m.hwm_kb));
    fmt::print("collector peak threads:   {}\n", m.threads);
    fmt::print(
        "process tree peak RSS:    {:.1f} MiB ({} tool processes then, at most {} at once, the "
        "largest {:.1f} MiB; sizing rule {:.0f} MiB)\n",
        MiB(m.peak.total_kb), m.peak.processes, m.most_processes, MiB(m.largest_kb), rule_mib);
    fmt::print("exit status:              {}\n", m.status);
    fmt::print("log:                      {} ERROR, {} WARN entries\n", m.errors, m.warns);
    ok = ok && m.status == 0 && m.errors == 0;
    targets = targets && m.have_times && per_cluster <= 15.0 && m.hwm_kb <= 300 * 1024 &&
              MiB(m.peak.total_kb) <= rule_mib;
    total_wall += m.wall_s;
    total_cpu += own_ms;
    errors += m.errors;
    processed += m.processed;
    largest_shard = std::max(largest_shard, m.processed);
    for (const auto& [message, count] : m.problems) problems[message] += count;
  }

  long long with_pods = Count(db, "SELECT COUNT(DISTINCT clusterName) FROM ostrel_pods");
  long long capi = Count(db, "SELECT COUNT(*) FROM ostrel_clusters");
  if (opt.shards > 1) {
    const double mean = static_cast<double>(all_clusters) / opt.shards;
    const double ratio = largest_shard / mean;
    fmt::print("--- all {} shards\n", opt.shards);
    fmt::print(
        "split:                    largest shard {} clusters, mean {:.1f}: {:.3f} x mean "
        "(target <= 1.15)\n",
        largest_shard, mean, ratio);
    fmt::print("wall time, one after the other: {:.2f} s\n", total_wall);
    fmt::print("collector CPU:            {:.2f} ms per cluster\n", total_cpu / all_clusters);
    targets = targets && ratio <= 1.15;
  }
  fmt::print(
      "datastore:                {} records in {} posts ({} refused); pods from {} of {} "
      "clusters; {} Cluster records; {} tasks started\n",
      sink.Store().Records(), sink.Store().Batches(), sink.Rejected(), with_pods, all_clusters,
      capi, processed);

  ok = ok && sink.Rejected() == 0 && with_pods == all_clusters && capi == all_clusters &&
       processed == all_clusters;
  int shown = 0;
  for (const auto& [message, count] : problems) {
    if (++shown > 20) break;
    fmt::print("  {} (x{})\n", message, count);
  }
  fmt::print("result:                   {}\n", !ok ? "FAILED" : targets ? "ok" : "targets missed");
  return ok && targets ? 0 : 1;
}

constexpr char kUsage[] =
    "usage: fleet_bench [--clusters N] [--max-parallel B] [--tool-mib M] [--shards K]\n"
    "                   [--collector PATH] [--tool PATH]\n";

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    if (name == "--clusters") {
      opt.clusters = std::atoi(argv[i + 1]);
    } else if (name == "--max-parallel") {
      opt.max_parallel = std::atoi(argv[i + 1]);
    } else if (name == "--tool-mib") {
      opt.tool_mib = std::atoi(argv[i + 1]);
    } else if (name == "--shards") {
      opt.shards = std::atoi(argv[i + 1]);
    } else if (name == "--collector") {
      opt.collector = argv[i + 1];
    } else if (name == "--tool") {
      opt.tool = argv[i + 1];
    } else {
      fmt::print(stderr, "{}", kUsage);
      return 2;
    }
  }
  if (argc % 2 == 0 || opt.clusters < 1 || opt.max_parallel < 0 || opt.tool_mib < 0 ||
      opt.shards < 1) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }
  return Run(opt);
}
