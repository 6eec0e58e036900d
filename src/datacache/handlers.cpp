// The data-stream administration routes and the route registration.
#include "datacache/handlers.h"

#include "datacache/datacache.h"
#include "platform/http/bind.h"
#include "platform/http/middleware.h"
#include "platform/http/router.h"
#include "platform/json/bind.h"

namespace vaxo::datacache {

namespace {

// Filled by either decoder in HandleAddDataSource. A field absent from the body stays an empty
// string, which is how a missing targetID is told apart later.
struct datasource {
  std::string TargetID;
  std::string TargetIP;
  std::string PropertyName;
  std::string PropertyType;
};

// Gives the same "/<node>/<metric>" form that HandleAddDataSource builds, so a stream added there
// is found here: id "dev1" and mname "temp" make "/dev1/temp".
std::string streamPath(const http::Request& req) {
  std::string path = "/";
  path.append(req.Param("id")).append("/").append(req.Param("mname"));
  return path;
}

}  // namespace

http::Response HandleAddDataSource(DataCache* cache, http::Request& req) {
  datasource ds;
  // One callback per body form, JSON or form data, both writing into the same ds. A field added to
  // one list has to be added to the other.
  auto bound = http::Bind(
      req,
      [&](platform::json::Binder& b) {
        b.Field("targetID", &ds.TargetID)
            .Field("targetIP", &ds.TargetIP)
            .Field("propertyName", &ds.PropertyName)
            .Field("propertyType", &ds.PropertyType);
      },
      [&](http::FormBinder& f) {
        f.Field("targetID", &ds.TargetID)
            .Field("targetIP", &ds.TargetIP)
            .Field("propertyName", &ds.PropertyName)
            .Field("propertyType", &ds.PropertyType);
      });
  if (!bound) return http::JSONString(500, "Error in reading datasource data:" + bound.error().Text());
  // Both fields are checked, not just the one the path will use: targetID "dev1" with targetIP
  // "system" is refused too.
  if (ds.TargetID == "system" || ds.TargetIP == "system") {
    return http::JSONString(500, "Error in crearting datasource - system node is reserved by software");
  }
  // targetID wins and targetIP stands in only when it is empty: targetIP "dev2" with propertyName
  // "on" gives "/dev2/on".
  std::string path = "/" + (ds.TargetID.empty() ? ds.TargetIP : ds.TargetID) + "/" + ds.PropertyName;
  if (cache != nullptr) cache->AddDataStream(path, ds.PropertyType);
  return http::JSONString(200, "Data source added successfully");
}

http::Response HandleDeleteDataStream(DataCache* cache, http::Request& req) {
  if (cache != nullptr) cache->Cache().DelDataStream(streamPath(req));
  return http::JSONString(200, "Delete data stream successful");
}

http::Response HandleResetDataStream(DataCache* cache, http::Request& req) {
  // Unlike a delete, the stream stays in the cache and its value goes back to the zero of its
  // type, for example from 21.5 to 0.
  if (cache != nullptr) cache->Cache().ResetDataStream(streamPath(req));
  return http::JSONString(200, "Delete data stream successful");
}

http::Response HandleClearDataStreams(DataCache* cache, http::Request&) {
  if (cache != nullptr) cache->Cache().ClearNodes();
  return http::JSONString(200, "Cleared all metrics successfully");
}

void RegisterRoutes(http::Router&, http::RouteGroup& v1, std::shared_ptr<DataCache> cache) {
  // The inner lambda copies both captures, because `on` itself is gone once RegisterRoutes returns
  // while the routes go on being called.
  auto on = [cache](http::Response (*handler)(DataCache*, http::Request&)) {
    return [cache, handler](http::Request& req) { return handler(cache.get(), req); };
  };
  v1.POST("/datacache", on(HandleAddDataSource));
  v1.DELETE("/datacache/data/target/:id/metric/:mname", on(HandleDeleteDataStream));
  v1.DELETE("/datacache/data", on(HandleClearDataStreams));
  v1.POST("/datacache/reset/data/target/:id/metric/:mname", on(HandleResetDataStream));

  // Called once per route, so each gets its own middleware list.
  auto gzip = [] { return std::vector<http::Middleware>{http::Gzip({.level = 5})}; };
  v1.GET("/dashboard/data/source/:source/types", on(HandleGetDashboardDataTypes));
  v1.GET("/dashboard/data/sources", on(HandleGetDashboardDataSources));
  v1.GET("/dashboard/data/:source/:type", on(HandleGetDashboardData));
  v1.POST("/dashboard/data", on(HandleGetDashboardDataForSources));
  v1.GET("/dashboard/data/buffer/:source/:type", on(HandleGetDashboardDataBuffer), gzip());
  v1.POST("/dashboard/data/history/:source/:type", on(HandleGetDashboardDataHistory), gzip());
  // "stacked" cannot be taken for a :source here, since the route above needs one more path
  // segment.
  v1.POST("/dashboard/data/history/stacked", on(HandleGetDashboardTableDataHistory), gzip());
  v1.POST("/dashboard/data/buffer/stacked", on(HandleGetDashboardDataBufferAsTable), gzip());
  v1.POST("/dashboard/data/metrics", on(HandleGetDashboardMetricData));
}

}  // namespace vaxo::datacache
