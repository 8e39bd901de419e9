// The whole path over a large simulated fleet: discovery, the tool,
// processing, upload into `ostrel-datastore serve` and storage, then
// `ostrel-datastore report` over the result. N workload clusters with tiny
// result archives, the tool "complete" at its first status poll. Prints the
// wall time, the collector's own CPU time per cluster, its peak resident
// memory and threads, the process tree against the sizing rule, the
// management API requests, the records stored against those the fleet file
// calls for, and how busy the datastore was.
//
// With --tool-mib M every tool invocation keeps M MiB resident, as a real
// tool does; with --max-parallel B the collector runs at most B collections
// at once (OSTREL_MAX_PARALLEL). The sizing rule is computed from the bound
// the collector logged and the tool's measured peak: the largest peak
// resident memory of any invocation, which the stand-in logs when it ends
// (its own VmHWM: the ru_maxrss of a reaped child also holds what its parent
// had resident when it started it, so it cannot tell the tool's own peak
// where the collector is larger). The process tree (collector plus tool
// processes) is sampled every 20 ms and every sample held against the rule.
// With --shards K the same fleet is collected by K runs one after the other,
// shard 0 to K-1, into the same datastore, and their figures are added up.
// --store postgresql stores into a throwaway PostgreSQL server (as the
// datastore tests start one) instead of SQLite.
//
// How the collector alone is measured: it runs as our child. When it has
// exited we wait for it with WNOWAIT, so it stays a zombie whose
// /proc/PID/stat still holds its own utime and stime (fields 14 and 15: all
// its threads, none of its children, whose time is kept apart in fields 16
// and 17); only then is it reaped. The memory of a zombie is gone, so peak
// RSS (VmHWM, a high-water mark) and the thread count come from sampling
// /proc/PID/status every few milliseconds while it runs.
#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "datastore/harness.h"
#include "datastore/records.h"
#include "fleetsim/fleetsim.h"
#include "platform/fs/fs.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int clusters = 300;
  std::string collector = OSTREL_COLLECTOR_BIN;
  std::string tool = OSTREL_TOOL_BIN;
  int max_parallel = 0;  // 0: OSTREL_MAX_PARALLEL unset
  int tool_mib = 0;
  int shards = 1;
  bool postgres = false;
};

// The sizing rule of docs/operations.md, in MiB: the collector's base and
// its share per collection running; the tool's share is measured.
constexpr double kCollectorBaseMiB = 64;
constexpr double kPerTaskMiB = 2;

// What the stand-in's archive holds for every cluster.
constexpr int kNamespaces = 1, kPodsPerNamespace = 2, kNodes = 1;

std::string FleetYAML(int clusters, int tool_mib) {
  std::string y =
      fmt::format(
          "management: mgmt\n"
          "tessor:\n"
          "  completeAfter: 1\n"
          "  generate: {{namespaces: {}, podsPerNamespace: {}, nodes: {}}}\n",
          kNamespaces, kPodsPerNamespace, kNodes) +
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

// The records one cluster's collection stores, by table, as the stand-in's
// archive makes them; the management cluster also sends one Cluster record
// per Cluster object (its AWS kinds have no objects).
std::map<std::string, long long> ExpectedRecords(bool management, long long cluster_objects) {
  std::map<std::string, long long> e = {
      {"ostrel_namespaces", kNamespaces},
      {"ostrel_nodes", kNodes},
      {"ostrel_crds", 1},
      {"ostrel_clusterroles", 2},  // a role and its binding
      {"ostrel_csi", 1},
      {"ostrel_deployments", kNamespaces},
      {"ostrel_replicasets", kNamespaces},
      {"ostrel_pods", kNamespaces * kPodsPerNamespace},
      {"ostrel_services", kNamespaces},
      {"ostrel_configmaps", kNamespaces},
      {"ostrel_roles", kNamespaces},
      {"ostrel_rolebindings", kNamespaces},
  };
  if (management) e["ostrel_clusters"] = cluster_objects;
  return e;
}

// The collector's shard of a cluster: FNV-1a 64 of "namespace/name".
int ShardOf(const std::string& key, int shards) {
  std::uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : key) h = (h ^ c) * 1099511628211ULL;
  return static_cast<int>(h % static_cast<std::uint64_t>(shards));
}

std::string RandomToken() {
  unsigned char bytes[24];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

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

double TickMs() {
  return 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU time of a process and its descendants, those reaped included, in ms:
// a child's time moves into its parent's cutime and cstime when reaped, so
// nothing counts twice.
double TreeCpuMs(pid_t pid) {
  std::vector<pid_t> pids = {pid};
  Descendants(pid, pids);
  long long ticks = 0;
  for (pid_t p : pids) {
    long long t[4] = {};
    if (ReadTimes(p, t)) ticks += t[0] + t[1] + t[2] + t[3];
  }
  return static_cast<double>(ticks) * TickMs();
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Rows of (text, count) from either backend; nullopt when the query fails.
std::optional<std::vector<std::pair<std::string, long long>>> Rows(const std::string& db,
                                                                   const std::string& sql) {
  std::vector<std::pair<std::string, long long>> rows;
  if (db.starts_with("postgresql://")) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> c(PQconnectdb(db.c_str()), PQfinish);
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c.get(), sql.c_str()), PQclear);
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return std::nullopt;
    for (int i = 0; i < PQntuples(r.get()); ++i)
      rows.emplace_back(PQgetvalue(r.get(), i, 0), std::atoll(PQgetvalue(r.get(), i, 1)));
    return rows;
  }
  sqlite3* s = nullptr;
  bool ok = sqlite3_open_v2(db.c_str(), &s, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
  sqlite3_stmt* stmt = nullptr;
  ok = ok && sqlite3_prepare_v2(s, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK;
  int rc = SQLITE_DONE;
  while (ok && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "",
                      sqlite3_column_int64(stmt, 1));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(s);
  if (!ok || rc != SQLITE_DONE) return std::nullopt;
  return rows;
}

// The records stored against those the fleet file calls for: every
// record of every cluster stored exactly once.
struct RecordCheck {
  long long stored = 0, expected = 0;
  int exact = 0;              // clusters with every table as expected
  int missing = 0, more = 0;  // clusters with too few, too many in some table
  long long unknown = 0;      // records of clusters the fleet does not have
  bool failed = false;        // a query failed
};

RecordCheck CheckRecords(const std::string& db, const fleetsim::FleetSpec& fleet) {
  RecordCheck check;
  std::map<std::string, std::map<std::string, long long>> stored;  // cluster -> table -> rows
  for (std::string_view table : datastore::kRecordTables) {
    auto rows = Rows(db, fmt::format("SELECT \"clusterName\", COUNT(*) FROM \"{}\" GROUP BY "
                                     "\"clusterName\"",
                                     table));
    if (!rows) {
      check.failed = true;
      return check;
    }
    for (const auto& [cluster, n] : *rows) {
      stored[cluster][std::string(table)] = n;
      check.stored += n;
    }
  }
  const auto cluster_objects = static_cast<long long>(fleet.clusters.size());
  for (const auto& c : fleet.clusters) {
    const std::string name = c.ns + "/" + c.name;
    auto want = ExpectedRecords(c.id == fleet.management, cluster_objects);
    auto it = stored.find(name);
    std::map<std::string, long long> got = it == stored.end() ? decltype(got){} : it->second;
    if (it != stored.end()) stored.erase(it);
    bool few = false, many = false;
    for (const auto& [table, n] : want) {
      check.expected += n;
      few = few || got[table] < n;
      many = many || got[table] > n;
    }
    for (const auto& [table, n] : got) many = many || (!want.contains(table) && n > 0);
    check.exact += !few && !many;
    check.missing += few;
    check.more += many;
  }
  for (const auto& [cluster, tables] : stored)
    for (const auto& [table, n] : tables) check.unknown += n;
  return check;
}

// What one collector run showed.
struct Measured {
  int status = -1;
  double wall_s = 0;
  bool have_times = false;
  double user_ms = 0, system_ms = 0, children_ms = 0;
  long hwm_kb = 0, threads = 0;
  std::vector<long> tree_kb;  // every sample of the process tree
  Tree peak;                  // the sample with the largest total
  long largest_kb = 0;        // the largest tool process of any sample
  int most_processes = 0;
  int errors = 0, warns = 0, processed = 0;
  int bound = 0;  // from the collector's "collecting K clusters, at most B at a time"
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
  const auto start = Clock::now();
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
      if (t.total_kb > 0) m.tree_kb.push_back(t.total_kb);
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
  m.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  long long times[4] = {};
  m.have_times = ReadTimes(pid, times);
  int status = 0;
  waitpid(pid, &status, 0);
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  m.user_ms = static_cast<double>(times[0]) * TickMs();
  m.system_ms = static_cast<double>(times[1]) * TickMs();
  m.children_ms = static_cast<double>(times[2] + times[3]) * TickMs();

  // Entry lines are time, level, caller, message separated by tabs; the
  // level may be coloured.
  const std::regex bound(R"(^collecting \d+ clusters, at most (\d+) at a time)");
  std::istringstream lines(Slurp(log));
  for (std::string line; std::getline(lines, line);) {
    auto first = line.find('\t');
    auto second = first == std::string::npos ? first : line.find('\t', first + 1);
    auto third = second == std::string::npos ? second : line.find('\t', second + 1);
    if (third == std::string::npos) continue;
    std::string_view level(line.data() + first + 1, second - first - 1);
    std::string message = line.substr(third + 1);
    bool error = level.find("ERROR") != std::string_view::npos;
    bool warn = level.find("WARN") != std::string_view::npos;
    m.errors += error;
    m.warns += warn;
    m.processed += message.starts_with("processing cluster: ");
    if (std::smatch match; std::regex_search(message, match, bound)) m.bound = std::stoi(match[1]);
    if (error || warn) ++m.problems[fmt::format("{} {}", error ? "ERROR" : "WARN", message)];
  }
  return m;
}

// The tool's invocations since offset of calls.log, and the largest peak
// memory any of them had.
struct ToolCalls {
  int calls = 0;
  long max_rss_kb = 0;
  std::string heaviest;  // its subcommand
};

ToolCalls ReadCalls(const std::string& path, std::size_t& offset) {
  ToolCalls t;
  const std::string text = Slurp(path);
  std::istringstream lines(text.substr(std::min(offset, text.size())));
  offset = text.size();
  const std::regex fields(R"re("command":"([^"]*)".*"peakRssKiB":(\d+))re");
  for (std::string line; std::getline(lines, line);) {
    ++t.calls;
    std::smatch m;
    if (!std::regex_search(line, m, fields)) continue;
    long kb = std::stol(m[2]);
    if (kb > t.max_rss_kb) t.max_rss_kb = kb, t.heaviest = m[1];
  }
  return t;
}

// Requests to the management cluster's API server, and the Secrets read.
struct ManagementRequests {
  long total = 0, secret_reads = 0;
};

ManagementRequests CountRequests(const fleetsim::Fleet& fleet) {
  ManagementRequests r;
  const std::regex secret(R"(^/api/v1/namespaces/[^/]+/secrets/[^/]+$)");
  for (const auto& req : fleet.Requests()) {
    if (req.cluster != fleet.Spec().management) continue;
    ++r.total;
    r.secret_reads += req.method == "GET" && std::regex_search(req.path, secret);
  }
  return r;
}

double MiB(long kb) {
  return static_cast<double>(kb) / 1024.0;
}

// `ostrel-datastore report` over what was stored: its time and the size of
// the page.
struct Report {
  int status = -1;
  double wall_s = 0, mib = 0;
};

Report RunReport(const std::string& db, const std::string& out, const std::string& log) {
  Report r;
  const std::string bin = dstest::DatastoreBinary();
  std::vector<std::string> args = {bin, "report", "--db", db, "--out", out};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const auto start = Clock::now();
  int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  struct stat st {};
  if (::stat(out.c_str(), &st) == 0) r.mib = static_cast<double>(st.st_size) / (1024.0 * 1024.0);
  return r;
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
  const std::string tmp = *dir + "/tmp";
  if (auto st = platform::fs::WriteFile(fleet_file, FleetYAML(opt.clusters, opt.tool_mib)); !st) {
    fmt::print(stderr, "fleet_bench: {}\n", st.error().message());
    return 1;
  }
  ::mkdir(tmp.c_str(), 0700);
  fmt::print("load average at start:    {}", Slurp("/proc/loadavg"));

  fleetsim::Options fo;
  fo.fleet_file = fleet_file;
  fo.state_dir = state;
  const auto fleet_start = Clock::now();
  auto fleet = fleetsim::Fleet::Start(fo);
  if (!fleet) {
    fmt::print(stderr, "fleet_bench: fleetsim: {}\n", fleet.error().message());
    return 1;
  }
  fmt::print("fleetsim start-up:        {:.1f} s\n",
             std::chrono::duration<double>(Clock::now() - fleet_start).count());

  // The datastore as it is deployed: its own process, a token, and SQLite
  // or a PostgreSQL server of its own.
  std::unique_ptr<dstest::Postgres> postgres;
  std::string db = *dir + "/telemetry.db";
  if (opt.postgres) {
    std::string why;
    postgres = dstest::Postgres::Start(why);
    if (!postgres) {
      fmt::print(stderr, "fleet_bench: no PostgreSQL: {}\n", why);
      return 1;
    }
    db = postgres->NewDatabase();
  }
  const std::string token = RandomToken();
  dstest::ServerProcess datastore(db, {}, {"OSTREL_DATASTORE_TOKEN=" + token});
  if (!datastore.ok()) {
    fmt::print(stderr, "fleet_bench: the datastore did not start:\n{}\n", datastore.log());
    return 1;
  }
  auto datastore_cpu_ms = [&] {
    return TreeCpuMs(datastore.pid()) + (postgres ? TreeCpuMs(postgres->ServerPid()) : 0.0);
  };
  const double datastore_cpu_before = datastore_cpu_ms();

  // The token travels as the URL's password, as the collector sends it.
  const std::vector<std::string> args = {
      opt.collector,
      "-tessor-bin-path",
      opt.tool,
      "-datastore-url",
      fmt::format("http://bench:{}@127.0.0.1:{}/ingest", token, datastore.port()),
      "-labels",
      "entitlement-account-number=EAN-BENCH,env-type=bench"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("KUBECONFIG=") || kv.starts_with("TMPDIR=") || kv.starts_with("FLEETSIM_") ||
        kv.starts_with("OSTREL_") || kv.starts_with("JOB_COMPLETION_INDEX="))
      continue;
    env.emplace_back(kv);
  }
  env.push_back("KUBECONFIG=" + (*fleet)->ManagementKubeconfigPath());
  env.push_back("TMPDIR=" + tmp);
  // No FLEETSIM_FLEET: the stand-in reads only its own cluster's block.
  env.push_back("FLEETSIM_STATE=" + state);
  if (opt.max_parallel > 0) env.push_back(fmt::format("OSTREL_MAX_PARALLEL={}", opt.max_parallel));

  const fleetsim::FleetSpec& spec = (*fleet)->Spec();
  const int all_clusters = static_cast<int>(spec.clusters.size());
  std::vector<int> own(opt.shards, 0);  // each shard's clusters
  for (const auto& c : spec.clusters) ++own[ShardOf(c.ns + "/" + c.name, opt.shards)];

  fmt::print("clusters:                 {} workload + 1 management\n", opt.clusters);
  fmt::print("tool:                     {} MiB kept resident per invocation\n", opt.tool_mib);
  fmt::print("bound:                    {}\n",
             opt.max_parallel > 0 ? std::to_string(opt.max_parallel) : "the collector's own");
  fmt::print("datastore:                ostrel-datastore serve, {}\n",
             opt.postgres ? "PostgreSQL" : "SQLite");
  std::fflush(stdout);

  bool ok = true, targets = true;
  double total_wall = 0, total_cpu = 0, worst_rule_ratio = 0;
  int errors = 0, processed = 0, largest_shard = 0;
  long max_hwm_kb = 0;
  std::vector<long> secret_reads, mgmt_requests;
  std::map<std::string, int> problems;
  std::size_t calls_offset = 0;
  const std::string calls_log = state + "/fake-tessor/calls.log";
  for (int shard = 0; shard < opt.shards; ++shard) {
    std::vector<std::string> shard_env = env;
    if (opt.shards > 1) {
      shard_env.push_back(fmt::format("OSTREL_SHARD_COUNT={}", opt.shards));
      shard_env.push_back(fmt::format("OSTREL_SHARD_INDEX={}", shard));
      fmt::print("--- shard {} of {}: {} of the {} clusters\n", shard, opt.shards, own[shard],
                 all_clusters);
    }
    (*fleet)->ClearRequests();
    Measured m =
        RunCollector(opt, args, shard_env, fmt::format("{}/collector-{}.log", *dir, shard));
    const ToolCalls tool = ReadCalls(calls_log, calls_offset);
    const ManagementRequests requests = CountRequests(**fleet);
    const double own_ms = m.user_ms + m.system_ms;
    const double per_cluster = m.processed > 0 ? own_ms / m.processed : 0;
    const double tool_mib = MiB(tool.max_rss_kb);
    const int running = std::min(m.bound, m.processed);
    const double rule_mib = kCollectorBaseMiB + running * (kPerTaskMiB + tool_mib);
    const long over = std::count_if(m.tree_kb.begin(), m.tree_kb.end(),
                                    [&](long kb) { return MiB(kb) > rule_mib; });

    fmt::print("clusters collected:       {} (its shard has {})\n", m.processed, own[shard]);
    fmt::print("wall time:                {:.2f} s\n", m.wall_s);
    if (m.have_times) {
      fmt::print("collector CPU:            {:.0f} ms ({:.2f} ms per cluster; target <= 15)\n",
                 own_ms, per_cluster);
      fmt::print("  of which user / system: {:.0f} ms / {:.0f} ms\n", m.user_ms, m.system_ms);
      fmt::print("tool CPU (reaped children, not counted above): {:.0f} ms\n", m.children_ms);
    } else {
      fmt::print("collector CPU:            unavailable\n");
    }
    fmt::print("collector peak RSS:       {:.1f} MiB (VmHWM; target <= 300 MB)\n", MiB(m.hwm_kb));
    fmt::print("collector peak threads:   {}\n", m.threads);
    fmt::print(
        "tool:                     {} invocations, peak {:.1f} MiB (the largest of any, a {})\n",
        tool.calls, tool_mib, tool.heaviest);
    fmt::print(
        "sizing rule:              {:.0f} + {} x ({:.0f} + {:.1f}) = {:.0f} MiB (bound {})\n",
        kCollectorBaseMiB, running, kPerTaskMiB, tool_mib, rule_mib, m.bound);
    fmt::print(
        "process tree:             peak {:.1f} MiB = {:.2f} x the rule ({} tool processes then, at "
        "most {} at once, the largest {:.1f} MiB); {} of {} samples above the rule (one every "
        "{:.0f} ms)\n",
        MiB(m.peak.total_kb), MiB(m.peak.total_kb) / rule_mib, m.peak.processes, m.most_processes,
        MiB(m.largest_kb), over, m.tree_kb.size(),
        m.wall_s * 1000 / static_cast<double>(std::max<std::size_t>(m.tree_kb.size(), 1)));
    fmt::print(
        "management API:           {} requests, {} Secret reads (its shard's clusters: {})\n",
        requests.total, requests.secret_reads, own[shard]);
    fmt::print("exit status:              {}\n", m.status);
    fmt::print("log:                      {} ERROR, {} WARN entries\n", m.errors, m.warns);
    std::fflush(stdout);  // a long run shows each shard as it ends
    ok = ok && m.status == 0 && m.errors == 0 && m.processed == own[shard] && tool.max_rss_kb > 0;
    targets = targets && m.have_times && per_cluster <= 15.0 && m.hwm_kb * 1024 <= 300'000'000 &&
              over == 0 && requests.secret_reads == own[shard];
    total_wall += m.wall_s;
    total_cpu += own_ms;
    errors += m.errors;
    processed += m.processed;
    largest_shard = std::max(largest_shard, m.processed);
    max_hwm_kb = std::max(max_hwm_kb, m.hwm_kb);
    worst_rule_ratio = std::max(worst_rule_ratio, MiB(m.peak.total_kb) / rule_mib);
    secret_reads.push_back(requests.secret_reads);
    mgmt_requests.push_back(requests.total);
    for (const auto& [message, count] : m.problems) problems[message] += count;
  }

  const double datastore_busy_s = (datastore_cpu_ms() - datastore_cpu_before) / 1000.0;
  const int datastore_status = datastore.Term();
  const RecordCheck records = CheckRecords(db, spec);
  const Report report = RunReport(db, *dir + "/report.html", *dir + "/report.log");

  if (opt.shards > 1) {
    const double mean = static_cast<double>(all_clusters) / opt.shards;
    const double ratio = largest_shard / mean;
    fmt::print("--- all {} shards, one after the other\n", opt.shards);
    fmt::print(
        "split:                    largest shard {} clusters, mean {:.1f}: {:.3f} x mean "
        "(target <= 1.15)\n",
        largest_shard, mean, ratio);
    fmt::print("wall time:                {:.2f} s\n", total_wall);
    fmt::print("collector CPU:            {:.2f} ms per cluster\n", total_cpu / all_clusters);
    fmt::print("collector peak RSS:       {:.1f} MiB (the largest shard's)\n", MiB(max_hwm_kb));
    fmt::print("process tree peak:        {:.2f} x its shard's rule (the worst shard)\n",
               worst_rule_ratio);
    fmt::print("management API requests:  {} per shard; Secret reads {}\n",
               fmt::join(mgmt_requests, " / "), fmt::join(secret_reads, " / "));
    targets = targets && ratio <= 1.15;
  }
  fmt::print(
      "records stored / expected: {} / {} ({} of {} clusters each record once; {} short, {} with "
      "more, {} records of unknown clusters)\n",
      records.stored, records.expected, records.exact, all_clusters, records.missing, records.more,
      records.unknown);
  fmt::print(
      "datastore busy:           {:.1f} s of CPU{} in {:.1f} s of collection: {:.2f} of the "
      "wall time (target < 0.5); exit status {}\n",
      datastore_busy_s, postgres ? " (ostrel-datastore and the PostgreSQL server)" : "", total_wall,
      datastore_busy_s / total_wall, datastore_status);
  fmt::print("report:                   {:.2f} s, a page of {:.2f} MiB, exit status {}\n",
             report.wall_s, report.mib, report.status);
  fmt::print("load average at end:      {}", Slurp("/proc/loadavg"));

  ok = ok && processed == all_clusters && !records.failed && records.exact == all_clusters &&
       records.unknown == 0 && records.stored == records.expected && datastore_status == 0 &&
       report.status == 0;
  targets = targets && datastore_busy_s < total_wall / 2;
  int shown = 0;
  for (const auto& [message, count] : problems) {
    if (++shown > 20) break;
    fmt::print("  {} (x{})\n", message, count);
  }
  if (report.status != 0) fmt::print("report's log:\n{}\n", Slurp(*dir + "/report.log"));
  fmt::print("result:                   {}\n", !ok ? "FAILED" : targets ? "ok" : "targets missed");
  return ok && targets ? 0 : 1;
}

constexpr char kUsage[] =
    "usage: fleet_bench [--clusters N] [--max-parallel B] [--tool-mib M] [--shards K]\n"
    "                   [--store sqlite|postgresql] [--collector PATH] [--tool PATH]\n";

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  std::string store = "sqlite";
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
    } else if (name == "--store") {
      store = argv[i + 1];
    } else if (name == "--collector") {
      opt.collector = argv[i + 1];
    } else if (name == "--tool") {
      opt.tool = argv[i + 1];
    } else {
      fmt::print(stderr, "{}", kUsage);
      return 2;
    }
  }
  opt.postgres = store == "postgresql";
  if (argc % 2 == 0 || opt.clusters < 1 || opt.max_parallel < 0 || opt.tool_mib < 0 ||
      opt.shards < 1 || (store != "sqlite" && store != "postgresql")) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }
  return Run(opt);
}
