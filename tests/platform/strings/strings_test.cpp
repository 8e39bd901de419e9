#include "platform/strings/strings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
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

// Valid escapes are decoded, a bad one stays as written and the first is
// reported, so a caller may refuse the text or read it leniently.
TEST(StringsTest, PercentDecode) {
  const struct {
    std::string_view in;
    std::string_view want;
    std::string_view bad;
  } cases[] = {
      {"a%20b%2fc%2F", "a b/c/", ""},
      {"%00%ff", "\0\xFF"sv, ""},
      {"pass%77ord%zz%41", "password%zzA", "%zz"},
      {"100%", "100%", "%"},
      {"%4", "%4", "%4"},
      {"%g1%2", "%g1%2", "%g1"},
  };
  for (const auto& c : cases) {
    std::string bad;
    EXPECT_EQ(strings::PercentDecode(c.in, &bad), c.want) << c.in;
    EXPECT_EQ(bad, c.bad) << c.in;
  }
}

TEST(StringsTest, Base64) {
  for (std::string_view bytes : {""sv, "A"sv, "AB"sv, "ABC"sv, "user:t0k:en"sv, "\0\xFF\x80"sv}) {
    const std::string encoded = strings::EncodeBase64(bytes);
    EXPECT_EQ(encoded.size() % 4, 0u);
    auto decoded = strings::DecodeBase64(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(*decoded, bytes);
  }
  EXPECT_EQ(strings::EncodeBase64("AB"), "QUI=");
  // Only the strict form: no whitespace, padding only at the end, no URL
  // alphabet, whole groups.
  for (std::string_view bad :
       {"QUI", "QU I=", "QUI=\n", "Q=I=", "QQ==QQ==", "QQ-_", "a===", "=QQQ"}) {
    EXPECT_FALSE(strings::DecodeBase64(bad)) << bad;
  }
}

// Byte sizes as Kubernetes writes them; anything else, and a size beyond 64
// bits, is refused rather than read as something near it.
TEST(StringsTest, ParseByteQuantity) {
  constexpr std::uint64_t kMi = std::uint64_t{1} << 20;
  const struct {
    std::string_view in;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"1048576", kMi},
      {"96Mi", 96 * kMi},
      {"1Gi", 1024 * kMi},
      {"512Ki", 512 * 1024},
      {"1Ti", std::uint64_t{1} << 40},
      {"1Pi", std::uint64_t{1} << 50},
      {"15Ei", std::uint64_t{15} << 60},
      {"100M", 100'000'000},
      {"1k", 1000},
      {"2G", 2'000'000'000},
      {"3T", 3'000'000'000'000},
      {"1P", 1'000'000'000'000'000},
      {"18E", 18'000'000'000'000'000'000u},
      {"1.5Gi", 1536 * kMi},
      {"0.5Mi", kMi / 2},
      {".5k", 500},
      {"2.", 2},
      {"0.1", 1},  // part of a byte counts as a byte
      {"1.0000000000000000000000001", 2},
      {"18446744073709551615", UINT64_MAX},
      {"007Mi", 7 * kMi},
      // Refused.
      {"", std::nullopt},
      {"Mi", std::nullopt},
      {".", std::nullopt},
      {"-1", std::nullopt},
      {"+1Gi", std::nullopt},
      {"1Gx", std::nullopt},
      {"1gi", std::nullopt},
      {"1K", std::nullopt},
      {"1m", std::nullopt},
      {"1MiB", std::nullopt},
      {"1 Gi", std::nullopt},
      {" 1Gi", std::nullopt},
      {"1Gi ", std::nullopt},
      {"1e3", std::nullopt},
      {"1.2.3", std::nullopt},
      {"0x10", std::nullopt},
      {"lots", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"16Ei", std::nullopt},
      {"19E", std::nullopt},
      {"17179869184Gi", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(strings::ParseByteQuantity(c.in), c.want);
  }
}

TEST(StringsTest, ParseDecimal) {
  EXPECT_EQ(strings::ParseDecimal("0"), 0u);
  EXPECT_EQ(strings::ParseDecimal("0042"), 42u);
  EXPECT_EQ(strings::ParseDecimal("18446744073709551615"), UINT64_MAX);
  for (std::string_view bad : {"", "+1", "-1", " 1", "1 ", "1.0", "18446744073709551616", "1k"}) {
    EXPECT_EQ(strings::ParseDecimal(bad), std::nullopt) << bad;
  }
}

}  // namespace
