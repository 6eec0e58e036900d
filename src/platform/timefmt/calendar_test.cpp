/*
 * Checks the conversions between day numbers and calendar dates, the leap-year rules, the split of
 * an instant into fields, and the constructors that accept out-of-range fields. Fixed pairs tie
 * the day count to known dates, and a walk over the years 1 to 9999 then holds both directions
 * against a plain counter. The normalising test compares through Format, so a failure there can
 * come from the formatter as well as from the date arithmetic.
 */
#include <gtest/gtest.h>

#include "platform/timefmt/timefmt.h"

namespace vaxo::platform::timefmt {
namespace {

using base::Time;

TEST(Calendar, KnownDays) {
  struct Case {
    int64_t year;
    int month, day;
    int64_t days;  // since 1970-01-01
  };
  // 2000-03-01 and 1600-02-29 are the first and the last day of a 400-year era, where an
  // off-by-one in the era split would show. The dates before 1970 need division that rounds down.
  const Case cases[] = {
      {1970, 1, 1, 0},       {1969, 12, 31, -1},      {2000, 3, 1, 11017},   {2024, 2, 29, 19782},
      {1, 1, 1, -719162},    {9999, 12, 31, 2932896}, {0, 12, 31, -719163}, {1600, 2, 29, -135081},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
    CivilDate d = CivilFromDays(c.days);
    EXPECT_EQ(d.year, c.year);
    EXPECT_EQ(d.month, c.month);
    EXPECT_EQ(d.day, c.day);
  }
}

// Walks every day from year 1 to 9999 with a plain day counter and checks both conversions on each.
TEST(Calendar, EveryDayFromYearOneTo9999) {
  int64_t days = DaysFromCivil(1, 1, 1);
  for (int64_t y = 1; y <= 9999; ++y) {
    for (int m = 1; m <= 12; ++m) {
      for (int d = 1; d <= DaysInMonth(y, m); ++d, ++days) {
        CivilDate c = CivilFromDays(days);
        if (c.year != y || c.month != m || c.day != d || DaysFromCivil(y, m, d) != days) {
          // FAIL leaves the test at the first wrong day, so one mistake does not print millions of
          // lines.
          FAIL() << "day " << days << " is " << c.year << "-" << c.month << "-" << c.day << ", want " << y << "-"
                 << m << "-" << d;
        }
      }
    }
  }
  EXPECT_EQ(days, DaysFromCivil(10000, 1, 1));
}

TEST(Calendar, LeapYears) {
  // Year 0 is divisible by 400 and so a leap year.
  for (int64_t y : {2024, 2000, 1600, 4, 0, -4}) EXPECT_TRUE(IsLeapYear(y)) << y;
  for (int64_t y : {2023, 1900, 2100, 1, -1}) EXPECT_FALSE(IsLeapYear(y)) << y;
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  EXPECT_EQ(DaysInMonth(1900, 2), 28);
  EXPECT_EQ(DaysInMonth(2024, 4), 30);
}

TEST(Calendar, FieldsOfShownZone) {
  // 2024-12-31T23:30:00Z shown two hours east is already the first day of 2025, a Wednesday.
  Fields f = FieldsOf(Time::Unix(1735687800, 7).InZone(7200, ""));
  EXPECT_EQ(f.year, 2025);
  EXPECT_EQ(f.month, 1);
  EXPECT_EQ(f.day, 1);
  EXPECT_EQ(f.hour, 1);
  EXPECT_EQ(f.minute, 30);
  EXPECT_EQ(f.nanosecond, 7);
  // Weekdays count from Sunday as 0: this is day 20089, and (20089 + 4) mod 7 is 3.
  EXPECT_EQ(f.weekday, 3);
  EXPECT_EQ(f.year_day, 1);
  // One second before the epoch, and the zero Time (year 1 began on a Monday).
  Fields before = FieldsOf(Time::Unix(-1, 0));
  // Second -1 falls on day -1 with 86399 seconds gone, hence 23:59:59.
  EXPECT_EQ(before.year, 1969);
  EXPECT_EQ(before.second, 59);
  EXPECT_EQ(before.year_day, 365);
  EXPECT_EQ(before.weekday, 3);
  EXPECT_EQ(FieldsOf(Time()).weekday, 1);
}

TEST(Calendar, DateNormalisesFields) {
  struct Case {
    int64_t y, mo, d, h, mi, s, ns;
    std::string_view want;
  };
  // Month -11 is 12 months before January 2024: the zero-based month is -12, which carries one
  // whole year back and leaves January 2023.
  const Case cases[] = {
      {2024, 13, 1, 0, 0, 0, 0, "2025-01-01T00:00:00Z"},
      {2024, 0, 1, 0, 0, 0, 0, "2023-12-01T00:00:00Z"},
      {2024, -11, 1, 0, 0, 0, 0, "2023-01-01T00:00:00Z"},
      {2024, 10, 32, 0, 0, 0, 0, "2024-11-01T00:00:00Z"},
      {2024, 3, 0, 0, 0, 0, 0, "2024-02-29T00:00:00Z"},
      {2024, 1, 1, 0, 0, -1, 0, "2023-12-31T23:59:59Z"},
      {2024, 1, 1, 24, 60, 60, 0, "2024-01-02T01:01:00Z"},
      {2024, 1, 1, 0, 0, 0, 1500000000, "2024-01-01T00:00:01.5Z"},
      {2024, 1, 1, 0, 0, 0, -1, "2023-12-31T23:59:59.999999999Z"},
      {1, 1, 1, 0, 0, 0, 0, "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Format(DateUTC(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ns), kRFC3339Nano), c.want) << c.want;
  }
  EXPECT_TRUE(DateUTC(1, 1, 1, 0, 0, 0, 0) == Time().UTC());
  Time east = Date(2024, 5, 1, 13, 45, 10, 0, 7200, "CEST");
  EXPECT_EQ(east.UnixSec(), 1714563910);
  EXPECT_EQ(east.ZoneName(), "CEST");
}

}  // namespace
}  // namespace vaxo::platform::timefmt
