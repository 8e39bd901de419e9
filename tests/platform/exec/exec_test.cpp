#include "platform/exec/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/env_guard.h"

namespace {

using platform::exec::Completed;
using platform::exec::Options;
namespace exec = platform::exec;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

Completed Sh(const std::string& script, const std::vector<std::string>& extra = {},
             Options options = {}) {
  std::vector<std::string> args{"-c", script, "sh"};
  args.insert(args.end(), extra.begin(), extra.end());
  return exec::Run("/bin/sh", args, options);
}

// A process that was killed may linger for a moment; a zombie counts as gone.
bool GoneEventually(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ExecTest, ArgumentsArriveExactlyAndBareNamesAreLookedUpAlongPath) {
  // cat shows its own argv as the kernel handed it over, NUL-separated.
  Completed c = exec::Run("cat", {"/proc/self/cmdline"});
  ASSERT_TRUE(c.status) << c.status.error().message();
  EXPECT_EQ(c.output, std::string("cat\0/proc/self/cmdline\0", 23));

  // Nothing is interpreted: blanks, quotes, globs, dollars and empty strings.
  std::vector<std::string> tricky{"a b", "", "*", "$HOME", "'q'", "x;echo y", "--wait=5"};
  c = Sh(R"(for a in "$@"; do printf '[%s]' "$a"; done)", tricky);
  ASSERT_TRUE(c.status) << c.status.error().message();
  EXPECT_EQ(c.output, "[a b][][*][$HOME]['q'][x;echo y][--wait=5]");
}

TEST(ExecTest, OutputAndErrorAreOneStreamInWriteOrder) {
  Completed c = Sh("echo 1; echo 2 >&2; echo 3; echo 4 >&2");
  ASSERT_TRUE(c.status);
  EXPECT_EQ(c.output, "1\n2\n3\n4\n");
  EXPECT_EQ(c.exit_code, 0);
}

TEST(ExecTest, EnvironmentWorkingDirectoryAndStdinAreInherited) {
  testsupport::EnvGuard var("OSTREL_EXEC_TEST", "from-parent");
  Completed c = Sh(R"(printf '%s\n' "$OSTREL_EXEC_TEST"; pwd; cat)");
  ASSERT_TRUE(c.status);
  // Standard input is empty rather than the test's own.
  EXPECT_EQ(c.output, "from-parent\n" + std::filesystem::current_path().string() + "\n");
}

TEST(ExecTest, ExitStatusAndSignalAreErrorsWithOutputKept) {
  struct Case {
    std::string script;
    std::string error;
    int exit_code;
    int signal;
  };
  const std::vector<Case> cases{
      {"echo partial; exit 3", "exit status 3", 3, 0},
      {"echo partial; exit 255", "exit status 255", 255, 0},
      {"echo partial; kill -9 $$", "signal: Killed", -1, SIGKILL},
      {"echo partial; kill -TERM $$", "signal: Terminated", -1, SIGTERM},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.script);
    Completed c = Sh(tc.script);
    ASSERT_FALSE(c.status);
    EXPECT_EQ(c.status.error().message(), tc.error);
    EXPECT_EQ(c.output, "partial\n");
    EXPECT_EQ(c.exit_code, tc.exit_code);
    EXPECT_EQ(c.signal, tc.signal);
    EXPECT_FALSE(c.timed_out);
  }
}

// A signal we ignore, block or handle must not stay so in the child.
TEST(ExecTest, TheChildStartsWithDefaultSignals) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction handle {};
  handle.sa_handler = [](int) {};
  struct sigaction old_pipe {};
  struct sigaction old_usr1 {};
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGUSR1, &handle, &old_usr1);
  sigset_t block;
  sigset_t old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  Completed c = exec::Run("cat", {"/proc/self/status"});

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGUSR1, &old_usr1, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(c.status) << c.status.error().message();
  EXPECT_THAT(c.output, HasSubstr("SigBlk:\t0000000000000000\n"));
  EXPECT_THAT(c.output, HasSubstr("SigIgn:\t0000000000000000\n"));
  EXPECT_THAT(c.output, HasSubstr("SigCgt:\t0000000000000000\n"));
}

TEST(ExecTest, FailureToStartNamesTheProgram) {
  auto dir = std::filesystem::temp_directory_path() / ("ostrel-exec-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto not_executable = (dir / "plain").string();
  std::ofstream(not_executable) << "#!/bin/sh\necho hi\n";
  chmod(not_executable.c_str(), 0644);

  const std::vector<std::pair<std::string, std::string>> cases{
      {"ostrel-no-such-program", "No such file or directory"},
      {(dir / "missing").string(), "No such file or directory"},
      {not_executable, "Permission denied"},
  };
  for (const auto& [program, reason] : cases) {
    SCOPED_TRACE(program);
    Completed c = exec::Run(program, {});
    ASSERT_FALSE(c.status);
    EXPECT_THAT(c.status.error().message(), HasSubstr(program));
    EXPECT_THAT(c.status.error().message(), HasSubstr(reason));
  }
  std::filesystem::remove_all(dir);
}

TEST(ExecTest, TimeLimitKillsTheWholeProcessGroup) {
  // The grandchild holds the output pipe too; both must go.
  Completed c = Sh("sleep 300 & echo $!; wait", {}, Options{.timeout = 1s});
  ASSERT_FALSE(c.status);
  EXPECT_TRUE(c.timed_out);
  EXPECT_EQ(c.status.error().message(), "/bin/sh timed out after 1 s");
  pid_t grandchild = std::stoi(c.output);
  EXPECT_TRUE(GoneEventually(grandchild));
}

// The environment sets no limit: OSTREL_TOOL_TIMEOUT is the run's setting,
// handed to the call. A call without one has the default; zero means none.
TEST(ExecTest, TimeLimitIsTheCallsAlone) {
  EXPECT_EQ(Options{}.timeout, 600s);
  testsupport::EnvGuard var("OSTREL_TOOL_TIMEOUT", "1");
  Completed c = Sh("sleep 2; echo slept", {}, Options{.timeout = 0s});
  EXPECT_TRUE(c.status);
  EXPECT_EQ(c.output, "slept\n");
  c = Sh("sleep 2; echo slept");
  EXPECT_TRUE(c.status);
  EXPECT_FALSE(c.timed_out);
}

// The peak resident memory comes back with the result: that of the program
// and of the children it waited for, here a shell holding 48 MiB of text
// more than this process. The kernel's figure for a child includes the peak
// of the process that started it: with this one past the program's, none
// is given.
TEST(ExecTest, PeakResidentMemoryIsTheProgramsOwn) {
  rusage self{};
  ASSERT_EQ(getrusage(RUSAGE_SELF, &self), 0);
  const std::uint64_t hold = (static_cast<std::uint64_t>(self.ru_maxrss) << 10) + (48 << 20);
  Completed big =
      Sh("v=$(head -c " + std::to_string(hold) + " /dev/zero | tr '\\0' a); echo ${#v}");
  ASSERT_TRUE(big.status) << big.status.error().message();
  EXPECT_EQ(big.output, std::to_string(hold) + "\n");
  EXPECT_GE(big.peak_rss_bytes, hold);
  std::vector<char> ours(std::size_t{96} << 20, 'x');  // touched: resident
  Completed small = Sh("true");
  ASSERT_TRUE(small.status);
  EXPECT_EQ(small.peak_rss_bytes, 0u) << "this process's peak, taken for the program's";
  EXPECT_EQ(ours.back(), 'x');
  // A program that never started has none.
  EXPECT_EQ(exec::Run("/nonexistent/program", {}).peak_rss_bytes, 0u);
}

TEST(ExecTest, DescendantHoldingThePipeDoesNotHoldTheCall) {
  Completed c = Sh("sleep 300 & echo $!", {}, Options{.timeout = 120s});
  ASSERT_TRUE(c.status);
  EXPECT_FALSE(c.timed_out);
  pid_t grandchild = std::stoi(c.output);
  kill(grandchild, SIGKILL);
}

TEST(ExecTest, NoDescriptorOfOursLeaksIntoTheChild) {
  // Opened without close-on-exec on purpose, as a careless library would.
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  Completed c = Sh("ls /proc/$$/fd");
  close(leaky);
  ASSERT_TRUE(c.status);
  EXPECT_EQ(c.output, "0\n1\n2\n");
}

// With standard descriptors of ours closed the pipes take their numbers (an
// end may already sit where the child needs it); the child must still find
// each end in its place. Run in a child of the test, which may close them;
// its exit status says which check failed.
TEST(ExecTest, OurStandardDescriptorsClosedStillWireTheChild) {
  const std::vector<std::vector<int>> cases{{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO},
                                            {STDOUT_FILENO, STDERR_FILENO}};
  for (const auto& closed : cases) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int fd : closed) close(fd);
      int failed = 0;
      Completed c = Sh(R"(echo out; echo err >&2; cat; ls /proc/$$/fd | tr '\n' ' ')");
      if (!c.status || c.output != "out\nerr\n0 1 2 ") failed |= 1;
      Options apart;
      apart.separate_error = true;
      c = Sh("echo out; echo err >&2; cat", {}, apart);
      if (!c.status || c.output != "out\n" || c.error_output != "err\n") failed |= 2;
      _exit(failed);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: output together, 2: error output apart";
  }
}

TEST(ExecTest, HugeOutputIsCappedAndNeverBlocksTheChild) {
  constexpr std::size_t kPrinted = platform::exec::kMaxOutput + 3 * 1024 * 1024;
  Completed c = exec::Run("head", {"-c", std::to_string(kPrinted), "/dev/zero"});
  ASSERT_TRUE(c.status);
  EXPECT_EQ(c.output.size(), platform::exec::kMaxOutput);
  EXPECT_TRUE(c.output_truncated);

  c = exec::Run("head", {"-c", "10485760", "/dev/urandom"});
  ASSERT_TRUE(c.status);
  EXPECT_EQ(c.output.size(), 10485760u);
  EXPECT_FALSE(c.output_truncated);
}

// A caller may give the whole environment, keep standard error apart and
// keep less of each output; nothing else changes (no descriptor of ours in
// the child, the exit status as usual).
TEST(ExecTest, OwnEnvironmentSeparateErrorAndSmallerCap) {
  testsupport::EnvGuard ours("OSTREL_EXEC_TEST", "from-parent");
  Options options;
  options.environment = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
  options.separate_error = true;
  options.max_output = 8;
  Completed c = Sh(R"(printf 'out:%s:%s:' "$ONLY" "${OSTREL_EXEC_TEST-unset}"; )"
                   R"(printf 'err' >&2; ls /proc/$$/fd | tr '\n' ' ' >&2; exit 3)",
                   {}, options);
  EXPECT_FALSE(c.status);
  EXPECT_EQ(c.exit_code, 3);
  EXPECT_EQ(c.output, "out:this");
  EXPECT_EQ(c.error_output, "err0 1 2");
  EXPECT_TRUE(c.output_truncated);

  // Only the error output beyond the cap.
  options.max_output = 4;
  c = Sh("printf ok; printf 'too long' >&2", {}, options);
  ASSERT_TRUE(c.status);
  EXPECT_EQ(c.output, "ok");
  EXPECT_EQ(c.error_output, "too ");
  EXPECT_TRUE(c.output_truncated);

  // A failed start says why in start_error.
  c = exec::Run("/no/such/program", {}, options);
  EXPECT_EQ(c.start_error, ENOENT);
}

// Kernels without process descriptors: the child's end is found by polling.
TEST(ExecTest, WithoutPidfdTheSameOutcomes) {
  platform::exec::internal::UsePidfdForTesting(false);
  // Output closed long before the end: the end must still be noticed.
  Completed c = Sh("echo early; exec >&- 2>&-; sleep 1; exit 4", {}, Options{.timeout = 120s});
  EXPECT_FALSE(c.timed_out);
  EXPECT_EQ(c.exit_code, 4);
  EXPECT_EQ(c.output, "early\n");

  c = Sh("sleep 300 & echo $!", {}, Options{.timeout = 120s});
  EXPECT_TRUE(c.status);
  kill(std::stoi(c.output), SIGKILL);

  c = Sh("sleep 300 & echo $!; wait", {}, Options{.timeout = 1s});
  EXPECT_TRUE(c.timed_out);
  EXPECT_TRUE(GoneEventually(std::stoi(c.output)));
  platform::exec::internal::UsePidfdForTesting(true);
}

TEST(ExecTest, ManyThreadsRunAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRunsEach = 10;
  std::vector<std::thread> threads;
  std::vector<int> good(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &good] {
      for (int i = 0; i < kRunsEach; ++i) {
        std::string want = "thread " + std::to_string(t) + " run " + std::to_string(i);
        Completed c = Sh(R"(printf '%s' "$1"; printf '!' >&2)", {want});
        if (c.status && c.output == want + "!") ++good[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[static_cast<std::size_t>(t)], kRunsEach);
}

}  // namespace
