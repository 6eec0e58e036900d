/*
 * Checks how a Metric parses, classifies, converts and prints its content, mostly through tables
 * that pair an input with the wanted outcome. Rows that go through a Metric each get a fresh one,
 * so no row depends on an earlier one. Two opposite failure rules run through the parser tests: a
 * failed value parser overwrites the old value with the zero of its own kind, while a failed time
 * parser leaves the old time alone. The remaining tests fix the kind names, the refusal to convert
 * between kinds, and the exact text forms.
 */
#include "metric/metric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/timefmt/timefmt.h"

namespace vaxo::metric {
namespace {

namespace base = platform::base;
namespace timefmt = platform::timefmt;

TEST(MetricParseTest, Numbers) {
  struct Case {
    const char* text;
    bool ok;
    double want;  // the value left behind, also on failure
  };
  // The wanted numbers are exact in binary floating point, so plain equality is enough. The
  // hexadecimal row reads as 1.5 times 2 to the power 3, which is 12.
  const Case cases[] = {
      {"1e3", true, 1000},    {"-2.5", true, -2.5},   {"0x1.8p3", true, 12},  {"+.5E1", true, 5},
      {" 1.5", false, 0},     {"1.5 ", false, 0},     {"", false, 0},         {"12abc", false, 0},
      {"1e400", false, 0},    {"1_000", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Metric m;
    // Starts from a text, so that finding a number after a failed parse proves the old value was
    // replaced and not merely kept.
    m.SetVal(std::string("before"));
    auto st = m.ParseValNum(c.text);
    EXPECT_EQ(st.has_value(), c.ok);
    ASSERT_TRUE(m.IsNum());  // a failed parse still leaves a number
    EXPECT_EQ(m.AsNum().first, c.want);
  }
  // Infinity and NaN stand outside the table: NaN compares unequal even to itself, so the equality
  // check in the loop could not confirm it.
  Metric m;
  ASSERT_TRUE(m.ParseValNum("-Infinity"));
  EXPECT_TRUE(std::isinf(m.AsNum().first));
  ASSERT_TRUE(m.ParseValNum("NaN"));
  EXPECT_TRUE(std::isnan(m.AsNum().first));
  // The table only shows that this text fails; here the message must also tell a range error from
  // a syntax error.
  EXPECT_TRUE(m.ParseValNum("1e400").error().Contains("out of range"));
}

TEST(MetricParseTest, Booleans) {
  struct Case {
    const char* text;
    bool ok;
    bool want;
  };
  const Case cases[] = {
      {"1", true, true},   {"t", true, true},    {"T", true, true},    {"TRUE", true, true},
      {"True", true, true}, {"true", true, true}, {"0", true, false},   {"F", true, false},
      {"False", true, false}, {"yes", false, false}, {"tRUE", false, false}, {" true", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Metric m;
    // Starts from true, because a failed parse must leave false; starting from false would hide a
    // parser that left the value untouched.
    m.SetVal(true);
    EXPECT_EQ(m.ParseValBool(c.text).has_value(), c.ok);
    ASSERT_TRUE(m.IsBool());
    EXPECT_EQ(m.AsBool().first, c.want);
  }
}

TEST(MetricParseTest, Positions) {
  struct Case {
    const char* text;
    bool ok;
    LatLon want;
  };
  // White space is accepted only at both ends and before a number. The rows with a blank before
  // the comma or the closing bracket keep the parser from becoming more lenient unnoticed.
  const Case cases[] = {
      {"[1.5,2.5]", true, {1.5, 2.5}},
      {"  [1.5, 2.5]  ", true, {1.5, 2.5}},  // trimmed; a blank may precede a number
      {"[ \t1.5,\t-2.5]", true, {1.5, -2.5}},
      {"[1.5,2.5]abc", true, {1.5, 2.5}},   // text after the bracket is ignored
      {"[52.520000,13.405000]", true, {52.52, 13.405}},
      {"[1.5 ,2.5]", false, {}},            // no blank before the comma
      {"[1.5,2.5 ]", false, {}},            // nor before the closing bracket
      {"[1.5,2.5", false, {}},              // the closing bracket is required
      {"1.5,2.5", false, {}},
      {"[]", false, {}},
      {"[x,1]", false, {}},
      {"[1;2]", false, {}},
      {"[1,2,3]", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Metric m;
    // Starts from a number, so the kind check after a failed parse shows that the value became a
    // position.
    m.SetVal(3.0);
    EXPECT_EQ(m.ParseValLatLon(c.text).has_value(), c.ok);
    ASSERT_TRUE(m.IsLatLon());  // a failed parse leaves (0, 0)
    EXPECT_EQ(m.AsLatLon().first, c.want);
  }
}

TEST(MetricParseTest, TimesKeepTheGivenOffsetAndChangeNothingOnFailure) {
  struct Case {
    const char* text;
    // A pointer to the member function lets one table drive both ISO 8601 readers.
    base::Status (Metric::*parse)(std::string_view);
    int64_t want_ms;     // 0: the parse fails
    int32_t want_offset;
  };
  const auto iso = &Metric::ParseTimeISO8601;
  const auto old = &Metric::ParseTimeISO8601Deprecated;
  // The wanted milliseconds are the instant in UTC. For example, 13:45:07+02:00 is 11:45:07 UTC,
  // and 3:45:07-01:30 is 05:15:07 UTC. The offset column is in seconds east of UTC, so -01:30 is
  // -5400.
  const Case cases[] = {
      {"2024-05-01T13:45:07+02:00", iso, 1714563907000, 7200},
      {"2024-05-01T3:45:07-01:30", iso, 1714540507000, -5400},
      {"2024-05-01T13:45:07.5+00:00", iso, 1714571107500, 0},
      {"2024-05-01T13:45:07,25+00:00", iso, 1714571107250, 0},
      {"2024-05-01T13:45:07Z", iso, 0, 0},
      {"2024-05-01T13:45:07+0200", iso, 0, 0},
      {"2024-13-01T13:45:07+02:00", iso, 0, 0},
      {"2024-05-01T24:00:00+02:00", iso, 0, 0},
      {"2024-05-01T13:45:60+02:00", iso, 0, 0},
      {"2024-05-01T13:45:07+02:00x", iso, 0, 0},
      {"24-05-01T13:45:07+02:00", iso, 0, 0},
      {"2024-05-01T13:45:07.123+0200", old, 1714563907123, 7200},
      {"2024-05-01T13:45:07.123Z", old, 1714571107123, 0},
      {"2024-05-01T13:45:07.12Z", old, 0, 0},
      {"2024-05-01T13:45:07.123+02:00", old, 0, 0},
      {"2024-05-01T13:45:07+0200", old, 0, 0},
  };
  // Differs from the zero time of a new Metric, so a parser that reset the time on failure would
  // be caught as well.
  const base::Time before = base::Time::UnixMilli(42);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Metric m;
    m.SetTime(before);
    auto st = (m.*c.parse)(c.text);
    // Zero marks a failing row, so a successful parse of exactly 1970-01-01T00:00:00Z cannot be
    // listed in this table.
    if (c.want_ms == 0) {
      EXPECT_FALSE(st.has_value());
      EXPECT_TRUE(m.Time() == before);
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(m.Time().UnixMilliseconds(), c.want_ms);
    // The offset is compared separately because the millisecond count is the same in every zone
    // and would not reveal a lost offset.
    EXPECT_EQ(m.Time().Offset(), c.want_offset);
  }
}

TEST(MetricParseTest, EpochTextsAreShownInLocalTime) {
  struct Case {
    const char* text;
    base::Status (Metric::*parse)(std::string_view);
    bool ok;
    int64_t want_ms;
  };
  const auto milli = &Metric::ParseTimeUnixMilli;
  const auto stamp = &Metric::ParseTimeStamp;
  // The two long numbers are the largest signed 64-bit value and the one after it, which must fail
  // and not wrap around. The text -1000 appears twice because the outcome depends on the parser: a
  // count for the first, a malformed date for the second.
  const Case cases[] = {
      {"1500", milli, true, 1500},
      {"-1000", milli, true, -1000},  // before 1970
      {"+7", milli, true, 7},
      {"9223372036854775807", milli, true, INT64_MAX},
      {"9223372036854775808", milli, false, 0},
      {"1.5", milli, false, 0},
      {"", milli, false, 0},
      {"1500", stamp, true, 1500},
      {"-1000", stamp, false, 0},  // goes to the ISO 8601 reader
      {"2024-05-01T13:45:07+02:00", stamp, true, 1714563907000},
      {"2024-05-01T13:45:07Z", stamp, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Metric m;
    auto st = (m.*c.parse)(c.text);
    ASSERT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(m.Time().IsZero());
      continue;
    }
    EXPECT_EQ(m.Time().UnixMilliseconds(), c.want_ms);
    // Rows read as a count must carry the local offset. The date row given to ParseTimeStamp keeps
    // its written offset and is left out; -1000 contains a hyphen too, but is still checked
    // because it goes to ParseTimeUnixMilli.
    if (std::string_view(c.text).find('-') == std::string_view::npos || c.parse == milli) {
      // Comparing with Local() instead of a fixed number keeps the test independent of the
      // machine's time zone.
      EXPECT_EQ(m.Time().Offset(), m.Time().Local().Offset());
    }
  }
}

TEST(MetricTest, KindsAndTheirNames) {
  struct Case {
    Any value;
    int type;
    const char* name;
    const char* shown;  // the value part of String()
  };
  // Only a signed 64-bit integer gets its own name while its code stays 0; the unsigned one is
  // reported as nil although its text is still 7. The last two rows show SetVal normalising a
  // dynamic float to a number and a dynamic null to empty.
  const Case cases[] = {
      {Any(), kTypeNil, "nil", "<nil>"},
      {Any(1e6), kTypeNum, "number", "1e+06"},
      {Any(2.5e-5), kTypeNum, "number", "2.5e-05"},
      {Any(123456.7), kTypeNum, "number", "123456.7"},
      {Any(true), kTypeBool, "bool", "true"},
      {Any(std::string("12")), kTypeString, "string", "12"},
      {Any(LatLon{52.52, 13.405}), kTypeLatLon, "latlon", "{52.52 13.405}"},
      {Any(base::Value(int64_t{7})), kTypeNil, "int64", "7"},
      {Any(base::Value(uint64_t{7})), kTypeNil, "nil", "7"},
      {Any(base::Value(2.5)), kTypeNum, "number", "2.5"},  // a dynamic float is a number
      {Any(base::Value()), kTypeNil, "nil", "<nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metric m;
    m.SetVal(c.value);
    EXPECT_EQ(m.Type(), c.type);
    EXPECT_EQ(m.TypeAsString(), c.name);
    EXPECT_EQ(FormatAny(m.Data()), c.shown);
  }
}

TEST(MetricTest, ReadersDoNotConvertBetweenKinds) {
  Metric num;
  num.SetVal(12.0);
  EXPECT_EQ(num.AsString(), std::make_pair(std::string(), false));
  EXPECT_EQ(num.AsBool(), std::make_pair(false, false));
  EXPECT_EQ(num.AsLatLonPair(), std::make_tuple(0.0, 0.0, false));

  Metric txt;
  txt.SetVal("12");
  EXPECT_EQ(txt.AsNum(), std::make_pair(0.0, false));
  EXPECT_EQ(txt.AsString(), std::make_pair(std::string("12"), true));

  Metric integer;
  // An integer is not turned into a float, so the number readers must refuse it even though 12
  // would fit exactly.
  integer.SetVal(int64_t{12});
  EXPECT_FALSE(integer.IsNum());
  EXPECT_EQ(integer.AsNum(), std::make_pair(0.0, false));

  Metric pos;
  pos.SetValLatLonPair(1, -2);
  EXPECT_EQ(pos.AsLatLonPair(), std::make_tuple(1.0, -2.0, true));
  EXPECT_FALSE(pos.IsNum());
}

TEST(MetricTest, ToValue) {
  using base::Value;
  struct Case {
    Any in;
    Value list;  // positions as a list
    Value text;  // positions as their text
  } cases[] = {
      {Any(), Value(), Value()},
      {Any(21.5), Value(21.5), Value(21.5)},
      {Any(true), Value(true), Value(true)},
      {Any(std::string("on")), Value("on"), Value("on")},
      {Any(LatLon{52.52, 13.405}), Value(base::ValueList{Value(52.52), Value(13.405)}), Value("[52.520000,13.405000]")},
      {Any(Value(int64_t{-7})), Value(int64_t{-7}), Value(int64_t{-7})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToValue(c.in), c.list) << FormatAny(c.in);
    EXPECT_EQ(ToValue(c.in, PositionForm::kText), c.text) << FormatAny(c.in);
  }
}

TEST(MetricTest, TextForms) {
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the comma inside the braces.
  EXPECT_EQ((LatLon{1, -2}).String(), "[1.000000,-2.000000]");
  EXPECT_EQ((LatLon{52.52, 13.405}).String(), "[52.520000,13.405000]");

  Metric m;
  // The 900 million nanoseconds show that the fraction is cut off and not rounded: 45:07.9 is
  // written as 45:07.
  m.SetTime(timefmt::DateUTC(2024, 5, 1, 11, 45, 7, 900000000)).SetVal(1e6);
  EXPECT_EQ(m.TimeAsISO8601(), "2024-05-01T11:45:07+00:00");  // never Z, whole seconds
  EXPECT_TRUE(m.TimeAsUTC().Equal(m.Time()));

  ASSERT_TRUE(m.ParseTimeISO8601("2024-05-01T13:45:07+02:00"));
  EXPECT_EQ(m.TimeAsISO8601(), "2024-05-01T13:45:07+02:00");
  EXPECT_EQ(m.TimeAsUTC().Offset(), 0);
  const std::string rule(42, '-');
  // The text opens with a line break and ends with a line break and a tab, so both belong to the
  // expected value.
  EXPECT_EQ(m.String(), "\n\t" + rule + "\n\tTime: 2024-05-01T13:45:07+02:00\n\tValue: 1e+06\n\t" + rule + "\n\t");
}

}  // namespace
}  // namespace vaxo::metric
