// Conversions of cached sample values used across the package. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "metric/metric.h"
#include "rulesengine/reportgen/pkg/types/types.h"

namespace vaxo::datacache {

// The history's logger type that the data path writes and the history answers read.
inline constexpr std::string_view kLoggerType = "byUTC";
// The span of the recent-samples table, in milliseconds (five minutes).
inline constexpr int64_t kWindowMillis = 300000;

// A sample value as a series cell of a history answer: numbers of any width become floats, a position its
// JSON list; nothing (or a kind without a number, Boolean or text form) stays empty.
rulesengine::reportgen::pkg::types::SeriesValue AnyToSeries(const metric::Any& v);

// The value's default text form, a text quoted and JSON-escaped ("21.5", "true", "\"on\"").
std::string ValueText(const metric::Any& v);

}  // namespace vaxo::datacache
