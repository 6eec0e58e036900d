/*
 * Checks Format by rendering fixed instants and comparing the whole text. One table holds most
 * cases, each row pairing an instant with a layout, written out or taken from a named constant,
 * and the expected result. It covers padding, offsets, fractions, literal text that resembles an
 * element, the 12-hour clock and the ends of the calendar. A separate test looks at the optional
 * fraction in the default text.
 */
#include <gtest/gtest.h>

#include "platform/timefmt/timefmt.h"

namespace vaxo::platform::timefmt {
namespace {

using base::Time;

constexpr int32_t kHour = 3600;

// Instants are given as Unix seconds so that the formatter is checked against the calendar independently.
Time At(int64_t unix_sec, int32_t nsec, int32_t offset, std::string_view zone) {
  // The offset moves the wall clock shown, not the instant: 1714557600 reads 10:00 at offset 0 and
  // 12:00 at 7200.
  return Time::Unix(unix_sec, nsec).InZone(offset, zone);
}

TEST(Format, Layouts) {
  // Layout elements are spelled with the parts of this very instant, so formatting it gives back
  // the layout except where padding or a Z form comes in.
  const Time ref = At(1136239445, 0, -7 * kHour, "MST");                   // Mon 2 Jan 2006 15:04:05 MST
  const Time may_utc = At(1714557600, 0, 0, "UTC");                         // 2024-05-01 10:00:00 UTC
  const Time may_quarter = At(1714557600, 250000000, 0, "UTC");
  // Without a zone name the zone element falls back to the offset, which is why the default text
  // shows +0200 twice for this time.
  const Time may_plus2 = At(1714563910, 0, 2 * kHour, "");                  // 13:45:10 +02:00, no name
  const Time may_cest = At(1714557600, 500000000, 2 * kHour, "CEST");
  const Time afternoon = At(1709647629, 0, 0, "UTC");                       // 2024-03-05 14:07:09 UTC
  // The digits make cutting visible: six places must give .123456, where rounding would give
  // .123457.
  const Time rotated = At(1714563910, 123456789, 0, "UTC");
  // Seconds in the offset show what each precision drops: the hour-only form gives -05, without
  // rounding toward -06.
  const Time odd_offset = At(1714557600, 0, -(5 * kHour + 30 * 60 + 15), "");
  struct Case {
    Time t;
    std::string_view layout;
    std::string_view want;
  };
  // Some rows guard the layout scan itself. "_2006" must keep its underscore and still yield the
  // year, and a twelve-digit fraction must be filled with zeros after the ninth digit. In ".9 .0"
  // both elements ask for one digit, so both give .1 here.
  const Case cases[] = {
      {ref, "Mon Jan _2 15:04:05 MST 2006", "Mon Jan  2 15:04:05 MST 2006"},
      {ref, "Monday January 2 3:4:5 PM pm 06 002 __2 1/2", "Monday January 2 3:4:5 PM pm 06 002   2 1/2"},
      {ref, "-07 -0700 -07:00 -070000 -07:00:00 Z07:00", "-07 -0700 -07:00 -070000 -07:00:00 -07:00"},
      {ref, "_2006 2006_01_02", "_2006 2006_01_02"},
      {may_plus2, kOffsetTime, "2024-05-01T13:45:10+0200"},
      {may_utc, kOffsetTime, "2024-05-01T10:00:00+0000"},
      {Time(), kOffsetTime, "0001-01-01T00:00:00+0000"},
      {may_plus2, kOffsetColonTime, "2024-05-01T13:45:10+02:00"},
      {may_utc, kOffsetColonTime, "2024-05-01T10:00:00+00:00"},
      {may_quarter, kRFC3339Nano, "2024-05-01T10:00:00.25Z"},
      {may_utc, kRFC3339Nano, "2024-05-01T10:00:00Z"},
      {Time(), kRFC3339Nano, "0001-01-01T00:00:00Z"},
      {may_utc, kRFC3339, "2024-05-01T10:00:00Z"},
      {may_plus2, kRFC3339, "2024-05-01T13:45:10+02:00"},
      {may_plus2, kRFC3339Milli, "2024-05-01T13:45:10.000+02:00"},
      {rotated, kRFC3339Milli, "2024-05-01T11:45:10.123Z"},
      {afternoon, kDateTime12Hour, "2024-03-05 02:07:09 PM UTC"},
      {At(1773479100, 0, 0, "UTC"), kDateTime, "2026-03-14 09:05:00"},
      {may_utc, kDateTimeT, "2024-05-01T10:00:00"},
      {may_utc, kCompactUTC, "20240501T100000Z"},
      {may_utc, kZuluLabel, "2024-05-01T10:00:00Z"},
      {may_utc, kDefaultTimeText, "2024-05-01 10:00:00 +0000 UTC"},
      {may_cest, kDefaultTimeText, "2024-05-01 12:00:00.5 +0200 CEST"},
      {may_plus2, kDefaultTimeText, "2024-05-01 13:45:10 +0200 +0200"},
      {rotated, kFileStamp, "2024-05-01T11-45-10.123"},
      {At(1714563910, 0, 0, "UTC"), kFileStamp, "2024-05-01T11-45-10.000"},
      {rotated, kMilliOffsetTime, "2024-05-01T11:45:10.123Z"},
      {rotated, "15:04:05.000000 15:04:05,999 .9 .0", "11:45:10.123456 11:45:10,123 .1 .1"},
      {rotated, "05.000000000000", "10.123456789000"},
      {odd_offset, "-07:00:00 Z070000 -07", "-05:30:15 -053015 -05"},
      {may_utc, kRangeMinute, "2024-05-01:10:00"},
      {may_utc, kDate, "2024-05-01"},
      // Literal digits that are no element stay as they are; "_15_00" is a literal underscore each time.
      {may_utc, "2006-01-02/2006-01-02_15_00.csv", "2024-05-01/2024-05-01_10_00.csv"},
      {may_utc, "2006/01/02/src/15.csv", "2024/05/01/src/10.csv"},
      // Extremes of the calendar and instants before 1970.
      {At(253402300799, 999999999, 0, "UTC"), kRFC3339Nano, "9999-12-31T23:59:59.999999999Z"},
      {Time::UnixMilli(-1), kRFC3339Nano, "1969-12-31T23:59:59.999Z"},
      {Time::Unix(-86400 * 365, 0), "2006-01-02 Mon 002", "1969-01-01 Wed 001"},
      {At(Time::kZeroUnix - 1, 0, 0, "UTC"), kOffsetTime, "0000-12-31T23:59:59+0000"},
      // The 12-hour clock at midnight and noon.
      {At(1714521600, 0, 0, "UTC"), "3:04 PM 03 pm", "12:00 AM 12 am"},
      {At(1714564800, 0, 0, "UTC"), "3:04 PM 03 pm", "12:00 PM 12 pm"},
      {At(1714525200, 0, 0, "UTC"), "3:04 PM", "1:00 AM"},
      // Leap day and the last day of a leap year.
      {At(1709164800, 0, 0, "UTC"), "2006-01-02 002 Monday", "2024-02-29 060 Thursday"},
      {At(1735603200, 0, 0, "UTC"), "2006-01-02 002", "2024-12-31 366"},
  };
  // A mismatch does not stop the loop, so one run reports every failing row, each with its layout.
  for (const Case& c : cases) {
    EXPECT_EQ(Format(c.t, c.layout), c.want) << c.layout;
  }
}

TEST(Format, DefaultTextWritesFractionOnlyWhenSet) {
  EXPECT_EQ(FormatDefault(Time::Unix(1714557600, 0).UTC()), "2024-05-01 10:00:00 +0000 UTC");
  // 1000 nanoseconds is 000001000 in nine digits, and dropping the trailing zeros leaves .000001.
  EXPECT_EQ(FormatDefault(Time::Unix(1714557600, 1000).UTC()), "2024-05-01 10:00:00.000001 +0000 UTC");
}

}  // namespace
}  // namespace vaxo::platform::timefmt
