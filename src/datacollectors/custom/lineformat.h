// The line grammar plug-ins print on their standard output:
//
//   metric:n=temperature,vd=21.5,id=room1,u=C[,ts=2024-05-01T13:45:07+05:30]
//   error:n=probeFault,vs=probe disconnected
//
// A line that contains "error" anywhere is an error report (so is a metric line whose name, device or
// text mentions it); otherwise one that contains "metric" is a metric report. The first "error:" (or
// "metric:") is cut out, the rest is split at every "," and each element at every "=": the key is the
// first part and the value the second, both trimmed of white space; further parts are dropped, so neither
// may hold "=" or ",". A later key replaces an earlier one. A metric report has 4 or 5 elements.
//
// This parser reads outside input and has no state: safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vaxo::datacollectors::custom {

enum class LineKind { kMetric, kError };

struct ParsedLine {
  LineKind kind = LineKind::kMetric;
  std::map<std::string, std::string, std::less<>> keys;
};

// Errors: "Error in data format from the command" (neither word), "invalid number of elements present in
// the data" (a metric report without 4 or 5 elements), "invalid element format detected in the data" (an
// element without "=", such as the empty one a trailing comma leaves).
platform::base::Result<ParsedLine> sanitizeAndParseData(std::string_view line);

}  // namespace vaxo::datacollectors::custom
