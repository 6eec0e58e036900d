// The metric query: what a client asks for (MetricQueryRequest), its validation, and the reads that
// answer it through MetricReadWriter. Kept apart from the HTTP handler so that other callers (the MCP
// server's tools) can run the same queries.
//
//   POST /v1/query {"metrics":["/boiler/temp"],"queryType":"history","dataFormat":"rows",
//                   "timeRange":{"startTimestamp":1714557600000,"endTimestamp":1714561200000},
//                   "filters":{"operator":"and","expressions":["metric('/boiler/temp') > 20"]},
//                   "aggregation":{"type":"mean","interval":"5m"},"limit":100,"sort":"desc"}
//
// Query types: "latest" (the newest cached value of each path, or a node-by-metric table), "history"
// (the time-series store over the time range) and "memory" (the recent values the cache holds). A
// history or memory read is filtered, then aggregated (aggregation.h), then paged.
//
// Paging: a query is paged when it gives a limit of at least 1 or a cursor. Its effective limit is then
// the limit within 1..10000 (1000 when below 1); the answer carries a cursor (milliseconds) while rows
// remain, and the next request sends it back to continue after it (before it when descending).
//
// Thread safety: plain functions; the reads go through the MetricReadWriter, which is safe to share.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metric/metric.h"
#include "metricapi/aggregation.h"
#include "platform/base/error.h"
#include "rulesengine/reportgen/pkg/types/types.h"
#include "types/metric_read_writer.h"

namespace vaxo::metricapi {

// The span of a history read, milliseconds since the Unix epoch. JSON keys "startTimestamp" and
// "endTimestamp".
struct TimeRange {
  int64_t StartTimestamp = 0;
  int64_t EndTimestamp = 0;
};

// The body of a query. JSON keys (matched without regard to letter case; unknown keys ignored):
// "metrics", "queryType", "dataFormat", "timeRange", "filters", "aggregation", "limit", "cursor", "sort",
// "nodes", "devices", "metricNames", "offset".
struct MetricQueryRequest {
  std::vector<std::string> Metrics;  // metric paths "/node/metric"
  std::string QueryType;             // "latest", "history" or "memory"
  std::string DataFormat;            // "rows", "columns", "datapoint" or "table"
  std::optional<metricapi::TimeRange> TimeRange;
  std::optional<FilterConfig> Filters;
  std::optional<AggregationConfig> Aggregation;
  int32_t Limit = 0;                  // page size; for the table format also the number of nodes
  std::optional<int64_t> Cursor;      // milliseconds: continue after this point
  std::string Sort;                   // exactly "desc" for newest first
  std::vector<std::string> Nodes;     // table format: one row per node
  std::vector<std::string> Devices;   // used in place of Nodes when Nodes is empty
  std::vector<std::string> MetricNames;  // table format: metric names (not paths), one column each
  int32_t Offset = 0;                 // table format: nodes to skip
};

// Reads a JSON body into a request. Fails with the JSON reader's error (syntax, a value of the wrong
// type for a key such as a fractional or quoted limit, a body that is not an object).
base::Result<MetricQueryRequest> ParseQueryRequest(std::string_view body);

// Checks a request; the first failing rule gives the message (all comparisons exact):
//   table format: "nodes array required for table format" (no nodes and no devices), "metricNames array
//     required for table format", "table format only supports 'latest' queryType"; nothing else is
//     checked for a table;
//   "no metrics specified", "invalid query type: <queryType>", "invalid data format: <dataFormat>",
//   "time range required for history queries", "start timestamp must be before end timestamp",
//   "invalid filter operator: operator must be 'or' or 'and'" (only with more than one expression),
//   "invalid aggregation type: <type>", "invalid aggregation interval: <interval>" (no s, m, h or d at
//   its end), "invalid aggregation interval: <parseInterval's message>".
base::Status validateRequest(const MetricQueryRequest& req);

// How a validated request pages.
struct Paging {
  bool Paged = false;       // a limit of at least 1 or a cursor was given
  int32_t Limit = 0;        // the effective limit: in paged mode 1..10000, else the limit as sent
  bool Descending = false;  // Sort is exactly "desc"
};
Paging PagingOf(const MetricQueryRequest& req);

// `result` cut to its first `limit` rows (every series longer than that too), its cursor the time of
// the first row not kept; when `limit` is below 1 or the result has no more rows, its cursor cleared.
rtypes::TimeSeriesData applyPaginationToResults(rtypes::TimeSeriesData result, int32_t limit);

// A failed query: the HTTP status that answers it and the message.
struct QueryFailure {
  int Status = 500;
  std::string Message;
};

// The history or memory read of a validated request, filtered, aggregated and, in paged mode with
// filters or aggregation, cut to the effective limit. Memory reads without a time range read up to
// `now_ms`. The answer's cursor is the read's when the read left rows unread (a filtered page may be
// short, yet the client must go on), else that of the cut, else none. Failures: 500 "Failed to fetch
// metrics: <read error>"; 400 "invalid aggregation interval: <interval>: <why>" when the buckets over the
// data would exceed kMaxAggregationBuckets.
std::expected<rtypes::TimeSeriesData, QueryFailure> ReadSeries(types::MetricReadWriter& rw,
                                                                const MetricQueryRequest& req, int64_t now_ms);

// The newest value of one path. JSON keys "metric", "timestamp", "value".
struct LatestValue {
  std::string Metric;     // the path as the client sent it
  int64_t Timestamp = 0;  // milliseconds; 0 when the metric has no value
  metric::Any Value;      // empty when the metric has no value
};

// The newest value of each path that splits at "/" into exactly three parts ("/node/metric"), in
// request order; other paths are left out. A metric without a value gives timestamp 0 and no value.
std::vector<LatestValue> ReadLatest(types::MetricReadWriter& rw, const std::vector<std::string>& paths);

// A node-by-metric table of newest values.
struct LatestTable {
  std::vector<std::string> Nodes;                    // the page of nodes, one row each
  std::vector<std::vector<metric::Any>> Values;      // per row, one value per metric name (empty: none)
  std::vector<std::vector<int64_t>> Times;           // per row, one time per metric name (0: none)
};

// The newest value of every metric name for the page of nodes: from `offset` on (all when it is 0 or
// less, none when it reaches the end), at most `limit` nodes when the limit is above 0.
LatestTable ReadLatestTable(types::MetricReadWriter& rw, const std::vector<std::string>& nodes,
                            const std::vector<std::string>& metric_names, int32_t limit, int32_t offset);

}  // namespace vaxo::metricapi
