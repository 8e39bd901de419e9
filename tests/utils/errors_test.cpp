#include "utils/errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/exec/exec.h"
#include "platform/fs/fs.h"
#include "platform/json/any.h"
#include "platform/kube/kube.h"

namespace utils {
namespace {

using platform::Error;
using platform::ErrorCode;

// The error of a result that must have failed.
template <class R>
Error ErrorOf(const R& result) {
  if (result) {
    ADD_FAILURE() << "no failure";
    return Error();
  }
  return result.error();
}

TEST(NewCombinedErrorTest, JoinsThePresentErrorsInOrder) {
  struct Case {
    std::vector<std::optional<Error>> errors;
    std::optional<std::string> want;  // nullopt: no error
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{std::nullopt, std::nullopt}, std::nullopt},
      {{Error("A")}, "A"},
      {{Error("A"), std::nullopt, Error("B")}, "A\nB"},
      {{std::nullopt, Error("first\nsecond"), Error("")}, "first\nsecond\n"},
  };
  for (const auto& c : cases) {
    auto combined = NewCombinedError(c.errors);
    auto got = combined ? std::nullopt : std::optional(combined.error().message());
    EXPECT_EQ(got, c.want) << c.errors.size() << " entries";

    // The same list as results of independent steps.
    std::vector<platform::Status> results;
    for (const auto& e : c.errors) {
      results.push_back(e ? platform::Status(std::unexpected(*e)) : platform::Status());
    }
    auto from_results = NewCombinedError(results);
    EXPECT_EQ(from_results ? std::nullopt : std::optional(from_results.error().message()), c.want);
  }
}

TEST(NewCombinedErrorTest, KeepsThePartsAndTheirCommonCode) {
  const std::vector<std::optional<Error>> same = {Error("a", "NotFound"), std::nullopt,
                                                  Error("b", "NotFound")};
  auto combined = NewCombinedError(same);
  ASSERT_FALSE(combined);
  EXPECT_EQ(combined.error().message(), "a\nb");
  EXPECT_EQ(combined.error().code(), ErrorCode::kNotFound);
  ASSERT_EQ(combined.error().parts().size(), 2u);
  EXPECT_EQ(combined.error().parts()[1].message(), "b");
  EXPECT_EQ(combined.error().parts()[1].reason(), "NotFound");

  const std::vector<platform::Status> mixed = {std::unexpected(Error("a", "NotFound")),
                                               std::unexpected(Error("b", ErrorCode::kTimeout))};
  auto from_results = NewCombinedError(mixed);
  ASSERT_FALSE(from_results);
  EXPECT_EQ(from_results.error().code(), ErrorCode::kUnspecified);
  EXPECT_EQ(from_results.error().parts().size(), 2u);
}

// The failures a caller acts on carry their kind from where they are made,
// whatever their text.
TEST(ErrorCodeTest, FailuresCarryTheirKind) {
  namespace kube = platform::kube;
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
       [&] { return ErrorOf(kube::ConfigFromKubeconfig(kFileCA, kube::SecretKubeconfigPolicy())); },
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
}  // namespace utils
