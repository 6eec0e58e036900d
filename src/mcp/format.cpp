/*
 * Turns metric records and data points into reply text, either indented JSON or plain lists. Raw
 * query rows first pass through convertToMetricInfo, whose MetricInfo results go to
 * WriteMetricInfo or, grouped by node, to FormatMetricsList; data points go to WriteDataPoint or
 * FormatLatestValues. The Write functions append to a json::Writer owned by the caller, such as
 * the one the callback form of ToJSON creates and finishes. JSON failures come back as ordinary
 * message text, not as an error value.
 */
#include <fmt/format.h>

#include <algorithm>

#include "mcp/tools.h"
#include "metric/metric.h"
#include "platform/json/codec.h"
#include "platform/json/writer.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::mcp {

namespace json = platform::json;

std::string ToJSON(const base::Value& value) {
  auto out = json::Encode(value, json::WriteOptions::Indented());
  if (!out) return fmt::format("Error formatting JSON: {}", out.error().Text());
  return std::move(*out);
}

std::string ToJSON(const std::function<void(json::Writer&)>& write) {
  std::string out;
  json::Writer w(&out, json::WriteOptions::Indented());
  write(w);
  // On failure the partly written out is dropped and the message is returned in its place.
  if (auto st = w.Finish(); !st) return fmt::format("Error formatting JSON: {}", st.error().Text());
  return out;
}

void WriteMetricInfo(json::Writer& w, const MetricInfo& m) {
  w.BeginObject().Member("device", m.device).MemberOmitEmpty("node", m.node);
  w.Member("metric", m.metric).Member("path", m.path).Member("type", m.type);
  if (m.lastValue) w.Member("lastValue", *m.lastValue);
  // Zero means no time is known, so the member is left out instead of reading as 1970.
  if (m.lastTimestamp != 0) w.Member("lastTimestamp", m.lastTimestamp);
  w.EndObject();
}

void WriteDataPoint(json::Writer& w, const DataPoint& p) {
  w.BeginObject().Member("metric", p.metric).Member("timestamp", p.timestamp).Member("value", p.value).EndObject();
}

std::string FormatTimestamp(int64_t ms) {
  return platform::timefmt::Format(base::Time::UnixMilli(ms).Local(), platform::timefmt::kDateTime);
}

std::vector<MetricInfo> convertToMetricInfo(const std::vector<base::ValueMap>& rows) {
  auto text = [](const base::ValueMap& row, std::string_view key) {
    auto it = row.find(key);
    // A missing key or a null from IfString yields an empty string, not a failure.
    const std::string* s = it == row.end() ? nullptr : it->second.IfString();
    return s ? *s : std::string();
  };
  std::vector<MetricInfo> out;
  out.reserve(rows.size());
  for (const base::ValueMap& row : rows) {
    MetricInfo m;
    // The one "node" column fills both fields.
    m.device = m.node = text(row, "node");
    m.metric = text(row, "metric");
    m.path = text(row, "path");
    m.type = text(row, "type");
    out.push_back(std::move(m));
  }
  return out;
}

std::string FormatMetricsList(const std::vector<MetricInfo>& metrics) {
  if (metrics.empty()) return "No metrics found.";
  std::string out = fmt::format("Found {} metrics:\n\n", metrics.size());
  std::map<std::string, std::vector<const MetricInfo*>> groups;  // byte order of the node names
  // The pointers refer into metrics, which stays unchanged during the call; input order is kept
  // within a node.
  for (const MetricInfo& m : metrics) groups[m.node].push_back(&m);
  for (const auto& [node, list] : groups) {
    out += fmt::format("Node: {}\n", node);
    for (const MetricInfo* m : list) {
      out += "  - " + m->path;
      if (!m->type.empty()) out += " (" + m->type + ")";
      out += "\n";
    }
    out += "\n";
  }
  return out;
}

std::string FormatLatestValues(const std::vector<DataPoint>& points) {
  if (points.empty()) return "No data available.";
  std::string out = fmt::format("Latest values ({} metrics):\n\n", points.size());
  for (const DataPoint& p : points) {
    out += p.metric + ": " + metric::FormatAny(metric::Normalize(metric::Any(p.value)));
    if (p.timestamp > 0) out += " (at " + FormatTimestamp(p.timestamp) + ")";
    out += "\n";
  }
  return out;
}

}  // namespace vaxo::mcp
