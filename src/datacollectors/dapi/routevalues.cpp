// The value maps of the configured routes and the catch-all route (routevalues.h).
#include "datacollectors/dapi/routevalues.h"


#include "platform/http/request_values.h"
#include "platform/json/path.h"
#include "platform/text/ascii.h"

namespace vaxo::datacollectors::dapi {

namespace base = platform::base;
namespace http = platform::http;
namespace json = platform::json;

namespace {

// Credentials are never stored as metrics.
bool credential(std::string_view lower_name) {
  // Compares exact lower-case names, so the caller must lower-case the name first.
  return lower_name == "authorization" || lower_name == "proxy-authorization" || lower_name == "cookie";
}

void addHeaders(const http::Headers& headers, base::ValueMap* values) {
  // Collecting apart from the result keeps two rules separate: among headers the first value wins,
  // but a header replaces an entry already in the map. On the catch-all, a query h_x=1 and a
  // header X: 2 leave h_x as 2.
  base::ValueMap seen;  // the first value of each name wins
  for (const auto& [name, value] : headers) {
    std::string key = platform::text::ASCIILower(name);
    if (credential(key)) continue;
    seen.emplace("h_" + key, base::Value(value));
  }
  for (auto& [k, v] : seen) (*values)[k] = std::move(v);
}

// The entry `key` when it holds text.
const std::string* textEntry(const base::ValueMap& values, std::string_view key) {
  // Null means either no such entry or one that is not text, so callers treat a number like a
  // missing value. The pointer leads into the map and is good only while that entry stays
  // unchanged.
  auto it = values.find(key);
  return it == values.end() ? nullptr : it->second.IfString();
}

}  // namespace

base::ValueMap RouteRequestValues(std::string_view path, const http::Params& path_params, const http::Params& query,
                                  const http::Headers& headers) {
  base::ValueMap values;
  size_t first = path.find_first_not_of('/');
  // A path of slashes only gives npos, which substr would reject with an exception, so it becomes
  // an empty view.
  std::string_view trimmed = first == std::string_view::npos ? std::string_view() : path.substr(first);
  // For an empty view the search gives npos, and adding 1 wraps to 0, which keeps it empty.
  // "/a//b/" becomes "a//b".
  trimmed = trimmed.substr(0, trimmed.find_last_not_of('/') + 1);
  size_t index = 0;
  // Runs at least once, so the root path still gives u_0 as empty text.
  for (size_t start = 0;; ++index) {
    size_t end = trimmed.find('/', start);
    if (end == std::string_view::npos) end = trimmed.size();
    values["u_" + std::to_string(index)] = base::Value(trimmed.substr(start, end - start));
    if (end == trimmed.size()) break;
    start = end + 1;
  }
  for (const auto& [name, value] : path_params) {
    values.emplace("p_" + name, base::Value(value));  // a name given twice keeps its first value
  }
  for (auto& [name, value] : http::TypedQuery(query)) values["q_" + name] = std::move(value);
  addHeaders(headers, &values);
  return values;
}

void AddBodyValues(std::string_view body, base::ValueMap* values) {
  if (body.empty()) return;
  size_t first = body.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && body[first] == '{') {
    // When flattening fails, control drops to the last line and the whole text, leading blanks
    // included, is stored under "body".
    if (auto flat = json::FlattenText(body, "_")) {
      for (auto& [k, v] : *flat) (*values)[k] = std::move(v);
      return;
    }
  }
  (*values)["body"] = base::Value(body);
}

std::string RouteDeviceID(const RouteConfig& rc, const base::ValueMap& values, const std::string& client) {
  std::string id;
  const std::string* found = nullptr;
  const std::string& src = rc.DeviceIDSource;
  // Names are matched exactly; an unknown source leaves id empty and ends in the fallbacks.
  if (src == "ip") {
    id = client;
  } else if (src == "fixed") {
    id = rc.DeviceIDFixed;
  } else if (src == "query") {
    found = textEntry(values, "q_" + rc.DeviceIDKey);
  } else if (src == "header") {
    found = textEntry(values, "h_" + platform::text::ASCIILower(rc.DeviceIDKey));
  } else if (src == "payload") {
    found = textEntry(values, rc.DeviceIDKey);
  } else if (src == "url_index") {
    found = textEntry(values, "u_" + std::to_string(rc.DeviceIDURLIndex));
  } else if (src == "url_param") {
    found = textEntry(values, "p_" + rc.DeviceIDKey);
  }
  if (found != nullptr) id = *found;
  // Empty text from the configured source counts as a miss, whereas the nodeID and target
  // fallbacks below are returned even when empty.
  if (!id.empty()) return id;
  if (const std::string* node = textEntry(values, "nodeID")) return *node;
  if (const std::string* target = textEntry(values, "target")) return *target;
  return client;
}

base::ValueMap CatchAllValues(std::string_view rest, const http::Params& query, const http::Headers& headers,
                              std::string_view body) {
  base::ValueMap values;
  // An empty rest gives no segment at all, unlike the root path of a configured route.
  if (!rest.empty()) {
    size_t index = 0;
    for (size_t start = 0;; ++index) {
      size_t end = rest.find('/', start);
      if (end == std::string_view::npos) end = rest.size();
      // The index advances past empty pieces too, so "a//b/" gives url_segment_0 = a and
      // url_segment_2 = b.
      if (end > start) values["url_segment_" + std::to_string(index)] = base::Value(rest.substr(start, end - start));
      if (end == rest.size()) break;
      start = end + 1;
    }
  }
  // Query names carry no prefix here, so the order of these three steps decides clashes: with t=1
  // in the query and t = "b" in the body, "b" remains.
  for (auto& [name, value] : http::TypedQuery(query)) values[name] = std::move(value);
  addHeaders(headers, &values);
  AddBodyValues(body, &values);
  return values;
}

std::string CatchAllDeviceID(const base::ValueMap& values, const std::string& client) {
  for (std::string_view key : {"nodeID", "target", "url_segment_0", "source_ip"}) {
    if (const std::string* text = textEntry(values, key)) return *text;
  }
  return client;
}

}  // namespace vaxo::datacollectors::dapi
