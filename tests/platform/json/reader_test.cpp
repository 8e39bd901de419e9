#include "platform/json/reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/json/any.h"
#include "platform/json/writer.h"

namespace platform::json {
namespace {

struct Leaf {
  std::string Name;
  std::int64_t Count = 0;
};
inline constexpr Field kLeafFields[] = {Member<Leaf, &Leaf::Name>("name"),
                                        Member<Leaf, &Leaf::Count>("count")};
inline constexpr ObjectType kLeafType{"Leaf", kLeafFields};
constexpr const ObjectType& JsonType(std::type_identity<Leaf>) {
  return kLeafType;
}

struct Shape {
  std::string Kind;
  std::int64_t Big = 0;
  std::int32_t Size = 0;
  bool Flag = false;
  Leaf Nested;
  std::optional<std::vector<Leaf>> Items;
  Any Free;
  std::optional<std::vector<Any>> Values;
};
inline constexpr Field kShapeFields[] = {
    Member<Shape, &Shape::Kind>("kind"),     Member<Shape, &Shape::Big>("big"),
    Member<Shape, &Shape::Size>("size"),     Member<Shape, &Shape::Flag>("flag"),
    Member<Shape, &Shape::Nested>("nested"), Member<Shape, &Shape::Items>("items"),
    Member<Shape, &Shape::Free>("free"),     Member<Shape, &Shape::Values>("values")};
inline constexpr ObjectType kShapeType{"Shape", kShapeFields};

std::string Encode(const Shape& s) {
  std::string out;
  Writer(out).Object(kShapeType, &s);
  return out;
}

struct Case {
  const char* name;
  std::string source;
  std::string want;  // the encoding of the decoded Shape; empty: decoding fails
};

const std::string kEmpty =
    R"({"kind":"","big":0,"size":0,"flag":false,"nested":{"name":"","count":0},"items":null,"free":null,"values":null})";

std::string Shape1(std::string_view from, std::string_view to) {
  std::string s = kEmpty;
  s.replace(s.find(from), from.size(), to);
  return s;
}

std::string CaseName(const ::testing::TestParamInfo<Case>& c) {
  return c.param.name;
}

class DecodeRules : public ::testing::TestWithParam<Case> {};

TEST_P(DecodeRules, Apply) {
  const Case& c = GetParam();
  Shape s;
  auto st = DecodeObject(c.source, kShapeType, &s);
  if (c.want.empty()) {
    EXPECT_FALSE(st) << "decoded to " << Encode(s);
  } else {
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(Encode(s), c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, DecodeRules,
    ::testing::Values(
        Case{"Exact", R"({"kind":"a"})", Shape1(R"("kind":"")", R"("kind":"a")")},
        Case{"AsciiCase", R"({"KIND":"a","Nested":{"NaMe":"n"}})",
             Shape1(R"("kind":"","big":0,"size":0,"flag":false,"nested":{"name":"")",
                    R"("kind":"a","big":0,"size":0,"flag":false,"nested":{"name":"n")")},
        Case{"KelvinSignFoldsToK", "{\"\xE2\x84\xAAind\":\"a\"}",
             Shape1(R"("kind":"")", R"("kind":"a")")},
        Case{"LongSFoldsToS", "{\"\xC5\xBFIZE\":3}", Shape1(R"("size":0)", R"("size":3)")},
        Case{"OtherNonAsciiDoesNotFold", "{\"k\xC4\xB1nd\":\"a\"}", kEmpty},
        Case{"LaterKeyWins", R"({"kind":"a","KIND":"b"})", Shape1(R"("kind":"")", R"("kind":"b")")},
        Case{"LaterExactKeyWins", R"({"KIND":"b","kind":"a"})",
             Shape1(R"("kind":"")", R"("kind":"a")")},
        Case{"UnknownKeysSkippedWhateverTheirValue",
             R"({"other":{"deep":[1,{"x":null},"s"]},"kinds":1,"kind":"a","x":true})",
             Shape1(R"("kind":"")", R"("kind":"a")")},
        Case{"EscapedKeyMatches", R"({"\u006bind":"a"})", Shape1(R"("kind":"")", R"("kind":"a")")}),
    CaseName);

INSTANTIATE_TEST_SUITE_P(
    Nulls, DecodeRules,
    ::testing::Values(Case{"NullKeepsScalars",
                           R"({"kind":"a","big":2,"flag":true,"kind":null,"big":null,"flag":null})",
                           Shape1(R"("kind":"","big":0,"size":0,"flag":false)",
                                  R"("kind":"a","big":2,"size":0,"flag":true)")},
                      Case{"NullKeepsObject", R"({"nested":{"name":"n"},"nested":null})",
                           Shape1(R"("name":"")", R"("name":"n")")},
                      Case{"NullMakesListAbsent",
                           R"({"items":[],"items":null,"values":[1],"values":null})", kEmpty},
                      Case{"NullMakesAnyAbsent", R"({"free":{"a":1},"free":null})", kEmpty},
                      Case{"NullListElementIsEmptyObject", R"({"items":[null,{"name":"b"}]})",
                           Shape1(R"("items":null)",
                                  R"("items":[{"name":"","count":0},{"name":"b","count":0}])")},
                      Case{"NullInsideAny", R"({"values":[null,{"a":null}]})",
                           Shape1(R"("values":null)", R"("values":[null,{"a":null}])")}),
    CaseName);

INSTANTIATE_TEST_SUITE_P(
    Merging, DecodeRules,
    ::testing::Values(
        Case{"NestedObjectsMerge", R"({"nested":{"name":"n"},"NESTED":{"count":2}})",
             Shape1(R"("nested":{"name":"","count":0})", R"("nested":{"name":"n","count":2})")},
        Case{"ListElementsMergeAndTruncate",
             R"({"items":[{"name":"a"},{"name":"b"}],"items":[{"count":1}]})",
             Shape1(R"("items":null)", R"("items":[{"name":"a","count":1}])")},
        Case{"AnyIsReplaced", R"({"free":{"a":1},"free":{"b":2}})",
             Shape1(R"("free":null)", R"("free":{"b":2})")},
        Case{"AnyObjectKeysSortedLaterDuplicateWins", R"({"free":{"b":1,"a":[true,"x"],"b":2}})",
             Shape1(R"("free":null)", R"("free":{"a":[true,"x"],"b":2})")}),
    CaseName);

INSTANTIATE_TEST_SUITE_P(
    Numbers, DecodeRules,
    ::testing::Values(Case{"MinusZeroInteger", R"({"big":-0})", kEmpty},
                      Case{"Int64Limits", R"({"big":-9223372036854775808})",
                           Shape1(R"("big":0)", R"("big":-9223372036854775808)")},
                      Case{"Int64TooBig", R"({"big":9223372036854775808})", ""},
                      Case{"Fraction", R"({"big":1.5})", ""},
                      Case{"PointZero", R"({"big":1.0})", ""},
                      Case{"Exponent", R"({"big":1e2})", ""},
                      Case{"Int32Limits", R"({"size":-2147483648})",
                           Shape1(R"("size":0)", R"("size":-2147483648)")},
                      Case{"Int32TooBig", R"({"size":2147483648})", ""},
                      Case{"Int32TooSmall", R"({"size":-2147483649})", ""},
                      Case{"LeadingZero", R"({"big":01})", ""},
                      Case{"AnyManyDigits", R"({"free":0.3333333333333333333333})",
                           Shape1(R"("free":null)", R"("free":0.3333333333333333)")},
                      Case{"AnyUnderflowIsZero", R"({"values":[1e-400,-1e-400]})",
                           Shape1(R"("values":null)", R"("values":[0,-0])")},
                      Case{"AnyOverflowFails", R"({"free":1e400})", ""},
                      Case{"AnyNaN", R"({"free":NaN})", ""}),
    CaseName);

INSTANTIATE_TEST_SUITE_P(WrongTypes, DecodeRules,
                         ::testing::Values(Case{"NumberForText", R"({"kind":1})", ""},
                                           Case{"StringForInteger", R"({"big":"1"})", ""},
                                           Case{"BooleanForInteger", R"({"big":true})", ""},
                                           Case{"StringForBoolean", R"({"flag":"true"})", ""},
                                           Case{"ArrayForObject", R"({"nested":[]})", ""},
                                           Case{"ObjectForList", R"({"items":{}})", ""},
                                           Case{"NumberInObjectList", R"({"items":[{},1]})", ""},
                                           Case{"DeepWrongType", R"({"items":[{"count":"x"}]})",
                                                ""},
                                           // A wrong type fails even when a later key would fix it.
                                           Case{"WrongThenRight", R"({"kind":1,"kind":"a"})", ""}),
                         CaseName);

INSTANTIATE_TEST_SUITE_P(Syntax, DecodeRules,
                         ::testing::Values(Case{"InvalidEscape", R"({"kind":"a\xb"})", ""},
                                           Case{"RawControl", "{\"kind\":\"a\tb\"}", ""},
                                           Case{"TrailingText", R"({"kind":"a"} x)", ""},
                                           Case{"SingleQuotes", R"({'kind':'a'})", ""},
                                           Case{"NotUtf8", "{\"kind\":\"\xff\"}", ""},
                                           Case{"ByteOrderMark", "\xEF\xBB\xBF{}", ""},
                                           Case{"Unclosed", R"({"kind":"a")", ""}),
                         CaseName);

TEST(DecodeObject, ErrorNamesTheMember) {
  Shape s;
  auto st = DecodeObject(R"({"items":[{},{"count":"x"}]})", kShapeType, &s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "items[1].count: a string where an integer is expected");
}

// ---- Streaming arrays ----

class Collect final : public ElementSink {
 public:
  void* Add() override { return &items.emplace_back().emplace(); }
  void AddNull() override { items.emplace_back(); }
  std::vector<std::optional<Shape>> items;
};

// Decodes `doc` window by window; the encoded elements, or the error.
Result<std::string> Stream(std::string_view doc, std::size_t window, std::size_t* calls = nullptr) {
  ArrayReader reader(doc, window);
  Collect sink;
  std::size_t n = 0;
  for (;;) {
    auto got = reader.Next(kShapeType, sink);
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    ++n;
  }
  if (calls) *calls = n;
  if (reader.is_null()) return std::string("null");
  std::string out = "[";
  for (const auto& item : sink.items) {
    if (out.size() > 1) out += ",";
    out += item ? Encode(*item) : "null";
  }
  return out + "]";
}

TEST(ArrayReader, ListShapes) {
  const struct {
    std::string doc;
    std::string want;  // empty: fails
  } cases[] = {
      {"[]", "[]"},
      {" \n[ \t]\r\n", "[]"},
      {"null", "null"},
      {" null\n", "null"},
      {"[null]", "[null]"},
      {R"([{"kind":"a"},null,{"kind":"b"}])", ""},  // filled below
      {"", ""},
      {"  ", ""},
      {"nul", ""},
      {"null x", ""},
      {"{}", ""},
      {"\"s\"", ""},
      {"[", ""},
      {"[{}", ""},
      {"[{},]", ""},
      {"[,{}]", ""},
      {"[{},,{}]", ""},
      {"[{}]]", ""},
      {"[{}] x", ""},
      {"[{}][]", ""},
      {"[[]]", ""},
      {"[{},\"b\"]", ""},
      {"[1]", ""},
      {"[{}{}]", ""},
      {"\xEF\xBB\xBF[]", ""},
  };
  for (std::size_t window : {std::size_t{1}, std::size_t{3}, ArrayReader::kDefaultWindow}) {
    for (const auto& c : cases) {
      auto got = Stream(c.doc, window);
      if (c.doc == R"([{"kind":"a"},null,{"kind":"b"}])") {
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, "[" + Shape1(R"("kind":"")", R"("kind":"a")") + ",null," +
                            Shape1(R"("kind":"")", R"("kind":"b")") + "]");
      } else if (c.want.empty()) {
        EXPECT_FALSE(got) << "window " << window << " doc " << c.doc << " gave " << *got;
      } else {
        ASSERT_TRUE(got) << "window " << window << " doc " << c.doc << ": "
                         << got.error().message();
        EXPECT_EQ(*got, c.want) << "window " << window << " doc " << c.doc;
      }
    }
  }
}

// Texts that confuse a scanner which does not follow strings and escapes.
std::string Tricky(std::mt19937& rng) {
  static const char* const kPieces[] = {",", "[", "]",   "{",       "}", "\\\"", "\\\\", "\\\\\\\"",
                                        "a", " ", "\\n", "\\u005d", "é", ":",    "\\/"};
  std::string s;
  const auto n = rng() % 40;
  for (unsigned i = 0; i < n; ++i) s += kPieces[rng() % std::size(kPieces)];
  return s;
}

TEST(ArrayReader, WindowsSplitOnlyBetweenElements) {
  std::mt19937 rng(7);
  for (int round = 0; round < 30; ++round) {
    std::string doc = "[";
    std::string want = "[";
    const int elements = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < elements; ++i) {
      if (i > 0) {
        doc += (rng() % 2) ? "," : " ,\n ";
        want += ",";
      }
      std::string kind = Tricky(rng);
      std::string name = Tricky(rng);
      doc += R"({"skip":{"a":[")" + Tricky(rng) + R"(",{"b":"]"}]},"kind":")" + kind +
             R"(","nested":{"name":")" + name + R"("},"values":[")" + Tricky(rng) + R"("]})";
      Shape s;
      ASSERT_TRUE(DecodeObject(doc.substr(doc.rfind("{\"skip\"")), kShapeType, &s));
      want += Encode(s);
    }
    doc += "]";
    want += "]";
    for (std::size_t window : {std::size_t{1}, std::size_t{64}, std::size_t{100}, std::size_t{1000},
                               ArrayReader::kDefaultWindow}) {
      std::size_t calls = 0;
      auto got = Stream(doc, window, &calls);
      ASSERT_TRUE(got) << got.error().message() << "\n" << doc;
      EXPECT_EQ(*got, want) << "window " << window;
      if (window == 1) {
        EXPECT_EQ(calls, static_cast<std::size_t>(elements));
      }
    }
  }
}

TEST(ArrayReader, ErrorNamesTheElement) {
  auto got = Stream(R"([{},{},{"nested":{"count":1.5}}])", 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "element 2: nested.count: a number with a fraction or an exponent where an integer "
            "is expected");
}

// Malformed values, each with the offset of the fault in it, wherever they
// sit: a syntax error fails the document whether or not a member reads the
// value that holds it.
TEST(ArrayReader, AnySyntaxErrorFailsTheList) {
  const struct {
    std::string value;
    std::size_t at;
    std::string_view what;
  } bad[] = {
      {R"({"a":1,})", 7, "a trailing comma in an object"},
      {"[1,2,]", 5, "a trailing comma in an array"},
      {R"({"a" 1})", 5, "a missing ':' after an object key"},
      {R"({"a":1 "b":2})", 7, "a missing ',' or '}' after an object member"},
      {"[1 2]", 3, "a missing ',' or ']' after an array element"},
      {"[1}", 2, "a missing ',' or ']' after an array element"},
      {R"({"a":1])", 6, "a missing ',' or '}' after an object member"},
      {"{a:1}", 1, "an object key that is not a string"},
      {R"({"a":})", 5, "a missing value"},
      {"[,1]", 1, "a missing value"},
      {"1.", 0, "an invalid number"},
      {"-", 0, "an invalid number"},
      {"1e", 0, "an invalid number"},
      {"1e+", 0, "an invalid number"},
      {"01", 0, "an invalid number"},
      {"-01", 0, "an invalid number"},
      {"1.e5", 0, "an invalid number"},
      {".5", 0, "an unexpected character where a value is expected"},
      {"+1", 0, "an unexpected character where a value is expected"},
      {"NaN", 0, "an unexpected character where a value is expected"},
      {"nul", 0, "an invalid literal"},
      {"nulll", 0, "an invalid literal"},
      {"True", 0, "an unexpected character where a value is expected"},
      {"fals", 0, "an invalid literal"},
      {R"("\u12")", 1, "a \\u escape without four hexadecimal digits"},
      {R"("\x")", 1, "an invalid escape in a string"},
      {"\"a\tb\"", 2, "a control character in a string"},
      {"'a'", 0, "an unexpected character where a value is expected"},
  };
  // Where the value goes: a member no one reads, deep inside one, a member
  // that is read, a list element.
  const std::string_view places[] = {
      R"([{"kind":"a","skip":@}])",
      R"([{"kind":"a"},{"skip":{"x":[true,{"y":@}]},"kind":"b"}])",
      R"([{"free":@,"kind":"a"}])",
      R"([{"values":[1,@]}])",
      R"([{},@,{}])",
  };
  for (const auto& b : bad) {
    for (std::string_view place : places) {
      std::string doc(place);
      const std::size_t at = doc.find('@');
      doc.replace(at, 1, b.value);
      const std::string want =
          "invalid JSON at byte " + std::to_string(at + b.at) + ": " + std::string(b.what);
      for (std::size_t window : {std::size_t{1}, ArrayReader::kDefaultWindow}) {
        auto got = Stream(doc, window);
        ASSERT_FALSE(got) << doc << " gave " << *got;
        EXPECT_EQ(got.error().message(), want) << doc;
      }
      if (place != places[1] && place != places[4]) {
        // The same object on its own.
        const std::string object = doc.substr(1, doc.size() - 2);
        Shape s;
        auto st = DecodeObject(object, kShapeType, &s);
        ASSERT_FALSE(st) << object;
        EXPECT_EQ(st.error().message(), "invalid JSON at byte " + std::to_string(at - 1 + b.at) +
                                            ": " + std::string(b.what));
      }
    }
  }
}

TEST(ArrayReader, ErrorsAroundTheElementsSayWhere) {
  const struct {
    std::string doc;
    std::string want;
  } cases[] = {
      {"[{},]", "invalid JSON at byte 4: a trailing comma in an array"},
      {"[{},{} ,\n]", "invalid JSON at byte 9: a trailing comma in an array"},
      {"[{},,{}]", "invalid JSON at byte 4: a missing value"},
      {"[{} {}]", "invalid JSON at byte 4: a missing ',' or ']' after an array element"},
      {"[{}] x", "invalid JSON at byte 5: text after the array"},
      {"[] ]", "invalid JSON at byte 3: text after the array"},
      {"[{},{}", "invalid JSON at byte 6: the document ends inside an array"},
      {R"([{"kind":"a)", "invalid JSON at byte 9: an unterminated string"},
      {"null null", "invalid JSON at byte 5: text after the value"},
      {"{]", "invalid JSON at byte 1: an object key that is not a string"},
  };
  for (const auto& c : cases) {
    for (std::size_t window : {std::size_t{1}, std::size_t{3}, ArrayReader::kDefaultWindow}) {
      auto got = Stream(c.doc, window);
      ASSERT_FALSE(got) << c.doc;
      EXPECT_EQ(got.error().message(), c.want) << c.doc << " window " << window;
    }
  }
}

// Nesting is bounded, so that nothing that walks a value recursively runs out
// of stack, read or skipped.
TEST(ArrayReader, NestingDeeperThan10000LevelsFails) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The list is one level and each element another.
  const std::string limit = "[{\"skip\":" + nested(9998) + "}]";
  auto ok = Stream(limit, ArrayReader::kDefaultWindow);
  ASSERT_TRUE(ok) << ok.error().message();

  const struct {
    std::string doc;
    std::size_t at;  // the bracket that opens level 10001
  } deep[] = {
      {"[{\"skip\":" + nested(9999) + "}]", 9 + 9998},
      {"[{\"free\":" + nested(60000) + "}]", 9 + 9998},
      {"[{\"values\":" + nested(60000) + "}]", 11 + 9998},
      {nested(60000), 10000},
  };
  for (const auto& d : deep) {
    auto got = Stream(d.doc, 1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              fmt::format("invalid JSON at byte {}: nesting deeper than 10000 levels", d.at))
        << d.doc.substr(0, 12);
  }
  Shape s;
  auto st = DecodeObject("{\"free\":" + nested(60000) + "}", kShapeType, &s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            fmt::format("invalid JSON at byte {}: nesting deeper than 10000 levels", 8 + 9999));
  EXPECT_FALSE(ParseAny(nested(60000)));
}

}  // namespace
}  // namespace platform::json
