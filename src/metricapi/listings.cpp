// The metric and node listings: the device registry's view through the metric read/write interface.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "metricapi/internal.h"
#include "metricapi/metricapi.h"
#include "platform/json/writer.h"
#include "platform/text/escape.h"
#include "platform/text/number.h"

namespace vaxo::metricapi {

namespace http = platform::http;
namespace json = platform::json;
namespace text = platform::text;

namespace {

// Lists metrics and nodes from the store as JSON. The handlers read the query parameters, ask the
// store for records, narrow them by the node names nameSet takes from a comma-separated list, and
// write them through writeRecords in a fixed key order. Between reading and writing they hold
// pointers into the store's answer, so that answer must stay alive and unchanged until the body is
// written.
constexpr int64_t kDefaultListLimit = 1000;

// The names of a comma-separated list, white space around each removed, empty ones dropped.
std::set<std::string, std::less<>> nameSet(std::string_view list) {
  std::set<std::string, std::less<>> names;
  while (true) {
    size_t comma = list.find(',');
    // Without a comma, substr takes the rest of the list. " m2 ,,zz" gives m2 and zz, and a list
    // of separators alone gives an empty set.
    std::string_view name = text::TrimSpace(list.substr(0, comma));
    if (!name.empty()) names.emplace(name);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return names;
}

std::string nodeOf(const base::ValueMap& record) {
  auto it = record.find("node");
  // A record whose node is missing or not a string gets an empty name. It matches no requested
  // name, as nameSet drops empty ones.
  if (it == record.end()) return {};
  const std::string* s = it->second.IfString();
  return s == nullptr ? std::string() : *s;
}

// A metric record's keys in the record's own order: node, metric, path, type (any others after them).
void writeRecords(json::Writer& w, const std::vector<const base::ValueMap*>& records) {
  static constexpr std::string_view kOrder[] = {"node", "metric", "path", "type"};
  w.BeginArray();
  for (const base::ValueMap* r : records) {
    w.BeginObject();
    // First the known keys, in this order and where present; the second loop adds the others in
    // the map's order, skipping those already written.
    for (std::string_view key : kOrder) {
      if (auto it = r->find(key); it != r->end()) w.Key(key).Any(it->second);
    }
    for (const auto& [key, value] : *r) {
      if (std::find(std::begin(kOrder), std::end(kOrder), key) == std::end(kOrder)) w.Key(key).Any(value);
    }
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

http::Response MetricHandler::ListMetrics(http::Request& req) const {
  const std::string pattern = req.Query("pattern");
  const std::string type = req.Query("type");
  const std::string limit_text = req.Query("limit");
  const std::string devices = req.Query("devices");
  // The comparison is exact, so "Number" is refused.
  if (!type.empty() && type != "number" && type != "bool" && type != "string" && type != "latlon") {
    return errorAnswer(400, "Invalid type filter. Must be: number, bool, string, or latlon");
  }
  int64_t limit = 0;
  if (!limit_text.empty()) {
    // Limited to 32 bits: text that is not a number, or 2147483648, gets status 400.
    auto n = text::ParseInt(limit_text, 10, 32);
    if (!n) return errorAnswer(400, "Invalid limit parameter");
    limit = *n;
  }
  // An absent limit and an explicit 0 both become 1000. A negative one goes to the store as it is.
  if (limit == 0) limit = kDefaultListLimit;
  if (readWriter == nullptr) return errorAnswer(500, "Failed to list metrics: no metric store");
  auto records = readWriter->ListMetrics(pattern, type, limit, {"disabled"});
  if (!records) return errorAnswer(500, fmt::format("Failed to list metrics: {}", records.error().Text()));

  // The read has applied the limit already: the device filter sees the first `limit` records.
  auto names = nameSet(devices);
  // Pointers spare a copy of the records but tie this list to the lifetime of records.
  std::vector<const base::ValueMap*> kept;
  for (const base::ValueMap& r : *records) {
    // No names means no filter, including when the parameter held just commas and spaces.
    if (names.empty() || names.contains(nodeOf(r))) kept.push_back(&r);
  }
  return http::JSON(200, [&](json::Writer& w) {
    w.BeginObject().Key("metrics");
    writeRecords(w, kept);
    // Counts what is in this answer, after limit and device filter, not what matches in the store.
    w.Member("total", static_cast<int64_t>(kept.size())).EndObject();
  });
}

http::Response MetricHandler::ListNodes(http::Request& req) const {
  const std::string nodes = req.Query("nodes");
  if (readWriter == nullptr) return errorAnswer(500, "Failed to list nodes: no metric store");
  auto list = readWriter->ListNodes(false);
  if (!list) return errorAnswer(500, fmt::format("Failed to list nodes: {}", list.error().Text()));
  // The test is on the raw text. A parameter of commas and spaces therefore goes on to the second
  // answer and yields an empty object, where ListMetrics would take it as no filter.
  if (nodes.empty()) {
    return http::JSON(200, [&](json::Writer& w) {
      w.BeginObject().Key("nodes").Put(list->Names);
      w.Key("metadata").Any(base::Value(list->Details));
      w.Member("total", static_cast<int64_t>(list->Names.size())).EndObject();
    });
  }

  auto names = nameSet(nodes);
  // No pattern, type or exclusions, and 0 passed straight on without the default limit above;
  // disabled devices can therefore appear when named.
  auto records = readWriter->ListMetrics("", "", 0, {});
  if (!records) return errorAnswer(500, fmt::format("Failed to list metrics: {}", records.error().Text()));
  // Keyed by node name, in name order; a named node without records is absent.
  std::map<std::string, std::vector<const base::ValueMap*>, std::less<>> by_node;
  for (const base::ValueMap& r : *records) {
    std::string node = nodeOf(r);
    // The entry is created with the node's first record, so a name without records leaves no key
    // in the answer.
    if (names.contains(node)) by_node[node].push_back(&r);
  }
  return http::JSON(200, [&](json::Writer& w) {
    w.BeginObject();
    for (const auto& [node, list_of] : by_node) {
      w.Key(node);
      writeRecords(w, list_of);
    }
    w.EndObject();
  });
}

}  // namespace vaxo::metricapi
