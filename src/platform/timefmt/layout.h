// Layout scanning shared by the formatter and the parser. Internal to the timefmt package.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vaxo::platform::timefmt::internal {

inline constexpr int64_t kSecondsPerDay = 86400;

// The elements a layout can hold (see timefmt.h for their meaning).
enum class Elem : uint8_t {
  kNone,
  kLongMonth,      // January
  kMonth,          // Jan
  kNumMonth,       // 1
  kZeroMonth,      // 01
  kLongWeekday,    // Monday
  kWeekday,        // Mon
  kDay,            // 2
  kUnderDay,       // _2
  kZeroDay,        // 02
  kUnderYearDay,   // __2
  kZeroYearDay,    // 002
  kHour,           // 15
  kHour12,         // 3
  kZeroHour12,     // 03
  kMinute,         // 4
  kZeroMinute,     // 04
  kSecond,         // 5
  kZeroSecond,     // 05
  kLongYear,       // 2006
  kYear,           // 06
  kPM,             // PM
  kpm,             // pm
  kZoneName,       // MST
  kZOffset,        // Z0700
  kZOffsetSec,     // Z070000
  kZOffsetHour,    // Z07
  kZOffsetColon,   // Z07:00
  kZOffsetColonSec,// Z07:00:00
  kOffset,         // -0700
  kOffsetSec,      // -070000
  kOffsetHour,     // -07
  kOffsetColon,    // -07:00
  kOffsetColonSec, // -07:00:00
  kFraction0,      // .000 or ,000: exactly n digits
  kFraction9,      // .999 or ,999: up to n digits, trailing zeros dropped
};

// One step through a layout: literal text, then one element (kNone at the end of the layout).
struct Chunk {
  std::string_view prefix;  // literal text before the element
  Elem elem = Elem::kNone;
  std::string_view text;    // the element as written in the layout
  int digits = 0;           // fraction elements: the number of digits n
  char separator = '.';     // fraction elements: '.' or ','
  std::string_view rest;    // the layout after the element
};

// Splits off the first element of `layout`.
Chunk NextChunk(std::string_view layout);

bool IsOffsetElem(Elem e);      // the -0700 family
bool IsZOffsetElem(Elem e);     // the Z0700 family
bool IsFractionElem(Elem e);

// `s` in double quotes for error messages; quotes, backslashes and bytes outside printable ASCII are
// escaped, so a message stays one readable line whatever the input held.
std::string Quote(std::string_view s);

inline constexpr std::array<std::string_view, 12> kLongMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
inline constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
inline constexpr std::array<std::string_view, 7> kLongWeekdayNames = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
inline constexpr std::array<std::string_view, 7> kWeekdayNames = {"Sun", "Mon", "Tue", "Wed",
                                                                  "Thu", "Fri", "Sat"};

// Floor division and the matching non-negative remainder, for calendar arithmetic on negative counts.
inline int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
inline int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

}  // namespace vaxo::platform::timefmt::internal
