// The analytics the history, statistics and comparison tools share: a read's rows by column, interval
// aggregation on a grid that begins at the first row, per-metric statistics, and the texts and JSON
// forms of their results.
//
// Values: a value is a number when it holds a float (the data cache hands every number over as one);
// Booleans, texts, location values (raw JSON) and empty cells are not numbers and take no part in
// aggregates, statistics or comparisons.
//
// Choices made where the tools leave the result open:
//   - an aggregation interval of zero or less ("0m", "-5m"), or a count beyond 2^31 - 1, is unusable:
//     the rows pass unaggregated, as for an interval that does not parse;
//   - a reference average of exactly 0 in a comparison keeps the metric: its text says "  Change: n/a"
//     and its JSON "percentChange" is null (an infinite change could not be written as JSON at all).
//
// Thread safety: plain functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rulesengine/reportgen/pkg/types/types.h"

namespace vaxo::platform::json {
class Writer;
}

namespace vaxo::mcp {

namespace rtypes = rulesengine::reportgen::pkg::types;

// How rows become buckets. JSON keys "type" and "interval".
struct AggregationConfig {
  std::string Type;      // "min", "max", "mean" or "count"; any other type gives empty values
  std::string Interval;  // a whole number and a unit letter s, m, h or d ("5m"; "1.5h" reads as 1h)
};

// A result's rows by column. JSON keys "Metrics", "Timestamps", "Data", in that order.
struct ColumnsResponse {
  std::vector<std::string> Metrics;  // the metric paths as requested
  std::vector<int64_t> Timestamps;   // row times, milliseconds since the Unix epoch
  std::vector<std::vector<rtypes::SeriesValue>> Data;  // one column per entry of Metrics
};

// The summary of one column. JSON keys in this order: "metricPath", "min", "max", "avg", "sum", "count",
// "latest"; min, max, avg, sum and latest are left out when 0.
struct Statistics {
  std::string MetricPath;
  double Min = 0;
  double Max = 0;
  double Avg = 0;
  double Sum = 0;
  int64_t Count = 0;
  double Latest = 0;
};

// The comparison of one metric's averages over two ranges. JSON keys "metricPath", "current",
// "reference", "delta", "percentChange" (null when absent), "trend".
struct CompareResult {
  std::string MetricPath;
  double Current = 0;
  double Reference = 0;
  double Delta = 0;
  std::optional<double> PercentChange;  // absent when the reference average is 0
  std::string Trend;                    // "increasing", "decreasing" or "stable"
};

// The columns of `data` for `paths`, in their order: a path "/node/metric" (leading slash optional)
// takes the series node.metric, padded with empty cells to the row count; any other path, or one without
// a series, gives a column of empty cells.
ColumnsResponse convertToColumns(const std::vector<std::string>& paths, const rtypes::TimeSeriesData& data);

// The interval of `text` in seconds, or none when it is unusable (see the top of this file).
std::optional<int64_t> aggregationIntervalSeconds(std::string_view text);

// Rows into buckets of the interval on a grid that begins at the first row's time; each emitted row is
// a bucket start holding, per series, the aggregate of its numbers (empty without numbers). A bucket
// without any non-empty value emits no row. Without a configuration or a usable interval, `data` as it
// is. Series keys are kept.
rtypes::TimeSeriesData applyAggregation(const rtypes::TimeSeriesData& data,
                                        const std::optional<AggregationConfig>& aggregation);

// The rows [offset, min(offset + limit, T)) of `columns`; offset at or beyond the rows gives a page
// without rows (whose columns JSON writes as null). offset >= 0 and limit >= 1.
ColumnsResponse takePage(const ColumnsResponse& columns, int64_t offset, int64_t limit);

// Count, min, max, sum, average and latest of the numbers in `values`; all 0 when there are none.
Statistics CalculateStatistics(const std::string& path, const std::vector<rtypes::SeriesValue>& values);

// "No statistics available." for an empty list; else "Statistics for <description>:" and per metric its
// count (and min, max, avg and latest unless min and max are both 0) or "  No data points".
std::string FormatStatistics(const std::vector<Statistics>& stats, std::string_view description);

// The page as CSV: a header "timestamp,<path>..." and one line per row, values in their plain text form,
// nothing quoted; empty for a page without rows.
std::string FormatDataAsCSV(const ColumnsResponse& page);

// The text of one comparison: "Comparison for <path>:" and its current, reference, delta, change and
// trend lines.
std::string FormatComparison(const std::string& path, double current, double reference, double delta,
                             std::optional<double> percent_change, const std::string& trend);

// JSON forms.
void WriteJSON(platform::json::Writer& w, const rtypes::SeriesValue& v);
void WriteJSON(platform::json::Writer& w, const ColumnsResponse& c);
void WriteJSON(platform::json::Writer& w, const Statistics& s);
void WriteJSON(platform::json::Writer& w, const CompareResult& r);

}  // namespace vaxo::mcp
