// Reading times with layouts.
#include <array>
#include <optional>
#include <string>

#include "platform/timefmt/layout.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::platform::timefmt {

using base::Error;
using base::Result;
using base::Time;
using internal::Chunk;
using internal::Elem;
using internal::Quote;

namespace {

using internal::kSecondsPerDay;

// The bounds test comes first, so callers can probe one past the end of the text and simply get
// false.
bool IsDigit(std::string_view v, size_t at) { return at < v.size() && v[at] >= '0' && v[at] <= '9'; }

// Reads exactly `n` digits.
bool Digits(std::string_view* v, size_t n, int64_t* out) {
  int64_t x = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!IsDigit(*v, i)) return false;
    x = x * 10 + ((*v)[i] - '0');
  }
  // The view moves only once all `n` digits have been checked, so a failed read leaves both *v and
  // *out as they were.
  v->remove_prefix(n);
  *out = x;
  return true;
}

// Reads up to `max` digits, at least one; with `fixed`, exactly `max`.
bool UpTo(std::string_view* v, size_t max, bool fixed, int64_t* out) {
  size_t n = 0;
  while (n < max && IsDigit(*v, n)) ++n;
  // With max 2, "007" gives 00 and leaves "7" for whatever follows. With `fixed`, "5-01" fails
  // because its run of digits is only one long.
  if (n == 0 || (fixed && n < max)) return false;
  return Digits(v, n, out);
}

// Index of the name in `names` that the text starts with (ASCII letter case ignored), or -1.
template <size_t N>
int Lookup(const std::array<std::string_view, N>& names, std::string_view* v) {
  for (size_t i = 0; i < N; ++i) {
    std::string_view name = names[i];
    // A text shorter than the name cannot match, and skipping it here keeps the index below within
    // bounds.
    if (v->size() < name.size()) continue;
    bool same = true;
    for (size_t j = 0; j < name.size() && same; ++j) {
      char a = (*v)[j], b = name[j];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      same = a == b;
    }
    if (same) {
      // Only the name itself is consumed. "January" read with the short names leaves "uary", which
      // the next literal or the end check then meets.
      v->remove_prefix(name.size());
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Nanoseconds of a run of fraction digits (only the first nine count).
int64_t FractionNanos(std::string_view digits) {
  int64_t ns = 0;
  // Short runs are padded with zeros on the right, so "25" becomes 250000000. Digits after the
  // ninth are dropped without rounding.
  for (size_t i = 0; i < 9; ++i) ns = ns * 10 + (i < digits.size() ? digits[i] - '0' : 0);
  return ns;
}

// Reads a signed offset in the form of `e` (either family); sets *seconds east of UTC. The caller has
// dealt with the letter Z.
bool ReadOffset(std::string_view* v, Elem e, int32_t* seconds, bool* in_range) {
  // The work is done on a copy, and *v advances only on success. A wrong form returns false, while
  // a well-formed offset with too large a part returns true with *in_range false, so the caller
  // can report the two differently.
  if (v->empty() || ((*v)[0] != '+' && (*v)[0] != '-')) return false;
  bool negative = (*v)[0] == '-';
  std::string_view s = v->substr(1);
  int64_t hh = 0, mm = 0, ss = 0;
  bool colon = e == Elem::kOffsetColon || e == Elem::kOffsetColonSec || e == Elem::kZOffsetColon ||
               e == Elem::kZOffsetColonSec;
  bool hour_only = e == Elem::kOffsetHour || e == Elem::kZOffsetHour;
  bool with_seconds = e == Elem::kOffsetSec || e == Elem::kOffsetColonSec || e == Elem::kZOffsetSec ||
                      e == Elem::kZOffsetColonSec;
  if (!Digits(&s, 2, &hh)) return false;
  if (!hour_only) {
    if (colon && (s.empty() || s[0] != ':')) return false;
    if (colon) s.remove_prefix(1);
    if (!Digits(&s, 2, &mm)) return false;
  }
  if (with_seconds) {
    if (colon && (s.empty() || s[0] != ':')) return false;
    if (colon) s.remove_prefix(1);
    if (!Digits(&s, 2, &ss)) return false;
  }
  *in_range = hh < 24 && mm < 60 && ss < 60;
  // The sign covers the whole sum: "-0530" gives 5 * 3600 + 30 * 60 = 19800, then -19800. Two
  // digits per part keep the total far inside 32 bits even when it is out of range.
  auto total = static_cast<int32_t>(hh * 3600 + mm * 60 + ss);
  *seconds = negative ? -total : total;
  *v = s;
  return true;
}

// What a zone-name element held: a sign and two or four digits (the form a zone without a name is
// written in, and the name of some zones), or three to five capital letters.
struct ZoneText {
  std::string_view name;
  std::optional<int32_t> offset;  // for the numeric form
};

// On success z->name is a view into the parsed text, not a copy, so it is valid only as long as
// that text is.
bool ReadZoneName(std::string_view* v, ZoneText* z) {
  if (!v->empty() && ((*v)[0] == '+' || (*v)[0] == '-')) {
    size_t n = 1;
    while (IsDigit(*v, n)) ++n;
    // The count includes the sign: 3 is "+02" and 5 is "+0200".
    if (n != 3 && n != 5) return false;
    std::string_view s = v->substr(0, n);
    int32_t off = 0;
    bool in_range = false;
    // ReadOffset advances only the copy `s`. An offset out of range, such as "+2500", is treated
    // here as no zone name at all.
    if (!ReadOffset(&s, n == 3 ? Elem::kOffsetHour : Elem::kOffset, &off, &in_range) || !in_range) return false;
    z->name = v->substr(0, n);
    z->offset = off;
    v->remove_prefix(n);
    return true;
  }
  size_t n = 0;
  while (n < v->size() && (*v)[n] >= 'A' && (*v)[n] <= 'Z') ++n;
  // The whole run of capitals is measured before the check, so six or more letters fail instead of
  // being cut to five.
  if (n < 3 || n > 5) return false;
  z->name = v->substr(0, n);
  v->remove_prefix(n);
  return true;
}

// The local zone's offset while it is called `name`, looked for around a wall clock (read as UTC):
// a day either side covers a change on that day, half a year either side the other half of the year.
std::optional<int32_t> LocalOffsetNamed(int64_t wall, std::string_view name) {
  // The order matters because the first match wins, nearest probe first. For "CEST" on 2024-01-15
  // in Berlin, the first three probes find CET, and the one 183 days earlier lands in July and
  // gives 7200.
  static constexpr int64_t kProbes[] = {0, -kSecondsPerDay, kSecondsPerDay, -183 * kSecondsPerDay,
                                        183 * kSecondsPerDay};
  for (int64_t probe : kProbes) {
    int32_t off = 0;
    std::array<char, 8> zn{};
    base::LocalZoneAt(wall + probe, &off, &zn);
    if (std::string_view(zn.data()) == name) return off;
  }
  return std::nullopt;
}

// The name shown for a time read with a numeric offset.
std::string NameForOffset(int64_t unix_sec, int32_t offset) {
  int32_t local = 0;
  std::array<char, 8> zn{};
  base::LocalZoneAt(unix_sec, &local, &zn);
  // The local name depends on the instant: in Berlin +02:00 is CEST in July but matches nothing in
  // January. The local zone is tried before the UTC fallback, so offset 0 takes the local name
  // wherever the local zone stands at 0.
  if (local == offset) return std::string(zn.data());
  return offset == 0 ? "UTC" : "";
}

// State of a single parse. Run walks the layout chunk by chunk and Element stores each value in
// the fields; only after the whole text is read does Run combine them, because elements may come
// in any order. The fields are never reset, so an object serves one Run, and it keeps views of the
// layout and text, which must outlive it.
class Parser {
 public:
  Parser(std::string_view layout, std::string_view text) : layout_(layout), text_(text) {}

  Result<Time> Run(DefaultZone zone);

 private:
  Error CannotParse(std::string_view value, std::string_view elem) const {
    return Error("parsing time " + Quote(text_) + " as " + Quote(layout_) + ": cannot parse " + Quote(value) +
                 " as " + Quote(elem));
  }
  Error OutOfRange(std::string_view what) const {
    return Error("parsing time " + Quote(text_) + ": " + std::string(what) + " out of range");
  }
  Error Message(std::string_view what) const { return Error("parsing time " + Quote(text_) + ": " + std::string(what)); }

  // Reads one element from `v`; on failure returns the error.
  std::optional<Error> Element(const Chunk& c, std::string_view* v);

  std::string_view layout_;
  std::string_view text_;

  int64_t year_ = 0;  // no date in the layout: year 0, January 1
  // -1 means not given. It differs from a written 0, so "00" is reported as out of range instead
  // of becoming the default 1.
  int64_t month_ = -1;
  int64_t day_ = -1;
  int64_t year_day_ = -1;
  int64_t hour_ = 0;
  int64_t minute_ = 0;
  int64_t second_ = 0;
  int64_t nanos_ = 0;
  // Two flags, because with neither set the hour is left as it was read.
  bool pm_ = false;
  bool am_ = false;
  bool utc_ = false;                 // the letter Z
  // Optional, because an offset of 0 is a real value and must differ from none given.
  std::optional<int32_t> offset_;    // a numeric offset
  std::string_view zone_name_;       // a zone name in letters
};

std::optional<Error> Parser::Element(const Chunk& c, std::string_view* v) {
  // The readers move *v as they go, so the starting point is kept to let an error quote the text
  // from where the element began.
  const std::string_view start = *v;
  int64_t n = 0;
  auto bad = [&] { return CannotParse(start, c.text); };
  switch (c.elem) {
    case Elem::kNone:
      return std::nullopt;
    case Elem::kLongYear:
      if (!Digits(v, 4, &year_)) return bad();
      return std::nullopt;
    case Elem::kYear:
      if (!Digits(v, 2, &n)) return bad();
      // Two-digit years span 1969 to 2068: 69 gives 1969 and 68 gives 2068.
      year_ = n >= 69 ? 1900 + n : 2000 + n;
      return std::nullopt;
    case Elem::kLongMonth:
    case Elem::kMonth: {
      int i = c.elem == Elem::kLongMonth ? Lookup(internal::kLongMonthNames, v) : Lookup(internal::kMonthNames, v);
      if (i < 0) return bad();
      month_ = i + 1;
      return std::nullopt;
    }
    case Elem::kNumMonth:
    case Elem::kZeroMonth:
      if (!UpTo(v, 2, c.elem == Elem::kZeroMonth, &month_)) return bad();
      if (month_ < 1 || month_ > 12) return OutOfRange("month");
      return std::nullopt;
    case Elem::kLongWeekday:
    case Elem::kWeekday: {
      // Read for its form only; the date decides the weekday.
      int i = c.elem == Elem::kLongWeekday ? Lookup(internal::kLongWeekdayNames, v)
                                           : Lookup(internal::kWeekdayNames, v);
      if (i < 0) return bad();
      return std::nullopt;
    }
    case Elem::kDay:
    case Elem::kUnderDay:
    case Elem::kZeroDay:
      // One padding space is allowed but not required, so "_2" reads both " 1" and "17".
      if (c.elem == Elem::kUnderDay && !v->empty() && (*v)[0] == ' ') v->remove_prefix(1);
      if (!UpTo(v, 2, c.elem == Elem::kZeroDay, &day_)) return bad();
      return std::nullopt;  // checked against the month once the whole text is read
    case Elem::kUnderYearDay:
    case Elem::kZeroYearDay:
      if (c.elem == Elem::kUnderYearDay) {
        // Up to two padding spaces are skipped, enough to bring a one-digit day to width three.
        for (int i = 0; i < 2 && !v->empty() && (*v)[0] == ' '; ++i) v->remove_prefix(1);
      }
      if (!UpTo(v, 3, c.elem == Elem::kZeroYearDay, &year_day_)) return bad();
      return std::nullopt;
    case Elem::kHour:
      if (!UpTo(v, 2, false, &hour_)) return bad();
      // Only the upper bound needs a test, since a sign is never read as part of a number.
      if (hour_ > 23) return OutOfRange("hour");
      return std::nullopt;
    case Elem::kHour12:
    case Elem::kZeroHour12:
      if (!UpTo(v, 2, c.elem == Elem::kZeroHour12, &hour_)) return bad();
      // Hour 0 is accepted as well; with PM, Run turns it into 12.
      if (hour_ > 12) return OutOfRange("hour");
      return std::nullopt;
    case Elem::kMinute:
    case Elem::kZeroMinute:
      if (!UpTo(v, 2, c.elem == Elem::kZeroMinute, &minute_)) return bad();
      if (minute_ > 59) return OutOfRange("minute");
      return std::nullopt;
    case Elem::kSecond:
    case Elem::kZeroSecond: {
      if (!UpTo(v, 2, c.elem == Elem::kZeroSecond, &second_)) return bad();
      if (second_ > 59) return OutOfRange("second");
      // A fraction right after the seconds is read even when the layout has none, unless the layout's
      // own fraction element comes next and will read it.
      Chunk next = internal::NextChunk(c.rest);
      bool layout_fraction = next.prefix.empty() && internal::IsFractionElem(next.elem);
      // A digit must follow the separator. In "10:00:00." the dot is therefore left unread and Run
      // reports it as extra text.
      if (!layout_fraction && v->size() >= 2 && ((*v)[0] == '.' || (*v)[0] == ',') && IsDigit(*v, 1)) {
        size_t end = 1;
        while (IsDigit(*v, end)) ++end;
        nanos_ = FractionNanos(v->substr(1, end - 1));
        v->remove_prefix(end);
      }
      return std::nullopt;
    }
    case Elem::kPM:
    case Elem::kpm: {
      // substr shortens itself on a short text, so this needs no length check, and a match proves
      // that two characters are there to remove. Letter case must agree with the layout.
      std::string_view p = v->substr(0, 2);
      bool upper = c.elem == Elem::kPM;
      if (p == (upper ? "PM" : "pm")) {
        pm_ = true;
      } else if (p == (upper ? "AM" : "am")) {
        am_ = true;
      } else {
        return bad();
      }
      v->remove_prefix(2);
      return std::nullopt;
    }
    case Elem::kZOffset:
    case Elem::kZOffsetSec:
    case Elem::kZOffsetHour:
    case Elem::kZOffsetColon:
    case Elem::kZOffsetColonSec:
      // Without the letter Z, this family is read as a numeric offset by the shared code below.
      if (!v->empty() && (*v)[0] == 'Z') {
        v->remove_prefix(1);
        utc_ = true;
        return std::nullopt;
      }
      [[fallthrough]];
    case Elem::kOffset:
    case Elem::kOffsetSec:
    case Elem::kOffsetHour:
    case Elem::kOffsetColon:
    case Elem::kOffsetColonSec: {
      int32_t off = 0;
      bool in_range = false;
      if (!ReadOffset(v, c.elem, &off, &in_range)) return bad();
      if (!in_range) return OutOfRange("time zone offset");
      offset_ = off;
      return std::nullopt;
    }
    case Elem::kZoneName: {
      ZoneText z;
      if (!ReadZoneName(v, &z)) return bad();
      if (z.offset) {
        // An offset element wins over a numeric zone name in either order: it is not replaced
        // here, and it overwrites offset_ when it comes later.
        if (!offset_) offset_ = z.offset;
      } else if (z.name == "UTC") {
        utc_ = true;
      } else {
        zone_name_ = z.name;
      }
      return std::nullopt;
    }
    case Elem::kFraction0: {
      if (v->empty() || ((*v)[0] != '.' && (*v)[0] != ',')) return bad();
      std::string_view digits = v->substr(1, static_cast<size_t>(c.digits));
      std::string_view rest = v->substr(1);
      // This read checks that all the digits are there; its number is not used. Further digits
      // stay in the text, so ".1234Z" under ".000" leaves "4Z" for the next element.
      if (!Digits(&rest, static_cast<size_t>(c.digits), &n)) return bad();
      nanos_ = FractionNanos(digits);
      *v = rest;
      return std::nullopt;
    }
    case Elem::kFraction9: {
      // This fraction is optional: when none is there, the element succeeds and consumes nothing.
      if (v->size() < 2 || ((*v)[0] != '.' && (*v)[0] != ',') || !IsDigit(*v, 1)) return std::nullopt;
      size_t end = 1;
      while (IsDigit(*v, end)) ++end;
      nanos_ = FractionNanos(v->substr(1, end - 1));
      v->remove_prefix(end);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

Result<Time> Parser::Run(DefaultZone zone) {
  std::string_view layout = layout_;
  std::string_view v = text_;
  while (true) {
    Chunk c = internal::NextChunk(layout);
    // The last chunk has no element but may still carry literal text, so the prefix is compared
    // before the loop ends. substr shortens itself when the text runs out, which then counts as a
    // mismatch.
    if (v.substr(0, c.prefix.size()) != c.prefix) return base::Fail(CannotParse(v, c.prefix));
    v.remove_prefix(c.prefix.size());
    if (c.elem == Elem::kNone) break;
    if (auto err = Element(c, &v)) return base::Fail(*err);
    layout = c.rest;
  }
  if (!v.empty()) return base::Fail(Message("extra text: " + Quote(v)));

  // Done after the loop because the PM mark usually follows the hour. 1 PM becomes 13, 12 PM stays
  // 12 and 12 AM becomes 0.
  if (pm_ && hour_ < 12) hour_ += 12;
  if (am_ && hour_ == 12) hour_ = 0;

  if (year_day_ >= 0) {
    // Checked only now, since the year may come after the day in the layout and decides whether
    // 366 is allowed.
    if (year_day_ < 1 || year_day_ > (IsLeapYear(year_) ? 366 : 365)) return base::Fail(OutOfRange("day-of-year"));
    // January 1 is day 1, hence the - 1. Day 60 of 2024 is 31 + 29, February 29; in 2023 it is
    // March 1.
    CivilDate d = CivilFromDays(DaysFromCivil(year_, 1, 1) + year_day_ - 1);
    // A month or day also present in the text must agree with the day of the year; neither
    // overrides the other.
    if (month_ >= 0 && month_ != d.month) return base::Fail(Message("day-of-year does not match month"));
    if (day_ >= 0 && day_ != d.day) return base::Fail(Message("day-of-year does not match day"));
    month_ = d.month;
    day_ = d.day;
  }
  if (month_ < 0) month_ = 1;
  if (day_ < 0) day_ = 1;
  // The month is within 1 to 12 by now, whether read, looked up, computed or defaulted, as the
  // month length lookup needs.
  if (day_ < 1 || day_ > DaysInMonth(year_, static_cast<int>(month_))) return base::Fail(OutOfRange("day"));

  // Zone information is used in a fixed order: numeric offset, UTC, a zone name in letters, then
  // the caller's default.
  if (offset_) {
    // The offset decides the instant; a name given beside it is kept as the zone's name.
    Time t = Date(year_, month_, day_, hour_, minute_, second_, nanos_, *offset_, "");
    std::string name;
    if (!zone_name_.empty()) {
      name = zone_name_;
    } else if (utc_ && *offset_ == 0) {
      name = "UTC";
    } else {
      // The local name can only be looked up for a known instant, which is why the time is first
      // built with an empty name.
      name = NameForOffset(t.UnixSec(), *offset_);
    }
    return t.InZone(*offset_, name);
  }
  if (utc_) return DateUTC(year_, month_, day_, hour_, minute_, second_, nanos_);
  if (!zone_name_.empty()) {
    int64_t wall = DateUTC(year_, month_, day_, hour_, minute_, second_, 0).UnixSec();
    std::optional<int32_t> off = LocalOffsetNamed(wall, zone_name_);
    // GMT is understood in every local zone, but an offset the local zone itself has under that
    // name comes first.
    if (!off && zone_name_ == "GMT") off = 0;
    if (!off) {
      return base::Fail(Error("parsing time " + Quote(text_) + " as " + Quote(layout_) +
                              ": unknown time zone abbreviation " + Quote(zone_name_)));
    }
    return Date(year_, month_, day_, hour_, minute_, second_, nanos_, *off, zone_name_);
  }
  // Reached only when the text gave no zone, so the default never overrides one that was written.
  if (zone == DefaultZone::kLocal) return DateLocal(year_, month_, day_, hour_, minute_, second_, nanos_);
  return DateUTC(year_, month_, day_, hour_, minute_, second_, nanos_);
}

}  // namespace

Result<Time> Parse(std::string_view layout, std::string_view text, DefaultZone zone) {
  return Parser(layout, text).Run(zone);
}

}  // namespace vaxo::platform::timefmt
