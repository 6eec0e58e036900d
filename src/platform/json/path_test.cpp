/*
 * Checks path lookup, path setting on values and on text, and flattening against small JSON
 * literals. Most tests walk a table of cases, where a null want stands for a lookup that finds
 * nothing or an edit that fails. Values are compared through Encode, so one expected string covers
 * a whole tree.
 */
#include "platform/json/path.h"

#include <gtest/gtest.h>

namespace vaxo::platform::json {
namespace {

using base::Value;

// On bad text this records a failure and hands back a null Value, so the calling test runs on
// instead of stopping here.
Value Parse(std::string_view text) {
  auto v = Decode(text);
  EXPECT_TRUE(v.has_value()) << text;
  if (!v) return Value();
  return *v;
}

TEST(Lookup, DottedPathsThroughObjectsAndArrays) {
  // The key "3" is all digits but sits in an object, so it is an ordinary key. The empty string
  // under "e" must be told apart from a missing value.
  Value root = Parse(R"({"a":{"b":[{"c":1},{"c":2}]},"3":"three","e":""})");
  struct Case {
    const char* path;
    const char* want;  // encoded value, or nullptr when nothing is there
  } cases[] = {
      {"a.b.1.c", "2"},
      {"a.b.0", R"({"c":1})"},
      {"3", R"("three")"},
      {"e", R"("")"},
      {"a.b.2.c", nullptr},
      {"a.b.x", nullptr},
      {"a.b.0.c.d", nullptr},
      {"A", nullptr},  // paths are exact
  };
  for (const auto& c : cases) {
    const Value* got = Lookup(root, c.path);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.path;
    } else {
      ASSERT_NE(got, nullptr) << c.path;
      EXPECT_EQ(*Encode(*got), c.want) << c.path;
    }
  }
  // The addresses are compared: the empty path gives root itself, not an equal copy.
  EXPECT_EQ(Lookup(root, ""), &root);
}

TEST(SetPath, AddsMissingObjectsAndRefusesScalarsWithoutChange) {
  Value root = Parse(R"({"a":{"n":1},"l":[1,2],"s":"x"})");
  ASSERT_TRUE(SetPath(&root, "a.b.c", true));
  ASSERT_TRUE(SetPath(&root, "l.1", "two"));
  EXPECT_EQ(*Encode(root), R"({"a":{"b":{"c":true},"n":1},"l":[1,"two"],"s":"x"})");

  // In turn: a key under a string, an index past a list of two items, a segment that is no index,
  // and a key under the number 1.
  for (const char* bad : {"s.t", "l.5", "l.x", "a.n.deeper"}) {
    EXPECT_FALSE(SetPath(&root, bad, 1)) << bad;
  }
  // Encoding once more shows that no refused call left a partial change.
  EXPECT_EQ(*Encode(root), R"({"a":{"b":{"c":true},"n":1},"l":[1,"two"],"s":"x"})");

  Value empty;
  ASSERT_TRUE(SetPath(&empty, "controller.options.isHost", true));
  EXPECT_EQ(*Encode(empty), R"({"controller":{"options":{"isHost":true}}})");
}

TEST(SetPathInText, KeepsTheRestOfTheTextAsWritten) {
  struct Case {
    const char* in;
    const char* path;
    const char* want;  // nullptr: fails
  } cases[] = {
      {R"({"controller": {"options": {"port": 1883}}, "z": 1.50})", "controller.options.isHost",
       R"({"controller": {"options": {"port": 1883,"isHost":true}}, "z": 1.50})"},
      {R"({"controller": {}})", "controller.options.isHost", R"({"controller": {"options":{"isHost":true}}})"},
      {"{}", "a.b", R"({"a":{"b":true}})"},
      {R"({"a":{"b":false, "c":0}})", "a.b", R"({"a":{"b":true, "c":0}})"},
      {R"({"a":null})", "a.b", R"({"a":{"b":true}})"},
      {R"({"a":[1, 2]})", "a.1", R"({"a":[1, true]})"},
      {R"({"a":[{"x":1}]})", "a.0.y", R"({"a":[{"x":1,"y":true}]})"},
      {R"({"a<":1})", "b<", R"({"a<":1,"b\u003c":true})"},
      {R"({"a":[1, 2]})", "a.2", nullptr},
      {R"({"a":1})", "a.b", nullptr},
      {R"("text")", "a", nullptr},
      {R"({"a":)", "a", nullptr},
  };
  for (const auto& c : cases) {
    // Each case sets the same value, true.
    auto got = SetPathInText(c.in, c.path, true);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.in << " " << c.path;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in << " " << c.path << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Flatten, NestedKeysJoinedListsByIndexEmptiesLeaveNoKey) {
  // The null under "n" keeps its key, while the empty "e" and "f" vanish.
  const char* body = R"({"a":{"b":1},"c":[5,6],"e":{},"f":[],"n":null,"s":"x","l":[{"k":[true]}]})";
  struct Case {
    const char* sep;
    const char* want;
  } cases[] = {
      {"_", R"({"a_b":1,"c_0":5,"c_1":6,"l_0_k_0":true,"n":null,"s":"x"})"},
      {".", R"({"a.b":1,"c.0":5,"c.1":6,"l.0.k.0":true,"n":null,"s":"x"})"},
  };
  for (const auto& c : cases) {
    auto flat = FlattenText(body, c.sep);
    ASSERT_TRUE(flat.has_value());
    // Checked apart from the text, because a float64 of 1 also encodes as 1.
    EXPECT_TRUE(flat->at("a" + std::string(c.sep) + "b").IsFloat());  // numbers decode as float64
    EXPECT_EQ(*Encode(Value(*flat)), c.want);
  }
  // The first three are valid JSON without an object at the top; the last two are not complete
  // JSON.
  for (const char* not_object : {"[1,2]", "5", "\"s\"", "{", ""}) {
    EXPECT_FALSE(FlattenText(not_object, "_").has_value()) << not_object;
  }
}

}  // namespace
}  // namespace vaxo::platform::json
