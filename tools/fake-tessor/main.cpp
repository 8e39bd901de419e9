// fake-tessor: stands in for the diagnostics tool in tests, the demo and the
// benchmarks. Same command lines as the real tool; the cluster is a fleetsim
// cluster named by the kubeconfig's server URL, and the fleet file's `tessor:`
// blocks say how it behaves (README.md).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fake-tessor/cluster_api.h"
#include "fake-tessor/knobs.h"
#include "fake-tessor/results.h"
#include "platform/fs/fs.h"
#include "platform/fs/unique_fd.h"
#include "platform/json/any.h"
#include "platform/json/writer.h"
#include "platform/kube/kube.h"

extern char** environ;

namespace faketessor {
namespace {

namespace stdfs = std::filesystem;
using platform::Fail;
using platform::Failf;
using platform::Result;
using platform::Status;

constexpr std::string_view kUsage =
    "usage: fake-tessor gen config\n"
    "       fake-tessor run --kubeconfig K --tessor-image IMAGE --config C\n"
    "       fake-tessor status --kubeconfig K --json\n"
    "       fake-tessor retrieve --kubeconfig K\n"
    "       fake-tessor delete --kubeconfig K --all [--wait=N]\n";

struct Flags {
  std::map<std::string, std::string, std::less<>> values;  // --name VALUE or --name=VALUE
  std::vector<std::string> switches;
  std::vector<std::string> positional;

  // An absent flag and one given with no text both come back as the empty string, so Main's checks
  // for required flags treat `--config=` like no --config at all.
  std::string Value(std::string_view name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
};

// Starts at index 1 because args[0] is the subcommand. A failure does not end the program here:
// Main logs the invocation first and reports the error after that.
Result<Flags> ParseFlags(const std::vector<std::string>& args) {
  static const std::vector<std::string_view> kValued = {"kubeconfig", "tessor-image", "config",
                                                        "wait"};
  static const std::vector<std::string_view> kSwitches = {"json", "all"};
  Flags flags;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (!a.starts_with("--")) {
      flags.positional.emplace_back(a);
      continue;
    }
    a.remove_prefix(2);
    size_t eq = a.find('=');
    // With no `=`, eq is npos and substr takes the whole rest. For `--wait=5` the dashes are
    // already gone, eq is 4, the name is "wait" and the value "5".
    std::string name(a.substr(0, eq));
    if (std::find(kValued.begin(), kValued.end(), name) != kValued.end()) {
      if (eq != std::string_view::npos) {
        flags.values[name] = std::string(a.substr(eq + 1));
      } else if (i + 1 < args.size()) {
        // The next argument is the value whatever it looks like, even if it starts with two
        // dashes; the increment keeps the loop from reading it again as a flag.
        flags.values[name] = args[++i];
      } else {
        return Failf("flag needs an argument: --{}", name);
      }
    } else if (std::find(kSwitches.begin(), kSwitches.end(), name) != kSwitches.end() &&
               eq == std::string_view::npos) {
      // A switch takes no value: `--json=1` fails the test for `=` and ends as an unknown flag.
      flags.switches.push_back(name);
    } else {
      return Failf("unknown flag: --{}", name);
    }
  }
  return flags;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

void Print(FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
}

// One JSON line per invocation: its arguments, the modes the kubeconfig and
// configuration files had at that moment, and the environment it was given.
void LogInvocation(const std::string& dir, const std::vector<std::string>& args,
                   const std::string& kubeconfig, const std::string& config) {
  // The line is built whole in memory so that a single write can append it. With O_APPEND,
  // invocations running at the same time then add at the end of the file and do not overwrite one
  // another.
  std::string line;
  platform::json::Writer w(line);
  w.BeginObject();
  w.Key("argv");
  w.BeginArray();
  for (const auto& a : args) w.String(a);
  w.EndArray();
  for (auto [key, path] : {std::pair{"kubeconfigMode", &kubeconfig}, {"configMode", &config}}) {
    w.Key(key);
    struct stat st {};
    // The mask keeps the permission bits and drops the file type, so a regular file with st_mode
    // 0100600 is logged as "0600". An empty path or a failed stat is logged as null.
    if (!path->empty() && ::stat(path->c_str(), &st) == 0)
      w.String(fmt::format("{:04o}", st.st_mode & 07777));
    else
      w.Null();
  }
  w.Key("env");
  w.BeginArray();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::sort(env.begin(), env.end());
  for (const auto& e : env) w.String(e);
  w.EndArray();
  w.EndObject();
  line += '\n';
  platform::fs::UniqueFd fd(
      ::open((dir + "/argv.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  // The `!` uses the result, because a cast to void alone may not quiet the unused-result warning.
  // A line that cannot be written is dropped without failing the invocation.
  if (fd) (void)!::write(fd.get(), line.data(), line.size());
}

// Appends one JSON line per invocation to the fleet-wide calls.log when the
// invocation ends: which cluster and subcommand, when it began and ended on
// the machine's monotonic clock, so that a test can tell how many ran at the
// same time, and its peak resident memory so far, so that a benchmark can
// size for it. The peak is VmHWM, this program's own: ru_maxrss would also
// hold what the process that started it had resident, kept across exec.
class CallLog {
 public:
  CallLog(std::string path, std::string cluster, std::string sub,
          std::chrono::steady_clock::time_point start)
      : path_(std::move(path)),
        cluster_(std::move(cluster)),
        sub_(std::move(sub)),
        start_(Ns(start)) {}
  CallLog(const CallLog&) = delete;
  CallLog& operator=(const CallLog&) = delete;
  // Writing from the destructor covers each way Main can return once the log exists, whatever the
  // exit status. Main must therefore return and not call exit, which would skip the destructors of
  // its locals.
  ~CallLog() {
    std::string line;
    platform::json::Writer w(line);
    w.BeginObject();
    w.Key("cluster");
    w.String(cluster_);
    w.Key("command");
    w.String(sub_);
    w.Key("pid");
    w.Int(::getpid());
    w.Key("startNs");
    w.Int(start_);
    w.Key("endNs");
    w.Int(Ns(std::chrono::steady_clock::now()));
    if (long kib = PeakResidentKiB(); kib > 0) {
      w.Key("peakRssKiB");
      w.Int(kib);
    }
    w.EndObject();
    line += '\n';
    platform::fs::UniqueFd fd(
        ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (fd) (void)!::write(fd.get(), line.data(), line.size());
  }

 private:
  static long PeakResidentKiB() {
    std::ifstream in("/proc/self/status");
    // For a line such as `VmHWM:   5120 kB` the offset 6 skips the label, and atol skips the
    // blanks and stops before the unit, giving 5120.
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    return 0;
  }
  static std::int64_t Ns(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  std::string path_, cluster_, sub_;
  std::int64_t start_;
};

// What makes the stand-in weigh like the real tool: resident memory that is
// really there (written, not just reserved), held until the invocation ends,
// and an invocation that lasts at least a given time. The kernel fills it in
// one go, in huge pages where it can: writing it page by page cost more CPU
// than everything else the stand-in does, on a machine the benchmarks share
// with the collector they measure.
class Weight {
 public:
  // A size of 0 maps nothing, but until_ is set by then, so the destructor still holds the
  // invocation to its minimum length. If the mapping fails, memory_ stays null and the invocation
  // goes on without the weight.
  Weight(std::size_t mib, std::chrono::steady_clock::time_point until) : until_(until) {
    if (mib == 0) return;
    size_ = mib << 20;
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      size_ = 0;
      return;
    }
    memory_ = static_cast<char*>(p);
    (void)::madvise(memory_, size_, MADV_HUGEPAGE);
    // Where the kernel refuses to populate the range, writing one byte per page does the same job,
    // because the first write to a page is what makes it resident.
    if (::madvise(memory_, size_, MADV_POPULATE_WRITE) != 0) {
      const long page = ::sysconf(_SC_PAGESIZE);
      for (std::size_t at = 0; at < size_; at += static_cast<std::size_t>(page)) memory_[at] = 1;
    }
  }
  Weight(const Weight&) = delete;
  Weight& operator=(const Weight&) = delete;
  // Sleeps before unmapping, so that the memory stays resident for the whole time. A deadline that
  // has already passed causes no wait.
  ~Weight() {
    std::this_thread::sleep_until(until_);
    if (memory_ != nullptr) ::munmap(memory_, size_);
  }

 private:
  std::chrono::steady_clock::time_point until_;
  char* memory_ = nullptr;
  std::size_t size_ = 0;
};

// Counts the invocations of one subcommand against one cluster. Locked:
// the clusters' tasks call `gen config` at the same time, and a `times`
// knob on it must pick exactly one call.
int Bump(const std::string& dir, std::string_view sub) {
  std::string path = fmt::format("{}/count-{}", dir, sub);
  // Opened without O_TRUNC: truncation would happen before the lock is held and could wipe a count
  // that another process is still reading.
  platform::fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd || ::flock(fd.get(), LOCK_EX) != 0) return 1;
  char buf[32] = {};
  // Reading one byte less than the zeroed buffer holds keeps a NUL at the end for atoi. A new,
  // empty file gives 1; a file holding "7" gives 8.
  ssize_t got = ::pread(fd.get(), buf, sizeof buf - 1, 0);
  int n = got > 0 ? std::atoi(buf) + 1 : 1;
  std::string text = std::to_string(n);
  if (::ftruncate(fd.get(), 0) != 0 ||
      ::pwrite(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    return n;
  return n;  // the lock goes with the descriptor
}

// Text that is no JSON, `bytes` long (a short line for 0), without line
// feeds but the last.
std::string Garbage(std::size_t bytes) {
  constexpr std::string_view kPiece = "<html>\x01 this is not JSON {\"status\": ";
  if (bytes == 0) return std::string(kPiece) + "\n";
  std::string out;
  out.reserve(bytes);
  while (out.size() + kPiece.size() < bytes) out += kPiece;
  // The strict `<` in the loop leaves at least one byte for the line feed, so the fill count
  // cannot drop below 0. For bytes = 100 the 36-byte piece goes in twice, making 72; then 27 `#`
  // and the line feed bring it to 100.
  out.append(bytes - 1 - out.size(), '#');
  return out + "\n";
}

std::string DefaultTemplate() {
  return R"({
  "Description": "DEFAULT",
  "UUID": "5a8f3c1e-0d2b-4f6a-9e7c-1b2d3e4f5a6b",
  "Version": "v0.20.0",
  "ResultsDir": "/tmp/tessor",
  "Resources": [
    "apiservices",
    "configmaps",
    "customresourcedefinitions",
    "deployments",
    "namespaces",
    "nodes",
    "pods",
    "replicasets",
    "services",
    "clusterrolebindings",
    "clusterroles",
    "rolebindings",
    "roles"
  ],
  "Filters": {"Namespaces": ".*", "LabelSelector": ""},
  "Limits": {"PodLogs": {"Namespaces": "kube-system", "SinceSeconds": null, "LimitBytes": 1048576}},
  "Server": {"bindaddress": "0.0.0.0", "bindport": 8080, "advertiseaddress": "", "timeoutseconds": 10800},
  "Plugins": [{"name": "e2e"}, {"name": "systemd-logs"}],
  "PluginSearchPath": ["./plugins.d", "/etc/tessor/plugins.d", "~/tessor/plugins.d"],
  "Namespace": "tessor",
  "WorkerImage": "registry.ostrel.dev/ostrel/tessor:v0.20.0_korvel.2",
  "ImagePullPolicy": "IfNotPresent"
}
)";
}

// Does the work of the subcommands that need a cluster. Run, Report, Retrieve and Delete return
// the text meant for stdout, or an error that Main turns into exit status 1. They print nothing
// themselves, so that Main can put a configured output in place of theirs.
class Tool {
 public:
  Tool(ClusterApi api, std::string cluster, std::string state_dir, Knobs knobs)
      : api_(std::move(api)),
        cluster_(std::move(cluster)),
        state_dir_(std::move(state_dir)),
        knobs_(std::move(knobs)) {}

  // The configuration must parse as a JSON object before the first request goes out. A later
  // failure returns at once: the namespace and the pods created so far stay, and the log lines
  // gathered until then are dropped.
  Result<std::string> Run(const Flags& flags) {
    auto config_text = platform::fs::ReadFile(flags.Value("config"));
    if (!config_text) return std::unexpected(config_text.error());
    auto config = platform::json::ParseAny(*config_text);
    if (!config || !config->is_object())
      return Failf("invalid config file {}", flags.Value("config"));
    (void)platform::fs::WriteFile(state_dir_ + "/config.json", *config_text);
    // A new run starts its status count afresh.
    ::unlink((state_dir_ + "/count-status").c_str());

    auto ns = api_.Send("POST", "/api/v1/namespaces",
                        R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"tessor"}})");
    if (!ns) return std::unexpected(ns.error());
    // 409 means that the namespace already exists, for example from an earlier run, and is as good
    // as 201. For the pods below, only 201 will do.
    if (ns->status != 201 && ns->status != 409)
      return Failf("creating namespace tessor: HTTP {}: {}", ns->status, ns->body);
    std::string out;
    for (size_t i = 0; i < knobs_.pods.size(); ++i) {
      // The first pod is "tessor", the second "tessor-2", the third "tessor-3". An empty list
      // creates no pod and gives empty output.
      std::string name = i == 0 ? "tessor" : fmt::format("tessor-{}", i + 1);
      std::string body = PodBody(name, flags.Value("tessor-image"), {});
      auto created = api_.Send("POST", "/api/v1/namespaces/tessor/pods", body);
      if (!created) return std::unexpected(created.error());
      if (created->status != 201)
        return Failf("creating pod {}: HTTP {}: {}", name, created->status, created->body);
      // The pod is created without a status; a second request then sends the whole object again
      // with the phase in it. An empty phase in the list leaves the pod as it was created.
      if (!knobs_.pods[i].empty()) {
        auto updated = api_.Send("PUT", "/api/v1/namespaces/tessor/pods/" + name,
                                 PodBody(name, flags.Value("tessor-image"), knobs_.pods[i]));
        if (!updated) return std::unexpected(updated.error());
        if (updated->status != 200)
          return Failf("setting the phase of pod {}: HTTP {}: {}", name, updated->status,
                       updated->body);
      }
      out += fmt::format(
          "level=info msg=\"create request issued\" name={} namespace=tessor "
          "resource=pods\n",
          name);
    }
    return out;
  }

  // poll is the number from Bump, whose file Run deletes. With complete_after = 3, polls 1 and 2
  // report status_before and the third and later ones "complete"; with 0 no poll ever does. No
  // request goes to the cluster, the count alone decides.
  Result<std::string> Report(int poll) {
    bool complete = knobs_.complete_after > 0 && poll >= knobs_.complete_after;
    std::string out;
    platform::json::Writer w(out);
    w.BeginObject();
    w.Key("status");
    w.String(complete ? "complete" : knobs_.status_before);
    w.Key("plugins");
    w.BeginArray();
    w.EndArray();
    w.Key("tar-info");
    w.BeginObject();
    if (complete) {
      w.Key("name");
      // Retrieve adds its process id to the name, so the file it creates must be found by the name
      // it prints, not by this one.
      w.String(fmt::format("tessor_{}.tar.gz", cluster_));
      w.Key("created");
      w.String("2024-03-01T08:06:00Z");
    }
    w.EndObject();
    w.EndObject();
    return out + "\n";
  }

  Result<std::string> Retrieve() {
    std::vector<ResultFile> files;
    if (knobs_.results.empty()) {
      files = GenerateResults(knobs_.generate, cluster_);
    } else {
      auto read = ReadResults(knobs_.results);
      if (!read) return std::unexpected(read.error());
      files = std::move(*read);
    }
    const ArchiveKnobs& ak = knobs_.archive;
    // A thousand files share a folder: i = 1234 becomes meta/many/001/001234.
    for (int i = 0; i < ak.empty_files; ++i)
      files.push_back({fmt::format("meta/many/{:03}/{:06}", i / 1000, i), ""});
    // One byte of content with a larger sparse size makes WriteArchive store a sparse entry. With
    // claim_only the path and size go to WriteClaimOnlyArchive instead, which does not use this
    // list.
    if (!ak.big_path.empty() && !ak.claim_only) files.push_back({ak.big_path, "\n", ak.big_size});
    if (ak.deep_entry > 0) {
      std::string path = "meta/deep/";
      for (int i = 0; i < ak.deep_entry; ++i) path += "d/";
      // The last field turns parent entries off, so the depth is in this one path and no directory
      // entries come with it. For deep_entry = 3 the path is meta/deep/d/d/d/run.log.
      files.push_back({path + "run.log", "deep\n", 0, "", false});
    }
    // Without a slash rfind gives npos, npos + 1 wraps to 0, and the whole name is kept.
    const std::string link_base = ak.hard_link_to.substr(ak.hard_link_to.rfind('/') + 1);
    for (int i = 0; i < ak.hard_links; ++i)
      files.push_back({fmt::format("meta/links/{:03}/{}", i, link_base), "", 0, ak.hard_link_to});
    std::string name;
    platform::fs::UniqueFd fd;
    // O_EXCL makes open fail on an existing file rather than overwrite it. EEXIST moves on to the
    // next suffix, -1, then -2; any other error returns, since a new name would not cure it and
    // the loop might never end.
    for (int n = 0; !fd; ++n) {
      name = n == 0 ? fmt::format("tessor_{}_{}.tar.gz", cluster_, ::getpid())
                    : fmt::format("tessor_{}_{}-{}.tar.gz", cluster_, ::getpid(), n);
      fd.Reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (!fd && errno != EEXIST) return Failf("cannot create {}: {}", name, std::strerror(errno));
    }
    platform::Status st;
    if (ak.damage == "not-gzip") {
      constexpr std::string_view kText = "this is a plain text file, not a gzip archive\n";
      if (::write(fd.get(), kText.data(), kText.size()) != static_cast<ssize_t>(kText.size()))
        st = Failf("cannot write {}: {}", name, std::strerror(errno));
    } else if (ak.claim_only) {
      st = WriteClaimOnlyArchive(fd.get(), ak.big_path, ak.big_size);
    } else {
      st = WriteArchive(fd.get(), files);
    }
    // Cuts the finished file to half its compressed size. The descriptor can still be used because
    // archive_write_open_fd does not close it.
    if (st && ak.damage == "truncated") {
      struct stat info {};
      if (::fstat(fd.get(), &info) != 0 || ::ftruncate(fd.get(), info.st_size / 2) != 0)
        st = Failf("cannot truncate {}: {}", name, std::strerror(errno));
    }
    if (!st) {
      ::unlink(name.c_str());
      return std::unexpected(st.error());
    }
    return name + "\n";
  }

  // Selects by the label component=tessor that PodBody puts on the pods, with `=` escaped as %3D
  // in the query. 404 counts as done too, since there is then nothing to delete.
  Result<std::string> Delete() {
    auto deleted =
        api_.Send("DELETE", "/api/v1/namespaces/tessor/pods?labelSelector=component%3Dtessor");
    if (!deleted) return std::unexpected(deleted.error());
    if (deleted->status != 200 && deleted->status != 404)
      return Failf("deleting the tessor pods: HTTP {}: {}", deleted->status, deleted->body);
    return std::string("level=info msg=\"delete request issued\" kind=pods namespace=tessor\n");
  }

 private:
  // The name goes in as it is because Run builds it from plain characters. The image and the phase
  // come from outside and need AppendQuoted to stay valid JSON.
  static std::string PodBody(const std::string& name, const std::string& image,
                             std::string_view phase) {
    std::string body = fmt::format(
        R"({{"apiVersion":"v1","kind":"Pod","metadata":{{"name":"{}","namespace":"tessor","labels":{{"component":"tessor","tessor-component":"aggregator"}}}},"spec":{{"restartPolicy":"Never","containers":[{{"name":"kube-tessor","image":)",
        name);
    platform::json::AppendQuoted(body, image);
    body += "}]}";
    if (!phase.empty()) {
      body += R"(,"status":{"phase":)";
      platform::json::AppendQuoted(body, phase);
      body += "}";
    }
    return body + "}";
  }

  ClusterApi api_;
  std::string cluster_;
  std::string state_dir_;
  Knobs knobs_;
};

// Returns the status for Main to pass on instead of exiting, so that the destructors of Weight and
// CallLog still run.
int Fatal(int status, std::string_view message) {
  Print(stderr, fmt::format("Error: {}\n", message));
  return status;
}

// Finds the cluster and logs the invocation first, so that calls with a bad command line are on
// record too. Then it checks the arguments, loads the knobs and applies the configured behaviour,
// and last does the subcommand's own work. Its own errors give status 2 for a misused command line
// and 1 for the rest.
int Main(const std::vector<std::string>& args) {
  const auto started = std::chrono::steady_clock::now();
  if (args.empty()) return Fatal(2, fmt::format("no command\n{}", kUsage));
  const std::string& sub = args[0];
  auto flags = ParseFlags(args);
  const std::string fleet = Env("FLEETSIM_FLEET");
  const std::string state = Env("FLEETSIM_STATE");
  const std::string knobs_cache = state.empty() ? "" : state + "/fake-tessor-knobs";
  // Without a fleet file, the blocks fleetsim cut out of its own.
  std::string blocks;
  // A fleet file takes precedence: with one set, blocks stays empty. A non-empty blocks is what
  // selects the FromBlocks functions further down.
  if (std::error_code ec;
      fleet.empty() && !state.empty() && stdfs::is_directory(state + "/blocks", ec))
    blocks = state + "/blocks";
  const std::string kubeconfig = flags ? flags->Value("kubeconfig") : std::string();

  std::optional<platform::kube::Config> config;
  std::string cluster;
  if (!kubeconfig.empty()) {
    if (auto c = platform::kube::ConfigFromKubeconfigFile(kubeconfig)) {
      cluster = ClusterIdOf(c->Host);
      if (cluster.empty() && (!fleet.empty() || !blocks.empty())) {
        auto management = blocks.empty() ? ManagementClusterId(fleet, knobs_cache)
                                         : ManagementClusterIdFromBlocks(blocks);
        if (management) cluster = std::move(*management);
      }
      config = std::move(*c);
    }
  }
  std::string dir;
  if (!state.empty()) {
    // With no cluster the joined path ends in a slash, which is stripped. A `gen config` without a
    // kubeconfig therefore logs and counts in the common fake-tessor folder.
    dir = (stdfs::path(state) / "fake-tessor" / cluster).string();
    while (dir.ends_with('/')) dir.pop_back();
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    if (ec) return Fatal(1, fmt::format("cannot create {}: {}", dir, ec.message()));
    LogInvocation(dir, args, kubeconfig, flags ? flags->Value("config") : std::string());
  }
  // Must be declared before weight so that it is destroyed after it: the logged end time then
  // includes the wait in Weight's destructor, and the peak includes its memory.
  std::optional<CallLog> call_log;
  if (!state.empty()) call_log.emplace(state + "/fake-tessor/calls.log", cluster, sub, started);

  if (!flags) return Fatal(2, flags.error().message());
  static const std::vector<std::string_view> kCommands = {"gen", "run", "status", "retrieve",
                                                          "delete"};
  if (std::find(kCommands.begin(), kCommands.end(), sub) == kCommands.end())
    return Fatal(2, fmt::format("unknown command {:?}\n{}", sub, kUsage));
  if (sub == "gen" && flags->positional != std::vector<std::string>{"config"})
    return Fatal(2, fmt::format("gen takes the subcommand config\n{}", kUsage));
  if (sub != "gen") {
    if (state.empty() || (fleet.empty() && blocks.empty()))
      return Fatal(1, "FLEETSIM_STATE must be set, and FLEETSIM_FLEET unless STATE/blocks exists");
    if (kubeconfig.empty()) return Fatal(2, "--kubeconfig is required");
    if (sub == "run" && (flags->Value("config").empty() || flags->Value("tessor-image").empty()))
      return Fatal(2, "run needs --tessor-image and --config");
    // Reads the file a second time to get the error message that the first attempt above did not
    // keep.
    if (!config) {
      auto c = platform::kube::ConfigFromKubeconfigFile(kubeconfig);
      return Fatal(1, c ? "unreachable" : c.error().message());
    }
    if (cluster.empty()) return Fatal(1, fmt::format("{} names no fleetsim cluster", config->Host));
  }

  auto knobs = blocks.empty() ? LoadKnobs(fleet, cluster, knobs_cache)
                              : LoadKnobsFromBlocks(blocks, cluster);
  if (!knobs) return Fatal(1, knobs.error().message());
  Weight weight(knobs->resident_mib, started + knobs->invocation_time);
  Behaviour behaviour;
  // Counted before the behaviour is chosen, so a status call that is made to fail or print garbage
  // still moves the poll number that Report sees.
  int count = dir.empty() ? 1 : Bump(dir, sub);
  // times = 0 applies the knob to each call. times = 2 applies it to calls 1 and 2; from the third
  // on the default Behaviour stays in force.
  if (auto it = knobs->commands.find(sub);
      it != knobs->commands.end() && (it->second.times == 0 || count <= it->second.times))
    behaviour = it->second;

  if (behaviour.sleep.count() > 0) std::this_thread::sleep_for(behaviour.sleep);
  Print(stderr, behaviour.stderr_text);
  if (behaviour.garbage) {
    Print(stdout, Garbage(behaviour.garbage_bytes));
    return behaviour.exit;
  }
  // A configured failure skips the subcommand's work: no request reaches the cluster and no
  // archive is written.
  if (behaviour.exit != 0) {
    Print(stdout, behaviour.output.value_or(""));
    return behaviour.exit;
  }

  Result<std::string> out;
  if (sub == "gen") {
    out = DefaultTemplate();
  } else {
    // Moves config and knobs away, so neither may be read below. behaviour is a copy and stays
    // valid.
    Tool tool(ClusterApi(std::move(*config)), cluster, dir, std::move(*knobs));
    if (sub == "run")
      out = tool.Run(*flags);
    else if (sub == "status")
      out = tool.Report(count);
    else if (sub == "retrieve")
      out = tool.Retrieve();
    else
      out = tool.Delete();
  }
  if (!out) return Fatal(1, out.error().message());
  // A configured output replaces only the text; the work itself has been done by now.
  Print(stdout, behaviour.output.value_or(*out));
  return 0;
}

}  // namespace
}  // namespace faketessor

int main(int argc, char** argv) {
  return faketessor::Main(std::vector<std::string>(argv + 1, argv + argc));
}
