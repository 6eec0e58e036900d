// Shared by the package's tests: a metric store in memory behind MetricReadWriter, and a call helper
// that runs one tool through the MCP server and returns its text.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "metric/metric.h"
#include "platform/json/codec.h"
#include "platform/mcp/server.h"
#include "types/metric_read_writer.h"

namespace vaxo::mcp::testing_util {

namespace base = platform::base;

// Listing and storage are separate here: ListMetrics reads only rows, ReadMetric reads only
// values, and a write never adds a row. A test that needs a metric both listed and readable must
// fill both. The mutex guards values and writes; rows and the two failure switches are read
// without it, so set them before calls run on several threads.
class FakeMetrics : public types::MetricReadWriter {
 public:
  struct Row {
    std::string node, metric, type;
    bool disabled = false;
  };
  std::vector<Row> rows;  // the registry, kept sorted by the caller
  std::map<std::string, metric::Metric> values;  // "node/metric" -> newest
  std::vector<std::string> writes;               // "node/metric@ms=value", in order
  std::string fail_node;                         // writes to this node fail
  bool fail_list = false;
  mutable std::mutex mu;

  base::Result<std::vector<base::ValueMap>> ListMetrics(std::string_view search, std::string_view type, int64_t limit,
                                                        const std::vector<std::string>& exclude) override {
    if (fail_list) return base::Fail("registry closed");
    // The search text and each path are lower-cased, so the search ignores ASCII case. The cast to
    // unsigned char is needed because tolower is undefined for negative char values.
    std::string needle(search);
    std::transform(needle.begin(), needle.end(), needle.begin(), [](unsigned char c) { return std::tolower(c); });
    // Only an entry spelled exactly "disabled" has an effect; other exclusions are ignored.
    bool skip_disabled = std::find(exclude.begin(), exclude.end(), "disabled") != exclude.end();
    std::vector<base::ValueMap> out;
    for (const Row& r : rows) {
      if (skip_disabled && r.disabled) continue;
      // The search runs over the whole path, slashes included, so it can span both parts: "1/te"
      // finds node "Pump1" with metric "Temp" through "/pump1/temp".
      std::string path = "/" + r.node + "/" + r.metric;
      std::string lower = path;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (!needle.empty() && lower.find(needle) == std::string::npos) continue;
      // Unlike the search text, the type must match exactly, case included; an empty type lets
      // every row through.
      if (!type.empty() && r.type != type) continue;
      out.push_back({{"node", r.node}, {"metric", r.metric}, {"path", path}, {"type", r.type}});
      // Counted after the filters, so a limit of 2 stops at the second match rather than the
      // second row. Zero or a negative limit means no limit. Matches keep the order of rows, which
      // therefore decides what a limit cuts off.
      if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
    }
    return out;
  }
  base::Result<types::NodeList> ListNodes(bool) override { return types::NodeList{}; }
  // The key has no leading slash, unlike the path that ListMetrics reports.
  base::Result<metric::Metric> ReadMetric(std::string_view node, std::string_view name) override {
    std::lock_guard lock(mu);
    auto it = values.find(std::string(node) + "/" + std::string(name));
    if (it == values.end()) return base::Fail("metric not found");
    return it->second;
  }
  base::Result<rulesengine::reportgen::pkg::types::TimeSeriesData> ReadMetricsHistory(std::string_view,
                                                                                       const std::vector<std::string>&,
                                                                                       int64_t, int64_t, bool) override {
    return base::Fail("no history here");
  }
  base::Result<rulesengine::reportgen::pkg::types::TimeSeriesData> ReadMetricsHistoryPaginated(
      std::string_view, const std::vector<std::string>&, int64_t, int64_t, int64_t, std::optional<int64_t>,
      bool) override {
    return base::Fail("no history here");
  }
  base::Result<metric::Any> ReadPreviousMetric(std::string_view, std::string_view) override {
    return base::Fail("metric not found");
  }
  // The message is dropped: nothing reaches writes or values.
  void WriteData(const msg::Msg&) override {}
  // Delegates, so that fail_node and the recording apply here too. The time is the real one, so
  // the "@ms" part of the recorded entry differs from run to run.
  base::Status WriteMetric(std::string_view node, std::string_view name, metric::Any value) override {
    return WriteMetricWithTimestamp(node, name, std::move(value), base::Time::Now());
  }
  base::Status WriteMetricWithTimestamp(std::string_view node, std::string_view name, metric::Any value,
                                        base::Time t) override {
    // Checked before anything is recorded, so a failed write leaves no trace in writes or values.
    if (node == fail_node) return base::Fail("disk full");
    std::lock_guard lock(mu);
    // The value must be formatted here, before it is moved into the metric below.
    writes.push_back(std::string(node) + "/" + std::string(name) + "@" + std::to_string(t.UnixMilliseconds()) + "=" +
                     metric::FormatAny(value));
    metric::Metric m;
    m.SetTime(t).SetVal(std::move(value));
    // Replaces by order of calls; the times are not compared.
    values[std::string(node) + "/" + std::string(name)] = m;
    return {};
  }
};

// The outcome of one tool call through the server.
struct CallResult {
  int error_code = 0;      // JSON-RPC error, 0 when the call gave a result
  bool is_error = false;   // the result's isError
  std::string text;        // the TextOutput text (structuredContent.text), or the error's text
  std::string raw;         // the whole reply
};

// The request is put together as plain text, so args_json must be a complete JSON value and name
// must need no JSON escaping. A reply then ends in one of three ways: a JSON-RPC error, a result
// marked isError, or a normal result.
inline CallResult CallTool(platform::mcp::Server& server, std::string_view name, std::string_view args_json) {
  std::string request = std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")") +
                        std::string(name) + R"(","arguments":)" + std::string(args_json) + "}}";
  auto msg = platform::json::Decode(request, {.keep_integers = true});
  EXPECT_TRUE(msg.has_value()) << request;
  CallResult out;
  auto reply = server.HandleMessage(*msg);
  // Without a reply everything keeps its default, which looks like a success with empty text; only
  // the empty raw tells the two apart.
  if (!reply) return out;
  out.raw = *reply;
  auto v = platform::json::Decode(*reply);
  const base::ValueMap& m = *v->IfMap();
  if (auto e = m.find("error"); e != m.end()) {
    // The reply was decoded without keep_integers, so the code is read as a float and cast back.
    out.error_code = static_cast<int>(e->second.IfMap()->at("code").AsFloat());
    out.text = e->second.IfMap()->at("message").AsString();
    return out;
  }
  const base::ValueMap& r = *m.at("result").IfMap();
  // Tests that the key is present, not its value, so this relies on successful results leaving
  // isError out.
  out.is_error = r.contains("isError");
  if (out.is_error) {
    out.text = r.at("content").IfList()->at(0).IfMap()->at("text").AsString();
  } else {
    out.text = r.at("structuredContent").IfMap()->at("text").AsString();
    // The one text part holds the same JSON object.
    auto part = platform::json::Decode(r.at("content").IfList()->at(0).IfMap()->at("text").AsString());
    EXPECT_TRUE(part && part->IfMap() && part->IfMap()->at("text") == base::Value(out.text));
  }
  return out;
}

}  // namespace vaxo::mcp::testing_util
