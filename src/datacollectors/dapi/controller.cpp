// The listener's start and stop, its route table and its session table.
#include <cstdio>

#include <fmt/format.h>

#include "datacollectors/dapi/dapi.h"
#include "datacollectors/dapi/internal.h"
#include "flags/flags.h"
#include "metricapi/metricapi.h"
#include "platform/http/middleware.h"
#include "platform/ids/ids.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::dapi {

namespace http = platform::http;
using platform::base::Duration;

namespace {

// "No limit" for the read and write limits: the server always arms a timer.
constexpr Duration kNoLimit = Duration::Seconds(100 * 24 * 3600);

std::mutex globals_mu;
std::shared_ptr<MsgChan> input_queue;
std::shared_ptr<http::Runtime> listener_runtime;

// A limit beyond the "no limit" span is no limit either (and its nanoseconds would overflow).
Duration limitOf(int64_t seconds) {
  return seconds > 0 && seconds < kNoLimit.ns / 1000000000 ? Duration::Seconds(seconds) : kNoLimit;
}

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

void SetInputQueue(std::shared_ptr<MsgChan> queue) {
  std::lock_guard lock(globals_mu);
  input_queue = std::move(queue);
}

std::shared_ptr<MsgChan> InputQueue() {
  std::lock_guard lock(globals_mu);
  return input_queue;
}

void SetRuntime(std::shared_ptr<http::Runtime> io) {
  std::shared_ptr<http::Runtime> old;
  {
    std::lock_guard lock(globals_mu);
    old = std::move(listener_runtime);
    if (io != nullptr) {
      // The data listeners' own workers, on the shared I/O context. The pair keeps the I/O runtime alive
      // until the workers are gone (members go in reverse order).
      struct Pair {
        std::shared_ptr<http::Runtime> io;
        std::shared_ptr<http::Runtime> workers;
      };
      auto pair = std::make_shared<Pair>();
      pair->io = io;
      pair->workers = http::Runtime::WithContext(io->Context(), {.io_threads = 1, .worker_threads = 4});
      listener_runtime = std::shared_ptr<http::Runtime>(pair, pair->workers.get());
    }
  }
  // `old` goes here, outside the lock; running listeners keep their own reference.
}

std::shared_ptr<http::Runtime> ListenerRuntime() {
  std::lock_guard lock(globals_mu);
  return listener_runtime;
}

bool TraceOn(int level) { return rlog::DebugOn() && level >= rlog::DebugLevel(); }

Controller::Controller(DebugFn debug, std::function<bool()> debug_on)
    : debug_(std::move(debug)), debug_on_(std::move(debug_on)) {}

Controller::~Controller() {
  if (server_ != nullptr) (void)Stop();
  // A request that outlived a forced stop still runs on a shared worker: end its wait and let it finish
  // before the controller goes.
  {
    std::lock_guard lock(live_mu_);
    stop_.request_stop();
  }
  std::unique_lock lock(active_mu_);
  active_cv_.wait(lock, [&] { return active_ == 0; });
}

http::Handler Controller::track(http::Handler h) {
  return [this, h = std::move(h)](http::Request& r) {
    {
      std::lock_guard lock(active_mu_);
      ++active_;
    }
    struct Done {
      Controller* c;
      ~Done() {
        std::lock_guard lock(c->active_mu_);
        if (--c->active_ == 0) c->active_cv_.notify_all();
      }
    } done{this};
    return h(r);
  };
}

void Controller::SetDCName(std::string name) {
  std::lock_guard lock(live_mu_);
  dc_name_ = std::move(name);
}

std::string Controller::DCName() const {
  std::lock_guard lock(live_mu_);
  return dc_name_;
}

platform::chan::Context Controller::routesContext() const {
  std::lock_guard lock(live_mu_);
  return routes_ctx_;
}

uint16_t Controller::BoundPort() const { return server_ == nullptr ? 0 : server_->Port(); }

platform::base::Status Controller::Start() {
  if (!options_) return platform::base::Fail("Listener options are not configured");
  const controllerConfig& o = *options_;
  host_ = o.Addr == "Any" ? "0.0.0.0" : o.Addr;
  const std::string address =
      host_.find(':') != std::string::npos ? "[" + host_ + "]:" + o.Port : host_ + ":" + o.Port;

  const bool console = flags::Get().ConsoleDebug == "1";
  auto router = std::make_shared<http::Router>();
  router->Use(http::Cors({.allow_origins = {"*"}, .allow_headers = {"Origin", "Content-Type", "Accept"}}));
  if (!console) router->Use(http::Recover());
  rlog::Trace(3, "dapi.Start", "Configuring routes for http listener");
  {
    std::lock_guard lock(live_mu_);
    stop_ = std::stop_source();
    routes_ctx_ = platform::chan::Context::WithCancel(platform::chan::Context::Background());
  }
  configRoutes(*router);

  http::ServerOptions opts;
  opts.address = address;
  opts.read_timeout = limitOf(o.ReadTimeout);
  opts.write_timeout = limitOf(o.WriteTimeout);
  if (opts.read_timeout.ns < opts.header_timeout.ns) opts.header_timeout = opts.read_timeout;
  opts.runtime = ListenerRuntime();
  if (console) {
    opts.error_log = [](std::string_view line) {
      std::fprintf(stdout, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
  }

  rlog::Info("dapi.Start", "Starting data API server {}:{}", host_, o.Port);
  auto server = http::Server::Listen(std::move(opts), http::Router::AsHandler(router));
  if (!server) {
    std::fputs("Error Starting HTTP End Point, check if port is available\n", stdout);
    std::fflush(stdout);
    rlog::Error("dapi.Start", "Failed to start HTTP Server, {}:{}. Error '{}'", host_, o.Port,
                server.error().Text());
    return std::unexpected(server.error());
  }
  server_ = std::move(*server);
  return platform::base::Ok();
}

platform::base::Status Controller::Stop() {
  rlog::Info("dapi.Stop", "Stopping data api server");
  if (server_ == nullptr) return platform::base::Ok();
  routesContext().Cancel();  // decoders still running give up their requests, so the stop is not held up
  auto st = server_->Stop(stop_bound_);
  if (!st) {
    rlog::Error("dapi.Stop", "Error while Forcing Data API server to stop,  {}:{} {}", host_,
                options_ ? options_->Port : std::string(), st.error().Text());
    // The connections are closed; a request still waiting to hand its message over gives up now.
    {
      std::lock_guard lock(live_mu_);
      stop_.request_stop();
    }
    server_.reset();
    return st;
  }
  server_.reset();
  for (const auto& [id, s] : getSessions()) delSession(s.ID);
  return platform::base::Ok();
}

void Controller::configRoutes(http::Router& router) {
  {
    // The routes serve the key of the options as they are now, until the next start.
    std::lock_guard lock(live_mu_);
    key_ = options_ ? options_->Key : std::string();
  }
  auto v1 = router.Group("/v1");
  v1.POST("/data/tr", track([this](http::Request& r) { return postDataTR(r); }));
  v1.POST("/data/for/:target", track([this](http::Request& r) { return postData(r); }));
  v1.POST("/node-red/msg", track([this](http::Request& r) { return postNodeRedData(r); }));
  v1.POST("/javascript/:decodername", track([this](http::Request& r) { return postJavaScriptData(r); }));
  router.POST("/v2/data", track([this](http::Request& r) { return postDataV2(r); }));
  v1.POST("/chirpstack", track([this](http::Request& r) { return chirpstack_.HandleWebhook(r); }));
  v1.POST("/chirpstack/*", track([this](http::Request& r) { return chirpstack_.HandleWebhook(r); }));

  // The metric API over the process's metric read/write interface (the data cache).
  metricapi::RegisterHandlers(router, metricapi::DefaultMetricReadWriter());

  if (options_) {
    for (const RouteConfig& rc : options_->Routes) {
      if (rc.Path.empty()) continue;
      std::string path = rc.Path.front() == '/' ? rc.Path : "/" + rc.Path;
      if (!mountable(path)) {
        rlog::Error("dapi.configRoutes", "Custom route not registered, invalid path: POST {}", path);
        continue;
      }
      rlog::Info("dapi.configRoutes", "Registering custom route: POST {}", path);
      router.POST(path, track(handleDynamicRoute(rc)));
    }
  }

  for (std::string_view method : {"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PROPFIND",
                                  "PUT", "TRACE"}) {
    v1.Add(method, "/*", track([this](http::Request& r) { return postCatchAllData(r); }));
  }
}

// ---- Session table ----

void Controller::setSession(const std::string& id, Session s) {
  rlog::Trace(3, "dapi.setSession", "Setting session with id {} to {}", id, TraceOn(3) ? SessionJSON(s) : "");
  std::unique_lock lock(sessions_mu_);
  sessions_[id] = std::move(s);
}

void Controller::delSession(const std::string& id) {
  rlog::Trace(3, "dapi.delSession", "Deleting session with id {}", id);
  {
    std::unique_lock lock(sessions_mu_);
    sessions_.erase(id);
  }
  rlog::Trace(1, "dapi.delSession", "Deleting session successful");
}

Result<Session> Controller::getSession(const std::string& id) const {
  rlog::Trace(3, "dapi.getSession", "Getting session with id {}", id);
  std::shared_lock lock(sessions_mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return platform::base::Fail("session not found");
  return it->second;
}

std::map<std::string, Session> Controller::getSessions() const {
  rlog::Trace(3, "dapi.getSessions", "List session called");
  std::shared_lock lock(sessions_mu_);
  return sessions_;
}

Result<std::string> Controller::AddSession(bool, const std::string& name, const controllerConfig& options) {
  Session s{.ID = platform::ids::NewString(), .Name = name, .DCName = DCName(), .Addr = options.Addr,
            .Port = options.Port};
  std::string id = s.ID;
  setSession(id, std::move(s));
  return id;
}

std::vector<Session> Controller::ListSessions() const {
  std::vector<Session> out;
  for (auto& [id, s] : getSessions()) out.push_back(std::move(s));
  return out;
}

void Controller::mergeSessions(std::map<std::string, Session> sessions) {
  std::unique_lock lock(sessions_mu_);
  for (auto& [id, s] : sessions) sessions_[id] = std::move(s);
}

}  // namespace vaxo::datacollectors::dapi
