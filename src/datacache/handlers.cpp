// The data-stream administration routes and the route registration.
#include "datacache/handlers.h"

#include "datacache/datacache.h"
#include "platform/http/bind.h"
#include "platform/http/middleware.h"
#include "platform/http/router.h"
#include "platform/json/bind.h"

namespace vaxo::datacache {

namespace {

struct datasource {
  std::string TargetID;
  std::string TargetIP;
  std::string PropertyName;
  std::string PropertyType;
};

std::string streamPath(const http::Request& req) {
  std::string path = "/";
  path.append(req.Param("id")).append("/").append(req.Param("mname"));
  return path;
}

}  // namespace

http::Response HandleAddDataSource(http::Request& req) {
  datasource ds;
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
  if (ds.TargetID == "system" || ds.TargetIP == "system") {
    return http::JSONString(500, "Error in crearting datasource - system node is reserved by software");
  }
  std::string path = "/" + (ds.TargetID.empty() ? ds.TargetIP : ds.TargetID) + "/" + ds.PropertyName;
  if (auto cache = DefaultShared()) cache->AddDataStream(path, ds.PropertyType);
  return http::JSONString(200, "Data source added successfully");
}

http::Response HandleDeleteDataStream(http::Request& req) {
  if (auto cache = DefaultShared()) cache->Cache().DelDataStream(streamPath(req));
  return http::JSONString(200, "Delete data stream successful");
}

http::Response HandleResetDataStream(http::Request& req) {
  if (auto cache = DefaultShared()) cache->Cache().ResetDataStream(streamPath(req));
  return http::JSONString(200, "Delete data stream successful");
}

http::Response HandleClearDataStreams(http::Request&) {
  if (auto cache = DefaultShared()) cache->Cache().ClearNodes();
  return http::JSONString(200, "Cleared all metrics successfully");
}

void RegisterRoutes(http::Router&, http::RouteGroup& v1) {
  v1.POST("/datacache", HandleAddDataSource);
  v1.DELETE("/datacache/data/target/:id/metric/:mname", HandleDeleteDataStream);
  v1.DELETE("/datacache/data", HandleClearDataStreams);
  v1.POST("/datacache/reset/data/target/:id/metric/:mname", HandleResetDataStream);

  auto gzip = [] { return std::vector<http::Middleware>{http::Gzip({.level = 5})}; };
  v1.GET("/dashboard/data/source/:source/types", HandleGetDashboardDataTypes);
  v1.GET("/dashboard/data/sources", HandleGetDashboardDataSources);
  v1.GET("/dashboard/data/:source/:type", HandleGetDashboardData);
  v1.POST("/dashboard/data", HandleGetDashboardDataForSources);
  v1.GET("/dashboard/data/buffer/:source/:type", HandleGetDashboardDataBuffer, gzip());
  v1.POST("/dashboard/data/history/:source/:type", HandleGetDashboardDataHistory, gzip());
  v1.POST("/dashboard/data/history/stacked", HandleGetDashboardTableDataHistory, gzip());
  v1.POST("/dashboard/data/buffer/stacked", HandleGetDashboardDataBufferAsTable, gzip());
  v1.POST("/dashboard/data/metrics", HandleGetDashboardMetricData);
}

}  // namespace vaxo::datacache
