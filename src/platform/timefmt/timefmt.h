// Time texts: one formatter and one strict parser, both driven by layouts.
//
// A layout is written as the reference moment Monday, 2 January 2006, 15:04:05 (3:04:05 PM) in a zone
// seven hours west of UTC named MST would be written in the wanted form. These elements are recognised;
// every other character is literal text:
//
//   year        2006 (four digits)          06 (two digits; parse: 69-99 -> 19xx, 00-68 -> 20xx)
//   month       January  Jan  01 (two digits)  1 (one or two digits)
//   day         02 (two digits)  2 (one or two)  _2 (space-padded; parse: optional space, one or two)
//   day of year 002 (three digits)  __2 (space-padded to three)
//   weekday     Monday  Mon (parse: read for form only, not checked against the date)
//   hour        15 (24-hour; parse: one or two digits)  03 (12-hour, two digits)  3 (12-hour, one or two)
//   minute      04 (two digits)  4 (one or two)
//   second      05 (two digits)  5 (one or two)
//   fraction    .000 / ,000 (exactly n digits)  .999 / ,999 (up to n, trailing zeros dropped, and the
//               separator too when all are zero; parse: any number of digits or none). Parsing reads a
//               point or comma plus digits right after the seconds as a fraction even when the layout
//               has no fraction element.
//   half of day PM  pm
//   offset      -0700  -07:00  -07  -070000  -07:00:00 (always a sign)
//               Z0700  Z07:00  Z07  Z070000  Z07:00:00 (the letter Z for offset zero, else as above)
//   zone name   MST (the zone's abbreviation; a zone without one is written as -0700)
//
// Formatting uses the zone the Time is shown in. Parsing is strict: the whole text must match, numbers
// have the widths above, and month, day (for its month and year), hour, minute and second are checked
// against their ranges. A layout without date elements gives year 0, January 1 (so a caller can see
// that no date was given); without zone elements the wall clock is read in the caller's default zone.
//
// Calendar arithmetic is done in 64-bit integers (proleptic Gregorian calendar), so every year from 1 to
// 9999, and times before 1970, work the same on 32-bit and 64-bit targets.
//
// All functions are pure apart from reading the local zone (TZ) when asked to; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/time.h"

namespace vaxo::platform::timefmt {

// ---- Layouts -------------------------------------------------------------------------------------------

// Whole seconds with a four-digit offset: "2024-05-01T13:45:10+0200", UTC "+0000".
inline constexpr std::string_view kOffsetTime = "2006-01-02T15:04:05-0700";
// Whole seconds with a colon offset, never Z: "2024-05-01T13:45:07+02:00", UTC "+00:00".
inline constexpr std::string_view kOffsetColonTime = "2006-01-02T15:04:05-07:00";
// RFC 3339 with up to nine fraction digits, trailing zeros dropped, Z for UTC: "2024-05-01T10:00:00.25Z".
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
// RFC 3339 in whole seconds, Z for UTC: "2024-05-01T13:45:10Z". Parsing it reads RFC 3339 texts: Z or
// a colon offset, with an optional fraction.
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
// RFC 3339 with exactly three fraction digits (log records).
inline constexpr std::string_view kRFC3339Milli = "2006-01-02T15:04:05.000Z07:00";
// 12-hour clock with the zone's name: "2024-03-05 02:07:09 PM UTC".
inline constexpr std::string_view kDateTime12Hour = "2006-01-02 03:04:05 PM MST";
// Date and time with a space, no zone: "2026-03-14 09:05:00".
inline constexpr std::string_view kDateTime = "2006-01-02 15:04:05";
// Date and time with a T, no zone: "2024-05-01T10:00:00".
inline constexpr std::string_view kDateTimeT = "2006-01-02T15:04:05";
// Compact date and time with a literal Z (always written from a UTC time): "20240501T100000Z".
inline constexpr std::string_view kCompactUTC = "20060102T150405Z";
// The RFC 3339 form as shown to users when any UTC text with a Z is meant: "2006-01-02T15:04:05Z".
// Literal Z: format only UTC times with it.
inline constexpr std::string_view kZuluLabel = "2006-01-02T15:04:05Z";
// The default text of a time: "2024-05-01 10:00:00 +0000 UTC", "2024-05-01 10:00:00.5 +0200 CEST".
inline constexpr std::string_view kDefaultTimeText = "2006-01-02 15:04:05.999999999 -0700 MST";
// Stamp inserted into rotated file names (written from a UTC time): "2024-05-01T11-45-10.123".
inline constexpr std::string_view kFileStamp = "2006-01-02T15-04-05.000";
// Older form with milliseconds: exactly three fraction digits, then Z or a four-digit offset.
inline constexpr std::string_view kMilliOffsetTime = "2006-01-02T15:04:05.000Z0700";
// Minute of a time range, UTC: "2024-05-01:10:05".
inline constexpr std::string_view kRangeMinute = "2006-01-02:15:04";
// A day: "2024-03-05".
inline constexpr std::string_view kDate = "2006-01-02";
// Time of day, hour one or two digits and two-digit minute: "7:30", "07:30".
inline constexpr std::string_view kHourMinute = "15:04";

// ---- Formatting ----------------------------------------------------------------------------------------

// `t` written with `layout`, in the zone `t` is shown in. Never fails: text that is no element is copied.
std::string Format(const base::Time& t, std::string_view layout);

// The default text of a time (kDefaultTimeText): "2024-05-01 10:00:00 +0000 UTC", fraction only when it
// is not zero.
std::string FormatDefault(const base::Time& t);

// ---- Parsing -------------------------------------------------------------------------------------------

// The zone a wall-clock reading is placed in when the text carries no zone of its own.
enum class DefaultZone {
  kUTC,    // shown as "UTC"
  kLocal,  // the operating system's zone (TZ honoured), daylight saving resolved for that wall time
};

// Reads `text` with `layout`. On success the Time is shown in:
//   - UTC ("UTC") when the text has the letter Z of a Z-element or the zone name UTC or GMT;
//   - the given offset when the text has one; its name is the local zone's abbreviation when the local
//     zone has that offset at that instant, "UTC" for offset zero otherwise, else empty;
//   - the local zone when the text names the local zone's abbreviation and no offset;
//   - `zone` when the text has no zone at all.
// A zone name in letters is understood when it is UTC, GMT or a name the local zone goes by near that
// date; any other name (EST, where EST is not local) has no known offset and fails unless the text also
// carries a numeric offset, which then decides the instant and keeps the name.
// Errors (the texts users see; the text and layout are quoted with escapes):
//   parsing time "<text>" as "<layout>": cannot parse "<rest of text>" as "<element or literal>"
//   parsing time "<text>": extra text: "<rest>"
//   parsing time "<text>": month out of range   (likewise day, hour, minute, second, day-of-year,
//                                                time zone offset)
//   parsing time "<text>": day-of-year does not match month   (or day)
//   parsing time "<text>" as "<layout>": unknown time zone abbreviation "<name>"
base::Result<base::Time> Parse(std::string_view layout, std::string_view text,
                               DefaultZone zone = DefaultZone::kUTC);

// Date and time with a colon offset: "2024-05-01T13:45:07+02:00"; the hour may have one digit, a
// fraction after a point or comma may follow the seconds, Z is refused, nothing may follow. Keeps the
// given offset.
base::Result<base::Time> ParseISO8601(std::string_view text);

// The older form kMilliOffsetTime: "2024-05-01T13:45:07.123+0200" or "2024-05-01T13:45:07.123Z".
base::Result<base::Time> ParseISO8601Millis(std::string_view text);

// kOffsetTime first, then kOffsetColonTime; a fraction may follow the seconds, Z is refused, the hour
// may have one digit. Keeps the given offset. On failure returns the error of the second attempt.
base::Result<base::Time> ParseTwoOffsets(std::string_view text);

// kOffsetTime only ("2024-05-01T13:45:07+0200", fraction allowed). Keeps the given offset.
base::Result<base::Time> ParseCompactOffset(std::string_view text);

// A signed decimal count of milliseconds since 1970 that fits in 64 bits ("+" or "-" and digits only),
// shown in the local zone. Errors: parsing milliseconds "<text>": invalid syntax (or value out of range).
base::Result<base::Time> ParseUnixMilli(std::string_view text);

// Text without "-" is read by ParseUnixMilli, anything else by ParseISO8601 (so "-1000" fails).
base::Result<base::Time> ParseStamp(std::string_view text);

// A minute of a time range, kRangeMinute, in UTC: "2024-05-01:10:05". Seconds are refused.
base::Result<base::Time> ParseRangeMinute(std::string_view text);

// ---- Calendar ------------------------------------------------------------------------------------------

// Days since 1970-01-01 of a proleptic Gregorian date; month and day must be in range.
int64_t DaysFromCivil(int64_t year, int month, int day);

struct CivilDate {
  int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
};
// The date of a count of days since 1970-01-01.
CivilDate CivilFromDays(int64_t days);

bool IsLeapYear(int64_t year);
// Days in `month` (1..12) of `year`.
int DaysInMonth(int64_t year, int month);

// The wall clock of a Time in the zone it is shown in.
struct Fields {
  int64_t year = 1;
  int month = 1;       // 1..12
  int day = 1;         // 1..31
  int hour = 0;        // 0..23
  int minute = 0;      // 0..59
  int second = 0;      // 0..59
  int32_t nanosecond = 0;
  int weekday = 1;     // 0 = Sunday .. 6 = Saturday
  int year_day = 1;    // 1..366
};
Fields FieldsOf(const base::Time& t);

// The instant whose wall clock at `offset` seconds east of UTC is the given one, shown with that offset
// and `zone_name`. Fields outside their ranges are normalised: month 13 is January of the next year,
// October 32 is November 1, second -1 is the last second of the minute before, and so on.
base::Time Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
                int64_t nanosecond, int32_t offset, std::string_view zone_name);
// The same in UTC (shown as "UTC").
base::Time DateUTC(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
                   int64_t nanosecond);
// The same in the local zone. A wall time that a daylight-saving change skips lands after the change
// (02:30 on a spring-forward night becomes 03:30); one that occurs twice is the later one.
base::Time DateLocal(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
                     int64_t nanosecond);

}  // namespace vaxo::platform::timefmt
