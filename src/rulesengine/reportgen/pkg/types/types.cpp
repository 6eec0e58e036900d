/*
 * Resolves a TimeRange into a start and an end. Validate stores parsed ends in the record, while
 * GetTimeRangeAt leaves the record alone and works from the time it is given.
 */
#include "rulesengine/reportgen/pkg/types/types.h"

#include "platform/timefmt/timefmt.h"

namespace vaxo::rulesengine::reportgen::pkg::types {

namespace timefmt = platform::timefmt;
using base::Duration;
using base::Time;

namespace {

constexpr Duration kDay = Duration::Hours(24);

// Parses both ends in the ISO 8601 form with a numeric offset; the errors name the end that failed.
base::Result<std::pair<Time, Time>> ParseEnds(const std::string& start, const std::string& end) {
  auto s = timefmt::ParseISO8601(start);
  if (!s) return base::Fail("invalid start timestamp format provided");
  auto e = timefmt::ParseISO8601(end);
  if (!e) return base::Fail("invalid end timestamp format provided");
  return std::make_pair(s->UTC(), e->UTC());
}

}  // namespace

base::Status TimeRange::Validate() {
  if (Window && Window->ns < 0) return base::Fail("window size must be positive");
  if (StartTime && EndTime) {
    if (StartTime->After(*EndTime)) return base::Fail("start time cannot be after end time");
    return base::Ok();
  }
  if (!Start.empty() || !End.empty()) {
    auto ends = ParseEnds(Start, End);
    if (!ends) return base::Fail(ends.error());
    // Stored before the order check, so a second Validate on reversed ends takes the branch above
    // and reports its message instead.
    StartTime = ends->first;
    EndTime = ends->second;
    if (EndTime->Before(*StartTime)) return base::Fail("end time cannot be before start time");
    return base::Ok();
  }
  if (!Duration) return base::Fail("either time range or duration must be specified");
  return base::Ok();
}

base::Result<std::pair<Time, Time>> TimeRange::GetTimeRange() const { return GetTimeRangeAt(Time::Now()); }

base::Result<std::pair<Time, Time>> TimeRange::GetTimeRangeAt(Time now) const {
  if (Type == "range") {
    if (StartTime && EndTime) return std::make_pair(*StartTime, *EndTime);
    if (!Start.empty() && !End.empty()) return ParseEnds(Start, End);
    return std::make_pair(Time(), Time());
  }
  if (Type != "duration") return std::make_pair(Time(), Time());

  if (!Duration) return base::Fail("either range or duration must be provided");
  // A zero Window counts as none, which also keeps the remainder below from dividing by zero.
  const bool windowed = Window && Window->ns != 0;
  // From 24 hours up the end is a whole hour: at 10:37 it is 10:00, and the last 37 minutes are
  // left out.
  Time end = now.Truncate(Duration::Hours(1));
  if (*Duration < kDay) end = windowed ? now.Truncate(*Window) : now;
  Time start = end.Add(-*Duration);
  if (windowed) {
    // The remainder takes the sign of the dividend (C++ % truncates toward zero).
    int64_t r = start.UnixNanoseconds() % Window->ns;
    // At 10:37 with a Duration of 40 minutes and a Window of 15, the end is 10:30 and the start
    // 09:50. The remainder of 5 minutes moves the start to 09:45, so the range covers 45 minutes.
    if (r != 0) start = start.Add(base::Duration{-r});
  }
  return std::make_pair(start.UTC(), end.UTC());
}

}  // namespace vaxo::rulesengine::reportgen::pkg::types
