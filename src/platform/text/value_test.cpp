/*
 * Pins the printed forms of dynamic values and their conversion to a double. Each table row pairs
 * a value with the exact result expected, and the printed or quoted text doubles as documentation
 * of the format.
 */
#include "platform/text/value.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace vaxo::platform::text {
namespace {

using base::Duration;
using base::Time;
using base::Value;
using base::ValueList;
using base::ValueMap;

// The first map is written with b before a, yet must print a first, which shows that the order
// comes from the keys and not from insertion. The row with 18446744073709551615, the largest
// 64-bit unsigned number, would come out negative if it passed through a signed integer.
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

// A time prints in the default time text, also inside a list.
TEST(FormatValue, Time) {
  // The second argument is in nanoseconds: 250000000 of them print as .25, without trailing zeros.
  const Time t = Time::Unix(1714557600, 250000000);  // 2024-05-01 10:00:00.25 UTC
  EXPECT_EQ(FormatValue(Value(t)), "2024-05-01 10:00:00.25 +0000 UTC");
  // The zone offset is in seconds, so 7200 moves the shown hour from 10 to 12 while the instant
  // stays the same. A default Time prints as the first day of year 1.
  EXPECT_EQ(FormatValue(Value(ValueList{Value(t.InZone(7200, "CEST")), Value(Time())})),
            "[2024-05-01 12:00:00.25 +0200 CEST 0001-01-01 00:00:00 +0000 UTC]");
}

TEST(QuoteValue, TextQuotedListsItemByItem) {
  EXPECT_EQ(QuoteValue(Value("a\"b")), R"("a\"b")");
  EXPECT_EQ(QuoteValue(Value(ValueList{"a", "b"})), R"(["a" "b"])");
  // The number in the list gets no quotes; those belong to text and bytes.
  EXPECT_EQ(QuoteValue(Value(ValueList{"x", 5})), R"(["x" 5])");
  // Bytes are quoted as text here, where FormatValue would list them as decimal numbers.
  EXPECT_EQ(QuoteValue(Value(base::Bytes{'h', 0})), R"("h\x00")");
  EXPECT_EQ(QuoteValue(Value(1e6)), "1e+06");
}

// The largest unsigned value has no exact double; the expected literal rounds the same way, to
// 2^64, so the comparison holds. The text " 1" is refused because leading white space is not
// skipped.
TEST(ToFloat, LenientNumbers) {
  const struct {
    Value v;
    std::optional<double> want;
  } cases[] = {
      {Value(), 0.0},
      {Value(true), 1.0},
      {Value(false), 0.0},
      {Value(int64_t{-7}), -7.0},
      {Value(uint64_t{18446744073709551615u}), 18446744073709551615.0},
      {Value(2.5), 2.5},
      {Value("1e3"), 1000.0},
      {Value(" 1"), std::nullopt},
      {Value("abc"), std::nullopt},
      {Value(ValueList{1}), std::nullopt},
      {Value(Duration::Seconds(1)), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ToFloat(c.v), c.want) << FormatValue(c.v);
  auto inf = ToFloat(Value("-Inf"));
  // Stops the test on an empty result, since the next line dereferences it.
  ASSERT_TRUE(inf);
  EXPECT_TRUE(std::isinf(*inf) && *inf < 0);
}

}  // namespace
}  // namespace vaxo::platform::text
