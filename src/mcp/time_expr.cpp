/*
 * Turns a short English phrase into a pair of local instants, and the length of a range into the
 * name of an interval. ParseTimeExpression reads the clock once and hands that instant and its
 * calendar fields to the helpers, so both ends of a range rest on the same "now". Counted phrases
 * are tried first, then windows, then the fixed words, and whatever none of them takes ends in one
 * shared error. Calendar steps change the fields and go through DateLocal, while minutes and hours
 * are added to the instant as seconds.
 */
#include "mcp/time_expr.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "platform/text/escape.h"
#include "platform/text/quote.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::mcp {

namespace base = platform::base;
namespace timefmt = platform::timefmt;

namespace {

// RE2's \s is exactly space, tab, LF, CR and FF, and \d the ASCII digits.
const re2::RE2& LastPattern() {
  // A function-local static is compiled once, on first use, and its initialization is thread-safe.
  // The optional "s" stands outside the group, so the captured unit is always singular and the
  // code compares against that form only.
  static const re2::RE2 re(R"(^last\s+(\d+)\s+(minute|hour|day|week|month)s?$)");
  return re;
}
const re2::RE2& PastPattern() {
  static const re2::RE2 re(R"(^past\s+(\d+)\s+(minute|hour|day|week|month)s?$)");
  return re;
}
const re2::RE2& WindowPattern() {
  static const re2::RE2 re(R"(^previous\s+(\d+)\s+(minute|hour)s?\s+window$)");
  return re;
}

// A run of ASCII digits as a signed 32-bit count; a run beyond its range counts as the largest.
int64_t Count(std::string_view digits) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  int64_t n = 0;
  for (char c : digits) {
    n = n * 10 + (c - '0');
    // Checked after every digit, so n never exceeds 2147483647 * 10 + 9 and cannot overflow,
    // however long the run is.
    if (n > kMax) return kMax;
  }
  return n;
}

// The instant `sec` seconds after `t`, in the local zone. Counts are at most 2^31 hours, so the sum
// stays far inside int64 seconds.
base::Time AddSeconds(const base::Time& t, int64_t sec) {
  return base::Time::Unix(t.UnixSec() + sec, t.Nanosecond()).Local();
}

// The day may fall outside the month: on 1 April an offset of -1 asks for day 0, which DateLocal
// turns into 31 March.
base::Time LocalMidnight(const timefmt::Fields& f, int64_t day_offset) {
  return timefmt::DateLocal(f.year, f.month, f.day + day_offset, 0, 0, 0, 0);
}

// Ranges include their end, so a finished period stops one nanosecond before the next one starts.
base::Time JustBefore(const base::Time& t) { return t.Add(base::Duration::Nanoseconds(-1)); }

// Zero takes the singular too, which gives "Last 0 day".
std::string Plural(std::string_view word, int64_t n) {
  return n >= 2 ? std::string(word) + "s" : std::string(word);
}

ParsedTime LastN(const base::Time& now, const timefmt::Fields& f, int64_t n, const std::string& unit) {
  ParsedTime p{.Start = now, .End = now, .Description = fmt::format("Last {} {}", n, Plural(unit, n))};
  // DateLocal settles a repeated local time on its later occurrence, so rebuilding "now" from its
  // fields during the earlier one would put Start after End.
  if (n == 0) return p;  // also on a night when the wall clock repeats an hour
  if (unit == "minute") {
    p.Start = AddSeconds(now, -n * 60);
  } else if (unit == "hour") {
    p.Start = AddSeconds(now, -n * 3600);
  } else if (unit == "day" || unit == "week") {
    int64_t days = unit == "day" ? n : 7 * n;
    p.Start = timefmt::DateLocal(f.year, f.month, f.day - days, f.hour, f.minute, f.second, f.nanosecond);
  } else {  // month
    // The month may drop to zero or below: January minus 2 gives month -1, which is November of
    // the year before.
    p.Start = timefmt::DateLocal(f.year, f.month - n, f.day, f.hour, f.minute, f.second, f.nanosecond);
  }
  return p;
}

ParsedTime PreviousWindow(const timefmt::Fields& f, int64_t n, const std::string& unit) {
  // A zero length would divide by zero below, so the caller must keep n above 0.
  const int64_t length = unit == "minute" ? n : n * 60;  // minutes; n > 0
  const int64_t since_midnight = f.hour * 60 + f.minute;
  // Integer division rounds down to the grid. At 10:07 with 15 minutes, 607 / 15 * 15 = 600, so
  // the current window starts at 10:00 and the previous one at 585, or 09:45.
  const int64_t current = since_midnight / length * length;
  const int64_t previous = current - length;
  const base::Time midnight = LocalMidnight(f, 0);
  ParsedTime p;
  // A negative start lies before midnight and is counted from yesterday's midnight instead. At
  // 00:20 with 1 hour, current is 0 and previous is -60; -60 + 1440 = 1380 minutes, or 23:00
  // yesterday.
  p.Start = previous >= 0 ? AddSeconds(midnight, previous * 60)
                          : AddSeconds(LocalMidnight(f, -1), (previous + 1440) * 60);
  p.End = AddSeconds(midnight, current * 60);
  p.Description = fmt::format("Previous {} {} window", n, Plural(unit, n));
  return p;
}

std::optional<ParsedTime> FixedWord(std::string_view phrase, const base::Time& now, const timefmt::Fields& f) {
  // The weekday counts from Sunday as 0, so this gives 0 for Monday and (0 + 6) % 7 = 6 for
  // Sunday, which closes the week.
  const int since_monday = (f.weekday + 6) % 7;
  if (phrase == "today") return ParsedTime{LocalMidnight(f, 0), now, "Today"};
  if (phrase == "yesterday") {
    return ParsedTime{LocalMidnight(f, -1),
                      timefmt::DateLocal(f.year, f.month, f.day - 1, 23, 59, 59, 999999999), "Yesterday"};
  }
  if (phrase == "this week") return ParsedTime{LocalMidnight(f, -since_monday), now, "This week"};
  if (phrase == "last week") {
    return ParsedTime{LocalMidnight(f, -since_monday - 7), JustBefore(LocalMidnight(f, -since_monday)), "Last week"};
  }
  if (phrase == "this month") return ParsedTime{timefmt::DateLocal(f.year, f.month, 1, 0, 0, 0, 0), now, "This month"};
  if (phrase == "last month") {
    return ParsedTime{timefmt::DateLocal(f.year, f.month - 1, 1, 0, 0, 0, 0),
                      JustBefore(timefmt::DateLocal(f.year, f.month, 1, 0, 0, 0, 0)), "Last month"};
  }
  if (phrase == "this year") return ParsedTime{timefmt::DateLocal(f.year, 1, 1, 0, 0, 0, 0), now, "This year"};
  if (phrase == "last year") {
    return ParsedTime{timefmt::DateLocal(f.year - 1, 1, 1, 0, 0, 0, 0),
                      JustBefore(timefmt::DateLocal(f.year, 1, 1, 0, 0, 0, 0)), "Last year"};
  }
  return std::nullopt;
}

}  // namespace

base::Result<ParsedTime> ParseTimeExpression(std::string_view expression, platform::chan::Clock& clock) {
  const base::Time now = clock.Now().Local();
  const timefmt::Fields f = timefmt::FieldsOf(now);

  // Only the outer white space goes. The fixed words are compared literally, so they need exactly
  // one blank inside, while the patterns accept longer runs.
  std::string phrase(platform::text::TrimSpace(expression));
  for (char& c : phrase) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }

  std::string digits, unit;
  // "last week" and "last month" carry no digits, so they fail these patterns and reach FixedWord.
  if (re2::RE2::FullMatch(phrase, LastPattern(), &digits, &unit) ||
      re2::RE2::FullMatch(phrase, PastPattern(), &digits, &unit)) {
    return LastN(now, f, Count(digits), unit);
  }
  if (re2::RE2::FullMatch(phrase, WindowPattern(), &digits, &unit)) {
    // A zero count matches the pattern but returns nothing, and so drops through to the error
    // below.
    if (int64_t n = Count(digits); n > 0) return PreviousWindow(f, n, unit);
  } else if (auto fixed = FixedWord(phrase, now, f)) {
    return *fixed;
  }
  return base::Fail(fmt::format(
      "unable to parse time expression: {}. Supported: last X minutes/hours/days/weeks/months, previous X "
      "hour/minute window, today, yesterday, this/last week/month/year",
      platform::text::Quote(expression)));
}

std::string SuggestInterval(const base::Time& start, const base::Time& end) {
  const base::Duration span = end.Sub(start);
  constexpr int64_t kHour = 3600;
  if (span <= base::Duration::Hours(1)) return "1m";
  if (span <= base::Duration::Hours(6)) return "5m";
  if (span <= base::Duration::Hours(24)) return "15m";
  // Days count as 24 hours here. Seven calendar days across an autumn clock change last 169 hours,
  // exceed this limit of 168 and get "6h".
  if (span <= base::Duration::Seconds(7 * 24 * kHour)) return "1h";
  if (span <= base::Duration::Seconds(30 * 24 * kHour)) return "6h";
  return "1d";
}

}  // namespace vaxo::mcp
