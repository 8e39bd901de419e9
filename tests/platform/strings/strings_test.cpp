#include "platform/strings/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace strings = platform::strings;
using namespace std::string_view_literals;

namespace {

TEST(StringsTest, Trim) {
  const struct {
    std::string_view in;
    std::string_view chars;
    std::string_view want;
  } cases[] = {
      {" \t\r\n a b \v\f\r\n", strings::kSpace, "a b"},
      {"a", strings::kSpace, "a"},
      {" \t\n ", strings::kSpace, ""},
      {"", strings::kSpace, ""},
      // Only ASCII spaces: a no-break space in UTF-8 and a NUL stay.
      {"\xC2\xA0x\xC2\xA0", strings::kSpace, "\xC2\xA0x\xC2\xA0"},
      {"\0x\0"sv, strings::kSpace, "\0x\0"sv},
      {"\t a \t", " ", "\t a \t"},
      {"--a-b--", "-", "a-b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strings::Trim(c.in, c.chars), c.want) << '"' << c.in << '"';
  }
  // The result is a view into the argument.
  const std::string text = "  abc ";
  EXPECT_EQ(strings::Trim(text).data(), text.data() + 2);
}

TEST(StringsTest, Lower) {
  EXPECT_EQ(strings::Lower("AZaz09 @[`{-Content-TYPE"), "azaz09 @[`{-content-type");
  // Bytes outside ASCII are left alone whatever the locale says of them.
  EXPECT_EQ(strings::Lower("\xC3\x84\xC4X"), "\xC3\x84\xC4x");
  EXPECT_EQ(strings::Lower(""), "");
}

TEST(StringsTest, Split) {
  using Parts = std::vector<std::string_view>;
  const struct {
    std::string_view in;
    Parts want;
  } cases[] = {
      {"a,b,c", {"a", "b", "c"}},
      {"a", {"a"}},
      {"", {""}},
      {",", {"", ""}},
      {",a,,b,", {"", "a", "", "b", ""}},
      {"a=b,c", {"a=b", "c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strings::Split(c.in, ','), c.want) << '"' << c.in << '"';
  }
}

TEST(StringsTest, PercentEncode) {
  const struct {
    std::string_view in;
    std::string_view keep;
    std::string_view want;
  } cases[] = {
      {"AZaz09-._~", "", "AZaz09-._~"},
      {"a b/c?d%e", "", "a%20b%2Fc%3Fd%25e"},
      {"\0\x7F\x80\xFF"sv, "", "%00%7F%80%FF"},
      {"\xC3\xA9t\xC3\xA9", "", "%C3%A9t%C3%A9"},
      // What keep names stays, the rest is still encoded.
      {"a b/c?d%2F", "/%", "a%20b/c%3Fd%2F"},
      {"x=1&y=[2]", "=&", "x=1&y=%5B2%5D"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strings::PercentEncode(c.in, c.keep), c.want) << '"' << c.in << '"';
  }
}

}  // namespace
