// Errors of independent items folded into one, and the context an error
// gathers on its way up.
#include "platform/result.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace platform {
namespace {

using platform::Error;
using platform::ErrorCode;

// Runs one table through both forms of Combine, a list of optional errors and a list of Status. An
// absent entry adds nothing, not even a blank line, but a present error with an empty message
// still counts: "first\nsecond" and "" give "first\nsecond\n".
TEST(CombineTest, JoinsThePresentErrorsInOrder) {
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
    auto combined = Combine(c.errors);
    // A true result means no error, so error() is read only on the failing branch; std::expected
    // leaves error() undefined when a value is held.
    auto got = combined ? std::nullopt : std::optional(combined.error().message());
    EXPECT_EQ(got, c.want) << c.errors.size() << " entries";

    // The same list as results of independent steps.
    std::vector<platform::Status> results;
    for (const auto& e : c.errors) {
      // A missing error becomes a successful Status, so both lists have the same length and gaps.
      results.push_back(e ? platform::Status(std::unexpected(*e)) : platform::Status());
    }
    auto from_results = Combine(results);
    EXPECT_EQ(from_results ? std::nullopt : std::optional(from_results.error().message()), c.want);
  }
}

TEST(CombineTest, KeepsThePartsAndTheirCommonCode) {
  // The reason string "NotFound" alone yields ErrorCode::kNotFound. The gap in the middle shows
  // that parts() holds only present errors, so index 1 is "b".
  const std::vector<std::optional<Error>> same = {Error("a", "NotFound"), std::nullopt,
                                                  Error("b", "NotFound")};
  auto combined = Combine(same);
  ASSERT_FALSE(combined);
  EXPECT_EQ(combined.error().message(), "a\nb");
  EXPECT_EQ(combined.error().code(), ErrorCode::kNotFound);
  ASSERT_EQ(combined.error().parts().size(), 2u);
  EXPECT_EQ(combined.error().parts()[1].message(), "b");
  EXPECT_EQ(combined.error().parts()[1].reason(), "NotFound");

  // The two codes differ, so the combination falls back to kUnspecified while both parts are kept.
  const std::vector<platform::Status> mixed = {std::unexpected(Error("a", "NotFound")),
                                               std::unexpected(Error("b", ErrorCode::kTimeout))};
  auto from_results = Combine(mixed);
  ASSERT_FALSE(from_results);
  EXPECT_EQ(from_results.error().code(), ErrorCode::kUnspecified);
  EXPECT_EQ(from_results.error().parts().size(), 2u);
}

// Each place on the way adds its line; the error itself never changes, and
// a combination carries its parts' lines in their order, the parts none.
TEST(ErrorContextTest, LinesGatherInOrderAndTheErrorStaysAsItIs) {
  Error e("boom", "NotFound");
  // Without an argument the line recorded is the error's own message, here "boom".
  e.AddContext();
  e.AddContext("boom at the second place");
  EXPECT_EQ(e.message(), "boom");
  EXPECT_EQ(e.code(), ErrorCode::kNotFound);
  ASSERT_EQ(e.context().size(), 2u);
  EXPECT_EQ(e.context()[0].line, "boom");
  EXPECT_EQ(e.context()[1].line, "boom at the second place");
  EXPECT_EQ(std::string_view(e.context()[0].where.file_name()).ends_with("result_test.cpp"), true);
  // Each context entry holds the source position of its AddContext call, so the two calls above
  // must stay on separate lines, in this order.
  EXPECT_LT(e.context()[0].where.line(), e.context()[1].where.line());
  EXPECT_TRUE(e.WithoutContext().context().empty());
  EXPECT_EQ(e.WithoutContext().message(), "boom");

  // A failed result gains exactly one line, its message; a successful one passes through with its
  // value.
  Result<int> failed = WithContext(Result<int>(std::unexpected(Error("x"))));
  ASSERT_FALSE(failed);
  ASSERT_EQ(failed.error().context().size(), 1u);
  EXPECT_EQ(failed.error().context()[0].line, "x");
  Result<int> fine = WithContext(Result<int>(7));
  EXPECT_EQ(fine.value_or(0), 7);

  Error a("a");
  a.AddContext("said of a");
  Error b("b");
  b.AddContext("said of b").AddContext("said again of b");
  Error c("c");
  // Takes over both lines of b and adds none of its own, hence 2 rather than 3.
  c.AddContextOf(b);
  EXPECT_EQ(c.context().size(), 2u);

  // The success in the middle contributes nothing: one line from a and two from b make three. The
  // parts come back stripped, so no line is held twice.
  auto combined = Combine(std::vector<Status>{std::unexpected(a), Status(), std::unexpected(b)});
  ASSERT_FALSE(combined);
  std::vector<std::string> lines;
  for (const auto& line : combined.error().context()) lines.push_back(line.line);
  EXPECT_EQ(lines, (std::vector<std::string>{"said of a", "said of b", "said again of b"}));
  for (const auto& part : combined.error().parts()) EXPECT_TRUE(part.context().empty());
}

}  // namespace
}  // namespace platform
