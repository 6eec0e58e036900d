// The route table: every REST route of the server, in its group, with its middleware.

#include <memory>
#include <string>

#include <fmt/format.h>

#include "appsettings/appsettings.h"
#include "datacache/datacache.h"
#include "datacache/handlers.h"
#include "datacollectors/custom/custom.h"
#include "datacollectors/dcutils/timestamps.h"
#include "datacollectors/handlers.h"
#include "datainspector/handlers.h"
#include "datastore/handlers.h"
#include "dashboards/handlers.h"
#include "devicemgr/dashboard.h"
#include "devicemgr/handlers.h"
#include "groupmanager/groupmanager.h"
#include "jwtutils/jwtutils.h"
#include "jwtutils/middleware.h"
#include "memlogger/memlogger.h"
#include "metricapi/metricapi.h"
#include "monitor/handlers.h"
#include "notifications/config/config.h"
#include "oem/oem.h"
#include "onboarding/onboarding.h"
#include "platform/http/bind.h"
#include "platform/http/middleware.h"
#include "rlog/config/config.h"
#include "rlog/tracelog/tracelog.h"
#include "rlog/westore/westore.h"
#include "rulesengine/handlers.h"
#include "rulesengine/submit.h"
#include "sensorsim/handlers.h"
#include "profiles/handlers.h"
#include "stats/handlers.h"
#include "storage/config/config.h"
#include "transforms/handlers.h"
#include "users/users.h"
#include "utils/utils.h"
#include "webm/internal.h"
#include "webm/reply.h"

namespace vaxo::webm {

namespace {

// Level 5, as every compressed route of the table uses.
http::Middleware Gzip() { return http::Gzip({.level = 5}); }

// The logging settings handlers bind their record the way the server binds every request.
rlog::config::RequestBinder BinderFor(const http::Request& req) {
  return [&req](const std::function<void(platform::json::Binder&)>& fields) -> base::Status {
    if (auto st = http::Bind(req, fields); !st) return base::Fail(st.error().Text());
    return base::Ok();
  };
}

// Application core: logging, settings, branding, interface addresses.
void RegisterCoreRoutes(Groups& g) {
  g.root.GET("/oeminfo", [](http::Request& req) { return FromReply(oem::HandleOEMInfo(req.Query("filter"))); });
  g.root.GET("/log/trvaxo", [](http::Request&) { return FromReply(rlog::westore::HandleErrorLogs()); });

  auto& v1 = g.v1;
  v1.GET("/config/rlog", [](http::Request& req) { return FromReply(rlog::config::HandleGetConfig(BinderFor(req))); });
  v1.PUT("/config/rlog",
         [](http::Request& req) { return FromReply(rlog::config::HandleUpdateConfig(BinderFor(req))); });
  v1.GET("/config/notification", [](http::Request& req) {
    return FromReply(notifications::config::HandleGetNotificationConfig(BinderFor(req)));
  });
  v1.PUT("/config/notification", [](http::Request& req) {
    return FromReply(notifications::config::HandleUpdateNotificationConfig(BinderFor(req)));
  });
  v1.GET(
      "/rlog/westore",
      [](http::Request& req) {
        return FromReply(rlog::westore::HandleListWeStore(req.Query("start"), req.Query("end")));
      },
      {Gzip()});
  v1.GET("/rlog/westore/stats", [](http::Request&) { return FromReply(rlog::westore::HandleGetWeStoreStats()); });
  v1.GET("/rlog/westore/diagstats", [](http::Request&) { return FromReply(stats::HandleGetDiagStats()); });
  v1.DELETE("/rlog/westore/:id", [](http::Request& req) {
    return FromReply(rlog::westore::HandleDeleteWeStoreRecord(std::string(req.Param("id"))));
  });
  v1.POST("/rlog/westore/diagstats/clear", [](http::Request&) { return FromReply(stats::HandleClearDiagStats()); });
  v1.POST("/rlog/westore/clear", [](http::Request&) { return FromReply(rlog::westore::HandleClearWeStoreRecords()); });
  v1.GET("/rlog/tracelog", [](http::Request&) { return FromReply(rlog::tracelog::HandleTraceLogDownload()); });
  v1.POST("/rlog/trace/:status",
          [](http::Request& req) { return FromReply(rlog::tracelog::HandleTraceLogEnable(req.Param("status"))); });
  v1.POST("/application/settings",
          [](http::Request& req) { return FromReply(appsettings::SetAppSettingsHandler(req.body)); });
  v1.GET("/application/settings", [](http::Request&) { return FromReply(appsettings::GetAppSettingsHandler()); });
  v1.GET("/interfaces/:type/addresses",
         [](http::Request& req) { return FromReply(utils::HandleGetInterfaceAddresses(req.Param("type"))); });
}

// The device registry and the device page's dashboard settings.
void RegisterDeviceRoutes(Groups& g) {
  auto& v1 = g.v1;
  v1.GET("/device/dashboard", [](http::Request&) { return FromReply(devicemgr::HandleGetDeviceDashboard()); });
  v1.PUT("/device/dashboard",
         [](http::Request& req) { return FromReply(devicemgr::HandleSaveDeviceDashboard(req.body)); });
  v1.GET("/devices", [](http::Request&) { return FromReply(devicemgr::HandleListDevices()); });
  v1.POST("/device", [](http::Request& req) { return FromReply(devicemgr::HandleAddDevice(req.body)); });
  v1.PUT("/device/:deviceId", [](http::Request& req) {
    return FromReply(devicemgr::HandleSaveDevice(req.Param("deviceId"), req.body));
  });
  v1.GET("/device/:deviceId",
         [](http::Request& req) { return FromReply(devicemgr::HandleGetDevice(req.Param("deviceId"))); });
  v1.DELETE("/device/:deviceId",
            [](http::Request& req) { return FromReply(devicemgr::HandleDeleteDevice(req.Param("deviceId"))); });
  v1.POST("/device/:deviceId/enable",
          [](http::Request& req) { return FromReply(devicemgr::HandleEnableDevice(req.Param("deviceId"))); });
  v1.POST("/device/:deviceId/disable",
          [](http::Request& req) { return FromReply(devicemgr::HandleDisableDevice(req.Param("deviceId"))); });
  v1.GET("/datacache/metrics", [](http::Request&) { return FromReply(devicemgr::HandleListMetrics()); });
  v1.POST("/datacache/get/metrics/for/nodes", [](http::Request& req) {
    devicemgr::NodesRequest nodes;
    auto st = http::Bind(req, [&](platform::json::Binder& b) { nodes.Bind(b); });
    base::Result<devicemgr::NodesRequest> bound = std::move(nodes);
    if (!st) bound = base::Fail(st.error().Text());
    return FromReply(devicemgr::HandleListMetricsForNodes(bound));
  });
}

// The web server's own routes: TLS settings, liveness, news feed, shutdown.
void RegisterOwnRoutes(Groups& g) {
  g.root.GET("/isalive", isalive);
  g.root.GET("/rss", rssFeed);
  g.v1.GET("/isalive", isalive);
  g.v1.POST("/shutdown", shutdown);
  g.v1.POST("/webm/cert", getWebmSSLCertificate);
  g.v1.POST("/webm/key", getWebmSSLKey);
  g.v1.POST("/webm/restart", restartWebM);
  g.v1.GET("/webm/sslinfo", getWebMSSLInfo);
}

// The metric API on the root router, open although its paths begin with /v1/: the handler the start
// sequence built over the data cache, else one over the process's cache.
void RegisterMRWHandlers(http::Router& root, std::shared_ptr<const metricapi::MetricHandler> handler) {
  if (handler == nullptr) handler = std::make_shared<const metricapi::MetricHandler>(datacache::Default());
  root.POST("/v1/query", [handler](http::Request& req) { return handler->GetData(req); });
  root.POST("/v1/data", [handler](http::Request& req) { return handler->SetData(req); });
  root.GET("/v1/metrics", [handler](http::Request& req) { return handler->ListMetrics(req); });
  root.GET("/v1/nodes", [handler](http::Request& req) { return handler->ListNodes(req); });
}

}  // namespace

base::Status configRoutes(http::Router& root) {
  // The token check of the "/v1" group, of its sub-groups and of /resources/*, under the process's key.
  http::Middleware token = jwtutils::JWTWithConfig({.SigningKey = jwtutils::Default().SigningKey()});
  if (auto st = configStaticRoutes(root, token); !st) return st;

  // The sub-groups inherit the token check of "/v1"; each request is checked once.
  http::RouteGroup v1 = root.Group("/v1", {token});
  Groups g{root, v1, v1.Group("/datainspector"), v1.Group("/users")};
  RegisterOwnRoutes(g);
  RegisterCoreRoutes(g);
  RegisterDeviceRoutes(g);
  users::RegisterRoutes(users::Default(), root, g.v1, g.users);
  onboarding::RegisterRoutes(root);
  dashboards::RegisterRoutes(g.v1);
  datacache::RegisterRoutes(g.v1);
  groupmanager::RegisterRoutes(g.v1);
  storage::config::RegisterRoutes(g.v1);
  transforms::RegisterRoutes(g.v1);
  datainspector::RegisterRoutes(g.v1);
  rulesengine::RegisterRoutes(g.v1);
  datastore::RegisterRoutes(g.v1);
  rulesengine::RegisterDataRoutes(g.v1);
  datacollectors::RegisterRoutes(g.v1);
  g.v1.GET("/timestamp/formats",
           [](http::Request&) { return FromReply(datacollectors::dcutils::HandleGetTimestampFormats()); });
  memlogger::RegisterRoutes(g.v1);
  sensorsim::RegisterRoutes(g.v1);
  profiles::RegisterRoutes(g.v1);
  monitor::RegisterRoutes(g.v1);
  datacollectors::custom::RegisterRoutes(g.v1);
  RegisterMRWHandlers(root, metricapi::WebHandler());
  return base::Ok();
}

}  // namespace vaxo::webm
