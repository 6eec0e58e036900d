// The dashboard data routes: latest values, ring views, recent-sample tables and history, read from the
// cache, its history store and the device registry's listings.

#include <nlohmann/json.hpp>

#include "datacache/datacache.h"
#include "datacache/handlers.h"
#include "devicemgr/registry.h"
#include "metric/metric.h"
#include "platform/http/bind.h"
#include "platform/json/bind.h"
#include "platform/json/codec.h"
#include "platform/json/writer.h"
#include "platform/text/ascii.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/rlog.h"

namespace vaxo::datacache {

namespace {

namespace json = platform::json;

// The two layouts differ only in the colon of the zone offset: for a UTC time this one ends in
// +0000 and kSeparatedZone in +00:00. Clients parse these texts, so a route has to stay with the
// layout it already uses.
constexpr std::string_view kCompactZone = "2006-01-02T15:04:05-0700";
constexpr std::string_view kSeparatedZone = "2006-01-02T15:04:05-07:00";
constexpr std::string_view kInvalidBody = "Invalid request body provided";

// Success answers of these routes close the connection after them.
http::Response closing(http::Response r) {
  // Error answers are returned without passing through here, so they leave the Connection header
  // as it was.
  r.headers.Set("Connection", "close");
  return r;
}

// Compares the whole header value, so "application/json; charset=utf-8" is refused as well.
// Callers turn false into a 500 with kInvalidBody before they parse anything.
bool checkJSONRequest(const http::Request& req) {
  if (req.Header("Content-Type") == "application/json") return true;
  rlog::Trace(7, "datacollectors.checkJSONRequest", "Invalid content type provide for the request");
  return false;
}

// Folds "no cache" and "no sample at this path" into one empty result, so callers need a single
// check for both.
std::optional<metric::Metric> latest(const DataCache* cache, std::string_view path) {
  return cache ? cache->Get(path) : std::nullopt;
}

// Builds the cache's path form from the route parameters: source dev1 and type temp give
// "/dev1/temp".
std::string sourcePath(const http::Request& req) {
  std::string path = "/";
  path.append(req.Param("source")).append("/").append(req.Param("type"));
  return path;
}

// The body of the history and table routes.
struct request {
  // Full paths such as "/dev1/temp" for the two table routes; the single-metric history route
  // takes its path from the URL and ignores this list.
  std::vector<std::string> metrics;
  std::string from, to;
  // Both numbers stay 0 when the body leaves them out, and are handed on to the history read
  // unchanged.
  int downsampling = 0;
  int resolution = 0;
};

std::optional<request> bindRequest(const http::Request& req) {
  request r;
  // Both binders fill the same r and must list the same fields: one added to the JSON binder alone
  // would keep its default for form bodies.
  auto bound = http::Bind(
      req,
      [&](json::Binder& b) {
        b.Field("metrics", &r.metrics)
            .Field("from", &r.from)
            .Field("to", &r.to)
            .Field("downsampling", &r.downsampling)
            .Field("resolution", &r.resolution);
      },
      [&](http::FormBinder& f) {
        f.Field("metrics", &r.metrics)
            .Field("from", &r.from)
            .Field("to", &r.to)
            .Field("downsampling", &r.downsampling)
            .Field("resolution", &r.resolution);
      });
  if (!bound) {
    rlog::Trace(7, "dashboards.HandleGetDashboardDataHistory", "Error in reading request, {}", bound.error().Text());
    return std::nullopt;
  }
  return r;
}

// A sample value written into a hand-built JSON answer: a position as its JSON list, any other value in
// its default text form (a text quoted by the caller's format).
std::string plainValue(const metric::Any& v) {
  if (std::holds_alternative<metric::LatLon>(v)) {
    // If encoding fails, null is used, so the hand-built body still has a value after its key.
    auto text = json::Encode(metric::ToValue(v));
    return text ? *text : "null";
  }
  return metric::FormatAny(v);
}

}  // namespace

// Without a registry the default result holds no rows, so the answer is the empty list "[\n]" and
// not an error; only a failed listing is passed up to the caller.
base::Result<std::string> GetDashboardDataTypes(const devicemgr::Registry* devices, std::string_view node) {
  std::vector<std::string> exclude{std::string(devicemgr::kExcludeDisabled)};
  auto rows = devices != nullptr ? devices->ListMetrics(node, "", 0, exclude)
                                 : base::Result<std::vector<devicemgr::MetricRow>>();
  if (!rows) return std::unexpected(rows.error());
  std::string out = "[";
  bool first = true;
  for (const auto& r : *rows) {
    // Keeps exact, case-sensitive matches of the node name, whatever else the listing returned.
    if (r.Node != node) continue;
    // The flag changes only after the node check, so skipped rows leave no stray comma in front of
    // the first row written.
    if (!first) out += ",";
    first = false;
    out += "\n\t{\"name\":\"";
    json::AppendEscaped(&out, r.Metric);
    out += "\", \"type\":\"";
    json::AppendEscaped(&out, platform::text::ASCIILower(r.Type));
    out += "\"}";
  }
  out += "\n]";
  return out;
}

// Builds one row per node: its name, its last connection time and a column for each requested
// metric. A missing cache, a missing registry and a failed listing all give the same empty result,
// which the caller can't tell from a search without matches.
std::vector<base::ValueMap> GetDashboardMetricData(const DataCache* cache, const std::vector<std::string>& metrics,
                                                   std::string_view search) {
  std::vector<base::ValueMap> out;
  const devicemgr::Registry* devices = cache != nullptr ? cache->Devices() : nullptr;
  if (devices == nullptr) return out;
  auto nodes = devices->ListNodes(false);
  if (!nodes) return out;
  const std::string needle = platform::text::ASCIILower(search);
  for (const auto& name : nodes->Names) {
    // The search is a substring match that ignores ASCII case, so "EV1" finds "dev1"; an empty
    // search keeps every node.
    if (!needle.empty() && platform::text::ASCIILower(name).find(needle) == std::string::npos) continue;
    // Stays 0 for a node without a Meta entry, which leaves the connection time empty and, below,
    // blanks its metrics.
    int64_t last_seen = 0;
    if (auto it = nodes->Meta.find(name); it != nodes->Meta.end()) last_seen = it->second.LastSeen;
    std::string connected;
    if (last_seen != 0) connected = platform::timefmt::Format(base::Time::Unix(last_seen, 0).Local(), kCompactZone);
    base::ValueMap row{{"deviceID", base::Value(name)}, {"lastConnectedTime", base::Value(connected)}};
    for (const auto& m : metrics) {
      base::Value v{std::string()};
      // A node with no known connection time shows empty strings even where the cache still holds
      // samples for it.
      if (!connected.empty()) {
        if (auto s = latest(cache, "/" + name + "/" + m)) v = metric::ToValue(s->Data());
      }
      // A metric requested twice ends up as one column, since the later value replaces the
      // earlier.
      row.insert_or_assign(m, std::move(v));
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::string GetDashboardTableDataHistory(const DataCache* cache, const std::vector<std::string>& paths, std::string_view from,
                                         std::string_view to, int resolution, int downsampling) {
  if (cache == nullptr || cache->Cache().History() == nullptr || paths.empty()) return "";
  // Resolution goes before downsampling here, the reverse of their order in the request struct;
  // both are int, so the compiler would not notice a swap.
  return cache->Cache().History()->ReadStacked("byUTC", paths, from, to, resolution, downsampling);
}

http::Response HandleGetDashboardDataTypes(DataCache* cache, http::Request& req) {
  std::string node(req.Param("source"));
  auto text = GetDashboardDataTypes(cache != nullptr ? cache->Devices() : nullptr, node);
  if (!text) {
    rlog::Error("dashboard.HandleGetDashboardDataTypes", "Error getting data types for {}: {}", node,
                text.error().Text());
    return http::JSONString(500, "Data types not found");
  }
  return closing(http::Text(200, std::move(*text)));
}

http::Response HandleGetDashboardDataSources(DataCache* cache, http::Request&) {
  const devicemgr::Registry* devices = cache != nullptr ? cache->Devices() : nullptr;
  // No registry means an empty listing and so a 200 with an empty list; the 500 is kept for a
  // listing that failed.
  auto nodes = devices != nullptr ? devices->ListNodes(false) : base::Result<devicemgr::NodeListing>();
  if (!nodes) {
    rlog::Error("dashboard.HandleGetDashboardDataSources", "Error getting data sources: {}", nodes.error().Text());
    return http::JSONString(500, "Data sources not found");
  }
  base::ValueList names;
  for (const auto& n : nodes->Names) names.emplace_back(n);
  return closing(http::JSON(200, base::Value(std::move(names))));
}

http::Response HandleGetDashboardData(DataCache* cache, http::Request& req) {
  auto s = latest(cache, sourcePath(req));
  // An empty Metric stands in for a missing sample, so that the timestamp text can be formed
  // before the cases below are told apart.
  metric::Metric sample = s ? *s : metric::Metric();
  std::string time_text = platform::timefmt::Format(sample.Time(), kCompactZone);
  std::string body;
  // A sample with a value but a zero time is also answered with an empty Val.
  if (!s || sample.IsEmpty() || sample.Time().IsZero()) {
    body = "{\"Val\": \"\", \"Timestamp\": \"" + time_text + "\"}";
  } else if (sample.IsString()) {
    // Text is quoted and escaped here, while the last branch writes its value bare: 21.5 gives
    // {"Val": 21.5, ...}.
    body = "{\"Val\": \"";
    json::AppendEscaped(&body, sample.AsString().first);
    body += "\", \"Timestamp\": \"" + time_text + "\"}";
  } else {
    body = "{\"Val\": " + plainValue(sample.Data()) + ", \"Timestamp\": \"" + time_text + "\"}";
  }
  return closing(http::Text(200, std::move(body)));
}

// Echoes the posted entries in their order with val and time replaced from the cache. Here name is
// itself the cache path, so it is looked up as sent.
http::Response HandleGetDashboardDataForSources(DataCache* cache, http::Request& req) {
  struct dcVal {
    std::string name, disp_name, desc, time, disp_unit;
    base::Value val;
  };
  if (!checkJSONRequest(req)) return http::JSONString(500, kInvalidBody);
  auto doc = json::Document::Parse(req.body);
  if (!doc || !doc->Root().is_array()) return http::JSONString(500, kInvalidBody);
  std::vector<dcVal> list;
  for (const auto& entry : doc->Root()) {
    // One bad entry rejects the whole request; nothing is looked up until every entry has been
    // bound.
    if (!entry.is_object()) return http::JSONString(500, kInvalidBody);
    dcVal v;
    json::Binder b(entry, "dcVal");
    b.Field("name", &v.name)
        .Field("disp_name", &v.disp_name)
        .Field("desc", &v.desc)
        .Field("val", &v.val)
        .Field("time", &v.time)
        .Field("disp_unit", &v.disp_unit);
    if (!b.Done()) return http::JSONString(500, kInvalidBody);
    list.push_back(std::move(v));
  }
  rlog::Trace(1, "dashboards.HandleGetDashboardDataForSources", "Provided request body, {}", req.body);
  for (auto& v : list) {
    auto s = latest(cache, v.name);
    v.val = s ? metric::ToValue(s->Data()) : base::Value(std::string());
    // A sample holding no value reads as an empty string, the same as a path that was not found.
    if (s && v.val.IsNull()) v.val = base::Value(std::string());
    // "NA" covers both a missing sample and one with a zero time; in the second case val still
    // carries the sample's value.
    v.time = (!s || s->Time().IsZero()) ? "NA" : platform::timefmt::Format(s->Time(), kSeparatedZone);
  }
  // The lambda refers to the local list, so it has to run before this handler returns.
  return closing(http::JSON(200, [&](json::Writer& w) {
    w.BeginArray();
    for (const auto& v : list) {
      w.BeginObject()
          .Member("name", v.name)
          .Member("disp_name", v.disp_name)
          .Member("desc", v.desc)
          .Key("val")
          .Any(v.val)
          .Member("time", v.time)
          .Member("disp_unit", v.disp_unit)
          .EndObject();
    }
    w.EndArray();
  }));
}

http::Response HandleGetDashboardMetricData(DataCache* cache, http::Request& req) {
  if (!checkJSONRequest(req)) return http::JSONString(500, kInvalidBody);
  auto doc = json::Document::Parse(req.body);
  if (!doc || !doc->Root().is_array()) return http::JSONString(500, kInvalidBody);
  std::vector<std::string> metrics;
  for (const auto& e : doc->Root()) {
    if (!e.is_string()) return http::JSONString(500, kInvalidBody);
    metrics.push_back(e.get<std::string>());
  }
  rlog::Trace(1, "dashboards.HandleGetDashboardMetricData", "Provided request body, {}", req.body);
  auto rows = GetDashboardMetricData(cache, metrics, req.Query("search"));
  // With no rows the body is the literal null, not an empty list, for instance when the search
  // matches no node.
  if (rows.empty()) return closing(http::JSONBlob(200, "null"));
  base::ValueList list;
  for (auto& r : rows) list.emplace_back(std::move(r));
  return closing(http::JSON(200, base::Value(std::move(list))));
}

http::Response HandleGetDashboardDataBuffer(DataCache* cache, http::Request& req) {
  // Without a cache, a temporary empty DCache renders the view, so the client gets the usual
  // object with the source's name and no data.
  std::string text = cache ? cache->Cache().LegacyRdAllDataJSON(sourcePath(req)) : DCache(nullptr).LegacyRdAllDataJSON(sourcePath(req));
  return closing(http::Text(200, std::move(text)));
}

http::Response HandleGetDashboardDataBufferAsTable(DataCache* cache, http::Request& req) {
  auto r = bindRequest(req);
  if (!r) return http::JSONString(500, kInvalidBody);
  // Only the metrics of the body are used. The fallback "[]" is also what the cache answers when
  // it has no rows to show.
  std::string text = cache ? cache->Cache().ReadLatestBufferAsJSON(r->metrics) : "[]";
  return closing(http::JSONBlob(200, std::move(text)));
}

http::Response HandleGetDashboardDataHistory(DataCache* cache, http::Request& req) {
  auto r = bindRequest(req);
  if (!r) return http::JSONString(500, kInvalidBody);
  std::string text =
      cache ? cache->Cache().LegacyRdHistoryDataJSON(sourcePath(req), r->from, r->to, r->resolution, r->downsampling)
            : "";
  return closing(http::Text(200, std::move(text)));
}

http::Response HandleGetDashboardTableDataHistory(DataCache* cache, http::Request& req) {
  auto r = bindRequest(req);
  if (!r) return http::JSONString(500, kInvalidBody);
  return closing(
      http::JSONBlob(200, GetDashboardTableDataHistory(cache, r->metrics, r->from, r->to, r->resolution, r->downsampling)));
}

}  // namespace vaxo::datacache
