// Writing times with layouts.
#include <cstdlib>

#include "platform/timefmt/layout.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::platform::timefmt {

using base::Time;
using internal::Chunk;
using internal::Elem;

namespace {

// Appends `v` (>= 0) in decimal, padded on the left with `pad` to at least `width` characters.
void AppendNum(std::string* out, int64_t v, int width, char pad = '0') {
  // Digits come out lowest first and are copied back in reverse. An int64_t needs at most 19 of
  // them, so 24 bytes are enough.
  char buf[24];
  int n = 0;
  // The body runs before the test, so 0 still writes one digit.
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out->push_back(pad);
  while (n > 0) out->push_back(buf[--n]);
}

// Appends an offset east of UTC as a sign, two-digit hours and, as asked, minutes and seconds.
void AppendOffset(std::string* out, int32_t offset, bool minutes, bool seconds, bool colon) {
  // Widened before negating, because the lowest int32_t has no positive counterpart in 32 bits.
  int64_t abs = offset < 0 ? -static_cast<int64_t>(offset) : offset;
  // The sign is taken from the whole offset, not from the hours: -1800 seconds has zero hours and
  // must still read -00:30.
  out->push_back(offset < 0 ? '-' : '+');
  AppendNum(out, abs / 3600, 2);
  if (minutes) {
    if (colon) out->push_back(':');
    AppendNum(out, abs / 60 % 60, 2);
  }
  if (seconds) {
    if (colon) out->push_back(':');
    AppendNum(out, abs % 60, 2);
  }
}

// Writes the separator and the leading digits of the nanoseconds, cutting without rounding:
// 123456789 with three digits gives .123. The separator comes from the chunk because NextChunk
// does not leave it in the prefix.
void AppendFraction(std::string* out, int32_t nanos, const Chunk& c) {
  int digits = c.digits > 9 ? 9 : c.digits;
  char buf[9];
  int32_t v = nanos;
  // Filling all nine places from the right keeps leading zeros: 1000 nanoseconds becomes
  // 000001000, so the first digits are always the most significant ones.
  for (int i = 8; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  // Trimming looks only at the digits the layout asks for. With ".9" and 50000000 nanoseconds the
  // single digit is 0, so nothing is written although the fraction is not zero.
  if (c.elem == Elem::kFraction9) {
    while (digits > 0 && buf[digits - 1] == '0') --digits;
    if (digits == 0) return;  // no fraction at all: the separator goes too
  }
  out->push_back(c.separator);
  out->append(buf, static_cast<size_t>(digits));
  // Nanoseconds have nine digits; a longer exact-width element is filled with zeros so that it reads back.
  if (c.elem == Elem::kFraction0 && c.digits > 9) out->append(static_cast<size_t>(c.digits - 9), '0');
}

}  // namespace

// Works through the layout one chunk at a time: the literal text is copied, the element is
// replaced by its value, and the rest becomes the new layout. The fields are split once, in the
// offset the time carries, so every element describes the same wall clock.
std::string Format(const Time& t, std::string_view layout) {
  const Fields f = FieldsOf(t);
  std::string out;
  out.reserve(layout.size() + 10);
  while (!layout.empty()) {
    Chunk c = internal::NextChunk(layout);
    out.append(c.prefix);
    layout = c.rest;
    const int32_t off = t.Offset();
    switch (c.elem) {
      case Elem::kNone:
        break;
      case Elem::kLongYear:
        // The minus sign is written apart because AppendNum takes no negative values. It does not
        // count toward the width: year -5 gives -0005.
        if (f.year < 0) out.push_back('-');
        AppendNum(&out, std::llabs(f.year), 4);
        break;
      case Elem::kYear:
        AppendNum(&out, std::llabs(f.year) % 100, 2);
        break;
      case Elem::kLongMonth:
        // Months run from 1 and the name table from 0, hence the subtraction; weekdays already
        // start at 0 and index their table directly.
        out.append(internal::kLongMonthNames[static_cast<size_t>(f.month - 1)]);
        break;
      case Elem::kMonth:
        out.append(internal::kMonthNames[static_cast<size_t>(f.month - 1)]);
        break;
      case Elem::kNumMonth:
        AppendNum(&out, f.month, 1);
        break;
      case Elem::kZeroMonth:
        AppendNum(&out, f.month, 2);
        break;
      case Elem::kLongWeekday:
        out.append(internal::kLongWeekdayNames[static_cast<size_t>(f.weekday)]);
        break;
      case Elem::kWeekday:
        out.append(internal::kWeekdayNames[static_cast<size_t>(f.weekday)]);
        break;
      case Elem::kDay:
        AppendNum(&out, f.day, 1);
        break;
      case Elem::kUnderDay:
        AppendNum(&out, f.day, 2, ' ');
        break;
      case Elem::kZeroDay:
        AppendNum(&out, f.day, 2);
        break;
      case Elem::kUnderYearDay:
        AppendNum(&out, f.year_day, 3, ' ');
        break;
      case Elem::kZeroYearDay:
        AppendNum(&out, f.year_day, 3);
        break;
      case Elem::kHour:
        AppendNum(&out, f.hour, 2);
        break;
      case Elem::kHour12:
        // Hours 0 and 12 both read 12 on this clock, and 13 reads 1.
        AppendNum(&out, f.hour % 12 == 0 ? 12 : f.hour % 12, 1);
        break;
      case Elem::kZeroHour12:
        AppendNum(&out, f.hour % 12 == 0 ? 12 : f.hour % 12, 2);
        break;
      case Elem::kMinute:
        AppendNum(&out, f.minute, 1);
        break;
      case Elem::kZeroMinute:
        AppendNum(&out, f.minute, 2);
        break;
      case Elem::kSecond:
        AppendNum(&out, f.second, 1);
        break;
      case Elem::kZeroSecond:
        AppendNum(&out, f.second, 2);
        break;
      case Elem::kPM:
        out.append(f.hour >= 12 ? "PM" : "AM");
        break;
      case Elem::kpm:
        out.append(f.hour >= 12 ? "pm" : "am");
        break;
      case Elem::kZoneName:
        if (!t.ZoneName().empty()) {
          out.append(t.ZoneName());
        } else {
          AppendOffset(&out, off, true, false, false);  // a zone without a name shows its offset
        }
        break;
      case Elem::kZOffset:
      case Elem::kZOffsetSec:
      case Elem::kZOffsetHour:
      case Elem::kZOffsetColon:
      case Elem::kZOffsetColonSec:
        // Only the offset decides here, not the zone name: a zone of any name at offset 0 gets the
        // Z. Any other offset falls through and is written like the plain numeric forms.
        if (off == 0) {
          out.push_back('Z');
          break;
        }
        [[fallthrough]];
      case Elem::kOffset:
      case Elem::kOffsetSec:
      case Elem::kOffsetHour:
      case Elem::kOffsetColon:
      case Elem::kOffsetColonSec: {
        // Ten elements differ only in these three choices. The Z forms are listed too because they
        // arrive here by the fall-through.
        bool hour_only = c.elem == Elem::kOffsetHour || c.elem == Elem::kZOffsetHour;
        bool seconds = c.elem == Elem::kOffsetSec || c.elem == Elem::kOffsetColonSec ||
                       c.elem == Elem::kZOffsetSec || c.elem == Elem::kZOffsetColonSec;
        bool colon = c.elem == Elem::kOffsetColon || c.elem == Elem::kOffsetColonSec ||
                     c.elem == Elem::kZOffsetColon || c.elem == Elem::kZOffsetColonSec;
        AppendOffset(&out, off, !hour_only, seconds, colon);
        break;
      }
      case Elem::kFraction0:
      case Elem::kFraction9:
        AppendFraction(&out, f.nanosecond, c);
        break;
    }
  }
  return out;
}

std::string FormatDefault(const Time& t) { return Format(t, kDefaultTimeText); }

}  // namespace vaxo::platform::timefmt
