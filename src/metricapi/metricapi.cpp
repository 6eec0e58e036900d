#include "metricapi/metricapi.h"

#include <mutex>
#include <utility>

#include "datacache/datacache.h"
#include "platform/http/router.h"

namespace vaxo::metricapi {

namespace {

std::mutex slotsMu;
std::shared_ptr<MsgChan> inputQueue;
std::shared_ptr<const MetricHandler> webHandler;
types::MetricReadWriter* metricReadWriter = nullptr;

}  // namespace

void SetInputQueue(std::shared_ptr<MsgChan> queue) {
  std::lock_guard lock(slotsMu);
  inputQueue = std::move(queue);
}

std::shared_ptr<MsgChan> InputQueue() {
  std::lock_guard lock(slotsMu);
  return inputQueue;
}

void SetMetricReadWriter(types::MetricReadWriter* rw) {
  std::lock_guard lock(slotsMu);
  metricReadWriter = rw;
}

types::MetricReadWriter* DefaultMetricReadWriter() {
  std::lock_guard lock(slotsMu);
  return metricReadWriter;
}

void RegisterHandlers(platform::http::Router& router, types::MetricReadWriter* rw) {
  namespace http = platform::http;
  auto h = std::make_shared<const MetricHandler>(rw);
  router.POST("/api/v2/get/data", [h](http::Request& r) { return h->GetData(r); });
  router.POST("/api/v2/set/data", [h](http::Request& r) { return h->SetData(r); });
  router.POST("/api/v2/query", [h](http::Request& r) { return h->GetData(r); });
  router.POST("/api/v2/data", [h](http::Request& r) { return h->SetData(r); });
  router.GET("/api/v2/metrics", [h](http::Request& r) { return h->ListMetrics(r); });
  router.GET("/api/v2/nodes", [h](http::Request& r) { return h->ListNodes(r); });
}

void SetWebHandler(std::shared_ptr<const MetricHandler> handler) {
  std::lock_guard lock(slotsMu);
  webHandler = std::move(handler);
}

std::shared_ptr<const MetricHandler> WebHandler() {
  std::lock_guard lock(slotsMu);
  return webHandler;
}

void RegisterRoutes(platform::http::Router& root, platform::http::RouteGroup&) {
  namespace http = platform::http;
  std::shared_ptr<const MetricHandler> handler = WebHandler();
  if (handler == nullptr) handler = std::make_shared<const MetricHandler>(datacache::Default());
  root.POST("/v1/query", [handler](http::Request& req) { return handler->GetData(req); });
  root.Inline("POST", "/v1/data", [handler](http::Request& req) { return handler->SetData(req); });
  root.GET("/v1/metrics", [handler](http::Request& req) { return handler->ListMetrics(req); });
  root.GET("/v1/nodes", [handler](http::Request& req) { return handler->ListNodes(req); });
}

}  // namespace vaxo::metricapi
