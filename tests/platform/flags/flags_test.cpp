/*
 * Checks ParseLongOptions from a table of argument lists, each with either the options it must
 * give or the exact message it must fail with. Flat turns the parsed options into strings, so a
 * whole result compares in one expectation.
 */
#include "platform/flags/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::flags::LongOption;

std::vector<std::string> Flat(const std::vector<LongOption>& options) {
  std::vector<std::string> out;
  for (const auto& o : options) out.push_back(o.name + "|" + o.value);
  return out;
}

TEST(ParseLongOptions, ValuesFollowOrAreJoinedSwitchesStandAlone) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> want;  // empty with error set: refused
    std::string error;
  } cases[] = {
      {{}, {}, ""},
      {{"--db", "a.db", "--out=-", "--no-token", "--x="},
       {"--db|a.db", "--out|-", "--no-token|", "--x|"},
       ""},
      // A value may look like an option; the same name twice stays twice.
      {{"--db", "--no-token", "--db", "b"}, {"--db|--no-token", "--db|b"}, ""},
      {{"--db"}, {}, "--db needs a value"},
      {{"-db", "a"}, {}, "unexpected argument \"-db\""},
      {{"serve"}, {}, "unexpected argument \"serve\""},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv;
    // The parser takes char*, which the const c.args cannot give. The pointers in argv point into
    // this copy, so it must not change or go away until the results have been checked.
    std::vector<std::string> storage = c.args;
    for (auto& a : storage) argv.push_back(a.data());
    auto got = platform::flags::ParseLongOptions(argv, {"--no-token"});
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(Flat(*got), c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
