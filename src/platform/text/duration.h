// Spans of time as text: the standard text every message prints, the short text of the time-series
// settings, and the reader for both.
//
// Pure functions, safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/time.h"

namespace vaxo::platform::text {

// The standard text: zero is "0s"; below one second one number with "ns", "µs" (U+00B5) or "ms" and the
// fraction digits needed ("1.5ms", "500µs"); from one second on hours, minutes and seconds with a
// decimal fraction of seconds, every unit written from the largest non-zero one down ("1h0m0s",
// "30m0s", "1.5s"); a leading "-" when negative (also for the most negative value).
std::string FormatDuration(base::Duration d);
void AppendDuration(std::string& out, base::Duration d);

// The short text: zero is "0s"; otherwise whole hours, minutes, seconds and milliseconds, each written
// only when more than 0, parts below one millisecond dropped ("1h30m", "1s500ms", "720h", "1ms" for
// 1.5 ms). When that writes nothing (a negative span or one below a millisecond) the standard text.
std::string FormatDurationShort(base::Duration d);

// Reads a duration text: an optional sign, then one or more decimal numbers, each with an optional
// fraction and a unit among "ns", "us", "µs" (micro sign U+00B5 or Greek mu U+03BC), "ms", "s", "m",
// "h" ("1h30m", "-1.5s", "500ms"); "0" alone is zero. Fails with
//   `time: invalid duration "<text>"` (empty text, bad number, or beyond the int64 nanosecond range),
//   `time: missing unit in duration "<text>"`,
//   `time: unknown unit "<unit>" in duration "<text>"`,
// the texts quoted as Quote does.
base::Result<base::Duration> ParseDuration(std::string_view s);

}  // namespace vaxo::platform::text
