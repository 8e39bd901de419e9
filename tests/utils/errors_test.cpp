/*
 * Checks how NewCombinedError folds a list of optional errors, or of statuses, into one status.
 * The first test covers the joined message and runs each list through both input forms; the second
 * covers the code and the parts that the combined error keeps.
 */
#include "utils/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace utils {
namespace {

using platform::Error;
using platform::ErrorCode;

TEST(NewCombinedErrorTest, JoinsThePresentErrorsInOrder) {
  struct Case {
    std::vector<std::optional<Error>> errors;
    std::optional<std::string> want;  // nullopt: no error
  };
  // Absent entries add no separator, whereas a present error with an empty message still counts:
  // "first\nsecond" joined to "" ends in a newline.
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
    // Keeps length and order, turning each nullopt into a success, so both forms must give the
    // same answer.
    for (const auto& e : c.errors) {
      results.push_back(e ? platform::Status(std::unexpected(*e)) : platform::Status());
    }
    auto from_results = NewCombinedError(results);
    EXPECT_EQ(from_results ? std::nullopt : std::optional(from_results.error().message()), c.want);
  }
}

TEST(NewCombinedErrorTest, KeepsThePartsAndTheirCommonCode) {
  // The gap in the middle must not become a part: "b" is entry 2 of the input but parts()[1] of
  // the result.
  const std::vector<std::optional<Error>> same = {Error("a", "NotFound"), std::nullopt,
                                                  Error("b", "NotFound")};
  auto combined = NewCombinedError(same);
  ASSERT_FALSE(combined);
  EXPECT_EQ(combined.error().message(), "a\nb");
  EXPECT_EQ(combined.error().code(), ErrorCode::kNotFound);
  ASSERT_EQ(combined.error().parts().size(), 2u);
  EXPECT_EQ(combined.error().parts()[1].message(), "b");
  EXPECT_EQ(combined.error().parts()[1].reason(), "NotFound");

  // kNotFound and kTimeout have no code in common, so the combined code falls back to kUnspecified
  // while both parts survive.
  const std::vector<platform::Status> mixed = {std::unexpected(Error("a", "NotFound")),
                                               std::unexpected(Error("b", ErrorCode::kTimeout))};
  auto from_results = NewCombinedError(mixed);
  ASSERT_FALSE(from_results);
  EXPECT_EQ(from_results.error().code(), ErrorCode::kUnspecified);
  EXPECT_EQ(from_results.error().parts().size(), 2u);
}

}  // namespace
}  // namespace utils
