// The fixed time forms the system reads, built on Parse.
#include <limits>
#include <string>

#include "platform/timefmt/layout.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::platform::timefmt {

using base::Result;
using base::Time;

Result<Time> ParseISO8601(std::string_view text) { return Parse(kOffsetColonTime, text); }

Result<Time> ParseISO8601Millis(std::string_view text) { return Parse(kMilliOffsetTime, text); }

Result<Time> ParseTwoOffsets(std::string_view text) {
  if (auto t = Parse(kOffsetTime, text)) return t;
  return Parse(kOffsetColonTime, text);
}

Result<Time> ParseCompactOffset(std::string_view text) { return Parse(kOffsetTime, text); }

Result<Time> ParseUnixMilli(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto fail = [&](std::string_view why) {
    return base::Fail("parsing milliseconds " + internal::Quote(text) + ": " + std::string(why));
  };
  if (digits.empty()) return fail("invalid syntax");
  // Accumulate toward the negative side, which holds one more value than the positive side.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t v = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return fail("invalid syntax");
    if (v < (kMin + (ch - '0')) / 10) return fail("value out of range");
    v = v * 10 - (ch - '0');
  }
  if (!negative) {
    if (v == kMin) return fail("value out of range");
    v = -v;
  }
  // Split into seconds and milliseconds here: scaling the whole count to other units could overflow.
  int64_t rem = v % 1000;
  int64_t sec = v / 1000;
  if (rem < 0) {
    rem += 1000;
    --sec;
  }
  return Time::Unix(sec, rem * 1000000).Local();
}

Result<Time> ParseStamp(std::string_view text) {
  if (text.find('-') == std::string_view::npos) return ParseUnixMilli(text);
  return ParseISO8601(text);
}

Result<Time> ParseRangeMinute(std::string_view text) { return Parse(kRangeMinute, text); }

}  // namespace vaxo::platform::timefmt
