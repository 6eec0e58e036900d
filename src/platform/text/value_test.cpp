#include "platform/text/value.h"

#include <string>

#include <gtest/gtest.h>

namespace vaxo::platform::text {
namespace {

using base::Duration;
using base::Time;
using base::Value;
using base::ValueList;
using base::ValueMap;

TEST(FormatValue, Table) {
  const struct {
    Value v;
    const char* want;
  } cases[] = {
      {Value(), "<nil>"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(-5), "-5"},
      {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(1e6), "1e+06"},
      {Value(21.5), "21.5"},
      {Value("a b"), "a b"},
      {Value(ValueList{"a", "b", "c"}), "[a b c]"},
      {Value(ValueList{1, 2.5, nullptr, true}), "[1 2.5 <nil> true]"},
      {Value(ValueList{Value(ValueList{1, 2}), 3}), "[[1 2] 3]"},
      {Value(ValueList{}), "[]"},
      {Value(ValueMap{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Value(ValueMap{{"m", Value(ValueMap{{"k", "v"}})}, {"l", Value(ValueList{1e-5})}}), "map[l:[1e-05] m:map[k:v]]"},
      {Value(ValueMap{}), "map[]"},
      {Value(base::Bytes{104, 105}), "[104 105]"},
      {Value(Duration::Minutes(90)), "1h30m0s"},
      {Value(ValueList{Duration::Milliseconds(100), Duration{}}), "[100ms 0s]"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.want) << c.want;
}

TEST(FormatTime, DefaultText) {
  const Time may1 = Time::Unix(1714557600, 0);  // 2024-05-01 10:00:00 UTC
  const struct {
    Time t;
    const char* want;
  } cases[] = {
      {may1, "2024-05-01 10:00:00 +0000 UTC"},
      {Time::Unix(1714557600, 250000000), "2024-05-01 10:00:00.25 +0000 UTC"},
      {Time::Unix(1714557600, 1), "2024-05-01 10:00:00.000000001 +0000 UTC"},
      {may1.InZone(7200, "CEST"), "2024-05-01 12:00:00 +0200 CEST"},
      {may1.InZone(-25200, ""), "2024-05-01 03:00:00 -0700 -0700"},
      {may1.InZone(-12600, "NST"), "2024-05-01 06:30:00 -0330 NST"},
      {may1.InZone(-36000, "HST"), "2024-05-01 00:00:00 -1000 HST"},
      {may1.InZone(-39600, "SST"), "2024-04-30 23:00:00 -1100 SST"},
      {Time::Unix(1709164800, 0), "2024-02-29 00:00:00 +0000 UTC"},
      {Time::Unix(-1, 0), "1969-12-31 23:59:59 +0000 UTC"},
      {Time(), "0001-01-01 00:00:00 +0000 UTC"},
      {Time::Unix(253402300799, 0), "9999-12-31 23:59:59 +0000 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTime(c.t), c.want) << c.want;
  EXPECT_EQ(FormatValue(Value(ValueList{Value(may1)})), "[2024-05-01 10:00:00 +0000 UTC]");
}

TEST(QuoteValue, TextQuotedListsItemByItem) {
  EXPECT_EQ(QuoteValue(Value("a\"b")), R"("a\"b")");
  EXPECT_EQ(QuoteValue(Value(ValueList{"a", "b"})), R"(["a" "b"])");
  EXPECT_EQ(QuoteValue(Value(ValueList{"x", 5})), R"(["x" 5])");
  EXPECT_EQ(QuoteValue(Value(base::Bytes{'h', 0})), R"("h\x00")");
  EXPECT_EQ(QuoteValue(Value(1e6)), "1e+06");
}

}  // namespace
}  // namespace vaxo::platform::text
