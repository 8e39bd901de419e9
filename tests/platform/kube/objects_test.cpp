/*
 * Checks how API server bodies become typed records or errors. List and object text goes through
 * ParseList or ParseObject into kube::Object values that keep their JSON, and Convert or
 * ConvertList then turns these into records with the help of a scheme. Failed responses take a
 * separate path through ErrorFromResponse, which yields a message and a reason. The tests use
 * literal JSON and need no server, and each builds its own scheme, so they share no state and can
 * run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "platform/kube/kube.h"
#include "support/paths.h"
#include "support/subprocess.h"

namespace kube = platform::kube;
using ::testing::HasSubstr;

namespace {

// Returns the scheme even when registration fails: EXPECT_TRUE records the failure and lets the
// function go on, as ASSERT_TRUE can't be used in a function that returns a value.
kube::Scheme SharedScheme() {
  kube::Scheme s;
  auto st = kube::AddKubernetesBuiltins(s);
  EXPECT_TRUE(st) << st.error().message();
  return s;
}

// Each of the three items covers one way of gaining a kind. The first has neither apiVersion nor
// kind, so "v1" and "Pod", from PodList, go in front of its members; the second has both and stays
// as it is; the third is empty.
TEST(ParseList, ItemsKeepTheirTextInServerOrderAndGainTheirKind) {
  const std::string body =
      R"({"apiVersion":"v1","kind":"PodList","metadata":{"resourceVersion":"7"},
    "items":[{"metadata":{"name":"b","namespace":"x"},"status":{"phase":"Pending"}},
             {"apiVersion":"v1","kind":"Pod","metadata":{"name":"a","namespace":"y"},"n":1.50},
             {}]})";
  auto list = kube::internal::ParseList(body);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->Kind, "PodList");
  // Must be an ASSERT, because the lines below index Items up to 2.
  ASSERT_EQ(list->Items.size(), 3u);
  EXPECT_EQ(list->Items[0].Name, "b");
  EXPECT_EQ(list->Items[0].Namespace, "x");
  EXPECT_EQ(
      list->Items[0].Json,
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"b","namespace":"x"},"status":{"phase":"Pending"}})");
  // Unchanged text, numbers as written.
  EXPECT_EQ(list->Items[1].Json,
            R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"a","namespace":"y"},"n":1.50})");
  // With no members after the inserted pair, there must be no trailing comma.
  EXPECT_EQ(list->Items[2].Json, R"({"apiVersion":"v1","kind":"Pod"})");
  for (const auto& item : list->Items) {
    simdjson::dom::parser p;
    EXPECT_EQ(p.parse(item.Json).error(), simdjson::SUCCESS) << item.Json;
  }

  // A null items member counts as an empty list, while an object in its place is an error in
  // BrokenBodiesAreErrors.
  auto empty = kube::internal::ParseList(R"({"apiVersion":"v1","kind":"PodList","items":null})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Items.empty());
}

TEST(ParseList, BrokenBodiesAreErrors) {
  // Faults inside an item count too: the misspelt literal in {"a":tru} must fail the whole list
  // here, although items are handed on as text. The third body is cut off inside its second item,
  // and its complete first item must not be returned as a shorter list.
  const std::string cases[] = {
      "",
      "<html>gateway</html>",
      R"({"apiVersion":"v1","kind":"PodList","items":[{"metadata":{"name":"a"}},{"meta)",
      R"({"apiVersion":"v1","kind":"PodList","items":[{"a":tru}]})",
      R"({"apiVersion":"v1","kind":"PodList","items":{}})",
      R"({"apiVersion":"v1","kind":"PodList","items":[1]})",
      R"([])",
  };
  for (const auto& body : cases) {
    auto list = kube::internal::ParseList(body);
    EXPECT_FALSE(list) << body;
    // EXPECT_FALSE carries on after a failure, and error() may be read only when the result holds
    // no value.
    if (!list) {
      EXPECT_THAT(list.error().message(), HasSubstr("unable to decode")) << body;
    }
  }
  EXPECT_FALSE(kube::internal::ParseObject(R"({"kind":"Secret","data":{)"));
}

TEST(ErrorFromResponse, Table) {
  struct Case {
    long code;
    std::string body;
    // A body that parses as a Status supplies the message word for word. Otherwise the message is
    // built from the code and ends with the verb, resource, name and HTTP code; the 403 and 5xx
    // rows also quote the body, the plain 404 row does not. The cut-off Status under 500 takes
    // this second path, with its quotes escaped.
    std::string message;
    // Comes from the Status if it has one, otherwise from the code: 404 gives NotFound, 403
    // Forbidden and 500 InternalError, while 502 leaves it empty.
    std::string reason;
  } cases[] = {
      {404,
       R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"secrets \"c1-kubeconfig\" not found","reason":"NotFound","details":{"name":"c1-kubeconfig","kind":"secrets"},"code":404})",
       "secrets \"c1-kubeconfig\" not found", "NotFound"},
      {403,
       R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"secrets \"c1-kubeconfig\" is forbidden: User \"x\" cannot get resource \"secrets\"","reason":"Forbidden","code":403})",
       "secrets \"c1-kubeconfig\" is forbidden: User \"x\" cannot get resource \"secrets\"",
       "Forbidden"},
      // A Status without a reason gets the code's.
      {404, R"({"kind":"Status","message":"gone fishing"})", "gone fishing", "NotFound"},
      {404, "404 page not found\n",
       "the server could not find the requested resource (get secrets c1-kubeconfig; HTTP 404)",
       "NotFound"},
      {403, "no way", "forbidden: no way (get secrets c1-kubeconfig; HTTP 403)", "Forbidden"},
      {502, "<html>bad gateway</html>",
       "an error on the server (\"<html>bad gateway</html>\") has prevented the request from "
       "succeeding (get secrets c1-kubeconfig; HTTP 502)",
       ""},
      {500, R"({"kind":"Status","message":)",
       "an error on the server (\"{\\\"kind\\\":\\\"Status\\\",\\\"message\\\":\") has prevented "
       "the request from succeeding (get secrets c1-kubeconfig; HTTP 500)",
       "InternalError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto e = kube::internal::ErrorFromResponse(c.code, c.body, "get", "secrets", "c1-kubeconfig");
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.reason(), c.reason);
  }
}

// On a parse failure the test is marked as failed and gets an empty object, so the result is not
// dereferenced without a value.
kube::Object ObjectOf(const std::string& json) {
  auto o = kube::internal::ParseObject(json);
  EXPECT_TRUE(o) << o.error().message();
  return o ? *o : kube::Object{};
}

// A module above this one adds a kind of its own: a record type with Kind()
// and a DecodeRecord beside it.
struct Widget {
  // Group and version must match the AddWithLists call in the test, and together they form the
  // "example.com/v1" of the JSON.
  static kube::GroupVersionKind Kind() { return {"example.com", "v1", "Widget"}; }
  kube::ObjectMeta Metadata;
  // Starts with a value no input contains, so a test can tell an untouched field from one that was
  // overwritten with an empty string.
  std::string Color = "unset";
  std::optional<std::string> Shape;
  bool Ready = false;
  std::optional<std::int32_t> Size;
  std::map<std::string, std::string> Tags;
  std::optional<kube::ObjectReference> Owner;
};

// Stops at the first member of the wrong type and returns that error, so the fields read before it
// are already set in w. It has to stay in Widget's namespace, since template code in the header
// finds it through its argument types.
platform::Status DecodeRecord(const kube::Fields& f, Widget& w) {
  platform::Status st;
  if (st = f.Meta(w.Metadata); !st) return st;
  if (st = f.String({"spec", "color"}, w.Color); !st) return st;
  if (st = f.OptString({"spec", "shape"}, w.Shape); !st) return st;
  if (st = f.Bool({"status", "ready"}, w.Ready); !st) return st;
  if (st = f.Int32({"spec", "size"}, w.Size); !st) return st;
  if (st = f.StringMap({"spec", "tags"}, w.Tags); !st) return st;
  return f.Ref({"spec", "owner"}, w.Owner);
}

TEST(Convert, KindsOfOtherModules) {
  kube::Scheme scheme;
  // Names only Widget, yet the same scheme also serves the WidgetList further down.
  ASSERT_TRUE(kube::AddWithLists(scheme, "example.com", "v1", {"Widget"}));
  auto full = kube::Convert<Widget>(scheme, ObjectOf(R"({"apiVersion":"example.com/v1",
      "kind":"Widget","metadata":{"name":"w","namespace":"n","uid":"u","labels":{"a":"b"}},
      "spec":{"color":"red","shape":"round","size":-2147483648,"tags":{"x":"y","gone":null},
              "owner":{"apiVersion":"v1","kind":"Pod","name":"p"}},"status":{"ready":true}})"));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->Metadata.Name, "w");
  EXPECT_EQ(full->Metadata.UID, "u");
  EXPECT_EQ(full->Metadata.Labels.at("a"), "b");
  EXPECT_EQ(full->Color, "red");
  EXPECT_EQ(full->Shape, "round");
  EXPECT_TRUE(full->Ready);
  // The lowest 32-bit value is still accepted; 2147483648, one above the highest, is refused in
  // the error table below.
  EXPECT_EQ(full->Size, std::numeric_limits<std::int32_t>::min());
  // The tag "gone" is null in the input and is dropped, not kept with an empty value.
  EXPECT_EQ(full->Tags, (std::map<std::string, std::string>{{"x", "y"}}));
  ASSERT_TRUE(full->Owner);
  EXPECT_EQ(full->Owner->Name, "p");

  // Absent and null members leave the record's values as they were.
  auto bare = kube::Convert<Widget>(scheme, ObjectOf(R"({"apiVersion":"example.com/v1",
      "kind":"Widget","spec":{"color":null,"shape":null,"owner":null}})"));
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->Color, "unset");
  // Shape and Owner are null in the input and Size is absent; both cases leave the optional empty.
  EXPECT_FALSE(bare->Shape || bare->Size || bare->Owner);

  // The items carry no kind of their own, so this also covers ParseList and ConvertList working
  // together: Widget is derived from WidgetList.
  auto list = kube::internal::ParseList(R"({"apiVersion":"example.com/v1","kind":"WidgetList",
      "items":[{"metadata":{"name":"a"}},{"metadata":{"name":"b"},"spec":{"size":3}}]})");
  ASSERT_TRUE(list);
  auto widgets = kube::ConvertList<Widget>(scheme, *list);
  ASSERT_TRUE(widgets) << widgets.error().message();
  ASSERT_EQ(widgets->size(), 2u);
  EXPECT_EQ((*widgets)[1].Size, 3);

  // Each spec is placed in a Widget named w, and want is only a part of the message. The first row
  // also checks the prefix with kind and name, the others mainly the path to the bad member, down
  // to the map key in spec.tags.k.
  const struct {
    std::string spec, want;
  } errors[] = {
      {R"({"color":1})", "unable to convert Widget w: spec.color: expected a string"},
      {R"({"shape":[]})", "spec.shape: expected a string"},
      {R"({"size":2147483648})", "spec.size: expected a 32-bit integer"},
      {R"({"size":1.5})", "spec.size: expected a 32-bit integer"},
      {R"({"tags":{"k":2}})", "spec.tags.k: expected a string"},
      {R"({"tags":[]})", "spec.tags: expected an object"},
      {R"({"owner":{"name":7}})", "name: expected a string"},
  };
  for (const auto& e : errors) {
    auto got =
        kube::Convert<Widget>(scheme, ObjectOf(R"({"apiVersion":"example.com/v1","kind":"Widget",)"
                                               R"("metadata":{"name":"w"},"spec":)" +
                                               e.spec + "}"));
    ASSERT_FALSE(got) << e.spec;
    EXPECT_THAT(got.error().message(), HasSubstr(e.want)) << e.spec;
  }
}

// Secret data is strict base64: padding only at the end, no whitespace.
TEST(Convert, SecretDataIsStrictBase64) {
  const kube::Scheme shared = SharedScheme();
  // Puts b64 into the JSON text without escaping it, so a backslash sequence in it is resolved by
  // the JSON parser before base64 decoding starts.
  auto decode = [&](const std::string& b64) -> platform::Result<std::string> {
    auto s = kube::Convert<kube::Secret>(
        shared, ObjectOf(R"({"apiVersion":"v1","kind":"Secret","data":{"k":")" + b64 + R"("}})"));
    if (!s) return std::unexpected(s.error());
    return s->Data.at("k");
  };
  // One row for each padding length, plus a full group followed by a padded one: QUJD gives ABC
  // and RA== gives D. The first element names the pair type, which the braces after it take on.
  for (const auto& [b64, want] : {std::pair<std::string, std::string>{"QQ==", "A"},
                                  {"QUI=", "AB"},
                                  {"QUJD", "ABC"},
                                  {"QUJDRA==", "ABCD"}}) {
    auto got = decode(b64);
    ASSERT_TRUE(got) << b64 << ": " << got.error().message();
    EXPECT_EQ(*got, want) << b64;
  }
  // Covers padding before data, too much or missing padding, data after a padded group, whitespace
  // and a character outside the alphabet. "QUJD\\n" holds a backslash and an n, which JSON turns
  // into a real line feed.
  for (const std::string b64 :
       {"QQ=A", "Q===", "=QUJ", "QQ==QUJD", " QUJ", "QUJD\\n", "QU JD", "QUI", "QU!D"}) {
    auto got = decode(b64);
    // *got is evaluated only if the assertion fails, which is when a value exists.
    ASSERT_FALSE(got) << b64 << " gave " << *got;
    EXPECT_THAT(got.error().message(), HasSubstr("illegal base64")) << b64;
  }
}

}  // namespace
