// Proleptic Gregorian calendar arithmetic in 64-bit integers, and wall clocks of zoned Times.
#include <algorithm>
#include <array>

#include "platform/timefmt/layout.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::platform::timefmt {

using base::Time;
using internal::FloorDiv;
using internal::FloorMod;

namespace {

using internal::kSecondsPerDay;
constexpr int64_t kNanosPerSecond = 1000000000;

// Offset of the local zone at an instant.
int32_t LocalOffsetAt(int64_t unix_sec) {
  int32_t offset = 0;
  std::array<char, 8> name{};
  base::LocalZoneAt(unix_sec, &offset, &name);
  return offset;
}

// Seconds since the epoch of a wall clock read as if it were UTC, fields normalised.
int64_t WallSeconds(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second) {
  int64_t m0 = month - 1;
  year += FloorDiv(m0, 12);
  m0 = FloorMod(m0, 12);
  int64_t days = DaysFromCivil(year, static_cast<int>(m0) + 1, 1) + (day - 1);
  return days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

}  // namespace

// Days-from-civil and its inverse count in 400-year eras of 146097 days each, starting on March 1 so
// that the leap day falls at the end of a year.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  int64_t y = month <= 2 ? year - 1 : year;
  int64_t era = FloorDiv(y, 400);
  int64_t yoe = y - era * 400;                                            // 0..399
  int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // 0..365
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                    // 0..146096
  return era * 146097 + doe - 719468;
}

CivilDate CivilFromDays(int64_t days) {
  int64_t z = days + 719468;
  int64_t era = FloorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  CivilDate d;
  d.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  d.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  d.year = yoe + era * 400 + (d.month <= 2 ? 1 : 0);
  return d;
}

bool IsLeapYear(int64_t year) { return FloorMod(year, 4) == 0 && (FloorMod(year, 100) != 0 || FloorMod(year, 400) == 0); }

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

Fields FieldsOf(const Time& t) {
  int64_t local = t.UnixSec() + t.Offset();
  int64_t days = FloorDiv(local, kSecondsPerDay);
  int64_t sod = local - days * kSecondsPerDay;
  CivilDate d = CivilFromDays(days);
  Fields f;
  f.year = d.year;
  f.month = d.month;
  f.day = d.day;
  f.hour = static_cast<int>(sod / 3600);
  f.minute = static_cast<int>(sod / 60 % 60);
  f.second = static_cast<int>(sod % 60);
  f.nanosecond = t.Nanosecond();
  f.weekday = static_cast<int>(FloorMod(days + 4, 7));  // 1970-01-01 was a Thursday
  f.year_day = static_cast<int>(days - DaysFromCivil(d.year, 1, 1) + 1);
  return f;
}

Time Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
          int64_t nanosecond, int32_t offset, std::string_view zone_name) {
  second += FloorDiv(nanosecond, kNanosPerSecond);
  nanosecond = FloorMod(nanosecond, kNanosPerSecond);
  int64_t wall = WallSeconds(year, month, day, hour, minute, second);
  return Time::Unix(wall - offset, nanosecond).InZone(offset, zone_name);
}

Time DateUTC(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
             int64_t nanosecond) {
  return Date(year, month, day, hour, minute, second, nanosecond, 0, "UTC");
}

Time DateLocal(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
               int64_t nanosecond) {
  second += FloorDiv(nanosecond, kNanosPerSecond);
  nanosecond = FloorMod(nanosecond, kNanosPerSecond);
  int64_t wall = WallSeconds(year, month, day, hour, minute, second);
  // The wall clock read as UTC is within a day of the real instant, and zones change their offset at
  // most once around it: the offsets a day before and a day after are the only candidates.
  int32_t before = LocalOffsetAt(wall - kSecondsPerDay);
  int32_t after = LocalOffsetAt(wall + kSecondsPerDay);
  bool before_fits = LocalOffsetAt(wall - before) == before;
  bool after_fits = LocalOffsetAt(wall - after) == after;
  int64_t sec = 0;
  if (before_fits && after_fits) {
    sec = wall - std::min(before, after);  // a wall time seen twice: the later instant
  } else if (before_fits) {
    sec = wall - before;
  } else if (after_fits) {
    sec = wall - after;
  } else {
    sec = wall - before;  // skipped by a change forward: the offset before it carries past the change
  }
  return Time::Unix(sec, nanosecond).Local();
}

}  // namespace vaxo::platform::timefmt
