// Time expressions of the analytics tools: short English phrases such as "last 24 hours", "yesterday"
// or "previous 15 minutes window" turned into a range of instants, and the aggregation interval that
// suits a range's length.
//
// Accepted phrases (after trimming and lower-casing; white space inside is one or more of space, tab,
// LF, CR, FF; N is a run of ASCII digits read as a signed 32-bit number, longer runs count 2147483647):
//   last N minute|hour|day|week|month[s]      from now back N units, up to now ("past" is the same)
//   previous N minute|hour[s] window          the whole window before the current one on a grid of
//                                             N-minute (N-hour) windows that starts at local midnight
//   today, yesterday, this week, last week, this month, last month, this year, last year
//
// Calendar steps (days, weeks, months, midnights, Mondays, first days) are taken in the server's local
// zone through platform/timefmt's DateLocal, which also settles the cases a calendar leaves open:
//   - a day that the target month lacks rolls over (31 March minus one month is 3 March, 2 March in a
//     leap year);
//   - a local time that a daylight-saving change skips lands after the change, one that occurs twice is
//     the later one.
// Minutes and hours are elapsed time. Weeks begin on Monday.
//
// Choices made where the phrases leave the result open:
//   - "previous 0 minutes window" (a window of length zero) is refused with the parse error;
//   - counts so large that the start would lie hundreds of millions of years back give a start far in
//     the past, computed without overflow; nothing is refused for its size.
//
// Thread safety: plain functions; each parse reads the clock once and shares nothing.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/chan/clock.h"

namespace vaxo::mcp {

// A parsed range: both ends in the local zone, End never before Start for the phrases above.
struct ParsedTime {
  platform::base::Time Start;
  platform::base::Time End;
  std::string Description;  // such as "Last 24 hours" or "Yesterday"
};

// Parses the phrase, reading "now" once from `clock`. A phrase of no accepted form fails with
// "unable to parse time expression: <phrase as received, %q-quoted>. Supported: last X
// minutes/hours/days/weeks/months, previous X hour/minute window, today, yesterday, this/last
// week/month/year".
platform::base::Result<ParsedTime> ParseTimeExpression(std::string_view expression,
                                                       platform::chan::Clock& clock = platform::chan::SystemClock());

// The aggregation interval for a range: "1m" up to 1 hour, "5m" up to 6 hours, "15m" up to 24 hours,
// "1h" up to 7 days, "6h" up to 30 days, "1d" beyond (limits inclusive; a negative span is short).
std::string SuggestInterval(const platform::base::Time& start, const platform::base::Time& end);

}  // namespace vaxo::mcp
