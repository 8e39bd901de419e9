/*
 * Repeats a condition or an operation on the calling thread until it succeeds, fails for good, or
 * runs out of time or attempts. Both loops take the clock and the sleep from a Timer, so a caller
 * can pass one that does not really wait.
 */
#include <algorithm>
#include <random>
#include <thread>

#include "platform/kube/kube.h"

namespace platform::kube {

namespace {

using Duration = std::chrono::steady_clock::duration;

Duration Scale(Duration d, double factor) {
  return std::chrono::duration_cast<Duration>(
      std::chrono::duration<double, Duration::period>(static_cast<double>(d.count()) * factor));
}

double RandomUnit() {
  // One engine per thread, seeded on first use, so concurrent retries need no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

const Timer& RealTimer() {
  static const Timer timer{
      [] { return std::chrono::steady_clock::now(); },
      [](Duration d) { std::this_thread::sleep_for(d); },
      RandomUnit,
  };
  return timer;
}

// The condition runs at once, before any sleep, and its error ends the poll. Time is checked only
// between runs, so a success that comes after the deadline still counts. With interval 10 and
// timeout 25 it runs at 0, 10 and 20, then sleeps until 25 and fails.
Status Poll(Duration interval, Duration timeout, const std::function<Result<bool>()>& condition,
            const Timer& timer) {
  if (interval <= Duration::zero()) return Fail("poll interval must be positive");
  const auto start = timer.Now();
  const auto deadline = start + timeout;
  auto next = start;
  for (;;) {
    auto done = condition();
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) return {};
    next += interval;
    const auto now = timer.Now();
    // A run that overran its interval delays the next one; runs never overlap.
    next = std::max(next, now);
    if (next >= deadline) {
      if (now < deadline) timer.Sleep(deadline - now);
      return Fail("timed out waiting for the condition", ErrorCode::kTimeout);
    }
    timer.Sleep(next - now);
  }
}

// With Duration 100, Factor 2, Cap 300 and no Jitter the pauses are 100, 200, 300, 300. Jitter is
// added to a pause after capping and never feeds into the next one.
Status Retry(const Backoff& backoff, const std::function<bool(const Error&)>& retriable,
             const std::function<Status()>& operation, const Timer& timer) {
  // No step count still means one attempt: an operation that never ran must
  // not be reported as a success.
  const int steps = std::max(1, backoff.Steps);
  auto duration = backoff.Duration;
  for (int attempt = 1;; ++attempt) {
    auto status = operation();
    // Checked before the sleep, so the last error is returned unchanged and without a useless
    // pause.
    if (status || !retriable(status.error()) || attempt >= steps) return status;
    auto pause = duration;
    if (backoff.Jitter > 0) pause += Scale(duration, backoff.Jitter * timer.Random());
    timer.Sleep(pause);
    if (backoff.Factor != 0) {
      duration = Scale(duration, backoff.Factor);
      if (backoff.Cap > Duration::zero() && duration > backoff.Cap) duration = backoff.Cap;
    }
  }
}

}  // namespace platform::kube
