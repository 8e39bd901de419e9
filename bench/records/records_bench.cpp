// records_bench [MB]: decode + enrich + encode over a generated pods file of
// at least MB megabytes (default 512), beside the records tool run as a user
// runs it (a process, the file in, the body out to a file), simdjson's own
// iteration and parse of the same file and jq doing a comparable projection
// of a 64 MB sample. Prints throughput, peak memory and the ratios. Files
// live in $TMPDIR (else /tmp) and are removed at the end.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "pods_generator.h"
#include "process/enrich.h"
#include "process/records.h"
#include "schemas/record_list.h"
#include "support/sample_cluster.h"

// POSIX leaves the declaration of environ to the program. It is handed to the spawned children so
// that they get this process's environment.
extern char** environ;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
// RunTool spells the same two labels out as JSON; the two must agree, or the tool's body differs
// from the library's.
const clusters::Labels kLabels = {{"entitlement-account-number", "EAN-0042"},
                                  {"env-type", "production"}};

// A generated file, removed when it goes out of scope.
class TempFile {
 public:
  explicit TempFile(std::size_t min_bytes) {
    const char* dir = std::getenv("TMPDIR");
    // mkstemp replaces the six X in place, so they must end the path and the string must be
    // writable. An empty TMPDIR counts as unset.
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/ostrel-bench-pods-XXXXXX";
    int fd = mkstemp(path_.data());  // O_EXCL, mode 0600
    if (fd < 0) {
      std::perror("mkstemp");
      std::exit(1);
    }
    // The stream takes over the descriptor, so fclose closes both.
    std::FILE* f = fdopen(fd, "wb");
    size_ = bench::WritePods(f, min_bytes);
    // Buffered bytes may reach the disk only on closing, so an error such as a full disk can first
    // show here.
    if (std::fclose(f) != 0) {
      std::perror("write");
      std::exit(1);
    }
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  std::size_t size() const { return size_; }

  // The content, with the padding simdjson reads past the end.
  std::string Read() const {
    std::string s;
    // Reserving before resizing leaves spare capacity behind the content, and the simdjson
    // functions below pass capacity() as the allocated length. A copy of the string need not keep
    // that spare room, so the content is passed on by reference.
    s.reserve(size_ + simdjson::SIMDJSON_PADDING);
    s.resize(size_);
    std::FILE* f = std::fopen(path_.c_str(), "rb");
    if (!f || std::fread(s.data(), 1, size_, f) != size_) {
      std::perror("read");
      std::exit(1);
    }
    std::fclose(f);
    return s;
  }

 private:
  std::string path_;
  std::size_t size_ = 0;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Counts the calling thread alone; time spent in other threads or in child processes is not in it.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The process's high-water mark, which does not fall when memory is freed. Linux reports it in
// KiB, so dividing by 1024 gives MiB.
double PeakRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

double g_cpu_seconds = 0;     // of the last Pipeline call
std::size_t g_body_hash = 0;  // of the body of the last Pipeline call

// Decode + enrich + encode; returns wall seconds and the body size.
std::pair<double, std::size_t> Pipeline(const std::string& input) {
  const auto& pods = schemas::RecordTypeOf<schemas::Pod>();
  const double cpu = CpuSeconds();
  auto start = std::chrono::steady_clock::now();
  auto body = process::MakeRequestBody(pods, input, testsupport::SampleWorkload(kLabels),
                                       process::enrichPod);
  // Both clocks are read before the body is checked and hashed, so that work stays out of the
  // figures.
  const double s = Seconds(start);
  g_cpu_seconds = CpuSeconds() - cpu;
  if (!body) {
    fmt::print(stderr, "pipeline failed: {}\n", body.error().message());
    std::exit(1);
  }
  // A hash is kept in place of the body, which is freed on return; RunTool compares its own output
  // with it in the same process.
  g_body_hash = std::hash<std::string>()(*body);
  return {s, body->size()};
}

// Creates the file empty and closes it, which reserves the name; the caller fills it and removes
// it.
std::string TempPath(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/ostrel-bench-" + name + "-XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) {
    std::perror("mkstemp");
    std::exit(1);
  }
  close(fd);
  return path;
}

void Write(const std::string& path, std::string_view text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // The file is closed last and its result tested, as buffered bytes may only fail to be written
  // then.
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
    std::perror("write");
    std::exit(1);
  }
}

// Negative seconds mean that the tool did not start or did not exit with 0; the other fields then
// keep their defaults.
struct ToolRun {
  double seconds = -1;
  double peak_mib = 0;
  std::size_t out_size = 0;
  bool same_body = false;
};

// ostrel-records Pod CLUSTER LABELS < input > output, with the cluster and
// labels of the library run; wall time and the child's peak RSS.
ToolRun RunTool(const std::string& input) {
  // Pipeline must have run on the same bytes before this, as same_body is tested against the hash
  // it left behind.
  const std::string cluster = TempPath("cluster"), labels = TempPath("labels"),
                    out = TempPath("body");
  const clusters::Cluster c = testsupport::SampleWorkload();
  // The values go in without JSON escaping, so the sample cluster's fields must not hold quotes or
  // backslashes.
  Write(cluster,
        fmt::format(R"({{"MgmtClusterID":"{}","MgmtClusterNamespace":"{}","MgmtClusterName":"{}",)"
                    R"("ClusterID":"{}","Namespace":"{}","Name":"{}","InfraType":"{}",)"
                    R"("InfraID":"{}","OstrelVersion":"{}"}})",
                    c.MgmtClusterID, c.MgmtClusterObjectKey.Namespace, c.MgmtClusterObjectKey.Name,
                    c.ClusterID, c.ObjectKey.Namespace, c.ObjectKey.Name, c.InfraType, c.InfraID,
                    c.OstrelVersion));
  Write(labels, R"({"entitlement-account-number":"EAN-0042","env-type":"production"})");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child opens these as its standard input and output. The output needs no O_CREAT, since
  // TempPath has made the file.
  posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_TRUNC, 0);
  // posix_spawn does not search PATH, so OSTREL_RECORDS_TOOL has to be a path to the program.
  const char* argv[] = {OSTREL_RECORDS_TOOL, "Pod", cluster.c_str(), labels.c_str(), nullptr};
  ToolRun run;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) == 0) {
    int status = 0;
    rusage u{};
    // wait4 gives the resource use of this one child, where RUSAGE_CHILDREN would cover the
    // children waited for so far.
    wait4(pid, &status, 0, &u);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      // Taken before the output is read back, so the time covers the child's start, run and exit
      // but not the comparison.
      run.seconds = Seconds(start);
      run.peak_mib = static_cast<double>(u.ru_maxrss) / 1024.0;
      std::FILE* f = std::fopen(out.c_str(), "rb");
      std::string body;
      char buf[1 << 16];
      // A file that could not be opened ends the loop at once and leaves an empty body.
      for (std::size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) body.append(buf, n);
      if (f) std::fclose(f);
      run.out_size = body.size();
      run.same_body = std::hash<std::string>()(body) == g_body_hash;
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  for (const auto& p : {cluster, labels, out}) unlink(p.c_str());
  return run;
}

// simdjson's DOM parser over the whole file: every byte checked, as ours does.
double SimdjsonParse(const std::string& input) {
  // The clock starts before the parser exists, so the parser's allocations count as part of the
  // parse.
  auto start = std::chrono::steady_clock::now();
  simdjson::dom::parser parser;
  auto doc =
      parser.parse(simdjson::padded_string_view(input.data(), input.size(), input.capacity()));
  if (doc.error()) std::exit(1);
  return Seconds(start);
}

// simdjson On-Demand over the whole file: every pod's top-level keys read,
// their values skipped.
double SimdjsonIteration(const std::string& input, std::size_t& pods) {
  auto start = std::chrono::steady_clock::now();
  simdjson::ondemand::parser parser;
  auto doc =
      parser.iterate(simdjson::padded_string_view(input.data(), input.size(), input.capacity()));
  pods = 0;
  for (auto element : doc.get_array()) {
    // On-Demand walks the text as the loops advance, so the loops themselves are the work being
    // timed; the keys are unescaped but not kept.
    for (auto field : element.get_object()) {
      std::string_view key;
      if (field.unescaped_key().get(key)) std::exit(1);
    }
    ++pods;
  }
  return Seconds(start);
}

// Gives wall seconds, or -1 when jq cannot be started or exits with anything but 0.
double Jq(const std::string& path) {
  const char* filter =
      "[.[] | {name: .metadata.name, namespace: .metadata.namespace, "
      "images: [.spec.containers[].image], phase: .status.phase}]";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The output is discarded, so no disk writes enter the time.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"jq", "-c", filter, path.c_str(), nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  // posix_spawnp searches PATH. A missing program may be reported here or as exit status 127 from
  // the child; both end as -1.
  if (posix_spawnp(&pid, "jq", &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Seconds(start) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0, and with it an array without pods.
  const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  if (argc > 2 && std::string_view(argv[2]) == "--pipeline-only") {  // for profiling
    TempFile big(mb << 20);
    const std::string input = big.Read();
    for (int i = 0; i < 5; ++i) fmt::print("{:.3f} s\n", Pipeline(input).first);
    return 0;
  }

  double in_mib = 0, out_mib = 0, seconds = 0, cpu = 0;
  {
    // The shift turns MiB into bytes: 512 becomes 536870912. The scope frees the input and removes
    // the file before the next part makes its own.
    TempFile big(mb << 20);
    const std::string input = big.Read();
    in_mib = static_cast<double>(input.size()) / kMiB;
    auto [s, out] = Pipeline(input);
    seconds = s;
    cpu = g_cpu_seconds;
    out_mib = static_cast<double>(out) / kMiB;
  }
  // Read before the simdjson and jq parts, whose own memory would otherwise raise the process-wide
  // mark.
  const double peak = PeakRssMiB();
  fmt::print("input            {:8.1f} MiB of pods\n", in_mib);
  fmt::print("body             {:8.1f} MiB\n", out_mib);
  // Sizes are in MiB but rates in units of 10^6 bytes: 512 MiB is 536.9 MB, so 0.5 s gives 1073.7
  // MB/s.
  fmt::print("decode+enrich+encode {:6.2f} s  {:7.1f} MB/s of input (one core)\n", seconds,
             in_mib * kMiB / 1e6 / seconds);
  // On a shared machine the thread's CPU time tells the cost better than the clock.
  fmt::print("  CPU time         {:6.2f} s  {:7.1f} MB/s of input per CPU second\n", cpu,
             in_mib * kMiB / 1e6 / cpu);
  fmt::print("peak RSS         {:8.1f} MiB  (budget input + body + 64 = {:.1f} MiB): {}\n", peak,
             in_mib + out_mib + 64, peak <= in_mib + out_mib + 64 ? "within" : "OVER");

  {
    // The same size gives the same bytes as the first file, so the tool's body can be compared
    // with the earlier hash.
    TempFile big(mb << 20);
    const ToolRun tool = RunTool(big.path());
    const std::string input = big.Read();
    std::size_t pods = 0;
    const double c0 = CpuSeconds();
    const double simd = SimdjsonIteration(input, pods);
    const double simd_cpu = CpuSeconds() - c0;
    const double dom = SimdjsonParse(input);
    const double mb_in = in_mib * kMiB / 1e6;
    // The ratio is our time over simdjson's, so above 1 means ours is slower: 1.0 s against 0.4 s
    // prints 2.50x.
    fmt::print(
        "simdjson iteration {:6.2f} s  {:7.1f} MB/s  ({} pods)  ratio ours/simdjson {:.2f}x\n",
        simd, mb_in / simd, pods, seconds / simd);
    fmt::print("  CPU time         {:6.2f} s; ratio ours/simdjson by CPU time {:.2f}x\n", simd_cpu,
               cpu / simd_cpu);
    fmt::print("simdjson parse   {:6.2f} s  {:7.1f} MB/s  (DOM, validates every byte)\n", dom,
               mb_in / dom);
    // The simdjson figures are already printed by now. Returning, unlike std::exit, still runs the
    // destructor that removes the file.
    if (tool.seconds < 0) {
      fmt::print("tool             FAILED\n");
      return 1;
    }
    const double tool_out = static_cast<double>(tool.out_size) / kMiB;
    fmt::print(
        "tool end to end  {:6.2f} s  {:7.1f} MB/s of input (file in, file out); "
        "ratio tool/simdjson iteration {:.2f}x, tool/simdjson parse {:.2f}x\n",
        tool.seconds, mb_in / tool.seconds, tool.seconds / simd, tool.seconds / dom);
    fmt::print("  peak RSS       {:8.1f} MiB  (budget input + body + 64 = {:.1f} MiB): {}\n",
               tool.peak_mib, in_mib + tool_out + 64,
               tool.peak_mib <= in_mib + tool_out + 64 ? "within" : "OVER");
    // A differing body is reported but does not change the exit status.
    fmt::print("  body           {}\n",
               tool.same_body ? "identical to the library's" : "DIFFERS from the library's");
  }
  {
    TempFile sample(64 << 20);
    const std::string input = sample.Read();
    // This overwrites g_body_hash, so it has to come after RunTool.
    const double ours = Pipeline(input).first;
    const double jq = Jq(sample.path());
    const double mbs = static_cast<double>(input.size()) / 1e6;
    // A missing jq is no failure; the benchmark still ends with 0.
    if (jq < 0) {
      fmt::print("jq               not run (missing or failed)\n");
    } else {
      fmt::print(
          "jq on a {:.0f} MB sample {:6.2f} s  {:7.1f} MB/s; ours {:.3f} s: {:.1f}x faster\n", mbs,
          jq, mbs / jq, ours, jq / ours);
    }
  }
  return 0;
}
