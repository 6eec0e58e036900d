// Tools 4, 6 and 7 (history, aggregations, period comparison): registered here with their names,
// descriptions and input schemas so that clients see the whole tool list; their handlers answer that
// the analytics are not part of this build yet.
#include "mcp/tools.h"

namespace vaxo::mcp {

namespace {

std::function<base::Result<ToolCallResult>(const Args&)> NotYet(std::string name) {
  return [name](const Args&) -> base::Result<ToolCallResult> {
    return base::Fail(name + " is not available in this build");
  };
}

}  // namespace

base::Status RegisterHistoryTool(platform::mcp::Server& server, std::shared_ptr<ToolHandlers>) {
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
      R"js({"type":"object","properties":{)js"
      R"js("metrics":{"type":"array","items":{"type":"string"},"description":"Array of metric paths to query"},)js"
      R"js("timeRange":{"type":"string","description":"Natural language time range: 'last 1 hour', 'yesterday', 'last week', etc."},)js"
      R"js("querySource":{"type":"string","enum":["history","memory"],"description":"Data source: 'history' (filesystem, default) or 'memory' (in-memory cache, faster for recent data <5 min)"},)js"
      R"js("aggregation":{"type":"string","enum":["min","max","mean","count"],"description":"Aggregation type (optional)"},)js"
      R"js("interval":{"type":"string","description":"Aggregation interval like '5m', '1h' (optional, auto-suggested if not provided)"},)js"
      R"js("outputFormat":{"type":"string","enum":["json","csv"],"description":"Output format: 'json' (default, verbose) or 'csv' (compact, 60-70% smaller)"},)js"
      R"js("filters":{"type":"object","description":"Optional filters to apply to query results","properties":{)js"
      R"js("operator":{"type":"string","enum":["and","or"],"description":"Logical operator to combine filter expressions (default: 'and')"},)js"
      R"js("expressions":{"type":"array","items":{"type":"string"},"description":"Filter expressions like \"metric('/sensor/temp') > 30\""}},)js"
      R"js("required":["expressions"]}},"required":["metrics","timeRange"]})js",
      {{"metrics", FieldKind::TextList},
       {"timeRange", FieldKind::Text},
       {"querySource", FieldKind::Text},
       {"aggregation", FieldKind::Text},
       {"interval", FieldKind::Text},
       {"outputFormat", FieldKind::Text},
       {"filters", FieldKind::Object},
       {"offset", FieldKind::Int},
       {"limit", FieldKind::Int}},
      NotYet("get_metric_history"));
}

base::Status RegisterAggregationTools(platform::mcp::Server& server, std::shared_ptr<ToolHandlers>) {
  if (auto st = AddMetricTool(
          server, "get_metric_aggregations",
          "Calculate aggregations (min, max, avg, count) over a time range WITHOUT returning raw data.\n\n"
          "Use when: Need summary aggregations only, dashboard KPIs, performance optimization.\n"
          "Faster than get_metric_history when raw data points aren't needed.\n"
          "Returns: Count, min, max, avg for each metric over the time range.",
          R"js({"type":"object","properties":{"metrics":{"type":"array","items":{"type":"string"},"description":"Array of metric paths"},"timeRange":{"type":"string","description":"Natural language time range"}},"required":["metrics","timeRange"]})js",
          {{"metrics", FieldKind::TextList}, {"timeRange", FieldKind::Text}}, NotYet("get_metric_aggregations"));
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
      R"js({"type":"object","properties":{"metrics":{"type":"array","items":{"type":"string"},"description":"Array of metric paths"},"current":{"type":"string","description":"Current period: 'today', 'this week', 'last 1 hour'"},"reference":{"type":"string","description":"Reference period: 'yesterday', 'last week'"}},"required":["metrics","current","reference"]})js",
      {{"metrics", FieldKind::TextList}, {"current", FieldKind::Text}, {"reference", FieldKind::Text}},
      NotYet("compare_metric_periods"));
}

}  // namespace vaxo::mcp
