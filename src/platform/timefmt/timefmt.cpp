/*
 * Gives the time-text and calendar functions fixed results that do not depend on their arguments.
 * Each parser returns the same failed Result, so a caller must take the error branch before it
 * reads a Time. FormatDefault passes the default layout to Format, which returns an empty text.
 */
#include "platform/timefmt/timefmt.h"

namespace vaxo::platform::timefmt {

using base::Result;
using base::Time;

std::string Format(const Time&, std::string_view) { return {}; }
std::string FormatDefault(const Time& t) { return Format(t, kDefaultTimeText); }

Result<Time> Parse(std::string_view, std::string_view, DefaultZone) { return base::Fail("not implemented"); }
Result<Time> ParseISO8601(std::string_view) { return base::Fail("not implemented"); }
Result<Time> ParseISO8601Millis(std::string_view) { return base::Fail("not implemented"); }
Result<Time> ParseTwoOffsets(std::string_view) { return base::Fail("not implemented"); }
Result<Time> ParseCompactOffset(std::string_view) { return base::Fail("not implemented"); }
Result<Time> ParseUnixMilli(std::string_view) { return base::Fail("not implemented"); }
Result<Time> ParseStamp(std::string_view) { return base::Fail("not implemented"); }
Result<Time> ParseRangeMinute(std::string_view) { return base::Fail("not implemented"); }

int64_t DaysFromCivil(int64_t, int, int) { return 0; }
// The empty braces keep the member defaults of CivilDate, so the date is 1970-01-01.
CivilDate CivilFromDays(int64_t) { return {}; }
bool IsLeapYear(int64_t) { return false; }
int DaysInMonth(int64_t, int) { return 31; }
// The defaults of Fields apply: January 1 of year 1, 00:00:00, weekday 1.
Fields FieldsOf(const Time&) { return {}; }
Time Date(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int32_t, std::string_view) { return {}; }
Time DateUTC(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t) { return {}; }
Time DateLocal(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t) { return {}; }

}  // namespace vaxo::platform::timefmt
