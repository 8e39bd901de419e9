#include "platform/exec/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <system_error>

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

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

// Appends up to the kept maximum and notes what had to be dropped.
void Keep(Completed& c, const char* data, std::size_t n) {
  std::size_t room = kMaxOutput - std::min(kMaxOutput, c.output.size());
  c.output.append(data, std::min(n, room));
  if (n > room) c.output_truncated = true;
}

// Reads once from the pipe: the byte count, 0 at its end, -1 on error.
ssize_t ReadSome(int fd, Completed& c, std::size_t at_most = SIZE_MAX) {
  std::array<char, 64 * 1024> buf;
  ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), at_most));
  if (n > 0) Keep(c, buf.data(), static_cast<std::size_t>(n));
  return n;
}

// Takes what the pipe holds now without waiting for its end: a descendant
// that outlived the child may keep the pipe open for ever.
void Drain(int fd, Completed& c) {
  int avail = 0;
  if (::ioctl(fd, FIONREAD, &avail) != 0 || avail <= 0) return;
  auto left = static_cast<std::size_t>(avail);
  while (left > 0) {
    ssize_t n = ReadSome(fd, c, left);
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
// SIGCHLD has its children reaped for it).
std::optional<int> Reap(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return std::nullopt;
  }
}

std::atomic<bool> use_pidfd{true};

}  // namespace

std::optional<std::chrono::seconds> TimeoutFromEnvironment() {
  const char* v = std::getenv(kTimeoutVariable);
  if (v == nullptr || *v == '\0') return kDefaultTimeout;
  long long secs = 0;
  std::string_view text(v);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  if (ec != std::errc() || end != text.data() + text.size()) return kDefaultTimeout;
  if (secs <= 0) return std::nullopt;
  return std::chrono::seconds(secs);
}

Completed Run(const std::string& program, const std::vector<std::string>& args,
              const Options& options) {
  Completed c;
  if (program.empty()) {
    c.status = platform::Fail("cannot start a program with an empty name");
    return c;
  }

  // Zero stands for no limit from here on.
  std::chrono::seconds limit = (options.timeout ? options.timeout : TimeoutFromEnvironment())
                                   .value_or(std::chrono::seconds{0});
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

  FileActions fa;
  posix_spawn_file_actions_adddup2(&fa.actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa.actions, write_end.get(), STDERR_FILENO);
  posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Everything of ours is close-on-exec already; this also covers
  // descriptors that libraries opened without it.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, STDERR_FILENO + 1);

  SpawnAttr sa;
  sigset_t empty;
  sigset_t all;
  sigemptyset(&empty);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setflags(&sa.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&sa.attr, 0);
  posix_spawnattr_setsigmask(&sa.attr, &empty);
  posix_spawnattr_setsigdefault(&sa.attr, &all);

  pid_t pid = -1;
  bool search_path = program.find('/') == std::string::npos;
  int err = search_path
                ? ::posix_spawnp(&pid, program.c_str(), &fa.actions, &sa.attr, argv.data(), environ)
                : ::posix_spawn(&pid, program.c_str(), &fa.actions, &sa.attr, argv.data(), environ);
  write_end.Reset();
  if (err != 0) {
    c.status = platform::Failf("cannot start {}: {}", program, ErrnoText(err));
    return c;
  }

  // Without pidfd (old kernels) the child's end is checked between short
  // waits instead. Called directly: this libc's header lacks C linkage.
  UniqueFd pidfd(use_pidfd ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1);
  constexpr int kFallbackPollMs = 20;

  const auto deadline = limit.count() > 0 ? std::optional(Clock::now() + limit) : std::nullopt;
  bool pipe_open = true;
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

    std::array<pollfd, 2> pfds{};
    nfds_t n = 0;
    if (pipe_open) pfds[n++] = {read_end.get(), POLLIN, 0};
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
      ssize_t got = ReadSome(read_end.get(), c);
      pipe_open = got > 0 || (got < 0 && (errno == EINTR || errno == EAGAIN));
    }
    if (pidfd) {
      exited = pfds[n - 1].revents != 0;
    } else {
      exited = HasExited(pid);
    }
  }

  if (c.timed_out) ::killpg(pid, SIGKILL);
  if (pipe_open) Drain(read_end.get(), c);
  std::optional<int> reaped = Reap(pid);
  const int status = reaped.value_or(0);

  if (c.timed_out) {
    c.status = platform::Failf("{} timed out after {} s", program, limit.count());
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
