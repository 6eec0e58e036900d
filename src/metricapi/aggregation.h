// The result transformations of a metric query: row filters that keep the times at which threshold
// conditions on chosen series hold, and aggregation that replaces the rows by fixed time buckets holding
// one statistic per series.
//
// Both work on a read's result in memory, after the read and before paging and formatting, and are pure
// functions of their arguments: they build a new result (same series keys, no cursor) and leave their
// input unchanged. They never fail: a malformed filter expression only holds nowhere, a threshold that
// cannot be read is 0, and an interval that cannot be parsed leaves the result as it is (the query's
// validation refuses such intervals before).
//
// Filter expression: three fields separated by white space, fields after the third ignored:
//   metric('/node/metric') > 20
// the series reference (the leading slash of the path optional, no white space inside), one of the
// operators < > <= >= == !=, and a threshold read as the number at the start of the field.
//
// Numeric values: only numbers take part in a condition or a statistic; Booleans, texts, positions and
// null are skipped.
//
// Interval text: a decimal count (a signed 32-bit integer of at least 1) and one unit letter: s, m, h or
// d (24 hours), e.g. "15m", "1d". Buckets are counted from 0001-01-01 00:00:00 UTC, so intervals that
// divide a day align with UTC midnight, 7-day buckets begin on Mondays and 7-minute buckets at the Unix
// times that are 360 s past a multiple of 420 s.
//
// Thread safety: plain functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "rulesengine/reportgen/pkg/types/types.h"

namespace vaxo::metricapi {

namespace base = platform::base;
namespace rtypes = rulesengine::reportgen::pkg::types;

// The series key ("node.metric") of a metric path: one leading "/" removed, then exactly two parts;
// none otherwise.
std::optional<std::string> SeriesKey(std::string_view path);

// Which rows a query keeps. JSON keys "operator" and "expressions".
struct FilterConfig {
  std::string Operator;                  // "and", "or" or empty (= "or"); anything else keeps no row
  std::vector<std::string> Expressions;  // filter expressions, see the top of this file
};

// How a query's rows become buckets. JSON keys "type" and "interval".
struct AggregationConfig {
  std::string Type;      // "min", "max", "mean", "count", "sum", "sumsq", "first" or "last"
  std::string Interval;  // interval text, see the top of this file
};

// The most buckets an aggregation may make: one entry per bucket and series is allocated.
inline constexpr int64_t kMaxAggregationBuckets = 100000;

// The rows of `in` at which the expressions hold: with "and" all of them, with "or" or an empty operator
// at least one. A kept row keeps its time and the value of every series (null where a series is
// shorter). Without a configuration or expressions, `in` itself.
rtypes::TimeSeriesData applyFilters(const rtypes::TimeSeriesData& in, const std::optional<FilterConfig>& filters);

// `value op threshold` in 64-bit floating point for a number; false for any other value and for an
// operator other than < > <= >= == !=.
bool evaluateCondition(const rtypes::SeriesValue& value, std::string_view op, double threshold);

// The number at the start of `text` (leading white space, a sign, a point and an exponent allowed, the
// rest ignored), or 0 when none stands there.
double parseNumericThreshold(std::string_view text);

// The buckets of `interval` nanoseconds that cover the rows of `in`, each holding the statistic of the
// numbers that fall in it (null when none does, for every type including "count"). The first bucket
// begins at the earlier of the first and the last row's time truncated to the interval (counted from
// year 1); every bucket of the grid up to the later of the two is part of the result. Values are taken in
// row order, so "first" is the first value read (the newest one when the read was descending). With
// `descending` the buckets are listed newest first. Without a configuration or rows, when the interval
// does not parse, or when the grid would exceed kMaxAggregationBuckets (see aggregationBuckets), `in`
// itself.
rtypes::TimeSeriesData applyAggregation(const rtypes::TimeSeriesData& in,
                                        const std::optional<AggregationConfig>& aggregation, bool descending);

// The interval in nanoseconds. Errors, checked in this order:
//   "invalid interval format: <text>"  shorter than two characters;
//   "invalid interval value: <count>"  no decimal integer at the start of the count (all but the last
//                                      character), or one beyond the signed 32-bit range;
//   "interval must be positive: <text>" a count below 1, or an interval beyond the signed 64-bit range of
//                                      nanoseconds;
//   "invalid interval unit: <unit>"    a last character other than s, m, h or d.
base::Result<int64_t> parseInterval(std::string_view text);

// How many buckets of `interval_ns` (a whole number of seconds, as parseInterval gives) the rows of `in`
// span; 0 without rows. Fails with a text that says why when the grid would exceed
// kMaxAggregationBuckets.
base::Result<int64_t> aggregationBuckets(const rtypes::TimeSeriesData& in, int64_t interval_ns);

}  // namespace vaxo::metricapi
