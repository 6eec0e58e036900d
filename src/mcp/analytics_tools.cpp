// Tools 4, 6 and 7: the history query (get_metric_history), per-metric statistics
// (get_metric_aggregations) and the comparison of two periods (compare_metric_periods). Each call reads
// through the MetricReadWriter and keeps nothing after it answers.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "mcp/analytics.h"
#include "mcp/time_expr.h"
#include "mcp/tools.h"
#include "metricapi/aggregation.h"
#include "platform/json/writer.h"

namespace vaxo::mcp {

namespace json = platform::json;

namespace {

// Rows in one page of raw data when the call gives no limit.
constexpr int64_t kDefaultLimit = 1000;
// Largest page a call can get; a higher limit is lowered to this without an error.
constexpr int64_t kMaxLimit = 5000;
// Above this many estimated points an answer without a named format comes as CSV.
constexpr int64_t kCSVThreshold = 5000;
// Works out to 4 points a second for one metric (14400 / 3600), so a single metric passes
// kCSVThreshold after about 21 minutes.
constexpr double kPointsPerMetricHour = 14400;

base::Error Wrap(std::string_view prefix, const base::Error& cause) { return base::Error::Wrap(prefix, cause); }

// Reads the required list of metric paths. A missing key and a value that is not a list give the
// same error, while an empty list is accepted.
base::Result<std::vector<std::string>> MetricPaths(const Args& args) {
  auto it = args.find("metrics");
  if (it == args.end() || !it->second.IsList()) return base::Fail("metrics array is required");
  std::vector<std::string> paths;
  for (const base::Value& item : *it->second.IfList()) {
    const std::string* s = item.IfString();
    // An item that is not text becomes an empty path instead of an error, so the result keeps the
    // length and order of the caller's list.
    paths.push_back(s != nullptr ? *s : std::string());
  }
  return paths;
}

// Gives null both for an absent key and for a value that is not text, so a mistyped optional
// argument is treated as not given. The pointer leads into args and must not outlive it.
const std::string* Text(const Args& args, std::string_view key) {
  auto it = args.find(key);
  return it == args.end() ? nullptr : it->second.IfString();
}

// Like Text, does not tell an absent key from a value of another type: both give nullopt, and the
// caller's default applies.
std::optional<int64_t> Int(const Args& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (const int64_t* n = it->second.IfInt()) return *n;
  return std::nullopt;
}

// Resolves the time expression under key. The text in missing is the whole error when the key is
// absent or not text; the text in failed goes before the parser's own error, which lets the
// comparison tool say which of its two periods was bad.
base::Result<ParsedTime> ParseRange(const Args& args, std::string_view key, std::string_view missing,
                                    std::string_view failed, platform::chan::Clock& clock) {
  const std::string* expr = Text(args, key);
  if (expr == nullptr) return base::Fail(std::string(missing));
  auto parsed = ParseTimeExpression(*expr, clock);
  if (!parsed) return base::Fail(Wrap(failed, parsed.error()));
  return parsed;
}

// The filter settings of a call: operator "and" when absent, else "and" or "or"; a list of texts.
base::Result<metricapi::FilterConfig> ParseFilters(const base::Value& filters) {
  metricapi::FilterConfig f{.Operator = "and"};
  // A value that is not an object gets the same message as an object without an expressions list.
  const base::ValueMap* m = filters.IfMap();
  if (m == nullptr) return base::Fail("filters must include 'expressions' array");
  // An explicit null counts as absent and keeps "and". Anything else must match one of the two
  // words exactly, so "AND" is refused.
  if (auto op = m->find("operator"); op != m->end() && !op->second.IsNull()) {
    const std::string* s = op->second.IfString();
    if (s == nullptr || (*s != "and" && *s != "or")) return base::Fail("filter operator must be 'and' or 'or'");
    f.Operator = *s;
  }
  auto exprs = m->find("expressions");
  if (exprs == m->end() || !exprs->second.IsList()) return base::Fail("filters must include 'expressions' array");
  const base::ValueList& list = *exprs->second.IfList();
  // One item that is not text rejects the whole call; the index in the message counts from 0.
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string* s = list[i].IfString();
    if (s == nullptr) return base::Fail(fmt::format("invalid filter expression at index {}", i));
    f.Expressions.push_back(*s);
  }
  return f;
}

// Whole milliseconds since the Unix epoch of a range's end.
int64_t Millis(const base::Time& t) { return t.UnixMilliseconds(); }

// Pairs Metrics[i] with Data[i], so the columns must hold one data column per metric in the same
// order. The result keeps that order.
std::vector<Statistics> StatisticsOf(const ColumnsResponse& columns) {
  std::vector<Statistics> stats;
  stats.reserve(columns.Metrics.size());
  for (size_t i = 0; i < columns.Metrics.size(); ++i) {
    stats.push_back(CalculateStatistics(columns.Metrics[i], columns.Data[i]));
  }
  return stats;
}

// points = paths × hours × 14400, the fraction dropped; saturates at the largest int64.
int64_t EstimatePoints(size_t paths, const ParsedTime& range) {
  // Fractions of an hour count: 2 paths over 30 minutes give 2 × 0.5 × 14400 = 14400 points.
  double hours = range.End.Sub(range.Start).SecondsF() / 3600;
  double points = static_cast<double>(paths) * hours * kPointsPerMetricHour;
  // Written as a negated comparison so that NaN also ends here, along with an empty list and a
  // range of zero or negative length.
  if (!(points > 0)) return 0;
  // The bound lies just under 2^63 (about 9.22e18). Converting a double beyond the int64 range is
  // undefined behaviour, so such values must be caught before the cast.
  if (points >= 9.2e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(points);
}

}  // namespace

// Checks the arguments first and reads only when they pass. The rows then go through filters,
// aggregation and conversion to columns, in that order. Paging comes last and affects only the raw
// data in the answer, not its statistics.
base::Result<ToolCallResult> ToolHandlers::handleQueryHistory(const Args& args) {
  auto paths = MetricPaths(args);
  if (!paths) return base::Fail(paths.error());
  auto range = ParseRange(args, "timeRange", "timeRange is required", "failed to parse time range", *clock);
  if (!range) return base::Fail(range.error());

  std::string source = "history";
  if (const std::string* s = Text(args, "querySource")) source = *s;
  if (source != "history" && source != "memory") return base::Fail("querySource must be 'history' or 'memory'");

  std::optional<AggregationConfig> aggregation;
  // An interval without an aggregation has no effect. With an aggregation but no interval, the
  // bucket size is suggested from the length of the range.
  if (const std::string* type = Text(args, "aggregation")) {
    const std::string* interval = Text(args, "interval");
    aggregation = AggregationConfig{*type, interval ? *interval : SuggestInterval(range->Start, range->End)};
  }

  // Out-of-range paging values are pulled into range instead of refused: offset -5 becomes 0,
  // limit 0 becomes 1 and limit 9000 becomes 5000.
  const int64_t offset = std::max<int64_t>(0, Int(args, "offset").value_or(0));
  const int64_t limit = std::clamp<int64_t>(Int(args, "limit").value_or(kDefaultLimit), 1, kMaxLimit);

  bool csv = false;
  // Set only when the estimate, not the caller, chose CSV; its presence later decides whether the
  // answer opens with the note about the format.
  std::optional<int64_t> auto_estimate;
  if (const std::string* format = Text(args, "outputFormat")) {
    if (*format != "json" && *format != "csv") return base::Fail("outputFormat must be 'json' or 'csv'");
    csv = *format == "csv";
  } else {
    // The estimate looks only at the number of paths and the length of the range, not at
    // aggregation, filters or limit. One metric over one hour gives 14400, so it comes as CSV even
    // when it is aggregated into a few buckets.
    int64_t estimate = EstimatePoints(paths->size(), *range);
    if (estimate > kCSVThreshold) {
      csv = true;
      auto_estimate = estimate;
    }
  }

  std::optional<metricapi::FilterConfig> filters;
  // Unlike the optional text and number arguments, a filters value of the wrong type is an error.
  // Dropping it quietly would return rows the caller meant to exclude.
  if (auto it = args.find("filters"); it != args.end()) {
    auto f = ParseFilters(it->second);
    if (!f) return base::Fail(f.error());
    filters = std::move(*f);
  }

  auto data = metricRW->ReadMetricsHistory(source, *paths, Millis(range->Start), Millis(range->End), false);
  if (!data) return base::Fail(Wrap("failed to query history", data.error()));
  rtypes::TimeSeriesData rows = std::move(*data);
  // Filters must run before aggregation: they test the rows as read, and the buckets are then
  // built only from what is left. In the other order they would test bucket values.
  if (filters) rows = metricapi::applyFilters(rows, filters);
  if (aggregation) rows = applyAggregation(rows, aggregation);
  const ColumnsResponse columns = convertToColumns(*paths, rows);
  // Counts the rows left after filters and aggregation but before paging, so a caller can tell
  // from it whether further pages exist.
  const int64_t total = static_cast<int64_t>(columns.Timestamps.size());
  const ColumnsResponse page = takePage(columns, offset, limit);
  // Taken from all columns, not from the page, so the figures stay the same from page to page.
  // With an aggregation they describe the bucket values, not the raw points.
  const std::vector<Statistics> stats = StatisticsOf(columns);

  std::string out;
  if (auto_estimate) {
    out += "\u2139\ufe0f  Auto-selected CSV format for large dataset\n";
    out += fmt::format("   (Estimated {} data points, CSV is 60-70% more compact than JSON)\n\n", *auto_estimate);
  }
  out += fmt::format("Query Results\nTime Range: {}\n", range->Description);
  out += fmt::format("From: {}\nTo: {}\n\n", FormatTimestamp(Millis(range->Start)), FormatTimestamp(Millis(range->End)));
  if (aggregation) out += fmt::format("Aggregation: {} every {}\n\n", aggregation->Type, aggregation->Interval);
  const int64_t returned = static_cast<int64_t>(page.Timestamps.size());
  // Shown only when the page may not cover everything. Positions count from 1: offset 1000 with
  // 1000 rows returned out of 2500 reads "Showing 1001-2000 of 2500".
  if (offset > 0 || limit < total) {
    out += fmt::format("Data Points: Showing {}-{} of {} total\n\n", offset + 1, std::min(offset + returned, total), total);
  }
  out += FormatStatistics(stats, range->Description);
  // The CSV answer ends here, so it carries no JSON part; paging details then appear only in the
  // text line above.
  if (csv) {
    out += "\n=== CSV Data ===\n" + FormatDataAsCSV(page);
    return OneText(std::move(out));
  }
  out += kJSONSeparator;
  out += ToJSON([&](json::Writer& w) {
    // The top-level keys are written in alphabetical order, and a part without content is written
    // as null instead of being left out.
    w.BeginObject().Key("aggregation");
    if (aggregation) {
      w.BeginObject().Member("type", aggregation->Type).Member("interval", aggregation->Interval).EndObject();
    } else {
      w.Null();
    }
    w.Key("pagination").BeginObject().Member("limit", limit).Member("offset", offset);
    w.Member("returned", returned).Member("total", total).EndObject();
    w.Key("rawData");
    WriteJSON(w, page);
    w.Key("statistics");
    if (stats.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const Statistics& s : stats) WriteJSON(w, s);
      w.EndArray();
    }
    w.Member("timeRange", range->Description).EndObject();
  });
  return OneText(std::move(out));
}

// Shares the read and the statistics with the history query, but applies no filter or aggregation,
// so the figures come from the rows as read. The answer is text only.
base::Result<ToolCallResult> ToolHandlers::handleGetStatistics(const Args& args) {
  auto paths = MetricPaths(args);
  if (!paths) return base::Fail(paths.error());
  auto range = ParseRange(args, "timeRange", "timeRange is required", "failed to parse time range", *clock);
  if (!range) return base::Fail(range.error());
  auto data = metricRW->ReadMetricsHistory("history", *paths, Millis(range->Start), Millis(range->End), false);
  if (!data) return base::Fail(Wrap("failed to query data", data.error()));
  return OneText(FormatStatistics(StatisticsOf(convertToColumns(*paths, *data)), range->Description));
}

// Compares the average of each metric in two periods. Both expressions are parsed before the first
// read, so a bad reference period costs no query. Each average is taken over bucket means, so a
// bucket with few points weighs as much as a full one.
base::Result<ToolCallResult> ToolHandlers::handleComparePeriods(const Args& args) {
  auto paths = MetricPaths(args);
  if (!paths) return base::Fail(paths.error());
  auto current = ParseRange(args, "current", "current period is required", "failed to parse current period", *clock);
  if (!current) return base::Fail(current.error());
  auto reference =
      ParseRange(args, "reference", "reference period is required", "failed to parse reference period", *clock);
  if (!reference) return base::Fail(reference.error());

  // Buckets sized for the current range serve both.
  const AggregationConfig mean{"mean", SuggestInterval(current->Start, current->End)};
  auto cur = metricRW->ReadMetricsHistory("history", *paths, Millis(current->Start), Millis(current->End), false);
  if (!cur) return base::Fail(Wrap("failed to query current period", cur.error()));
  const ColumnsResponse cur_columns = convertToColumns(*paths, applyAggregation(*cur, mean));
  auto ref = metricRW->ReadMetricsHistory("history", *paths, Millis(reference->Start), Millis(reference->End), false);
  if (!ref) return base::Fail(Wrap("failed to query reference period", ref.error()));
  const ColumnsResponse ref_columns = convertToColumns(*paths, applyAggregation(*ref, mean));

  std::vector<CompareResult> results;
  // Metrics that cannot be compared are named with the period that has no numbers for them.
  std::string missing;
  // One index serves the paths and both sets of columns, so this relies on convertToColumns giving
  // a column for each path, in the order of the list, even when a period has no rows.
  for (size_t i = 0; i < paths->size(); ++i) {
    Statistics c = CalculateStatistics((*paths)[i], cur_columns.Data[i]);
    Statistics r = CalculateStatistics((*paths)[i], ref_columns.Data[i]);
    if (c.Count == 0 && r.Count == 0) {
      missing += fmt::format("No data to compare for {}: neither period has any\n", (*paths)[i]);
      continue;
    }
    // Exactly one side is empty here, since the case of both was handled above; cur_empty alone
    // can therefore pick the name and the description.
    if (c.Count == 0 || r.Count == 0) {
      const bool cur_empty = c.Count == 0;
      missing += fmt::format("No data to compare for {}: the {} period ({}) has none\n", (*paths)[i],
                             cur_empty ? "current" : "reference",
                             cur_empty ? current->Description : reference->Description);
      continue;
    }
    CompareResult res{.MetricPath = (*paths)[i], .Current = c.Avg, .Reference = r.Avg, .Delta = c.Avg - r.Avg};
    // With a reference average of 0 there is no meaningful percentage, so the field keeps its
    // initial value. Otherwise 12 against 10 gives a delta of 2 and a change of 20 percent.
    if (r.Avg != 0) res.PercentChange = res.Delta / r.Avg * 100;
    // There is no tolerance: a delta of 0.001 already counts as increasing.
    res.Trend = res.Delta > 0 ? "increasing" : res.Delta < 0 ? "decreasing" : "stable";
    results.push_back(std::move(res));
  }

  std::string out = fmt::format("Comparison: {} vs {}\n\n", current->Description, reference->Description);
  for (const CompareResult& r : results) {
    out += FormatComparison(r.MetricPath, r.Current, r.Reference, r.Delta, r.PercentChange, r.Trend) + "\n";
  }
  out += missing;
  out += kJSONSeparator;
  std::string js;
  json::Writer w(&js, json::WriteOptions::Indented());
  // When no metric could be compared the JSON part is null, and the lines in missing give the
  // reasons.
  if (results.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const CompareResult& r : results) WriteJSON(w, r);
    w.EndArray();
  }
  if (w.Finish()) out += js;  // a value JSON cannot hold leaves the part empty
  return OneText(std::move(out));
}

namespace {

// Turns a handler method into a plain function for the server. The function holds its own share of
// the handlers, so they live as long as the registered tool does.
std::function<base::Result<ToolCallResult>(const Args&)> Bind(std::shared_ptr<ToolHandlers> h,
                                                               base::Result<ToolCallResult> (ToolHandlers::*fn)(const Args&)) {
  return [h = std::move(h), fn](const Args& args) { return ((*h).*fn)(args); };
}

}  // namespace

// The field names must match the keys that handleQueryHistory looks up. A key misspelled on either
// side would read as an absent argument, which for the optional ones gives no error.
base::Status RegisterHistoryTool(platform::mcp::Server& server, std::shared_ptr<ToolHandlers> h) {
  return AddMetricTool(
      server, "get_metric_history",
      "Query historical time-series data with flexible time ranges, aggregation, and filtering.\n\n"
      "Use when: Analyzing trends, investigating events, building charts, historical analysis.\n"
      "Time ranges: 'last 1 hour', 'yesterday', 'last 7 days' (natural language).\n"
      "Features: Aggregation (min/max/mean/count), intervals (5m, 1h, 1d), filters, pagination.\n"
      "Query sources: 'history' (persistent, slower) or 'memory' (recent <5min, very fast).\n"
      "Output formats: 'json' (default) or 'csv' (60-70% smaller for large datasets).\n"
      "Returns: Data points + statistics (min, max, avg, count) + data in requested format.\n"
      "Tip: Use CSV format for large datasets to avoid token limits. Use aggregation+interval to reduce data volume.",
      {{"metrics", FieldKind::TextList},
       {"timeRange", FieldKind::Text},
       {"querySource", FieldKind::Text},
       {"aggregation", FieldKind::Text},
       {"interval", FieldKind::Text},
       {"outputFormat", FieldKind::Text},
       {"filters", FieldKind::Object},
       {"offset", FieldKind::Int},
       {"limit", FieldKind::Int}},
      Bind(h, &ToolHandlers::handleQueryHistory));
}

// Registers the two tools in turn. If the first fails, its error is returned and the second is not
// tried.
base::Status RegisterAggregationTools(platform::mcp::Server& server, std::shared_ptr<ToolHandlers> h) {
  if (auto st = AddMetricTool(
          server, "get_metric_aggregations",
          "Calculate aggregations (min, max, avg, count) over a time range WITHOUT returning raw data.\n\n"
          "Use when: Need summary aggregations only, dashboard KPIs, performance optimization.\n"
          "Faster than get_metric_history when raw data points aren't needed.\n"
          "Returns: Count, min, max, avg for each metric over the time range.",
          {{"metrics", FieldKind::TextList}, {"timeRange", FieldKind::Text}}, Bind(h, &ToolHandlers::handleGetStatistics));
      !st) {
    return st;
  }
  return AddMetricTool(
      server, "compare_metric_periods",
      "Compare metrics between two time periods with delta and percent change analysis.\n\n"
      "Use when: Comparing today vs yesterday, week-over-week, before/after analysis, change detection.\n"
      "Input: Current period (e.g., 'today') and reference period (e.g., 'yesterday').\n"
      "Returns: Statistics for both periods + delta + percent change + trend direction.\n"
      "Examples: today vs yesterday, this week vs last week, this month vs last month.",
      {{"metrics", FieldKind::TextList}, {"current", FieldKind::Text}, {"reference", FieldKind::Text}},
      Bind(h, &ToolHandlers::handleComparePeriods));
}

}  // namespace vaxo::mcp
