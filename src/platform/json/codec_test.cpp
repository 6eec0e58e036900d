/*
 * These tests pin the exact text Encode produces, the values Decode builds, and the kind and
 * offset of its errors. Most compare whole strings, so a change in key order, number format or
 * escaping shows up at once. The depth tests cover both the configured limit and the stack a
 * document at that limit needs.
 */
#include "platform/json/codec.h"

#include <cmath>

#include <gtest/gtest.h>

#include "platform/chan/pool.h"

namespace vaxo::platform::json {
namespace {

using base::Value;
using base::ValueList;
using base::ValueMap;

// Keys go in unsorted and must come out sorted. The null member is written rather than left out,
// and the 250 milliseconds print as .25 with the trailing zero dropped.
TEST(Encode, LiveDataBodySortedCompact) {
  ValueMap m;
  m["temp"] = 21.5;
  m["ok"] = true;
  m["nodeID"] = "dev1";
  m["timestamp"] = base::Time::UnixMilli(1714557600250);
  m["label"] = "a<b";
  m["missing"] = Value();
  auto got = Encode(Value(std::move(m)));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got,
            R"({"label":"a\u003cb","missing":null,"nodeID":"dev1","ok":true,"temp":21.5,)"
            R"("timestamp":"2024-05-01T10:00:00.25Z"})");
}

// The integers are chosen to break if they pass through a double: -9007199254740993 is -(2^53+1)
// and would end in 992. The bytes row needs both padding and the "/" of the standard base64
// alphabet.
TEST(Encode, KindsTable) {
  struct Case {
    Value in;
    const char* want;
  } cases[] = {
      {Value(), "null"},
      {Value(Value::ListPtr()), "null"},  // a list that was never made
      {Value::NewList(), "[]"},
      {Value::NewMap(), "{}"},
      {Value(int64_t{-9007199254740993}), "-9007199254740993"},
      {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(1e21), "1e21"},
      {Value(base::Duration::Milliseconds(1500)), "1500000000"},
      {Value(base::Bytes{'h', 'i', '!', 0xff}), R"("aGkh/w==")"},
      {Value(base::Bytes{}), R"("")"},
      {Value(ValueList{Value(1), Value("x"), Value(ValueList{})}), R"([1,"x",[]])"},
  };
  for (const auto& c : cases) {
    auto got = Encode(c.in);
    ASSERT_TRUE(got.has_value()) << c.want;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Encode, UnencodableValuesFail) {
  // "a" encodes well before "b" fails, so the error must win over text already written.
  ValueMap inf;
  inf["a"] = 1.0;
  inf["b"] = HUGE_VAL;
  EXPECT_EQ(Encode(Value(std::move(inf))).error().Text(), "json: unsupported value: +Inf");
  EXPECT_FALSE(Encode(Value(ValueList{Value(std::nan(""))})));
  // This is 10000-01-01T00:00:00Z, the first second after year 9999.
  EXPECT_FALSE(Encode(Value(base::Time::Unix(253402300800, 0))));

  // A list that holds itself must not recurse without end.
  Value loop = Value::NewList();
  // The pushed copy shares its storage with loop, which is what makes the list contain itself.
  loop.IfList()->push_back(loop);
  EXPECT_FALSE(Encode(loop));
  loop.IfList()->clear();  // break the cycle so the list can be freed
}

TEST(Decode, NumbersBecomeFloatsUnlessAskedToKeepIntegers) {
  auto v = Decode(R"({"big":9007199254740993,"neg":-0,"f":1.5,"i":42,"u":18446744073709551615})");
  ASSERT_TRUE(v.has_value());
  const ValueMap& m = *v->IfMap();
  EXPECT_EQ(m.at("big").AsFloat(), 9007199254740992.0);  // 2^53+1 rounds, as every reader sees it
  EXPECT_TRUE(std::signbit(m.at("neg").AsFloat()));
  EXPECT_EQ(m.at("i").AsFloat(), 42.0);
  // 18446744073709551615 rounds to 2^64. The encoder prints the shortest digits that read back as
  // that double and fills up with zeros, hence the ending 552000.
  EXPECT_EQ(*Encode(*v), R"({"big":9007199254740992,"f":1.5,"i":42,"neg":-0,"u":18446744073709552000})");

  // 1.0 stays a float because it is written with a fraction, whatever its value.
  auto k = Decode(R"([9007199254740993, -5, 1.0, 18446744073709551615])", {.keep_integers = true});
  ASSERT_TRUE(k.has_value());
  const ValueList& l = *k->IfList();
  EXPECT_EQ(l[0], Value(int64_t{9007199254740993}));
  EXPECT_EQ(l[1], Value(int64_t{-5}));
  EXPECT_EQ(l[2], Value(1.0));
  EXPECT_EQ(l[3], Value(18446744073709551615.0));  // beyond int64
}

TEST(Decode, StructureAndRepeatedKeys) {
  auto v = Decode(" {\"a\": [true, null, \"x\\u00e9\"], \"a2\": {}, \"d\": 1, \"d\": 2} ");
  ASSERT_TRUE(v.has_value());
  const ValueMap& m = *v->IfMap();
  const ValueList& a = *m.at("a").IfList();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0], Value(true));
  EXPECT_TRUE(a[1].IsNull());
  EXPECT_EQ(a[2], Value("xé"));
  EXPECT_TRUE(m.at("a2").IfMap()->empty());
  EXPECT_EQ(m.at("d"), Value(2.0));  // the later one wins
}

// Offsets count the bytes read, including the one at fault: in {"a":} the closing brace is the
// sixth byte, giving 6. In {"a":tru} the literal breaks at the ninth byte, and [1,2 fails at its
// end, after 4.
TEST(Decode, SyntaxErrorsCarryTheOffset) {
  struct Case {
    const char* in;
    int64_t offset;
  } cases[] = {
      {R"({"a":})", 6},
      {R"({"a" 1})", 6},
      {"[1,2", 4},
      {"[1,2]x", 6},
      {"{\"a\":tru}", 9},
      {"", 0},
  };
  for (const auto& c : cases) {
    auto v = DecodeDetailed(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().kind, DecodeError::Kind::Syntax) << c.in;
    EXPECT_EQ(v.error().offset, c.offset) << c.in;
    EXPECT_FALSE(v.error().message.empty());
    // nlohmann starts its messages with a "[json.exception..." tag, which must not reach callers.
    EXPECT_EQ(v.error().message.find("json.exception"), std::string::npos) << v.error().message;
  }
  EXPECT_EQ(Decode(R"({"a":})").error().Text(),
            "json: syntax error at offset 6: syntax error while parsing value - unexpected '}'; expected '[', "
            "'{', or a literal");
}

// 1e400 is correct JSON but exceeds a double's range. The literal takes up bytes 6 to 10, so the
// offset just past it is 11.
TEST(Decode, NumberBeyondFloatRangeIsATypeError) {
  auto v = DecodeDetailed(R"({"x": 1e400})");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().kind, DecodeError::Kind::Type);
  EXPECT_EQ(v.error().got, "number 1e400");
  EXPECT_EQ(v.error().expected, "float64");
  EXPECT_EQ(v.error().offset, 11);
}

TEST(Decode, DepthAndSizeLimits) {
  std::string deep(20, '[');
  deep += std::string(20, ']');
  EXPECT_TRUE(DecodeDetailed(deep, {.max_depth = 20}).has_value());
  auto over = DecodeDetailed(deep, {.max_depth = 19});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, DecodeError::Kind::Limit);
  EXPECT_EQ(over.error().offset, 20);

  // Far deeper than the default limit: refused cleanly, not by running out of stack.
  std::string very_deep(200000, '[');
  // The brackets are never closed, yet the result is a Limit error, since bracket 1001 is refused
  // long before the end of the text.
  EXPECT_EQ(DecodeDetailed(very_deep).error().kind, DecodeError::Kind::Limit);

  auto big = DecodeDetailed(R"(["0123456789"])", {.max_bytes = 10});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, DecodeError::Kind::Limit);
}

// The server's threads have kDefaultStack (see platform/chan/pool.h): a document nested to the default
// depth limit decodes, encodes and is freed within it.
TEST(Decode, DeepestDocumentFitsTheDefaultThreadStack) {
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  bool decoded = false;
  bool encoded = false;
  chan::NamedThread t("json-deep", chan::kDefaultStack, [&] {
    // v is destroyed inside the lambda, so freeing the nested value also runs on this thread's
    // stack.
    auto v = Decode(deep);
    decoded = v.has_value();
    if (decoded) encoded = Encode(*v) == deep;
  });
  t.join();
  EXPECT_TRUE(decoded);
  EXPECT_TRUE(encoded);
}

TEST(Decode, RoundTripOfEncodedText) {
  const char* text = R"({"a":[1,2.5,"s\u003c",true,null],"b":{"c":1e-7}})";
  auto v = Decode(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*Encode(*v), text);
}

}  // namespace
}  // namespace vaxo::platform::json
