/*
 * Turns HTTP requests into calls on the settings functions and on the active storage adapter, and
 * turns their results into JSON or text answers. The settings handlers work on a full
 * HistoryConfig and share its JSON form with the stored record. The data-folder handlers fetch the
 * adapter anew on each request and stop with a 503 when there is none. The export also needs the
 * list of metric paths, which RegisterRoutes moves into the route's own closure.
 */
#include "datastore/handlers.h"

#include <algorithm>
#include <string_view>

#include "datastore/adapter.h"
#include "datastore/history_config.h"
#include "platform/http/bind.h"
#include "platform/http/router.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"

namespace vaxo::datastore {

namespace json = platform::json;


namespace {

http::Response unavailable() { return http::JSONString(503, "Storage adapter is not available"); }

// The data-folder routes end their connection after a successful answer.
http::Response closing(http::Response res) {
  res.headers.Set("Connection", "close");
  return res;
}

// The nodes of every metric path that contains `metric_name`, each once, in the order met.
std::vector<std::string> nodesWithMetric(std::string_view metric_name, const ListMetricPathsFunc& paths) {
  std::vector<std::string> nodes;
  // Calling an empty std::function throws, so a missing path source counts as no paths.
  if (!paths) return nodes;
  for (const auto& path : paths()) {
    if (path.find(metric_name) == std::string::npos) continue;
    size_t first = path.find('/');
    if (first == std::string::npos) continue;
    size_t second = path.find('/', first + 1);
    // For "/pump/temp" the slashes are at 0 and 5, so four characters from index 1 give "pump".
    // Without a second slash the node is the rest of the path.
    std::string node = path.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (std::find(nodes.begin(), nodes.end(), node) == nodes.end()) nodes.push_back(std::move(node));
  }
  return nodes;
}

}  // namespace

http::Response HandleGetHistoryConfig(http::Request&) { return http::JSONBlob(200, ToJSON(GetConfig())); }

http::Response HandleSetHistoryConfig(http::Request& req) {
  HistoryConfig c = GetConfig();  // a copy: the record in force is never changed in place
  // Filled from inside the binding callback. Duration errors come back this way, apart from the
  // binder's own, so both results are checked before anything is applied.
  base::Status durations;
  auto bound = http::Bind(req, [&](json::Binder& b) { durations = BindHistoryConfig(b, &c); });
  if (!bound) return http::JSONString(400, "Error in reading request data: " + bound.error().message);
  if (!durations) return http::JSONString(400, "Error in reading request data: " + durations.error().Text());
  if (auto st = SetConfig(std::move(c)); !st) return http::JSONString(500, st.error().Text());
  // Read again instead of echoing the request, because applyConfig may drop devices and raise the
  // sync interval.
  return http::JSONBlob(200, ToJSON(GetConfig()));
}

http::Response HandleGetErrorBuffer(http::Request&) {
  std::vector<std::string> errors;
  if (auto a = ActiveAdapter()) errors = a->GetErrorsStringList();
  // An empty list and a missing adapter both answer null, not an empty array.
  if (errors.empty()) return http::JSONBlob(200, "null");
  std::string out;
  json::Writer w(&out);
  w.Put(errors);
  (void)w.Finish();  // texts only: cannot fail
  return http::JSONBlob(200, std::move(out));
}

http::Response HandleListDataDir(http::Request&) {
  auto a = ActiveAdapter();
  if (!a) return unavailable();
  auto listing = a->ListDataDirAsJSON();
  if (!listing) return http::JSONString(200, listing.error().Text());
  return closing(http::Text(200, std::move(*listing)));
}

http::Response HandleDeleteDataDirs(http::Request& req) {
  auto a = ActiveAdapter();
  if (!a) return unavailable();
  if (auto st = a->DeleteDataDirs(req.body); !st) return http::JSONString(500, st.error().Text());
  return closing(http::JSONString(200, "Delete directories successful"));
}

http::Response HandleExportData(http::Request& req, const ListMetricPathsFunc& paths) {
  auto a = ActiveAdapter();
  if (!a) return unavailable();
  std::string metric_name(req.Param("mname"));
  std::string from, to;
  // The same two fields are bound by either callback, one for a JSON body and one for a form.
  auto bound = http::Bind(req, [&](json::Binder& b) { b.Field("from", &from).Field("to", &to); },
                          [&](http::FormBinder& f) { f.Field("from", &from).Field("to", &to); });
  if (!bound) return http::JSONString(500, "Invalid request body provided");
  // Read ignores the logger type, so "byUTC" has no effect on the result.
  return closing(http::Text(200, a->ExportData("byUTC", nodesWithMetric(metric_name, paths), metric_name, from, to)));
}

void RegisterRoutes(http::Router&, http::RouteGroup& v1, Deps deps) {
  v1.GET("/datastore/config", HandleGetHistoryConfig);
  v1.POST("/datastore/config", HandleSetHistoryConfig);
  v1.GET("/datacache/read/errors", HandleGetErrorBuffer);
  v1.GET("/storage/data/directories", HandleListDataDir);
  v1.DELETE("/storage/data/directories", HandleDeleteDataDirs);
  // The closure owns the path function, since deps ends with this call while the route goes on
  // being used.
  v1.POST("/storage/data/export/:mname", [paths = std::move(deps.list_metric_paths)](http::Request& req) {
    return HandleExportData(req, paths);
  });
}

}  // namespace vaxo::datastore
