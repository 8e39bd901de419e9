#include "platform/exec/exec.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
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
#include <expected>
#include <memory>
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
// SIGCHLD has its children reaped for it).
std::optional<int> Reap(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return std::nullopt;
  }
}

// What the child needs before it runs the program, prepared by the parent:
// the child shares our memory and must not allocate, lock or touch anything
// another thread may hold.
struct ChildPlan {
  const char* const* paths = nullptr;  // tried in order, as execvp does along PATH
  std::size_t path_count = 0;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int out = -1;         // becomes standard output, and standard error unless err is set
  int err = -1;         // becomes standard error; above 2
  int close_limit = 0;  // where close_range is missing: closed up to this
  int error = 0;        // set by the child when it could not run the program
};

#define OSTREL_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

OSTREL_CHILD_CODE int ChildFail(ChildPlan* plan) {
  const int err = errno;
  plan->error = err != 0 ? err : EINVAL;  // zero would read as a start
  ::syscall(SYS_exit_group, 127);
  return 127;
}

// Runs in the child, on a stack of its own but in our memory, until execve.
// Raw system calls only: no libc state, no sanitizer interceptor, no
// allocation. The parent's thread stays suspended until the child runs the
// program or ends.
OSTREL_CHILD_CODE int ChildMain(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  // Every signal back to its default before any is let through: a handler
  // of ours would run in our memory. The kernel's sigaction for SIG_DFL is
  // all zeros, whatever its layout.
  unsigned long dfl[8] = {};
  for (long sig = 1; sig < _NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, dfl, nullptr, _NSIG / 8);
  }
  if (::syscall(SYS_setpgid, 0, 0) != 0) return ChildFail(plan);
  const int targets[] = {STDOUT_FILENO, STDERR_FILENO};
  for (int target : targets) {
    const int from = target == STDERR_FILENO && plan->err >= 0 ? plan->err : plan->out;
    long rc = from == target ? ::syscall(SYS_fcntl, target, F_SETFD, 0)
                             : ::syscall(SYS_dup3, from, target, 0);
    if (rc < 0) return ChildFail(plan);
  }
  long in = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY, 0);
  if (in < 0) return ChildFail(plan);
  if (in != STDIN_FILENO && ::syscall(SYS_dup3, in, STDIN_FILENO, 0) < 0) return ChildFail(plan);
  if (in == STDIN_FILENO && ::syscall(SYS_fcntl, STDIN_FILENO, F_SETFD, 0) < 0) {
    return ChildFail(plan);
  }
  // Everything of ours is close-on-exec already; this also covers
  // descriptors that libraries opened without it.
  if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0) != 0) {
    for (int fd = STDERR_FILENO + 1; fd < plan->close_limit; ++fd) ::syscall(SYS_close, fd);
  }
  unsigned long none = 0;
  if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none) != 0) {
    return ChildFail(plan);
  }
  // As execvp: a path that is missing or no directory is passed over, and
  // EACCES is reported when nothing else was found.
  bool denied = false;
  for (std::size_t i = 0; i < plan->path_count; ++i) {
    ::syscall(SYS_execve, plan->paths[i], plan->argv, plan->envp);
    if (errno == EACCES) {
      denied = true;
    } else if (errno != ENOENT && errno != ENOTDIR && errno != ESTALE && errno != ENODEV &&
               errno != ETIMEDOUT) {
      return ChildFail(plan);
    }
  }
  errno = denied ? EACCES : ENOENT;
  return ChildFail(plan);
}

#undef OSTREL_CHILD_CODE

// Where program may be found: itself when it holds a slash, else each PATH
// entry in order (an empty one is the working directory).
std::vector<std::string> CandidatePaths(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return out;
}

// ThreadSanitizer intercepts clone and treats the child as a fork of its
// own; this child shares our memory and runs none of its code, so its
// bookkeeping would corrupt the parent's. Under it, libc's clone is called.
int (*CloneFunction())(int (*)(void*), void*, int, void*, ...) {
#if defined(__SANITIZE_THREAD__)
  static const auto real = [] {
    void* libc = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    void* fn = libc != nullptr ? ::dlsym(libc, "clone") : nullptr;
    return fn != nullptr ? reinterpret_cast<decltype(&::clone)>(fn) : &::clone;
  }();
  return real;
#else
  return &::clone;
#endif
}

// Starts the child like posix_spawn does (a child that shares our memory and
// suspends this thread until it runs the program), but on a stack taken from
// the heap: posix_spawn maps and unmaps one for every start, and the unmapping
// costs a TLB shootdown across every core this process runs on. The pid, or
// the errno of the failed start.
std::expected<pid_t, int> Start(ChildPlan& plan) {
  constexpr std::size_t kStackSize = 64 * 1024;
  auto stack =
      std::make_unique_for_overwrite<std::max_align_t[]>(kStackSize / sizeof(std::max_align_t));
  // All signals blocked across the start, so that none reaches the child
  // before its handlers are reset; the child unblocks them itself.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = CloneFunction()(ChildMain, stack.get() + kStackSize / sizeof(std::max_align_t),
                              CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(clone_errno);
  if (plan.error != 0) {
    Reap(pid);
    return std::unexpected(plan.error);
  }
  return pid;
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

  const std::vector<std::string> paths = CandidatePaths(program);
  std::vector<const char*> path_ptrs;
  for (const auto& p : paths) path_ptrs.push_back(p.c_str());
  ChildPlan plan;
  plan.paths = path_ptrs.data();
  plan.path_count = path_ptrs.size();
  plan.argv = argv.data();
  plan.envp = options.environment ? envp.data() : environ;
  plan.out = write_end.get();
  plan.err = err_write ? err_write.get() : -1;
  static const int close_limit = [] {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return 65536;
    return static_cast<int>(std::min<rlim_t>(files.rlim_cur, INT_MAX));
  }();
  plan.close_limit = close_limit;
  auto started = Start(plan);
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
  std::optional<int> reaped = Reap(pid);
  const int status = reaped.value_or(0);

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
