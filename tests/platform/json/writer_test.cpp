/*
 * Pins the exact text that the JSON writer produces, mostly through tables of inputs and expected
 * output. The quoting and number functions are called on their own with an empty string to append
 * to. Writer is driven in two ways: by a field table that describes a struct, and by hand through
 * calls that open, fill and close containers. The struct test writes the same members through two
 * tables that differ only in their Omit value, so a difference between the outputs comes from that
 * value.
 */
#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace platform::json {
namespace {

struct QuoteCase {
  std::string in;
  std::string out;
};

TEST(AppendQuoted, EscapesByTheWireRules) {
  const QuoteCase cases[] = {
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x01\x1f\b\f", R"("\u0001\u001f\u0008\u000c")"},
      {"<a href='x'>&amp;", R"("\u003ca href='x'\u003e\u0026amp;")"},
      {"\x7f", "\"\x7f\""},
      {"é日😀", "\"é日😀\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"\xe2\x80\xa7", "\"\xe2\x80\xa7\""},  // U+2027 is an ordinary character
      {"nel\xc2\x85", "\"nel\xc2\x85\""},    // U+0085 too, in the records' form
      // Bytes that are not UTF-8: one replacement per byte.
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x80", R"("\ufffd\ufffd")"},  // truncated sequence
      {"\xe2\x80x", R"("\ufffd\ufffdx")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.out) << "input bytes: " << c.in;
  }
}

// The log's form escapes U+0085 as well, and writes everything else as the
// records' form does; the records' form is the default.
TEST(AppendQuoted, LineSafeAlsoEscapesNextLine) {
  // U+0085 is the byte pair C2 85 in UTF-8. The table also has 85 alone and C2 with other second
  // bytes, so an escape that looked at only one of the two bytes would fail.
  const std::string nel = "\xc2\x85";
  const QuoteCase cases[] = {
      {"a" + nel + "b", R"("a\u0085b")"},
      {nel + nel, R"("\u0085\u0085")"},
      {"\xc2\x84\xc2\x86\xc2\x9b", "\"\xc2\x84\xc2\x86\xc2\x9b\""},  // other C1 controls
      {"\x85", R"("\ufffd")"},  // a lone continuation byte is no character
      {"\n\r\v\f\x1c\x1d\x1e", R"("\n\r\u000b\u000c\u001c\u001d\u001e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"<&> \xff caf\u00e9", "\"\\u003c\\u0026\\u003e \\ufffd caf\u00e9\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendQuoted(out, c.in, Quoting::kLineSafe);
    EXPECT_EQ(out, c.out) << "input bytes: " << c.in;
  }
  std::string wire, records;
  AppendQuoted(wire, "a" + nel + "b");
  Writer(records).String("a" + nel + "b");
  EXPECT_EQ(wire, "\"a" + nel + "b\"");
  EXPECT_EQ(records, wire);
}

TEST(AppendNumber, ShortestFormPlainOrWithExponent) {
  // Plain digits run from 1e-6 up to just below 1e21; outside that range the exponent form starts,
  // with a plus sign for large values. 9007199254740993 is 2^53 + 1, which a double cannot hold,
  // so the literal is already ...992 before the call.
  const struct {
    double in;
    const char* out;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-17, "-17"},
      {100, "100"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1.0 / 3, "0.3333333333333333"},
      {3.141592653589793, "3.141592653589793"},
      {1e-6, "0.000001"},
      {1e-5, "0.00001"},
      {1.2345e-7, "1.2345e-7"},
      {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {9007199254740993.0, "9007199254740992"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1e-100, "1e-100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendNumber(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// A described struct with every kind of member.
struct Leaf {
  std::string Name;
};
inline constexpr Field kLeafFields[] = {Member<Leaf, &Leaf::Name>("name")};
inline constexpr ObjectType kLeafType{"Leaf", kLeafFields};
// Shape's field table names Nested and Leaves without giving a table for Leaf. This overload
// supplies it, chosen by the type inside type_identity, so no Leaf object is needed to find it.
constexpr const ObjectType& JsonType(std::type_identity<Leaf>) {
  return kLeafType;
}

struct Shape {
  std::string Text;
  std::int64_t Big = 0;
  std::int32_t Small = 0;
  bool Flag = false;
  Leaf Nested;
  std::optional<std::vector<Leaf>> Leaves;
  Any Free;
  std::optional<std::vector<Any>> Values;
};

// The order of the entries is the order of the keys in the expected text, and the array's size
// must follow the number of entries.
template <Omit O>
constexpr std::array<Field, 8> ShapeFields() {
  return {Member<Shape, &Shape::Text>("text", O),     Member<Shape, &Shape::Big>("big", O),
          Member<Shape, &Shape::Small>("small", O),   Member<Shape, &Shape::Flag>("flag", O),
          Member<Shape, &Shape::Nested>("nested", O), Member<Shape, &Shape::Leaves>("leaves", O),
          Member<Shape, &Shape::Free>("free", O),     Member<Shape, &Shape::Values>("values", O)};
}
constexpr auto kKeep = ShapeFields<Omit::kNever>();
constexpr auto kOmit = ShapeFields<Omit::kWhenEmpty>();

std::string Write(const ObjectType& type, const Shape& s) {
  std::string out;
  Writer(out).Object(type, &s);
  return out;
}

TEST(WriterObject, EmptyMembersWrittenOrLeftOutByTheTable) {
  const ObjectType keep{"Shape", kKeep};
  const ObjectType omit{"Shape", kOmit};
  Shape empty;
  EXPECT_EQ(Write(keep, empty),
            R"({"text":"","big":0,"small":0,"flag":false,"nested":{"name":""},"leaves":null,)"
            R"("free":null,"values":null})");
  // Nested objects are never left out; absent and empty lists both are.
  EXPECT_EQ(Write(omit, empty), R"({"nested":{"name":""}})");
  // emplace turns an absent list into a present, empty one: the keeping table now writes [] where
  // it wrote null.
  empty.Leaves.emplace();
  empty.Values.emplace();
  EXPECT_EQ(Write(omit, empty), R"({"nested":{"name":""}})");
  EXPECT_EQ(Write(keep, empty),
            R"({"text":"","big":0,"small":0,"flag":false,"nested":{"name":""},"leaves":[],)"
            R"("free":null,"values":[]})");

  Shape full;
  full.Text = "t";
  full.Big = -9007199254740993;
  // Big, set just above, is -(2^53 + 1), so a detour through double would change its last digit.
  // The keys of Free go in as z, a, < and must come out sorted and escaped.
  full.Small = 7;
  full.Flag = true;
  full.Nested.Name = "n";
  full.Leaves = std::vector<Leaf>{{"a"}, {""}};
  full.Free = Any(Any::Object{{"z", Any(1.0)}, {"a", Any()}, {"<", Any("&")}});
  full.Values = std::vector<Any>{Any(true), Any()};
  const std::string want =
      R"({"text":"t","big":-9007199254740993,"small":7,"flag":true,"nested":{"name":"n"},)"
      R"("leaves":[{"name":"a"},{"name":""}],"free":{"\u003c":"\u0026","a":null,"z":1},)"
      R"("values":[true,null]})";
  EXPECT_EQ(Write(omit, full), want);
  EXPECT_EQ(Write(keep, full), want);
}

TEST(Writer, PlacesCommasBetweenValuesOnly) {
  std::string out;
  Writer w(out);
  // A comma is due after a closed container or a null as much as after a number, and none may
  // follow a key or an opening bracket.
  w.BeginArray();
  w.BeginObject();
  w.EndObject();
  w.Null();
  w.BeginArray();
  w.Int(1);
  w.Number(2.5);
  w.EndArray();
  w.BeginObject();
  w.Key("k");
  w.Bool(false);
  w.Key("l");
  w.String("v");
  w.EndObject();
  w.EndArray();
  EXPECT_EQ(out, R"([{},null,[1,2.5],{"k":false,"l":"v"}])");
}

}  // namespace
}  // namespace platform::json
