// What the MCP server's tools share: the tool result shapes, the argument binding, the JSON and time
// formatting of answers, and the registration of the metric tools.
//
// Everything here is stateless or immutable once built; handlers may run on several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/value.h"
#include "platform/chan/clock.h"
#include "platform/mcp/server.h"
#include "types/metric_read_writer.h"

namespace vaxo::platform::json {
class Writer;
}

namespace vaxo::mcp {

namespace base = platform::base;

// The separator between the readable part of an answer and its JSON copy.
inline constexpr std::string_view kJSONSeparator = "\n=== JSON Data ===\n";

// One part of a tool's answer; every handler here makes parts of type "text".
struct Content {
  std::string type = "text";
  std::string text;
};

// What the metric tools' handlers return. isError is left out of its JSON form when false.
struct ToolCallResult {
  std::vector<Content> content;
  bool isError = false;
};

// An answer of one text part.
inline ToolCallResult OneText(std::string text) {
  return ToolCallResult{.content = {Content{.type = "text", .text = std::move(text)}}};
}

// What every tool finally hands to the MCP library.
struct TextOutput {
  std::string text;
};

// One value of one metric.
struct DataPoint {
  std::string metric;  // the metric path
  int64_t timestamp = 0;  // milliseconds since 1970-01-01 UTC
  base::Value value;
};

// One listed metric. JSON keys in this order: device, node (left out when empty), metric, path, type,
// lastValue (left out when absent), lastTimestamp (left out when 0).
struct MetricInfo {
  std::string device;
  std::string node;
  std::string metric;
  std::string path;
  std::string type;
  std::optional<base::Value> lastValue;
  int64_t lastTimestamp = 0;
};

// The table of named arguments handed to the metric tools' handlers.
using Args = base::ValueMap;

// ---- Formatting -------------------------------------------------------------------------------------------

// The value as JSON with two blanks of indentation per level (map keys sorted, <>& escaped); when it
// cannot be written, "Error formatting JSON: <error>".
std::string ToJSON(const base::Value& value);
// The same for a document written by `write` (records in their declared order).
std::string ToJSON(const std::function<void(platform::json::Writer&)>& write);
// Writes one MetricInfo / DataPoint as a JSON object.
void WriteMetricInfo(platform::json::Writer& w, const MetricInfo& m);
void WriteDataPoint(platform::json::Writer& w, const DataPoint& p);

// The moment in the server's local zone as "2006-01-02 15:04:05".
std::string FormatTimestamp(int64_t ms);
std::vector<MetricInfo> convertToMetricInfo(const std::vector<base::ValueMap>& rows);
std::string FormatMetricsList(const std::vector<MetricInfo>& metrics);
std::string FormatLatestValues(const std::vector<DataPoint>& points);

// ---- Arguments ----------------------------------------------------------------------------------------------
// Each reads one argument of a tool's input record. An absent (or null) argument gives nothing; a value
// that does not fit the field fails with an error caused by platform::mcp::ErrInvalidParams.

base::Result<std::optional<std::string>> ArgString(const base::Value& args, std::string_view key);
base::Result<std::optional<int64_t>> ArgInt(const base::Value& args, std::string_view key);
base::Result<std::optional<bool>> ArgBool(const base::Value& args, std::string_view key);

// ---- Registration -------------------------------------------------------------------------------------------

// Registers a tool whose handler makes the text of its TextOutput: the result carries structuredContent
// {"text": ...} and one text part with that JSON; a handler error becomes isError with its message.
// The tool announces the built-in schemas "<name>.input" and "text.output" (mcp/schemas.h); registering
// fails, naming the file, when either is missing.
base::Status AddTextTool(platform::mcp::Server& server, std::string name, std::string description,
                         std::function<base::Result<std::string>(const base::Value& args)> handler);

// The kinds of the fields of a metric tool's input record.
enum class FieldKind { Int, Text, TextList, List, Bool, Object };
using InputRecord = std::vector<std::pair<std::string, FieldKind>>;

// Registers a metric tool (schemas as AddTextTool): binds the arguments to `record` (a fraction for an
// Int field, or a value of the wrong kind, is refused as invalid params), copies them into the table of
// named arguments (a text only when not empty, a number only when above 0), calls `handler` and joins the
// texts of its result.
base::Status AddMetricTool(platform::mcp::Server& server, std::string name, std::string description,
                           InputRecord record,
                           std::function<base::Result<ToolCallResult>(const Args&)> handler);

// The receiver of the metric tools.
class ToolHandlers {
 public:
  explicit ToolHandlers(types::MetricReadWriter* rw) : metricRW(rw) {}

  base::Result<ToolCallResult> handleListMetrics(const Args& args);
  base::Result<ToolCallResult> handleSearchMetrics(const Args& args);
  base::Result<ToolCallResult> handleGetLatest(const Args& args);
  base::Result<ToolCallResult> handleWriteData(const Args& args);
  base::Result<ToolCallResult> handleQueryHistory(const Args& args);
  base::Result<ToolCallResult> handleGetStatistics(const Args& args);
  base::Result<ToolCallResult> handleComparePeriods(const Args& args);

  types::MetricReadWriter* metricRW;
  // Where the analytics tools read "now" for their time expressions.
  platform::chan::Clock* clock = &platform::chan::SystemClock();
};

// Tools 1, 2, 3 and 5: list_metrics, search_metrics, get_metric_latest_values, write_metric_data.
base::Status RegisterMetricTools(platform::mcp::Server& server, std::shared_ptr<ToolHandlers> h);
// Tool 4: get_metric_history.
base::Status RegisterHistoryTool(platform::mcp::Server& server, std::shared_ptr<ToolHandlers> h);
// Tools 6 and 7: get_metric_aggregations, compare_metric_periods.
base::Status RegisterAggregationTools(platform::mcp::Server& server, std::shared_ptr<ToolHandlers> h);

// Builds the MCP server object: tools 1 to 13 in their order, then the prompt.
std::shared_ptr<platform::mcp::Server> createSSEServer(types::MetricReadWriter* rw, const std::string& data_api_port);

}  // namespace vaxo::mcp
