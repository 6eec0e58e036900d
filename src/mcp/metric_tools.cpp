/*
 * Answers the tool calls that list, search, read and write metrics, and registers those tools on a
 * server. Each handler checks its decoded arguments, goes to the store through metricRW and turns
 * the outcome into one text; listing adds the same rows as JSON behind a separator. A wrong
 * argument type or a failed list or write ends the call with an error, while some unusable items
 * inside a list are passed over. Registration shares one ToolHandlers among the tools and stops at
 * the first failure.
 */
#include <fmt/format.h>

#include <cmath>

#include "mcp/tools.h"
#include "metric/metric.h"
#include "platform/json/writer.h"
#include "platform/text/quote.h"

namespace vaxo::mcp {

namespace json = platform::json;

namespace {

// Falls back when limit is absent or not held as an integer. An integer is returned as it stands,
// so zero and negative values reach ListMetrics unchanged.
int64_t LimitOr(const Args& args, int64_t fallback) {
  auto it = args.find("limit");
  if (it == args.end()) return fallback;
  if (const int64_t* n = it->second.IfInt()) return *n;
  return fallback;
}

// "/node/metric" into node and metric; anything but exactly three pieces is no path.
bool SplitPath(std::string_view path, std::string* node, std::string* metric) {
  // The leading slash yields an empty first piece: "/vSensor/temp" splits into "", "vSensor" and
  // "temp". "/a" gives two pieces and "/a/b/c" four, so both are refused.
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    pieces.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Only the number of pieces is checked, and on a refusal the outputs are left untouched.
  if (pieces.size() != 3) return false;
  *node = std::string(pieces[1]);
  *metric = std::string(pieces[2]);
  return true;
}

// A value as the JSON reader of the request gave it, as the data cache takes it: numbers as floats.
metric::Any ToMetricValue(const base::Value& v) {
  // An integer 5 is stored as 5.0, so a metric does not switch type with the way a number was
  // written. Null becomes an empty Any, and text, booleans and the rest go through Normalize.
  double d = 0;
  if (v.IsNumber() && v.ToDouble(&d)) return metric::Any(d);
  if (v.IsNull()) return metric::Any();
  return metric::Normalize(metric::Any(v));
}

}  // namespace

base::Result<ToolCallResult> ToolHandlers::handleListMetrics(const Args& args) {
  int64_t limit = LimitOr(args, 100);
  auto rows = metricRW->ListMetrics("", "", limit, {"disabled"});
  if (!rows) return base::Fail(base::Error("failed to list metrics: " + rows.error().Text(), rows.error()));
  std::vector<MetricInfo> metrics = convertToMetricInfo(*rows);
  std::string text = FormatMetricsList(metrics);
  std::string js = ToJSON([&](json::Writer& w) {
    w.BeginObject().Key("metrics");
    // No rows are written as null, not as an empty array, giving "metrics" null and "total" 0;
    // readers of the JSON must accept both forms.
    if (metrics.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const MetricInfo& m : metrics) WriteMetricInfo(w, m);
      w.EndArray();
    }
    // The total counts the rows in this answer, so it says nothing about metrics that the limit
    // left out.
    w.Member("total", static_cast<int64_t>(metrics.size())).EndObject();
  });
  return OneText(text + std::string(kJSONSeparator) + js);
}

base::Result<ToolCallResult> ToolHandlers::handleSearchMetrics(const Args& args) {
  auto it = args.find("pattern");
  // The wrapper leaves an empty pattern out; it matches everything.
  std::string pattern;
  if (it != args.end()) {
    const std::string* s = it->second.IfString();
    // A pattern of another type is an error, unlike an absent one.
    if (s == nullptr) return base::Fail("pattern is required");
    pattern = *s;
  }
  int64_t limit = LimitOr(args, 50);
  auto rows = metricRW->ListMetrics(pattern, "", limit, {"disabled"});
  if (!rows) return base::Fail(base::Error("failed to search metrics: " + rows.error().Text(), rows.error()));
  // The number in the heading is that of the rows returned under the limit. No JSON part follows
  // here, unlike in the list answer.
  return OneText(fmt::format("Found {} metrics matching '{}':\n\n", rows->size(), pattern) +
                 FormatMetricsList(convertToMetricInfo(*rows)));
}

base::Result<ToolCallResult> ToolHandlers::handleGetLatest(const Args& args) {
  auto it = args.find("metrics");
  // An empty list passes and gives an answer without points. The type check also makes the
  // dereference of IfList below valid.
  if (it == args.end() || !it->second.IsList()) return base::Fail("metrics array is required");
  std::vector<DataPoint> points;
  for (const base::Value& item : *it->second.IfList()) {
    const std::string* s = item.IfString();
    // An item that is not text becomes an empty path, which splits into a single piece and is
    // skipped like other malformed paths.
    std::string path = s ? *s : std::string();
    std::string node, name;
    if (!SplitPath(path, &node, &name)) continue;
    auto m = metricRW->ReadMetric(node, name);
    // A metric that cannot be read is left out without an error: three paths with one unknown give
    // two points, in the order asked.
    if (!m) continue;
    // A position shows as its text [lat,lon] with six decimals, as reports write it.
    points.push_back(DataPoint{.metric = path,
                               .timestamp = m->Time().UnixMilliseconds(),
                               .value = metric::ToValue(m->Data(), metric::PositionForm::kText)});
  }
  return OneText(FormatLatestValues(points));
}

base::Result<ToolCallResult> ToolHandlers::handleWriteData(const Args& args) {
  auto it = args.find("data");
  if (it == args.end() || !it->second.IsList()) return base::Fail("data array is required");
  std::vector<DataPoint> points;
  for (const base::Value& item : *it->second.IfList()) {
    const base::ValueMap* m = item.IfMap();
    // An item that is not an object is dropped here and does not count as written.
    if (m == nullptr) continue;
    DataPoint p;
    // A missing or non-text metric leaves the path empty, and the check below then refuses the
    // whole call.
    if (auto f = m->find("metric"); f != m->end() && f->second.IsString()) p.metric = f->second.AsString();
    if (auto f = m->find("timestamp"); f != m->end()) {
      double d = 0;
      // Converting a double beyond the int64_t range, about 9.22e18, is undefined, so the bound
      // and the finite test come before the cast. Fractions are cut off: 1500.9 becomes 1500. A
      // timestamp that fails the test keeps the value DataPoint starts with.
      if (f->second.ToDouble(&d) && std::isfinite(d) && std::fabs(d) < 9.2e18) p.timestamp = static_cast<int64_t>(d);
    }
    if (auto f = m->find("value"); f != m->end()) p.value = f->second;
    points.push_back(std::move(p));
  }
  // A path without its leading slash would be skipped or read as another path ("a/b/c" as /b/c): it is
  // refused, before anything is written, so that nothing is reported as written that was not.
  for (const DataPoint& p : points) {
    // The empty test has to come first, because front() on an empty string is undefined.
    if (p.metric.empty() || p.metric.front() != '/') {
      return base::Fail(fmt::format("metric path {} does not begin with a slash; write it as /node/metric",
                                    platform::text::Quote(p.metric)));
    }
  }
  int written = 0;
  for (const DataPoint& p : points) {
    std::string node, name;
    // A path with its slash but the wrong number of pieces, such as "/a", is passed over
    // uncounted, so the reported number is that of writes made, not of items sent.
    if (!SplitPath(p.metric, &node, &name)) continue;
    auto st = metricRW->WriteMetricWithTimestamp(node, name, ToMetricValue(p.value), base::Time::UnixMilli(p.timestamp));
    // The first failed write ends the call. Nothing here undoes the points written before it, and
    // the error names only the path that failed.
    if (!st) {
      return base::Fail(base::Error(fmt::format("failed to write metric {}: {}", p.metric, st.error().Text()), st.error()));
    }
    ++written;
  }
  return OneText(fmt::format("Successfully wrote {} data points to VAXO", written));
}

// Returns the first registration error; tools added before it are not removed here.
base::Status RegisterMetricTools(platform::mcp::Server& server, std::shared_ptr<ToolHandlers> h) {
  // Each callable holds its own copy of the shared pointer, so the handlers live on after the
  // caller lets go of them.
  auto bind = [h](base::Result<ToolCallResult> (ToolHandlers::*fn)(const Args&)) {
    return [h, fn](const Args& args) { return ((*h).*fn)(args); };
  };
  // The tool's name also names its schema file, here schemas/list_metrics.input.schema.json, so
  // the two must be renamed together.
  if (auto st = AddMetricTool(
          server, "list_metrics",
          "List all available metrics in VAXO. Returns metrics grouped by node with types and latest values.\n\n"
          "Use when: Initial exploration, don't know metric names, building catalog of sensors.\n"
          "Returns: Node-grouped metrics with paths (e.g., /vSensor/temp), types, current values.",
          {{"limit", FieldKind::Int}}, bind(&ToolHandlers::handleListMetrics));
      !st) {
    return st;
  }
  if (auto st = AddMetricTool(
          server, "search_metrics",
          "Search for metrics by pattern (case-insensitive substring match on node and metric names).\n\n"
          "Use when: Looking for specific sensor types (e.g., 'temperature'), filtering by keyword, know part of name.\n"
          "Pattern examples: 'temp' finds 'bme680_temp_c', 'vSensor' finds all vSensor metrics.\n"
          "Returns: Filtered list with paths, types, latest values.",
          {{"pattern", FieldKind::Text}, {"limit", FieldKind::Int}}, bind(&ToolHandlers::handleSearchMetrics));
      !st) {
    return st;
  }
  if (auto st = AddMetricTool(
          server, "get_metric_latest_values",
          "Get the most recent/current values for one or more metrics. Very fast (in-memory cache).\n\n"
          "Use when: Checking current sensor readings, real-time monitoring, quick status checks.\n"
          "Input: Array of exact metric paths (e.g., ['/vSensor/bme680_temp_c']).\n"
          "Returns: Current value, timestamp, age for each metric. Batch multiple metrics for efficiency.",
          {{"metrics", FieldKind::TextList}}, bind(&ToolHandlers::handleGetLatest));
      !st) {
    return st;
  }
  if (auto st = RegisterHistoryTool(server, h); !st) return st;
  if (auto st = AddMetricTool(
          server, "write_metric_data",
          "Write new metric values to VAXO. WARNING: Modifies data, use carefully.\n\n"
          "Use when: Testing, manual data entry, simulating sensors, data migration, backfilling.\n"
          "Input: Array of {metric: path, timestamp: unix_ms, value: any}.\n"
          "Returns: Success/failure status, number of points written.\n"
          "Best practice: Validate data first, batch writes for efficiency, verify with get_metric_latest_values.",
          {{"data", FieldKind::List}}, bind(&ToolHandlers::handleWriteData));
      !st) {
    return st;
  }
  return RegisterAggregationTools(server, h);
}

}  // namespace vaxo::mcp
