#include "platform/json/any.h"

#include <gtest/gtest.h>

namespace platform::json {
namespace {

TEST(ParseAny, KeepsContentAndWritesKeysInByteOrder) {
  auto v =
      ParseAny(R"( {"b":[1,2.5,-0,"x",true,null],"a":{"z":{},"Z":[]},"\u00e9":"\u003c","b":0} )");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(Encode(*v), R"({"a":{"Z":[],"z":{}},"b":0,"é":"\u003c"})");
  auto scalar = ParseAny(" 12 ");
  ASSERT_TRUE(scalar);
  EXPECT_EQ(scalar->as_number(), 12);
  for (const char* bad : {"", "{", "{} {}", "1,2", "[1]]", "{\"a\":01}", "tru", "\"\xff\""}) {
    EXPECT_FALSE(ParseAny(bad)) << bad;
  }
}

TEST(Any, EditsAnObjectInPlace) {
  auto v = ParseAny(R"({"list":["a"],"keep":1})");
  ASSERT_TRUE(v);
  v->Set("new", Any("n"));
  v->Set("keep", Any(2.0));
  ASSERT_NE(v->Find("list"), nullptr);
  v->Find("list")->as_array().push_back(Any("b"));
  EXPECT_EQ(v->Find("missing"), nullptr);
  EXPECT_EQ(Encode(*v), R"({"keep":2,"list":["a","b"],"new":"n"})");
}

}  // namespace
}  // namespace platform::json
