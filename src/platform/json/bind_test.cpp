/*
 * Feeds small JSON texts through Bind and checks both the fields written and the DecodeError
 * returned. BindTarget wires up one record that several tests reuse; others pass their own
 * callbacks to reach nested records, raw text and narrow integers. Expected offsets are byte
 * positions in the literal bodies, so changing the spacing or an earlier key in a body shifts
 * them. The last test skips binding and asks a parsed Document directly for source text.
 */
#include "platform/json/bind.h"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vaxo::platform::json {
namespace {

// Fields such as name, port and tags start at values other than their type's default, so a test
// can tell a field that was kept from one that was reset.
struct Target {
  std::string name = "keep";
  uint16_t port = 502;
  bool enabled = false;
  double scale = 1;
  std::vector<std::string> tags{"t"};
  base::Duration every{};
  std::string untouched = "u";
};

std::expected<void, DecodeError> BindTarget(std::string_view body, Target* t) {
  return Bind(body, [&](Binder& b) {
    b.Field("name", &t->name)
        .Field("port", &t->port)
        .Field("enabled", &t->enabled)
        .Field("scale", &t->scale)
        .Field("tags", &t->tags)
        .Field("every", &t->every)
        .Field("untouched", &t->untouched);
  });
}

TEST(Bind, KeysMatchWithoutCaseUnknownIgnoredAbsentKept) {
  Target t;
  ASSERT_TRUE(BindTarget(R"({"NAME":"boiler","Port":1502,"eNaBlEd":true,"extra":{"x":1},"every":5000000000,
                              "tags":["a","b"],"scale":2})",
                         &t));
  EXPECT_EQ(t.name, "boiler");
  EXPECT_EQ(t.port, 1502);
  EXPECT_TRUE(t.enabled);
  EXPECT_EQ(t.scale, 2.0);
  EXPECT_EQ(t.tags, (std::vector<std::string>{"a", "b"}));
  // The duration is given as a bare count of nanoseconds: 5000000000 is five seconds.
  EXPECT_EQ(t.every, base::Duration::Seconds(5));
  EXPECT_EQ(t.untouched, "u");
}

TEST(Bind, ExactKeyFirstThenLastSpellingInTheText) {
  // Byte order puts "NAME" before "Name", so in the third body the later spelling also comes last
  // in the sorted object; only the fourth body proves that text position decides.
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"NAME":"fold","name":"exact"})", "exact"},
      {R"({"name":"exact","NAME":"fold"})", "exact"},
      {R"({"NAME":"first","Name":"second"})", "second"},
      {R"({"Name":"first","NAME":"second"})", "second"},
  };
  for (const auto& c : cases) {
    Target t;
    ASSERT_TRUE(BindTarget(c.body, &t)) << c.body;
    EXPECT_EQ(t.name, c.want) << c.body;
  }
}

TEST(Bind, NullKeepsScalarsAndEmptiesLists) {
  Target t;
  base::Value any = 5;
  std::string raw = "before";
  auto st = Bind(R"({"name":null,"port":null,"tags":null,"any":null,"raw":null})", [&](Binder& b) {
    b.Field("name", &t.name).Field("port", &t.port).Field("tags", &t.tags).Field("any", &any).Raw("raw", &raw);
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(t.name, "keep");
  EXPECT_EQ(t.port, 502);
  EXPECT_TRUE(t.tags.empty());
  EXPECT_TRUE(any.IsNull());
  EXPECT_EQ(raw, "null");
}

TEST(Bind, WrongKindFailsButOtherFieldsAreApplied) {
  Target t;
  auto st = BindTarget(R"({"name":"n","port":"502","enabled":1,"scale":3})", &t);
  ASSERT_FALSE(st);
  // The first failure is reported; every field that could be read was still set.
  EXPECT_EQ(st.error().kind, DecodeError::Kind::Type);
  EXPECT_EQ(st.error().field, "port");
  EXPECT_EQ(st.error().expected, "uint16");
  EXPECT_EQ(st.error().got, "string");
  // The string "502" fills bytes 19 to 23, so the offset just past it is 24. The 1 given for
  // enabled is a second mismatch, which is not reported because port failed first.
  EXPECT_EQ(st.error().offset, 24);
  EXPECT_EQ(t.name, "n");
  EXPECT_EQ(t.scale, 3.0);
  EXPECT_EQ(t.port, 502);
  EXPECT_FALSE(t.enabled);
}

TEST(Bind, TypeErrorTable) {
  // The prefix {"v": is five bytes, so a value without leading space starts at 5 and a scalar's
  // offset adds its length: -129 gives 9. Arrays and objects give 6, just past the bracket. A
  // number where another kind is wanted is reported as plain "number", while one out of range or
  // with a fraction shows its literal. In the last row the error concerns the item 2 at byte 10,
  // hence 11 and "string" rather than "[]string".
  struct Case {
    const char* body;
    std::function<void(Binder&)> bind;
    const char* expected;
    const char* got;
    int64_t offset;
  } cases[] = {
      {R"({"v":"x"})", [](Binder& b) { int32_t v; b.Field("v", &v); }, "int32", "string", 8},
      {R"({"v":300})", [](Binder& b) { uint8_t v; b.Field("v", &v); }, "uint8", "number 300", 8},
      {R"({"v":-1})", [](Binder& b) { uint16_t v; b.Field("v", &v); }, "uint16", "number -1", 7},
      {R"({"v":-129})", [](Binder& b) { int8_t v; b.Field("v", &v); }, "int8", "number -129", 9},
      {R"({"v":2147483648})", [](Binder& b) { int32_t v; b.Field("v", &v); }, "int32", "number 2147483648", 15},
      {R"({"v":9223372036854775808})", [](Binder& b) { int64_t v; b.Field("v", &v); }, "int64",
       "number 9223372036854775808", 24},
      {R"({"v":1.5})", [](Binder& b) { int64_t v; b.Field("v", &v); }, "int64", "number 1.5", 8},
      {R"({"v": 1e2 })", [](Binder& b) { uint32_t v; b.Field("v", &v); }, "uint32", "number 1e2", 9},
      {R"({"v":1.5})", [](Binder& b) { base::Duration v; b.Field("v", &v); }, "time.Duration", "number 1.5", 8},
      {R"({"v":1e39})", [](Binder& b) { float v; b.Field("v", &v); }, "float32", "number 1e39", 9},
      {R"({"v":true})", [](Binder& b) { std::string v; b.Field("v", &v); }, "string", "bool", 9},
      {R"({"v":5})", [](Binder& b) { std::string v; b.Field("v", &v); }, "string", "number", 6},
      {R"({"v":[1]})", [](Binder& b) { bool v; b.Field("v", &v); }, "bool", "array", 6},
      {R"({"v":{}})", [](Binder& b) { double v; b.Field("v", &v); }, "float64", "object", 6},
      {R"({"v":"a"})", [](Binder& b) { std::vector<std::string> v; b.Field("v", &v); }, "[]string", "string", 8},
      {R"({"v":["a",2]})", [](Binder& b) { std::vector<std::string> v; b.Field("v", &v); }, "string", "number",
       11},
  };
  for (const auto& c : cases) {
    auto st = Bind(c.body, c.bind);
    ASSERT_FALSE(st) << c.body;
    EXPECT_EQ(st.error().kind, DecodeError::Kind::Type) << c.body;
    EXPECT_EQ(st.error().field, "v") << c.body;
    EXPECT_EQ(st.error().expected, c.expected) << c.body;
    EXPECT_EQ(st.error().got, c.got) << c.body;
    EXPECT_EQ(st.error().offset, c.offset) << c.body;
  }
}

TEST(Bind, IntegerLimitsFit) {
  int8_t i8 = 0, j8 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  // The negative limits take the signed branch of Integer and the positive ones the unsigned
  // branch; 18446744073709551615 is the largest uint64_t.
  auto st = Bind(R"({"a":-128,"b":127,"c":-9223372036854775808,"d":18446744073709551615})", [&](Binder& b) {
    b.Field("a", &i8).Field("b", &j8).Field("c", &i64).Field("d", &u64);
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(i8, -128);
  EXPECT_EQ(j8, 127);
  EXPECT_EQ(i64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
}

TEST(Bind, NestedRecordsNameTheFieldPath) {
  struct Item {
    std::string name = "x";
    int32_t qty = 1;
  };
  struct Opts {
    int32_t timeout = 10;
    bool retry = false;
  } opts;
  // Three elements against two items in the text show that the list shrinks, and the 7 in items[1]
  // shows that surviving elements are reused, not rebuilt.
  std::vector<Item> items(3);
  items[1].qty = 7;
  auto st = Bind(R"({"opts":{"timeout":"soon","Retry":true},"items":[{"name":"a"},{"NAME":"b"}]})",
                 [&](Binder& b) {
                   b.Object("opts", [&](Binder& o) { o.Field("timeout", &opts.timeout).Field("retry", &opts.retry); });
                   b.Records<Item>("items", &items, [](Binder& r, Item& it) {
                     r.Field("name", &it.name).Field("qty", &it.qty);
                   });
                 });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().field, "opts.timeout");
  EXPECT_EQ(st.error().expected, "int32");
  EXPECT_TRUE(opts.retry);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].name, "a");
  EXPECT_EQ(items[1].name, "b");
  EXPECT_EQ(items[1].qty, 7);  // an existing element keeps what the item does not give

  auto bad = Bind(R"({"items":[{"qty":"many"}]})", [&](Binder& b) {
    b.Records<Item>("items", &items, [](Binder& r, Item& it) { r.Field("qty", &it.qty); });
  });
  ASSERT_FALSE(bad);
  // The path names the list and the member but carries no item index.
  EXPECT_EQ(bad.error().field, "items.qty");
}

TEST(Bind, RawKeepsTheTextAsWrittenAndValueDecodes) {
  std::string raw;
  base::Value any;
  auto st = Bind(R"({"cfg": { "b" : [1.50, "\u00e9"] } , "any": {"n": 1, "l": [true]}})", [&](Binder& b) {
    b.Raw("CFG", &raw).Field("any", &any);
  });
  ASSERT_TRUE(st);
  // The spaces inside the braces, the trailing zero of 1.50 and the escape survive, while blanks
  // around the value are left out.
  EXPECT_EQ(raw, R"({ "b" : [1.50, "\u00e9"] })");
  EXPECT_EQ(*Encode(any), R"({"l":[true],"n":1})");
}

TEST(Bind, DocumentLevelFailures) {
  Target t;
  auto syntax = BindTarget(R"({"name":"x",})", &t);
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind, DecodeError::Kind::Syntax);
  // The comma at byte 11 is followed by a brace at 12 where a key is needed; the offset is one
  // past that brace.
  EXPECT_EQ(syntax.error().offset, 13);
  EXPECT_EQ(t.name, "keep");

  auto array = BindTarget(R"([{"name":"x"}])", &t);
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().kind, DecodeError::Kind::Type);
  EXPECT_EQ(array.error().got, "array");
  EXPECT_EQ(array.error().expected, "object");
  EXPECT_EQ(array.error().field, "");
  EXPECT_EQ(array.error().offset, 1);

  // A null root binds as an empty record: no error and no field changed.
  EXPECT_TRUE(BindTarget("null", &t));
  EXPECT_EQ(t.name, "keep");

  // The brackets are balanced, so the depth of 100 against a limit of 50 is what fails.
  auto deep = Bind(std::string(100, '[') + std::string(100, ']'), [](Binder&) {}, {.max_depth = 50});
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, DecodeError::Kind::Limit);
}

TEST(Bind, SpansOfItemsInGrowingArraysAndRepeatedKeys) {
  // Items of long arrays move while the array grows, and a repeated key replaces a whole subtree;
  // the recorded positions must still belong to the values that remain.
  std::string body = R"({"a":[[1,2],[3,4]],"a":[)";
  // Writes forty strings, s0 to s39, as the second value of "a"; the size check below fails if the
  // two nested lists given first survive.
  for (int i = 0; i < 40; ++i) body += (i ? ",\"s" : "\"s") + std::to_string(i) + "\"";
  body += R"(],"x":[{"k":[10]},{"k":[20,"bad"]}]})";
  auto doc = Document::Parse(body);
  ASSERT_TRUE(doc);
  const auto& a = doc->Root()["a"];
  ASSERT_EQ(a.size(), 40u);
  EXPECT_EQ(doc->SourceOf(a[39]), "\"s39\"");
  EXPECT_EQ(doc->SourceOf(doc->Root()["x"][1]["k"]), R"([20,"bad"])");
  EXPECT_EQ(doc->SourceOf(doc->Root()["x"][1]["k"][1]), "\"bad\"");
}

}  // namespace
}  // namespace vaxo::platform::json
