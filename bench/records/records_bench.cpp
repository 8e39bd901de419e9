// records_bench [MB]: decode + enrich + encode over a generated pods file of
// at least MB megabytes (default 512), beside simdjson's own iteration of the
// same file and jq doing a comparable projection of a 64 MB sample. Prints
// throughput, peak memory and the ratios. Files live in $TMPDIR (else /tmp)
// and are removed at the end.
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
#include <string>

#include <fmt/format.h>

#include "pods_generator.h"
#include "process/enrich.h"
#include "process/records.h"
#include "process/settings.h"
#include "schemas/record_list.h"
#include "support/sample_cluster.h"

extern char** environ;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// A generated file, removed when it goes out of scope.
class TempFile {
 public:
  explicit TempFile(std::size_t min_bytes) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/ostrel-bench-pods-XXXXXX";
    int fd = mkstemp(path_.data());  // O_EXCL, mode 0600
    if (fd < 0) {
      std::perror("mkstemp");
      std::exit(1);
    }
    std::FILE* f = fdopen(fd, "wb");
    size_ = bench::WritePods(f, min_bytes);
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

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double PeakRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

double g_cpu_seconds = 0;  // of the last Pipeline call

// Decode + enrich + encode; returns wall seconds and the body size.
std::pair<double, std::size_t> Pipeline(const std::string& input) {
  const auto& pods = schemas::RecordTypeOf<schemas::Pod>();
  const double cpu = CpuSeconds();
  auto start = std::chrono::steady_clock::now();
  auto body =
      process::MakeRequestBody(pods, input, testsupport::SampleWorkload(), process::enrichPod);
  const double s = Seconds(start);
  g_cpu_seconds = CpuSeconds() - cpu;
  if (!body) {
    fmt::print(stderr, "pipeline failed: {}\n", body.error().message());
    std::exit(1);
  }
  return {s, body->size()};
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
    for (auto field : element.get_object()) {
      std::string_view key;
      if (field.unescaped_key().get(key)) std::exit(1);
    }
    ++pods;
  }
  return Seconds(start);
}

double Jq(const std::string& path) {
  const char* filter =
      "[.[] | {name: .metadata.name, namespace: .metadata.namespace, "
      "images: [.spec.containers[].image], phase: .status.phase}]";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"jq", "-c", filter, path.c_str(), nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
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
  const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  if (argc > 2 && std::string_view(argv[2]) == "--pipeline-only") {  // for profiling
    TempFile big(mb << 20);
    const std::string input = big.Read();
    for (int i = 0; i < 5; ++i) fmt::print("{:.3f} s\n", Pipeline(input).first);
    return 0;
  }
  process::RecordProcessingSettings(
      "", {{"entitlement-account-number", "EAN-0042"}, {"env-type", "production"}});

  double in_mib = 0, out_mib = 0, seconds = 0, cpu = 0;
  {
    TempFile big(mb << 20);
    const std::string input = big.Read();
    in_mib = static_cast<double>(input.size()) / kMiB;
    auto [s, out] = Pipeline(input);
    seconds = s;
    cpu = g_cpu_seconds;
    out_mib = static_cast<double>(out) / kMiB;
  }
  const double peak = PeakRssMiB();
  fmt::print("input            {:8.1f} MiB of pods\n", in_mib);
  fmt::print("body             {:8.1f} MiB\n", out_mib);
  fmt::print("decode+enrich+encode {:6.2f} s  {:7.1f} MB/s of input (one core)\n", seconds,
             in_mib * kMiB / 1e6 / seconds);
  // On a shared machine the thread's CPU time tells the cost better than the clock.
  fmt::print("  CPU time         {:6.2f} s  {:7.1f} MB/s of input per CPU second\n", cpu,
             in_mib * kMiB / 1e6 / cpu);
  fmt::print("peak RSS         {:8.1f} MiB  (budget input + body + 64 = {:.1f} MiB): {}\n", peak,
             in_mib + out_mib + 64, peak <= in_mib + out_mib + 64 ? "within" : "OVER");

  {
    TempFile big(mb << 20);
    const std::string input = big.Read();
    std::size_t pods = 0;
    const double c0 = CpuSeconds();
    const double simd = SimdjsonIteration(input, pods);
    const double simd_cpu = CpuSeconds() - c0;
    fmt::print(
        "simdjson iteration {:6.2f} s  {:7.1f} MB/s  ({} pods)  ratio ours/simdjson {:.2f}x\n",
        simd, in_mib * kMiB / 1e6 / simd, pods, seconds / simd);
    fmt::print("  CPU time         {:6.2f} s; ratio ours/simdjson by CPU time {:.2f}x\n", simd_cpu,
               cpu / simd_cpu);
  }
  {
    TempFile sample(64 << 20);
    const std::string input = sample.Read();
    const double ours = Pipeline(input).first;
    const double jq = Jq(sample.path());
    const double mbs = static_cast<double>(input.size()) / 1e6;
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
