// The report aggregator: single aggregations over a list of values, the summary of fetched data (min,
// max, avg and count per metric), the aggregation of a table per time window, and the CSV text of a
// table.
//
// Values are dynamic values (base::Value): signed integers, 64-bit floats, and everything else (texts,
// truth values, unsigned integers, other values). Fetched data is turned into a ValueTable first
// (FromSeriesData), so windows can hold the integers that "count" and integer "sum" give.
//
// Nothing here keeps state; every function may be called from any thread. Contexts are tested for
// cancellation before each aggregation of a summary, each window of a table and the end of a CSV report.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/base/value.h"
#include "platform/chan/context.h"
#include "rulesengine/reportgen/pkg/types/report.h"
#include "rulesengine/reportgen/pkg/types/types.h"

namespace vaxo::rulesengine::reportgen::internal::aggregator {

namespace base = platform::base;
namespace rtypes = rulesengine::reportgen::pkg::types;
using platform::chan::Context;

// Rows of series: one time per row, and per series key one value per row (null where it has none).
struct ValueTable {
  std::vector<base::Time> Timestamps;
  std::map<std::string, std::vector<base::Value>> Metrics;
};

// The fetched data as a ValueTable: numbers as 64-bit floats, texts and truth values as they are, raw
// JSON (locations) as its text, missing values as null.
ValueTable FromSeriesData(const rtypes::TimeSeriesData& data);

// "node.metric(type)", the name of an aggregated column.
std::string ColumnName(const rtypes::MetricAggregateConfig& m);

class Aggregator {
 public:
  // One aggregation of `values` (null entries are skipped). Nothing for an empty list; a result with a
  // null value and count 0 when every value is null. Errors:
  //   "failed to get aggregator: unsupported type <kind> for operation <type>" (min, max, avg, sum,
  //     sumsq over anything but signed integers and floats, judged by the first non-null value);
  //   "failed to get aggregator: unsupported aggregation operation: <type>";
  //   "aggregation failed: ..." when a value's kind differs from the first one's.
  base::Result<std::optional<rtypes::AggregatedValue>> AggregateMetric(const Context& ctx,
                                                                       const std::vector<base::Value>& values,
                                                                       const rtypes::AggregationType& type) const;

  // The summary of every series of `data` that has rows: "count" for series whose first value is a text
  // or a truth value, else "min", "max", "avg" and "count". A failed aggregation is traced and its entry
  // left empty. Fails only with the context's error.
  base::Result<rtypes::Summary> AggregateMetrics(const Context& ctx, const ValueTable& data,
                                                 const std::vector<rtypes::MetricAggregateConfig>& metrics) const;
};

// What AggregateDataToReport gives: the aggregated rows, the CSV report (when one was made) and the
// error, which may come together with a report (a range without rows: the header-only CSV).
struct TableReport {
  ValueTable Data;
  std::optional<rtypes::Report> Report;
  std::optional<base::Error> Err;
};

class TableAggregator {
 public:
  // The section's metrics aggregated per window of its range ([start, start + window), the last one cut
  // at the end); the data unchanged when the window is zero or absent. Columns "node.metric(type)", one
  // row per window that received a value, stamped with the window's start. Errors: the range's Validate
  // error; the context's error.
  base::Result<ValueTable> AggregateData(const Context& ctx, const ValueTable& data,
                                         const rtypes::TableSection& section) const;

  // AggregateData, then the CSV text of the result as a report of type "text/csv" (no file name). When
  // the CSV cannot be made ("no data to export"), the report holds what was written (the header) and the
  // error is "failed to read data for the report <error>".
  TableReport AggregateDataToReport(const Context& ctx, const ValueTable& data,
                                    const rtypes::TableSection& section) const;

  // The CSV text: "Timestamp" and the series keys in byte order, one row per timestamp that has a value
  // in some column. The error "no data to export" (with the header row) when there are no timestamps.
  static std::pair<std::string, base::Status> TimeSeriesDataToCSV(const ValueTable& data);
};

}  // namespace vaxo::rulesengine::reportgen::internal::aggregator
