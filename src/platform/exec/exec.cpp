#include "platform/exec/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include "platform/fs/unique_fd.h"

extern char** environ;

namespace platform::exec {
namespace {

using Clock = std::chrono::steady_clock;
using platform::fs::UniqueFd;

// Limits beyond this are as good as none and would overflow the clock.
constexpr std::chrono::seconds kNoLimitBeyond{std::chrono::hours(24 * 365 * 100)};

std::string ErrnoText(int err) {
  return std::generic_category().message(err);
}

// Where one pipe's bytes go: up to the kept maximum, noting what had to be
// dropped.
struct Into {
  std::string& text;
  std::size_t max;
  bool& truncated;
  void Keep(const char* data, std::size_t n) {
    std::size_t room = max - std::min(max, text.size());
    text.append(data, std::min(n, room));
    if (n > room) truncated = true;
  }
};

// Reads once from the pipe: the byte count, 0 at its end, -1 on error.
ssize_t ReadSome(int fd, Into into, std::size_t at_most = SIZE_MAX) {
  std::array<char, 64 * 1024> buf;
  ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), at_most));
  if (n > 0) into.Keep(buf.data(), static_cast<std::size_t>(n));
  return n;
}

// Takes what the pipe holds now without waiting for its end: a descendant
// that outlived the child may keep the pipe open for ever.
void Drain(int fd, Into into) {
  int avail = 0;
  if (::ioctl(fd, FIONREAD, &avail) != 0 || avail <= 0) return;
  auto left = static_cast<std::size_t>(avail);
  while (left > 0) {
    ssize_t n = ReadSome(fd, into, left);
    if (n <= 0) return;
    left -= static_cast<std::size_t>(n);
  }
}

// True once the child has ended; it stays unreaped so its process group id
// cannot be reused before we are done with it.
bool HasExited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;
  }
  return info.si_pid == pid;
}

// The wait status, or nullopt when it cannot be had (a program that ignores
// SIGCHLD has its children reaped for it). usage, when given, gets the
// child's resource usage.
std::optional<int> Reap(pid_t pid, rusage* usage = nullptr) {
  int status = 0;
  for (;;) {
    if (::wait4(pid, &status, 0, usage) == pid) return status;
    if (errno != EINTR) return std::nullopt;
  }
}

// posix_spawn's attributes and file actions, released on every path; the
// first failure to set one up is kept, as posix_spawn would report it.
class SpawnSetup {
 public:
  SpawnSetup() {
    error_ = ::posix_spawn_file_actions_init(&actions_);
    actions_ready_ = error_ == 0;
    if (actions_ready_) {
      error_ = ::posix_spawnattr_init(&attr_);
      attr_ready_ = error_ == 0;
    }
  }
  ~SpawnSetup() {
    if (actions_ready_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attr_ready_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void Check(int rc) {
    if (error_ == 0) error_ = rc;
  }
  int error() const { return error_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool actions_ready_ = false;
  bool attr_ready_ = false;
  int error_ = 0;
};

// Starts program (looked up along our PATH unless it holds a slash) with
// out as standard output, err (or out when negative) as standard error,
// /dev/null as standard input, no other descriptor, a process group of its
// own, every signal at its default and none blocked. The pid, or the errno
// of the failed start, including one of the exec itself.
std::expected<pid_t, int> Start(const char* program, char* const* argv, char* const* envp, int out,
                                int err) {
  SpawnSetup setup;
  if (setup.error() != 0) return std::unexpected(setup.error());
  // Standard output and error before standard input: with ours closed, an
  // end of our pipes may sit on a standard descriptor. err is kept above them.
  setup.Check(::posix_spawn_file_actions_adddup2(setup.actions(), out, STDOUT_FILENO));
  setup.Check(
      ::posix_spawn_file_actions_adddup2(setup.actions(), err >= 0 ? err : out, STDERR_FILENO));
  setup.Check(
      ::posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  // Everything of ours is close-on-exec already; this also covers
  // descriptors that libraries opened without it.
  setup.Check(::posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1));

  // Every signal, the two that libc keeps for its threads too: sigfillset
  // leaves those out, and posix_spawn would then hand them over ignored.
  sigset_t defaults;
  std::memset(&defaults, 0xff, sizeof defaults);
  sigset_t none;
  sigemptyset(&none);
  setup.Check(::posix_spawnattr_setflags(
      setup.attr(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  setup.Check(::posix_spawnattr_setpgroup(setup.attr(), 0));
  setup.Check(::posix_spawnattr_setsigdefault(setup.attr(), &defaults));
  setup.Check(::posix_spawnattr_setsigmask(setup.attr(), &none));
  if (setup.error() != 0) return std::unexpected(setup.error());

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program, setup.actions(), setup.attr(), argv, envp);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

std::atomic<bool> use_pidfd{true};

}  // namespace

namespace {

// Empty when path is an executable regular file, else why not.
std::string NotExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ErrnoText(errno);
  if (S_ISDIR(st.st_mode)) return "it is a directory";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
    return errno == EACCES ? "it is not executable" : ErrnoText(errno);
  }
  return {};
}

}  // namespace

platform::Result<std::string> FindProgram(const std::string& program) {
  if (program.empty()) return platform::Fail("the name is empty");
  if (program.find('/') != std::string::npos) {
    if (std::string why = NotExecutable(program); !why.empty()) return platform::Fail(why);
    return program;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  for (;;) {
    const std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = dir.empty() ? program : dir + "/" + program;
    if (NotExecutable(candidate).empty()) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return platform::Fail("no executable file of that name along PATH");
}

Completed Run(const std::string& program, const std::vector<std::string>& args,
              const Options& options) {
  Completed c;
  if (program.empty()) {
    c.status = platform::Fail("cannot start a program with an empty name");
    return c;
  }

  // Zero stands for no limit from here on.
  std::chrono::seconds limit = options.timeout;
  if (limit < std::chrono::seconds::zero() || limit >= kNoLimitBeyond) limit = {};

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    c.status = platform::Failf("cannot start {}: pipe: {}", program, ErrnoText(errno));
    return c;
  }
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  UniqueFd err_read, err_write;
  if (options.separate_error) {
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      c.status = platform::Failf("cannot start {}: pipe: {}", program, ErrnoText(errno));
      return c;
    }
    err_read = UniqueFd(fds[0]);
    // Above the standard descriptors, so that setting up standard output in
    // the child cannot overwrite it.
    err_write = UniqueFd(::fcntl(fds[1], F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    ::close(fds[1]);
    if (!err_write) {
      c.status = platform::Failf("cannot start {}: pipe: {}", program, ErrnoText(errno));
      return c;
    }
  }
  std::vector<char*> envp;
  if (options.environment) {
    for (const auto& e : *options.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  auto started = Start(program.c_str(), argv.data(), options.environment ? envp.data() : environ,
                       write_end.get(), err_write ? err_write.get() : -1);
  write_end.Reset();
  err_write.Reset();
  if (!started) {
    c.start_error = started.error();
    c.status = platform::Failf("cannot start {}: {}", program, ErrnoText(started.error()));
    return c;
  }
  const Into out_into{c.output, options.max_output, c.output_truncated};
  const Into err_into{c.error_output, options.max_output, c.output_truncated};
  const pid_t pid = *started;

  // Without pidfd (old kernels) the child's end is checked between short
  // waits instead. Called directly: this libc's header lacks C linkage.
  UniqueFd pidfd(use_pidfd ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1);
  constexpr int kFallbackPollMs = 20;

  const auto deadline = limit.count() > 0 ? std::optional(Clock::now() + limit) : std::nullopt;
  bool pipe_open = true;
  bool err_open = static_cast<bool>(err_read);
  bool exited = false;
  while (!exited) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        c.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    }
    if (!pidfd && (wait_ms < 0 || wait_ms > kFallbackPollMs)) wait_ms = kFallbackPollMs;

    std::array<pollfd, 3> pfds{};
    nfds_t n = 0;
    if (pipe_open) pfds[n++] = {read_end.get(), POLLIN, 0};
    const nfds_t err_at = n;
    if (err_open) pfds[n++] = {err_read.get(), POLLIN, 0};
    if (pidfd) pfds[n++] = {pidfd.get(), POLLIN, 0};
    int rc = ::poll(pfds.data(), n, wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      // Cannot watch the child any more: end it rather than leave it behind.
      c.status = platform::Failf("waiting for {}: {}", program, ErrnoText(errno));
      ::killpg(pid, SIGKILL);
      Reap(pid);
      return c;
    }
    if (pipe_open && pfds[0].revents != 0) {
      ssize_t got = ReadSome(read_end.get(), out_into);
      pipe_open = got > 0 || (got < 0 && (errno == EINTR || errno == EAGAIN));
    }
    if (err_open && pfds[err_at].revents != 0) {
      ssize_t got = ReadSome(err_read.get(), err_into);
      err_open = got > 0 || (got < 0 && (errno == EINTR || errno == EAGAIN));
    }
    if (pidfd) {
      exited = pfds[n - 1].revents != 0;
    } else {
      exited = HasExited(pid);
    }
  }

  if (c.timed_out) ::killpg(pid, SIGKILL);
  if (pipe_open) Drain(read_end.get(), out_into);
  if (err_open) Drain(err_read.get(), err_into);
  rusage usage{};
  std::optional<int> reaped = Reap(pid, &usage);
  const int status = reaped.value_or(0);
  // Linux counts ru_maxrss in KiB. The child began as a clone of this
  // process, and exec keeps the clone's peak: a figure that this process's
  // own peak reaches may be ours, not the program's, so it is not given.
  rusage self{};
  if (reaped && usage.ru_maxrss > 0 && ::getrusage(RUSAGE_SELF, &self) == 0 &&
      usage.ru_maxrss > self.ru_maxrss)
    c.peak_rss_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;

  if (c.timed_out) {
    c.status = platform::Failf(platform::ErrorCode::kTimeout, "{} timed out after {} s", program,
                               limit.count());
  } else if (!reaped) {
    c.status = platform::Failf("cannot learn the exit status of {}", program);
  } else if (WIFEXITED(status)) {
    c.exit_code = WEXITSTATUS(status);
    if (c.exit_code != 0) c.status = platform::Failf("exit status {}", c.exit_code);
  } else if (WIFSIGNALED(status)) {
    c.signal = WTERMSIG(status);
    const char* name = ::sigdescr_np(c.signal);
    c.status = platform::Failf("signal: {}", name != nullptr ? name : std::to_string(c.signal));
  }
  return c;
}

namespace internal {
void UsePidfdForTesting(bool use) {
  use_pidfd = use;
}
}  // namespace internal

}  // namespace platform::exec
