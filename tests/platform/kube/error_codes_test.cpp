/*
 * Checks that an error's code is set where the error arises and does not depend on its wording.
 * Each case pairs a function that must fail with the code expected of it, and one loop runs them
 * and compares. The failures come from API reasons, a file read, two parsers, the kubeconfig
 * policy, a poll and a child process.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "platform/exec/exec.h"
#include "platform/fs/fs.h"
#include "platform/json/any.h"
#include "platform/kube/kube.h"
#include "platform/result.h"

namespace platform {
namespace {

// The error of a result that must have failed.
template <class R>
Error ErrorOf(const R& result) {
  // A success is reported as a test failure and answered with a default Error, because a
  // successful result has no error to read.
  if (result) {
    ADD_FAILURE() << "no failure";
    return Error();
  }
  return result.error();
}

// The failures a caller acts on carry their kind from where they are made,
// whatever their text.
TEST(ErrorCodeTest, FailuresCarryTheirKind) {
  namespace kube = platform::kube;
  // Poll runs on this clock, so its three-second limit takes no real time: Sleep only adds to now,
  // and Now reads it back.
  kube::Timer virtual_time;
  std::chrono::steady_clock::time_point now{};
  virtual_time.Now = [&] { return now; };
  virtual_time.Sleep = [&](std::chrono::steady_clock::duration d) { now += d; };
  virtual_time.Random = [] { return 0.0; };
  constexpr const char* kFileCA = R"(
clusters: [{name: c, cluster: {server: "https://127.0.0.1:1", certificate-authority: /etc/ca.pem}}]
users: [{name: u, user: {token: t}}]
contexts: [{name: x, context: {cluster: c, user: u}}]
current-context: x
)";
  struct Case {
    const char* name;
    std::function<Error()> fail;
    ErrorCode want;
  };
  const Case cases[] = {
      {"an API server's reason", [] { return Error("pods \"p\" not found", "NotFound"); },
       ErrorCode::kNotFound},
      {"an API server's reason of no interest",
       [] { return Error("too many requests", "TooManyRequests"); }, ErrorCode::kOtherApiReason},
      {"a missing file", [] { return ErrorOf(platform::fs::ReadFile("/nonexistent/ostrel")); },
       ErrorCode::kIO},
      {"JSON that does not parse", [] { return ErrorOf(platform::json::ParseAny("{\"a\":")); },
       ErrorCode::kParse},
      {"a kubeconfig that does not parse",
       [] { return ErrorOf(kube::ConfigFromKubeconfig("clusters: [")); }, ErrorCode::kParse},
      {"a kubeconfig the policy refuses",
       [&] {
         // The document itself is well formed; what DataOnly refuses is the certificate authority
         // given as a file path.
         return ErrorOf(
             kube::ConfigFromKubeconfig(kFileCA, kube::KubeconfigPolicy{.DataOnly = true}));
       },
       ErrorCode::kRefusedByPolicy},
      {"a wait that runs out",
       [&] {
         return ErrorOf(kube::Poll(
             std::chrono::seconds(1), std::chrono::seconds(3),
             []() -> platform::Result<bool> { return false; }, virtual_time));
       },
       ErrorCode::kTimeout},
      {"a program that runs out of time",
       [] {
         // This case uses real time: sleep would run for ten seconds and is cut off after one.
         return ErrorOf(
             platform::exec::Run("sleep", {"10"}, {.timeout = std::chrono::seconds(1)}).status);
       },
       ErrorCode::kTimeout},
      {"a plain failure", [] { return Error("something failed"); }, ErrorCode::kUnspecified},
  };
  for (const auto& c : cases) {
    const Error e = c.fail();
    EXPECT_FALSE(e.message().empty()) << c.name;
    EXPECT_EQ(e.code(), c.want) << c.name << ": " << e.message();
  }
}

}  // namespace
}  // namespace platform
