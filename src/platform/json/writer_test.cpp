/*
 * Compares the writer's output with exact expected text. The table tests feed single values to
 * FormatFloat, Quote and AppendTime, while the Writer tests drive whole documents through chained
 * calls and look at the string after Finish. Failing cases must also leave the target string as it
 * was.
 */
#include "platform/json/writer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vaxo::platform::json {
namespace {

// The rows on either side of each switch of notation matter most: 0.000001 and 1e20 stay plain,
// while 9.99e-7 and 1e21 take an exponent.
TEST(FloatForm, ShortestPlainBetweenOneMillionthAndTenToThe21) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {3.0, "3"},
      {0.1, "0.1"},
      {21.5, "21.5"},
      {-2.75, "-2.75"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {9.99e-7, "9.99e-7"},
      {1.5e-8, "1.5e-8"},
      {1e20, "100000000000000000000"},
      {1e21, "1e21"},
      {-1.5e300, "-1.5e300"},
      {123456789.0, "123456789"},
      {9007199254740993.0, "9007199254740992"},  // 2^53+1 is not a double: it rounds to 2^53
      {18446744073709551615.0, "18446744073709552000"},  // shortest digits, then zeros
      {123456.789e3, "123456789"},
      {0.00012345, "0.00012345"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) {
    auto got = FormatFloat(c.in);
    // ASSERT stops the test here, because the next line reads the value and a failed result has
    // none.
    ASSERT_TRUE(got.has_value()) << c.want;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(FloatForm, NotANumberAndInfinitiesFail) {
  EXPECT_EQ(FormatFloat(std::nan("")).error().Text(), "json: unsupported value: NaN");
  EXPECT_EQ(FormatFloat(HUGE_VAL).error().Text(), "json: unsupported value: +Inf");
  EXPECT_EQ(FormatFloat(-HUGE_VAL).error().Text(), "json: unsupported value: -Inf");
}

TEST(StringEscaping, Table) {
  struct Case {
    std::string in;
    bool html;
    const char* want;
  } cases[] = {
      {"plain", true, R"("plain")"},
      {"a\"b\\c", true, R"("a\"b\\c")"},
      {"\n\r\t\b\f", true, R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), true, R"("\u0000\u0001\u001f")"},
      {"\x7f", true, "\"\x7f\""},
      {"<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"<a&b>", false, R"("<a&b>")"},
      {"x\u2028y\u2029", false, R"("x\u2028y\u2029")"},
      {"é 😀 °C", true, "\"é 😀 °C\""},
      // Bytes that are not UTF-8 become U+FFFD, one per byte.
      {"\xff", true, R"("\ufffd")"},
      {"a\xc3", true, R"("a\ufffd")"},
      {"\xc0\xaf", true, R"("\ufffd\ufffd")"},           // overlong "/"
      {"\xed\xa0\x80", true, R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xf4\x90\x80\x80", true, R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x82", true, R"("\ufffd\ufffd")"},                       // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in, c.html), c.want) << c.in;
}

// The mix of types checks which Put overload is picked: uint8_t{7} must come out as the number 7
// and not as a character, and a string literal must reach the const char* overload, as it would
// otherwise convert to bool.
TEST(Writer, RecordsKeepDeclaredOrderCompact) {
  std::string out;
  Writer w(&out);
  w.BeginObject()
      .Member("level", "Error")
      .Member("msg", std::string("disk <full>"))
      .Member("time", "2024-05-01T13:45:10+0200")
      .Member("count", uint8_t{7})
      .Member("delta", int64_t{-3})
      .Member("ok", true)
      .Member("tags", std::vector<std::string>{"a", "b"})
      .Member("empty", std::vector<std::string>{})
      .Key("none")
      .Null()
      .EndObject();
  ASSERT_TRUE(w.Finish());
  EXPECT_EQ(out,
            R"({"level":"Error","msg":"disk \u003cfull\u003e","time":"2024-05-01T13:45:10+0200","count":7,)"
            R"("delta":-3,"ok":true,"tags":["a","b"],"empty":[],"none":null})");
}

// One document is written in three layouts. In the second, the prefix ">" is missing before the
// opening brace, as that is no new line, but stands before the closing one.
TEST(Writer, IndentationPrefixAndTrailingNewline) {
  struct Case {
    WriteOptions options;
    const char* want;
  } cases[] = {
      {WriteOptions::Indented(), "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": []\n}"},
      {{.escape_html = true, .prefix = ">", .indent = "\t", .trailing_newline = true},
       "{\n>\t\"a\": [\n>\t\t1,\n>\t\t{}\n>\t],\n>\t\"b\": []\n>}\n"},
      {{.trailing_newline = true}, "{\"a\":[1,{}],\"b\":[]}\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer w(&out, c.options);
    w.BeginObject().Key("a").BeginArray().Int(1).BeginObject().EndObject().EndArray();
    w.Key("b").BeginArray().EndArray().EndObject();
    ASSERT_TRUE(w.Finish());
    EXPECT_EQ(out, c.want);
  }
}

// Most cases write some text before they fail, so the check on "kept" covers the cut back to the
// old length and not just the error.
TEST(Writer, FailureLeavesTheStringAsItWas) {
  struct Case {
    const char* name;
    void (*write)(Writer&);
  } cases[] = {
      {"NaN member", [](Writer& w) { w.BeginObject().Member("x", 1.0).Member("y", std::nan("")).EndObject(); }},
      {"year 10000",
       [](Writer& w) { w.BeginArray().Time(base::Time::Unix(253402300800, 0)).EndArray(); }},
      {"unclosed", [](Writer& w) { w.BeginArray().Int(1); }},
      {"member without key", [](Writer& w) { w.BeginObject().Int(1).EndObject(); }},
      {"two top-level values", [](Writer& w) { w.Int(1).Int(2); }},
      {"nothing", [](Writer&) {}},
      {"invalid raw", [](Writer& w) { w.BeginArray().Raw("{\"a\":}").EndArray(); }},
      {"empty raw", [](Writer& w) { w.Raw(""); }},
  };
  for (const auto& c : cases) {
    std::string out = "kept";
    Writer w(&out);
    c.write(w);
    EXPECT_FALSE(w.Finish()) << c.name;
    EXPECT_EQ(out, "kept") << c.name;
  }
}

TEST(Writer, RawIsCompactedEscapedAndKeepsLiterals) {
  std::string out;
  Writer w(&out);
  w.BeginArray().Raw(" { \"k<\" : [ 1.50 , 1e2, -0, \"a&b\\\"\\u00e9\" ] , \"e\" : { } } ").Raw("null").EndArray();
  ASSERT_TRUE(w.Finish());
  EXPECT_EQ(out, R"([{"k\u003c":[1.50,1e2,-0,"a\u0026b\"\u00e9"],"e":{}},null])");

  std::string indented;
  Writer wi(&indented, WriteOptions::Indented());
  wi.BeginObject().MemberRaw("cfg", R"({"a":[1,2]})").EndObject();
  ASSERT_TRUE(wi.Finish());
  EXPECT_EQ(indented, "{\n  \"cfg\": {\n    \"a\": [\n      1,\n      2\n    ]\n  }\n}");
}

// The expected text has no comma before "kept": a skipped member must leave the separator state
// untouched.
TEST(Writer, OmitEmptySkipsZeroValues) {
  std::string out;
  Writer w(&out);
  w.BeginObject()
      .MemberOmitEmpty("s", std::string())
      .MemberOmitEmpty("n", 0)
      .MemberOmitEmpty("f", 0.0)
      .MemberOmitEmpty("b", false)
      .MemberOmitEmpty("l", std::vector<std::string>{})
      .MemberOmitEmpty("v", base::Value())
      .MemberOmitEmpty("d", base::Duration{})
      .MemberOmitEmpty("kept", 5)
      .MemberOmitEmpty("text", "x")
      .EndObject();
  ASSERT_TRUE(w.Finish());
  EXPECT_EQ(out, R"({"kept":5,"text":"x"})");
}

// An offset of 7200 seconds turns 10:00 UTC into 12:00 with +02:00, and the negative one of 19800
// seconds moves the first nanosecond of 1970 into the previous day.
TEST(TimeText, NanosecondsTrimmedAndZone) {
  struct Case {
    base::Time t;
    const char* want;
  } cases[] = {
      {base::Time::UnixMilli(1714557600250), "2024-05-01T10:00:00.25Z"},
      {base::Time::Unix(1714557600, 0), "2024-05-01T10:00:00Z"},
      {base::Time::Unix(1714557600, 123456789).InZone(7200, "CEST"), "2024-05-01T12:00:00.123456789+02:00"},
      {base::Time::Unix(0, 1).InZone(-(5 * 3600 + 30 * 60), ""), "1969-12-31T18:30:00.000000001-05:30"},
      {base::Time(), "0001-01-01T00:00:00Z"},
      {base::Time::Unix(-62167219200, 0), "0000-01-01T00:00:00Z"},
      {base::Time::Unix(253402300799, 0), "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendTime(&out, c.t)) << c.want;
    EXPECT_EQ(out, c.want);
  }
  // These are one second before year 0 and one second after year 9999, next to the last two
  // accepted rows.
  for (int64_t outside : {int64_t{-62167219201}, int64_t{253402300800}}) {
    std::string out;
    EXPECT_FALSE(AppendTime(&out, base::Time::Unix(outside, 0))) << outside;
    EXPECT_EQ(out, "");
  }
}

}  // namespace
}  // namespace vaxo::platform::json
