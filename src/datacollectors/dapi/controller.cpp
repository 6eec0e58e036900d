// The listener's own parts of start and stop, its route table and its sessions.
#include <cstdio>

#include <fmt/format.h>

#include "datacache/datacache.h"
#include "datacollectors/dapi/dapi.h"
#include "datacollectors/dapi/internal.h"
#include "metricapi/metricapi.h"
#include "platform/ids/ids.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::dapi {

namespace http = platform::http;

namespace {


// Whether the router can take `path` as a pattern: a "*" segment only at the very end, and every ":"
// segment named. The router stops the program on any other, and a configured path is user input.
bool mountable(std::string_view path) {
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "*" && end != path.size()) return false;
    if (seg == ":") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::shared_ptr<http::Runtime> ListenersOn(std::shared_ptr<http::Runtime> io) {
  if (io == nullptr) return nullptr;
  // The data listeners' own workers, on the shared I/O context. The pair keeps the I/O runtime alive
  // until the workers are gone (members go in reverse order).
  struct Pair {
    std::shared_ptr<http::Runtime> io;
    std::shared_ptr<http::Runtime> workers;
  };
  auto pair = std::make_shared<Pair>();
  pair->io = std::move(io);
  pair->workers = http::Runtime::WithContext(pair->io->Context(), {.io_threads = 1, .worker_threads = 4});
  return std::shared_ptr<http::Runtime>(pair, pair->workers.get());
}

Controller::Controller(DebugFn debug, std::function<bool()> debug_on, const CollectorDeps& deps)
    : Listener("dapi", std::move(debug), std::move(debug_on), deps.publisher, deps.listeners),
      cache_(deps.cache),
      decoders_(deps.decoders) {}

Controller::~Controller() { shutdown(); }

platform::chan::Context Controller::routesContext() const {
  std::lock_guard lock(live_mu_);
  return routes_ctx_;
}

void Controller::beforeRoutes() {
  rlog::Trace(3, "dapi.Start", "Configuring routes for http listener");
  std::lock_guard lock(live_mu_);
  routes_ctx_ = platform::chan::Context::WithCancel(platform::chan::Context::Background());
}

void Controller::listenFailed(const platform::base::Error& err) {
  std::fputs("Error Starting HTTP End Point, check if port is available\n", stdout);
  std::fflush(stdout);
  rlog::Error("dapi.Start", "Failed to start HTTP Server, {}:{}. Error '{}'", host(),
              options_ ? options_->Port : std::string(), err.Text());
}

void Controller::beforeStop() { routesContext().Cancel(); }

void Controller::configRoutes(http::Router& router) {
  {
    // The routes serve the key of the options as they are now, until the next start.
    std::lock_guard lock(live_mu_);
    key_ = options_ ? options_->Key : std::string();
  }
  // Every route that takes readings answers success once they are written (acked).
  auto v1 = router.Group("/v1");
  v1.POST("/data/tr", track(acked([this](http::Request& r) { return postDataTR(r); })));
  v1.POST("/data/for/:target", track(acked([this](http::Request& r) { return postData(r); })));
  v1.POST("/node-red/msg", track(acked([this](http::Request& r) { return postNodeRedData(r); })));
  v1.POST("/javascript/:decodername", track(acked([this](http::Request& r) { return postJavaScriptData(r); })));
  router.POST("/v2/data", track(acked([this](http::Request& r) { return postDataV2(r); })));
  v1.POST("/chirpstack", track(acked([this](http::Request& r) { return chirpstack_.HandleWebhook(r); })));
  v1.POST("/chirpstack/*", track(acked([this](http::Request& r) { return chirpstack_.HandleWebhook(r); })));

  // The metric API over the server's metric read/write interface (the data cache); its writes go where
  // the listener's readings go.
  metricapi::RegisterHandlers(router, {.cache = cache_.get(), .publisher = Output()});

  if (options_) {
    for (const RouteConfig& rc : options_->Routes) {
      if (rc.Path.empty()) continue;
      std::string path = rc.Path.front() == '/' ? rc.Path : "/" + rc.Path;
      if (!mountable(path)) {
        rlog::Error("dapi.configRoutes", "Custom route not registered, invalid path: POST {}", path);
        continue;
      }
      rlog::Info("dapi.configRoutes", "Registering custom route: POST {}", path);
      router.POST(path, track(acked(handleDynamicRoute(rc))));
    }
  }

  for (std::string_view method : {"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PROPFIND",
                                  "PUT", "TRACE"}) {
    v1.Add(method, "/*", track(acked([this](http::Request& r) { return postCatchAllData(r); })));
  }
}

// ---- Sessions ----

Result<std::string> Controller::AddSession(bool, const std::string& name, const controllerConfig& options) {
  Session s{.ID = platform::ids::NewString(), .Name = name, .DCName = DCName(), .Addr = options.Addr,
            .Port = options.Port};
  std::string id = s.ID;
  setSession(id, std::move(s));
  return id;
}

}  // namespace vaxo::datacollectors::dapi
