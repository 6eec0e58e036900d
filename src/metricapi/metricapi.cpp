/*
 * Binds the metric handler's methods to HTTP routes on two kinds of router. Each function makes
 * one handler from its Deps and gives every route a closure with its own shared pointer to it, so
 * the routes of one call share that handler and it lives until the last closure is destroyed.
 */
#include "metricapi/metricapi.h"

#include <utility>

#include "platform/http/router.h"

namespace vaxo::metricapi {

void RegisterHandlers(platform::http::Router& router, Deps deps) {
  namespace http = platform::http;
  auto h = std::make_shared<const MetricHandler>(std::move(deps));
  router.POST("/api/v2/get/data", [h](http::Request& r) { return h->GetData(r); });
  router.POST("/api/v2/set/data", [h](http::Request& r) { return h->SetData(r); });
  // This path and the next are second names for the two above, so a change to GetData or SetData
  // shows on both.
  router.POST("/api/v2/query", [h](http::Request& r) { return h->GetData(r); });
  router.POST("/api/v2/data", [h](http::Request& r) { return h->SetData(r); });
  router.GET("/api/v2/metrics", [h](http::Request& r) { return h->ListMetrics(r); });
  router.GET("/api/v2/nodes", [h](http::Request& r) { return h->ListNodes(r); });
}

void RegisterRoutes(platform::http::Router& root, platform::http::RouteGroup&, Deps deps) {
  namespace http = platform::http;
  auto handler = std::make_shared<const MetricHandler>(std::move(deps));
  root.POST("/v1/query", [handler](http::Request& req) { return handler->GetData(req); });
  root.Inline("POST", "/v1/data", [handler](http::Request& req) { return handler->SetData(req); });
  root.GET("/v1/metrics", [handler](http::Request& req) { return handler->ListMetrics(req); });
  root.GET("/v1/nodes", [handler](http::Request& req) { return handler->ListNodes(req); });
}

}  // namespace vaxo::metricapi
