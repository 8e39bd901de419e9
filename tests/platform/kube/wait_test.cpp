#include <chrono>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/kube/kube.h"

namespace kube = platform::kube;
using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

namespace {

// A clock that only moves when someone sleeps or a condition takes time.
struct FakeTime {
  std::chrono::steady_clock::time_point now{};
  std::vector<Duration> sleeps;
  double random = 0.5;
  kube::Timer timer() {
    return {[this] { return now; },
            [this](Duration d) {
              sleeps.push_back(d);
              now += d;
            },
            [this] { return random; }};
  }
  double Seconds() const { return std::chrono::duration<double>(now.time_since_epoch()).count(); }
};

TEST(Poll, Table) {
  struct Case {
    std::string name;
    std::vector<int> outcomes;  // per run: 0 not yet, 1 done, 2 error
    Duration run_time;          // how long each run takes
    bool ok;
    std::string error;
    int runs;
    double ends_at;  // seconds
  } cases[] = {
      {"done at once", {1}, 0s, true, "", 1, 0},
      {"done at the third run", {0, 0, 1}, 0s, true, "", 3, 1.0},
      {"condition error ends the wait", {0, 2}, 0s, false, "boom", 2, 0.5},
      // 0, 0.5, ..., 2.5: six runs, then the timeout at 3 s.
      {"never done", std::vector<int>(100, 0), 0s, false, "timed out waiting for the condition", 6,
       3.0},
      // Runs of 0.8 s delay the next run instead of overlapping: starts at
      // 0, 0.8, 1.6, 2.4, then 3.2 is past the deadline.
      {"slow condition", std::vector<int>(100, 0), 800ms, false,
       "timed out waiting for the condition", 4, 3.2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTime t;
    int runs = 0;
    std::vector<double> starts;
    auto st = kube::Poll(
        500ms, 3s,
        [&]() -> platform::Result<bool> {
          starts.push_back(t.Seconds());
          t.now += c.run_time;
          int o = c.outcomes.at(static_cast<std::size_t>(runs++));
          if (o == 2) return platform::Fail("boom");
          return o == 1;
        },
        t.timer());
    EXPECT_EQ(bool(st), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(runs, c.runs);
    EXPECT_DOUBLE_EQ(t.Seconds(), c.ends_at);
    EXPECT_EQ(starts.front(), 0.0);  // the first run is immediate
  }
}

TEST(Retry, Table) {
  struct Case {
    std::string name;
    kube::Backoff backoff;
    std::vector<bool> fails;  // per attempt
    bool retriable;
    int attempts;
    std::vector<Duration> sleeps;
    bool ok;
  } cases[] = {
      // Discovery's backoff: 3 attempts, 1 s, factor 1, jitter 0.1 (random 0.5).
      {"runs out", {3, 1s, 1.0, 0.1, {}}, {true, true, true}, true, 3, {1050ms, 1050ms}, false},
      {"second attempt succeeds", {3, 1s, 1.0, 0.1, {}}, {true, false}, true, 2, {1050ms}, true},
      {"rejected error returns at once", {3, 1s, 1.0, 0.1, {}}, {true}, false, 1, {}, false},
      {"factor and cap",
       {4, 1s, 3.0, 0, 5s},
       {true, true, true, true},
       true,
       4,
       {1s, 3s, 5s},
       false},
      // No step count still makes one attempt rather than claiming success.
      {"zero steps", {0, 1s, 1.0, 0, {}}, {true}, true, 1, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTime t;
    int attempts = 0;
    auto st = kube::Retry(
        c.backoff, [&](const platform::Error&) { return c.retriable; },
        [&]() -> platform::Status {
          bool fail = c.fails.at(static_cast<std::size_t>(attempts));
          ++attempts;
          if (fail) return platform::Failf("attempt {}", attempts);
          return {};
        },
        t.timer());
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(t.sleeps, c.sleeps);
    EXPECT_EQ(bool(st), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), "attempt " + std::to_string(attempts));
    }
  }
}

}  // namespace
