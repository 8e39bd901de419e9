// tessor_archive_bench [--scale=F] [--rounds=N] [--keep]
//
// Generates the result archive of a large cluster (scale 1: about 1.5 GB of
// JSON) in a private directory of $TMPDIR, then measures in one run, side by
// side: TessorData on it against a loopback datastore that reads and drops
// every body (wall time and peak RSS, in a child process of its own), and
// `tar -xzf` of the same archive into the same file system (wall time), and
// the unpacking step of TessorData alone.
// Everything generated is removed at the end unless --keep is given.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/archive/archive.h"
#include "platform/fs/fs.h"
#include "process/tessor.h"
#include "result_archive.h"
#include "support/sample_cluster.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = platform::fs;
using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Tells three cases apart: no value when the flag is absent, an empty string for a bare --keep,
// and "3" for --rounds=3. The character after the name must be '=', so --scaled=2 does not count
// as --scale. The first match wins.
std::optional<std::string> Flag(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == name) return std::string();
    if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=') {
      return std::string(a.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

// The peak resident set of this process image, from the kernel's own count.
long long PeakRssBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number starts after the six characters of the label; atoll skips the blanks and stops at
    // the unit. The kernel counts in kB of 1024 bytes, so 2048 kB becomes 2,097,152.
    if (line.starts_with("VmHWM:")) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}

// The child: TessorData alone, reporting "seconds peak_rss_bytes" on stdout.
int Process(const std::string& archive, const std::string& url) {
  const clusters::Cluster cluster = testsupport::SampleWorkload(
      {{"entitlement-account-number", "EAN-1"}, {"env-type", "production"}});
  process::Uploader uploader({.url = url});
  // The clock starts once the cluster and the uploader exist, so their setup is not counted.
  const auto start = Clock::now();
  auto st = process::TessorData(cluster, uploader, archive, {.temp_dir = testsupport::TempFolder()})
                .status;
  const double seconds = Seconds(Clock::now() - start);
  if (!st) {
    fmt::print(stderr, "TessorData failed: {}\n", st.error().message());
    return 1;
  }
  // Main parses this line with sscanf, so the order and the blank must stay as they are. The peak
  // is read after the work and so covers all of it.
  fmt::print("{} {}\n", seconds, PeakRssBytes());
  return 0;
}

struct Child {
  // Stays -1 if the program could not be started.
  int status = -1;
  double seconds = 0;
  double cpu_seconds = 0;  // user and system, its own children included
  long max_rss_kb = 0;
  long minor_faults = 0;
  long context_switches = 0;
  std::string out;
};

// The kernel adds a child to this total only when it has been waited for, together with the
// descendants that child waited for. A difference around one wait thus includes the gzip that tar
// may start.
double CpuSecondsOfChildren() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Runs argv without a shell; stdout is captured when asked, stderr passes.
Child Spawn(const std::vector<std::string>& argv, bool capture) {
  std::vector<char*> args;
  // posix_spawnp wants pointers to non-const characters but does not change them. They point into
  // argv, which must stay alive and unchanged until the call returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipe_fd[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (capture) {
    // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 makes as stdout does
    // not inherit the flag and stays open.
    if (pipe2(pipe_fd, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_adddup2(&actions, pipe_fd[1], STDOUT_FILENO);
  }
  Child c;
  const double cpu_before = CpuSecondsOfChildren();
  const auto start = Clock::now();
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up its write end, or the read loop below would never see the end of the
  // output.
  if (capture) close(pipe_fd[1]);
  if (rc != 0) {
    fmt::print(stderr, "cannot start {}: {}\n", argv[0], std::strerror(rc));
    if (capture) close(pipe_fd[0]);
    return c;
  }
  if (capture) {
    char buf[4096];
    // Output is drained before the wait: a child that fills the pipe would block, and waiting for
    // it first would hang both. An interrupted read is simply repeated.
    for (ssize_t n; (n = read(pipe_fd[0], buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      c.out.append(buf, static_cast<std::size_t>(n));
    }
    close(pipe_fd[0]);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  c.seconds = Seconds(Clock::now() - start);
  // Must follow wait4, since the child's time is not in the total before it is reaped.
  c.cpu_seconds = CpuSecondsOfChildren() - cpu_before;
  // Uses the shell's convention: exit code 1 gives 1, a child killed by signal 9 gives 137.
  c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  c.max_rss_kb = usage.ru_maxrss;
  c.minor_faults = usage.ru_minflt;
  c.context_switches = usage.ru_nvcsw + usage.ru_nivcsw;
  return c;
}

// Reads the whole archive once, so that both contenders find it cached.
void Warm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  // The last, partly filled read sets the stream's fail state but still has a count above zero.
  // The read after it gets nothing and ends the loop.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
  }
}

// A datastore that reads every body and keeps only its size.
class Sink {
 public:
  Sink() {
    server_.Post("/ingest", [this](const httplib::Request&, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
      std::size_t n = 0;
      reader([&n](const char*, std::size_t len) {
        n += len;
        return true;
      });
      {
        // The server handles requests on its own threads while Main takes the sizes. The size is
        // stored before the reply goes out, so a client that has its answer can rely on its body
        // being counted.
        std::lock_guard lock(mu_);
        sizes_.push_back(n);
      }
      res.status = 200;
    });
    // The system picks a free port here, before the thread starts, so port_ is set once and Url
    // can read it freely.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Sink() {
    // The listening call must return before join can; a thread destroyed while still joinable
    // would end the program.
    server_.stop();
    thread_.join();
  }
  std::string Url() const { return fmt::format("http://127.0.0.1:{}/ingest", port_); }
  // Hands over the sizes in order of arrival and leaves the list empty, so each round counts only
  // its own uploads.
  std::vector<std::size_t> TakeSizes() {
    std::lock_guard lock(mu_);
    return std::exchange(sizes_, {});
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::size_t> sizes_;
};

// The child that shows how much of TessorData's time is the unpacking:
// platform::archive::Unpack alone, into a directory of $TMPDIR.
int UnpackOnly(const std::string& archive) {
  auto dir = fs::CreateTempDir(testsupport::TempFolder(), "ostrel-bench-unpack");
  if (!dir) return 1;
  fs::DirGuard guard(*dir);
  const auto start = Clock::now();
  auto st = platform::archive::Unpack(archive, *dir);
  // Taken while the guard is still in scope, so that removing the unpacked files is not timed.
  const double seconds = Seconds(Clock::now() - start);
  if (!st) {
    fmt::print(stderr, "Unpack failed: {}\n", st.error().message());
    return 1;
  }
  fmt::print("{} {}\n", seconds, PeakRssBytes());
  return 0;
}

int Main(int argc, char** argv) {
  // The benchmark starts itself again for the measured work. These two flags select the child's
  // role and must be tested first, or a child would generate an archive of its own.
  if (auto archive = Flag(argc, argv, "--process")) {
    return Process(*archive, Flag(argc, argv, "--url").value_or(""));
  }
  if (auto archive = Flag(argc, argv, "--unpack-only")) return UnpackOnly(*archive);
  const double scale = std::atof(Flag(argc, argv, "--scale").value_or("1").c_str());
  // Text that is not a number reads as 0 and is raised to one round.
  const int rounds = std::max(1, std::atoi(Flag(argc, argv, "--rounds").value_or("1").c_str()));
  const bool keep = Flag(argc, argv, "--keep").has_value();

  auto dir = fs::CreateTempDir(testsupport::TempFolder(), "ostrel-bench-archive");
  if (!dir) {
    fmt::print(stderr, "{}\n", dir.error().message());
    return 1;
  }
  fs::DirGuard guard(*dir);
  if (keep) guard.Release();
  const std::string archive = *dir + "/result.tar.gz";

  // Step 1, before anything is measured: the archive.
  auto start = Clock::now();
  auto files = bench::WriteResultArchive(archive, scale);
  if (files.empty()) return 1;
  const double generate_s = Seconds(Clock::now() - start);
  std::uint64_t json = 0;
  for (const auto& f : files) json += f.size;
  std::error_code ec;
  const auto compressed = std::filesystem::file_size(archive, ec);
  fmt::print(
      "archive      {} ({:.0f} MiB gzip, {:.0f} MiB uncompressed, {} files; {:.1f} s to "
      "generate)\n",
      archive, static_cast<double>(compressed) / kMiB, static_cast<double>(json) / kMiB,
      files.size(), generate_s);

  // Result files in walk order: all of them sit in one directory.
  std::vector<bench::GeneratedFile> results;
  for (const auto& f : files) {
    if (f.result_file) results.push_back(f);
  }
  // The bodies are matched to these files by position further down, so this order must be the one
  // in which TessorData uploads.
  std::sort(results.begin(), results.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });

  Sink sink;
  Warm(archive);
  for (int round = 1; round <= rounds; ++round) {
    const std::string out = *dir + "/tar-out";
    std::filesystem::create_directory(out);
    // Flushes pending writes so that one contender's leftovers are not written out during the next
    // one's time.
    sync();
    auto tar = Spawn({"tar", "-xzf", archive, "-C", out}, false);
    if (tar.status != 0) {
      fmt::print(stderr, "tar failed with status {}\n", tar.status);
      return 1;
    }
    (void)fs::RemoveAll(out);
    sync();

    // A separate process keeps the memory used for generating the archive out of the measured
    // peak. Output is captured because the child reports its own numbers there.
    auto run = Spawn({"/proc/self/exe", "--process=" + archive, "--url=" + sink.Url()}, true);
    if (run.status != 0) {
      fmt::print(stderr, "the processing child failed with status {}\n", run.status);
      return 1;
    }
    sync();
    auto unpack = Spawn({"/proc/self/exe", "--unpack-only=" + archive}, true);
    double unpack_s = 0;
    long long unpack_peak = 0;
    if (unpack.status != 0 ||
        std::sscanf(unpack.out.c_str(), "%lf %lld", &unpack_s, &unpack_peak) != 2) {
      fmt::print(stderr, "the unpacking child failed\n");
      return 1;
    }
    // The child's own time is used rather than run.seconds, which also contains process start and
    // setup.
    double tessor_s = 0;
    long long peak = 0;
    if (std::sscanf(run.out.c_str(), "%lf %lld", &tessor_s, &peak) != 2) {
      fmt::print(stderr, "unreadable report from the child: {}\n", run.out);
      return 1;
    }
    const auto bodies = sink.TakeSizes();
    // Beyond checking that nothing was lost, this makes the shared index into results and bodies
    // valid below.
    if (bodies.size() != results.size()) {
      fmt::print(stderr, "the datastore got {} bodies for {} result files\n", bodies.size(),
                 results.size());
      return 1;
    }
    std::size_t largest = 0;
    for (std::size_t i = 1; i < results.size(); ++i) {
      if (results[i].size > results[largest].size) largest = i;
    }
    // The allowance is the largest file held whole, plus its body, plus 64 MiB: a file of 400 MiB
    // with a body of 100 MiB may reach 564 MiB.
    const double bound = static_cast<double>(results[largest].size + bodies[largest]) + 64 * kMiB;

    fmt::print("round {}\n", round);
    fmt::print("  tar -xzf     {:8.2f} s wall, {:6.2f} s CPU (tar and gzip)\n", tar.seconds,
               tar.cpu_seconds);
    fmt::print(
        "  TessorData   {:8.2f} s wall, {:6.2f} s CPU (the whole child; {:.2f}x tar's wall "
        "time, target <= 1.5x)\n",
        tessor_s, run.cpu_seconds, tessor_s / tar.seconds);
    fmt::print("  Unpack alone {:8.2f} s wall, {:6.2f} s CPU (libarchive, one thread)\n", unpack_s,
               unpack.cpu_seconds);
    fmt::print("  minor faults / context switches: tar {} / {}, TessorData {} / {}\n",
               tar.minor_faults, tar.context_switches, run.minor_faults, run.context_switches);
    // Both figures are shown because they can differ: resource usage survives exec, so ru_maxrss
    // may include the time before the child's program was loaded, while the child's own peak
    // starts with it. Linux gives ru_maxrss in KiB, hence the division by 1024.
    fmt::print("  peak RSS     {:8.0f} MiB (child's ru_maxrss {:.0f} MiB)\n",
               static_cast<double>(peak) / kMiB, static_cast<double>(run.max_rss_kb) / 1024.0);
    fmt::print(
        "  RSS bound    {:8.0f} MiB = largest result file {} {:.0f} MiB + its body {:.0f} MiB "
        "+ 64 MiB ({})\n",
        bound / kMiB, results[largest].path, static_cast<double>(results[largest].size) / kMiB,
        static_cast<double>(bodies[largest]) / kMiB,
        static_cast<double>(peak) <= bound ? "met" : "MISSED");
    for (std::size_t i = 0; i < results.size(); ++i) {
      fmt::print("    {:60} {:8.1f} MiB -> body {:8.1f} MiB\n", results[i].path,
                 static_cast<double>(results[i].size) / kMiB,
                 static_cast<double>(bodies[i]) / kMiB);
    }
  }
  if (keep) fmt::print("kept {}\n", *dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return Main(argc, argv);
}
