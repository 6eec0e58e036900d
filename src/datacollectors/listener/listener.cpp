#include "datacollectors/listener/listener.h"

#include <cstdio>

#include "flags/flags.h"
#include "platform/http/middleware.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace vaxo::datacollectors::listener {

namespace http = platform::http;
using platform::base::Duration;

namespace {

// "No limit" for the read and write limits: the server always arms a timer.
constexpr Duration kNoLimit = Duration::Seconds(100 * 24 * 3600);

// A limit beyond the "no limit" span is no limit either (and its nanoseconds would overflow).
Duration limitOf(int64_t seconds) {
  return seconds > 0 && seconds < kNoLimit.ns / 1000000000 ? Duration::Seconds(seconds) : kNoLimit;
}

}  // namespace

const Error ErrGetTarget = Error::Sentinel("Getting target information failed");

bool TraceOn(int level) { return rlog::DebugOn() && level >= rlog::DebugLevel(); }

Server::Server(std::string tag, DebugFn debug, std::function<bool()> debug_on,
               std::shared_ptr<processor::Publisher> output,
               std::shared_ptr<http::Runtime> runtime)
    : debug_(std::move(debug)),
      debug_on_(std::move(debug_on)),
      tag_(std::move(tag)),
      output_(std::move(output)),
      runtime_(std::move(runtime)) {}

Server::~Server() {
  // The type's controller has stopped the listener (shutdown) before its own members went; what is left
  // is a request that outlived a forced stop.
  {
    std::lock_guard lock(live_mu_);
    stop_.request_stop();
  }
  std::unique_lock lock(active_mu_);
  active_cv_.wait(lock, [&] { return active_ == 0; });
}

void Server::shutdown() {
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

http::Handler Server::track(http::Handler h) {
  return [this, h = std::move(h)](http::Request& r) {
    {
      std::lock_guard lock(active_mu_);
      ++active_;
    }
    struct Done {
      Server* c;
      ~Done() {
        std::lock_guard lock(c->active_mu_);
        if (--c->active_ == 0) c->active_cv_.notify_all();
      }
    } done{this};
    return h(r);
  };
}

void Server::SetDCName(std::string name) {
  std::lock_guard lock(live_mu_);
  dc_name_ = std::move(name);
}

std::string Server::DCName() const {
  std::lock_guard lock(live_mu_);
  return dc_name_;
}

std::stop_token Server::stopToken() const {
  std::lock_guard lock(live_mu_);
  return stop_.get_token();
}

uint16_t Server::BoundPort() const { return server_ == nullptr ? 0 : server_->Port(); }

std::string Server::BoundAddress() const { return server_ == nullptr ? std::string() : server_->LocalAddress(); }

platform::base::Status Server::Start() {
  beforeStart();
  const std::optional<Endpoint> o = endpoint();
  if (!o) return platform::base::Fail("Listener options are not configured");
  host_ = o->Addr == "Any" ? "0.0.0.0" : o->Addr;
  const std::string address =
      host_.find(':') != std::string::npos ? "[" + host_ + "]:" + o->Port : host_ + ":" + o->Port;

  const bool console = flags::Get().ConsoleDebug == "1";
  auto router = std::make_shared<http::Router>();
  router->Use(http::Cors({.allow_origins = {"*"}, .allow_headers = {"Origin", "Content-Type", "Accept"}}));
  if (!console) router->Use(http::Recover());
  beforeRoutes();
  {
    std::lock_guard lock(live_mu_);
    stop_ = std::stop_source();
  }
  configRoutes(*router);

  http::ServerOptions opts;
  opts.address = address;
  opts.read_timeout = limitOf(o->ReadTimeout);
  opts.write_timeout = limitOf(o->WriteTimeout);
  if (opts.read_timeout.ns < opts.header_timeout.ns) opts.header_timeout = opts.read_timeout;
  opts.runtime = runtime_;
  if (console) {
    opts.error_log = [](std::string_view line) {
      std::fprintf(stdout, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
  }

  rlog::Info(tag_ + ".Start", "Starting data API server {}:{}", host_, o->Port);
  auto server = http::Server::Listen(std::move(opts), http::Router::AsHandler(router));
  if (!server) {
    listenFailed(server.error());
    return std::unexpected(server.error());
  }
  server_ = std::move(*server);
  listening();
  return platform::base::Ok();
}

platform::base::Status Server::Stop() {
  rlog::Info(tag_ + ".Stop", "Stopping data api server");
  if (server_ == nullptr) return platform::base::Ok();
  beforeStop();
  auto st = server_->Stop(stop_bound_);
  if (!st) {
    const std::optional<Endpoint> o = endpoint();
    rlog::Error(tag_ + ".Stop", "Error while Forcing Data API server to stop,  {}:{} {}", host_,
                o ? o->Port : std::string(), st.error().Text());
    // The connections are closed; a request still waiting to hand its message over gives up now.
    {
      std::lock_guard lock(live_mu_);
      stop_.request_stop();
    }
    server_.reset();
    return st;
  }
  server_.reset();
  clearSessions();
  return platform::base::Ok();
}

}  // namespace vaxo::datacollectors::listener
