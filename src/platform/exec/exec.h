// Runs a program as a child process, without a shell, and captures its
// standard output and standard error together.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform::exec {

// The time limit of an invocation unless the call says otherwise.
inline constexpr std::chrono::seconds kDefaultTimeout{600};

// How much of the combined output is kept. A program that prints more is
// still read to the end (so it never blocks on a full pipe), but the rest is
// dropped and Completed::output_truncated is set.
inline constexpr std::size_t kMaxOutput = std::size_t{64} << 20;

struct Options {
  // Zero or less: no limit.
  std::chrono::seconds timeout = kDefaultTimeout;
  // Set: the child's whole environment ("NAME=value" entries) instead of ours.
  std::optional<std::vector<std::string>> environment{};
  // Standard error is kept apart, in Completed::error_output.
  bool separate_error = false;
  // How much of each output is kept (see kMaxOutput).
  std::size_t max_output = kMaxOutput;
};

struct Completed {
  // An error when the program could not be started, exited with a status
  // other than zero ("exit status 3"), was ended by a signal or ran over its
  // time limit. The output stays available in every case.
  platform::Status status;
  // Standard output and standard error in the order the program wrote them.
  std::string output;
  // Standard error, when Options::separate_error asked for it apart.
  std::string error_output;
  // Either output held more than Options::max_output.
  bool output_truncated = false;
  int start_error = 0;  // the errno of a failed start
  int exit_code = -1;   // when the program exited by itself
  int signal = 0;       // when a signal ended it
  bool timed_out = false;
  // The largest resident set of the program and of its descendants that
  // were waited for, in bytes, as the kernel counted it; 0 when it never
  // ran, could not be reaped, or stayed within this process's own peak
  // (which the kernel's figure for a child started from it includes).
  std::uint64_t peak_rss_bytes = 0;
};

// The file Run starts for program: program itself when it holds a slash,
// else the first file of that name along PATH ("/bin:/usr/bin" when PATH is
// unset; an empty entry is the working directory) that is executable. Either
// way it must be an executable regular file; the error says why it is not
// (without the name, which the caller shows as it sees fit).
platform::Result<std::string> FindProgram(const std::string& program);

// Starts program with args (argv[0] is the program as given) and waits for it
// to end. A program name without a slash is looked up along PATH; one with a
// slash is used as a path. The child gets our environment (unless the
// options give one) and working directory, /dev/null as standard input, no
// other descriptor of ours, and a
// process group of its own: on time-out the whole group is killed. The child
// is always reaped. Safe to call from many threads at once.
Completed Run(const std::string& program, const std::vector<std::string>& args,
              const Options& options = {});

namespace internal {
// Makes Run watch for the child's end the way it does where the kernel has no
// process descriptors (short waits), so tests reach that path.
void UsePidfdForTesting(bool use);
}  // namespace internal

}  // namespace platform::exec
