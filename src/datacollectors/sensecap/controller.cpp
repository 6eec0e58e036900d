// The listener's start and stop, its one route and the session table.
#include <cstdio>

#include <fmt/format.h>

#include "datacollectors/dapi/dapi.h"
#include "datacollectors/sensecap/internal.h"
#include "datacollectors/sensecap/sensecap.h"
#include "flags/flags.h"
#include "platform/http/middleware.h"
#include "platform/http/request_values.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/ids/ids.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::sensecap {

namespace http = platform::http;
using base::Duration;

namespace {

// "No limit" for the read and write limits: the server always arms a timer.
constexpr Duration kNoLimit = Duration::Seconds(100 * 24 * 3600);

constexpr std::string_view kReceived = "Data received successfully";
constexpr std::string_view kFailed = "Failed to send data for processing : ";

std::mutex queue_mu;
std::shared_ptr<MsgChan> input_queue;

// A limit beyond the "no limit" span is no limit either (and its nanoseconds would overflow).
Duration limitOf(int64_t seconds) {
  return seconds > 0 && seconds < kNoLimit.ns / 1000000000 ? Duration::Seconds(seconds) : kNoLimit;
}

}  // namespace

void SetInputQueue(std::shared_ptr<MsgChan> queue) {
  std::lock_guard lock(queue_mu);
  input_queue = std::move(queue);
}

std::shared_ptr<MsgChan> InputQueue() {
  std::lock_guard lock(queue_mu);
  return input_queue;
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

std::stop_token Controller::stopToken() const {
  std::lock_guard lock(live_mu_);
  return stop_.get_token();
}

uint16_t Controller::BoundPort() const { return server_ == nullptr ? 0 : server_->Port(); }

base::Status Controller::Start() {
  rlog::Trace(3, "sensecap.Start", "Starting data API server");
  if (!options_) return base::Fail("Listener options are not configured");
  const controllerConfig& o = *options_;
  host_ = o.Addr == "Any" ? "0.0.0.0" : o.Addr;
  const std::string address =
      host_.find(':') != std::string::npos ? "[" + host_ + "]:" + o.Port : host_ + ":" + o.Port;

  const bool console = flags::Get().ConsoleDebug == "1";
  auto router = std::make_shared<http::Router>();
  router->Use(http::Cors({.allow_origins = {"*"}, .allow_headers = {"Origin", "Content-Type", "Accept"}}));
  if (!console) router->Use(http::Recover());
  {
    std::lock_guard lock(live_mu_);
    stop_ = std::stop_source();
  }
  configRoutes(*router);

  http::ServerOptions opts;
  opts.address = address;
  opts.read_timeout = limitOf(o.ReadTimeout);
  opts.write_timeout = limitOf(o.WriteTimeout);
  if (opts.read_timeout.ns < opts.header_timeout.ns) opts.header_timeout = opts.read_timeout;
  opts.runtime = dapi::ListenerRuntime();
  if (console) {
    opts.error_log = [](std::string_view line) {
      std::fprintf(stdout, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
  }

  rlog::Info("sensecap.Start", "Starting data API server {}:{}", host_, o.Port);
  auto server = http::Server::Listen(std::move(opts), http::Router::AsHandler(router));
  if (!server) return std::unexpected(server.error());  // the collector manager reports it
  server_ = std::move(*server);
  std::fprintf(stdout, "http server started on %s\n", server_->LocalAddress().c_str());
  std::fflush(stdout);
  return base::Ok();
}

base::Status Controller::Stop() {
  rlog::Info("sensecap.Stop", "Stopping data api server");
  if (server_ == nullptr) return base::Ok();
  auto st = server_->Stop(stop_bound_);
  if (!st) {
    rlog::Error("sensecap.Stop", "Error while Forcing Data API server to stop,  {}:{} {}", host_,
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
  for (const auto& [id, s] : getSessions()) delSession(id);
  return base::Ok();
}

void Controller::configRoutes(http::Router& router) {
  router.POST("/", track([this](http::Request& r) { return handleData(r); }));
}

http::Response Controller::handleData(http::Request& req) {
  const std::string event = req.Query("event");
  // The server has read the whole body before the handler runs, so there is no read error to report.
  const std::string client = http::ClientAddress(req);
  base::Status st = base::Fail(fmt::format("unknown event \"{}\"", event));
  if (event == "up") {
    st = up(req.body, client);
  } else if (event == "join") {
    st = join(req.body, client);
  }
  http::Response res = st ? http::JSONString(200, kReceived)
                          : http::JSONString(500, std::string(kFailed) + st.error().Text());
  res.headers.Set("Connection", "close");
  return res;
}

// ---- Session table ----

void Controller::setSession(const std::string& id, Session s) {
  rlog::Trace(3, "sensecap.setSession", "Setting session with id {} to {}", id, TraceOn(3) ? SessionJSON(s) : "");
  std::unique_lock lock(sessions_mu_);
  sessions_[id] = std::move(s);
}

void Controller::delSession(const std::string& id) {
  rlog::Trace(3, "sensecap.delSession", "Deleting session with id {}", id);
  std::unique_lock lock(sessions_mu_);
  sessions_.erase(id);
}

Result<Session> Controller::getSession(const std::string& id) const {
  std::shared_lock lock(sessions_mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return base::Fail("session not found");
  return it->second;
}

std::map<std::string, Session> Controller::getSessions() const {
  std::shared_lock lock(sessions_mu_);
  return sessions_;
}

void Controller::mergeSessions(std::map<std::string, Session> sessions) {
  std::unique_lock lock(sessions_mu_);
  for (auto& [id, s] : sessions) sessions_[id] = std::move(s);
}

Result<std::string> Controller::AddSession(bool, const std::string& name, const controllerConfig& options) {
  Session s{.ID = platform::ids::NewString(), .Name = name, .DCName = DCName(), .Addr = options.Addr};
  std::string id = s.ID;
  setSession(id, std::move(s));
  return id;
}

std::vector<Session> Controller::ListSessions() const {
  std::vector<Session> out;
  for (auto& [id, s] : getSessions()) out.push_back(std::move(s));
  return out;
}

}  // namespace vaxo::datacollectors::sensecap
