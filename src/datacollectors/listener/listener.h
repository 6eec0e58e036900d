// The shape shared by the collectors that run an HTTP listener of their own, the HTTP data listener
// (type 4, dapi) and SenseCAP (type 10): the listener's start and stop, the table of device sessions,
// and the collector object around them.
//
//   Server                  the listener: start (middleware, the type's routes, the bind), a stop that
//                           gives requests in progress a bound and then closes them, request tracking, the
//                           name put on the messages
//   Listener<Session, Cfg>  Server with the options (Cfg has Addr, Port, Key, ReadTimeout, WriteTimeout)
//                           and the session table; a type's Controller derives from it
//   Collector<Ctrl>         the collector object: controller JSON {"status","dcName","options","sessions"},
//                           Start and Stop of the listener, the sessions as targets
//
// Log lines carry the type's tag ("dapi", "sensecap") and the operation, such as "dapi.Start".
//
// Thread safety: every operation may be called from any thread. Lock order: the record lock (the
// collector's), then the sessions lock; request threads never take the record lock.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "datacollectors/collector.h"
#include "datacollectors/typelist.h"
#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/http/message.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "rlog/rlog.h"

namespace vaxo::platform::http {
class Router;
class Runtime;
class Server;
}  // namespace vaxo::platform::http

namespace vaxo::datacollectors::listener {

// Whether trace lines of `level` are written now (to skip building their texts).
bool TraceOn(int level);

// Where a listener listens, from its options.
struct Endpoint {
  std::string Addr;          // "Any" exactly: 0.0.0.0; empty: every interface; with ":": IPv6 literal
  std::string Port;
  int64_t ReadTimeout = 0;   // seconds for one whole request; 0 or less: none
  int64_t WriteTimeout = 0;  // seconds for one reply; 0 or less: none
};

// The listener of one collector.
class Server {
 public:
  // `debug` sends a debug message through the collector's hook; `debug_on` tells whether debug is on.
  using DebugFn = std::function<void(std::string_view msg, std::string_view err)>;
  // Its requests' readings go through `output` (null: they are refused, and the replies still say
  // success); it runs its handlers on the worker pool `runtime` (null: a runtime of its own).
  Server(std::string tag, DebugFn debug, std::function<bool()> debug_on,
         std::shared_ptr<processor::Publisher> output,
         std::shared_ptr<platform::http::Runtime> runtime);
  virtual ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The log tag of the type ("dapi").
  const std::string& Tag() const { return tag_; }
  // Where the readings go.
  const std::shared_ptr<processor::Publisher>& Output() const { return output_; }
  // The worker pool the listener runs its handlers on (null: a runtime of its own).
  const std::shared_ptr<platform::http::Runtime>& Runtime() const { return runtime_; }

  // The name put on every message as DataCollectorName; read by request threads.
  void SetDCName(std::string name);
  std::string DCName() const;

  // Builds the listener from the options and starts it. Errors: "Listener options are not configured",
  // or the bind error as it came (a port in use, an address that does not resolve).
  platform::base::Status Start();
  // Stops gracefully within 10 seconds; past that, closes every connection, ends waiting hand-offs and
  // returns the shutdown error with the sessions kept. On success every session is deleted.
  platform::base::Status Stop();
  bool Running() const { return server_ != nullptr; }
  // The graceful part of Stop (10 seconds; tests shorten it).
  void SetStopBound(platform::base::Duration bound) { stop_bound_ = bound; }
  // The port the running listener is bound to (0 when not running).
  uint16_t BoundPort() const;
  // The local address of the running listener, as the HTTP server gives it ("" when not running).
  std::string BoundAddress() const;

 protected:
  // The options' endpoint; none when the options are not configured.
  virtual std::optional<Endpoint> endpoint() const = 0;
  // Mounts the type's routes on `router` (they read this controller while it lives).
  virtual void configRoutes(platform::http::Router& router) = 0;
  // Deletes every session (after a clean stop).
  virtual void clearSessions() = 0;
  // What a type does beyond the common start and stop: first thing in Start; before the routes are
  // mounted; when the bind failed; once the listener runs; before the shutdown of a running listener.
  virtual void beforeStart() {}
  virtual void beforeRoutes() {}
  virtual void listenFailed(const platform::base::Error&) {}
  virtual void listening() {}
  virtual void beforeStop() {}

  // Stops a running listener and waits for the requests still running (one that outlived a forced stop
  // gives up its wait). A type's controller calls it first in its destructor, while what its routes use
  // is still there.
  void shutdown();
  // Counts the request while `h` runs, so that shutdown can wait for it.
  platform::http::Handler track(platform::http::Handler h);
  // Requested when a stop had to close connections: a hand-off still waiting gives up.
  std::stop_token stopToken() const;
  // The listening address as logged: "Any" replaced, no brackets.
  const std::string& host() const { return host_; }

  DebugFn debug_;
  std::function<bool()> debug_on_;
  mutable std::mutex live_mu_;  // guards the members read by request threads (and the types' own)
  std::string dc_name_;
  std::stop_source stop_;       // requested when a stop had to close connections

 private:
  const std::string tag_;
  const std::shared_ptr<processor::Publisher> output_;
  const std::shared_ptr<platform::http::Runtime> runtime_;
  std::mutex active_mu_;  // over active_: requests of this listener running now
  std::condition_variable active_cv_;
  int active_ = 0;
  std::unique_ptr<platform::http::Server> server_;  // the record lock guards it
  std::string host_;
  platform::base::Duration stop_bound_ = platform::base::Duration::Seconds(10);
};

// A listener with its options and its session table. `Session` has an `ID` and a SessionJSON function
// beside it (its JSON text).
template <class SessionT, class ConfigT>
class Listener : public Server {
 public:
  using Session = SessionT;
  using Config = ConfigT;
  Listener(std::string tag, DebugFn debug, std::function<bool()> debug_on,
           std::shared_ptr<processor::Publisher> output,
           std::shared_ptr<platform::http::Runtime> runtime)
      : Server(tag, std::move(debug), std::move(debug_on), std::move(output), std::move(runtime)),
        set_tag_(tag + ".setSession"),
        del_tag_(tag + ".delSession"),
        get_tag_(tag + ".getSession"),
        list_tag_(tag + ".getSessions") {}

  // Options as configured (the record lock of the owning collector guards them).
  std::optional<Config>& Options() { return options_; }
  const std::optional<Config>& Options() const { return options_; }

  // Session table.
  void setSession(const std::string& id, Session s) {
    rlog::Trace(3, set_tag_, "Setting session with id {} to {}", id,
                TraceOn(3) ? SessionJSON(s) : "");
    std::unique_lock lock(sessions_mu_);
    sessions_[id] = std::move(s);
  }
  void delSession(const std::string& id) {
    rlog::Trace(3, del_tag_, "Deleting session with id {}", id);
    {
      std::unique_lock lock(sessions_mu_);
      sessions_.erase(id);
    }
    rlog::Trace(1, del_tag_, "Deleting session successful");
  }
  Result<Session> getSession(const std::string& id) const {
    rlog::Trace(3, get_tag_, "Getting session with id {}", id);
    std::shared_lock lock(sessions_mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return platform::base::Fail("session not found");
    return it->second;
  }
  std::map<std::string, Session> getSessions() const {
    rlog::Trace(3, list_tag_, "List session called");
    std::shared_lock lock(sessions_mu_);
    return sessions_;
  }
  // Replaces or adds the given sessions (a stored configuration's).
  void mergeSessions(std::map<std::string, Session> sessions) {
    std::unique_lock lock(sessions_mu_);
    for (auto& [id, s] : sessions) sessions_[id] = std::move(s);
  }

  // The session table for other packages (the type gives AddSession).
  void DelSession(const std::string& id) { delSession(id); }
  Result<Session> GetSession(const std::string& id) const { return getSession(id); }
  std::vector<Session> ListSessions() const {
    std::vector<Session> out;
    for (auto& [id, s] : getSessions()) out.push_back(std::move(s));
    return out;
  }

 protected:
  std::optional<Endpoint> endpoint() const override {
    if (!options_) return std::nullopt;
    return Endpoint{options_->Addr, options_->Port, options_->ReadTimeout, options_->WriteTimeout};
  }
  void clearSessions() override {
    for (const auto& [id, s] : getSessions()) delSession(s.ID);
  }

  std::optional<Config> options_;

 private:
  const std::string set_tag_, del_tag_, get_tag_, list_tag_;  // the session operations' log tags
  mutable std::shared_mutex sessions_mu_;
  std::map<std::string, Session> sessions_;
};

// The options' members every listener has, read (present ones only) and written in their order.
template <class Config>
void BindOptions(platform::json::Binder& o, Config& c) {
  o.Field("addr", &c.Addr)
      .Field("port", &c.Port)
      .Field("key", &c.Key)
      .Field("readTimeout", &c.ReadTimeout)
      .Field("writeTimeout", &c.WriteTimeout);
}
template <class Config>
void WriteOptions(platform::json::Writer& w, const Config& c) {
  w.Member("addr", c.Addr)
      .Member("port", c.Port)
      .Member("key", c.Key)
      .Member("readTimeout", c.ReadTimeout)
      .Member("writeTimeout", c.WriteTimeout);
}

// A session's JSON text: an object that opens with "id", "name" and "dcName" and goes on with the members
// `rest` writes (the type's own).
template <class Session>
std::string SessionObjectJSON(const Session& s, const std::function<void(platform::json::Writer&)>& rest) {
  std::string out;
  platform::json::Writer w(&out);
  w.BeginObject().Member("id", s.ID).Member("name", s.Name).Member("dcName", s.DCName);
  rest(w);
  w.EndObject();
  (void)w.Finish();
  return out;
}

// "Getting target information failed".
extern const Error ErrGetTarget;

// The collector object of a listener type; Ctrl is the type's Listener. Its sessions are its targets,
// which it learns by itself and forgets on request. A type gives NewSame and how its options and a
// stored session are read and written.
template <class Ctrl>
class Collector : public CollectorBase, public TargetCapability, public TargetRefreshCapability {
 public:
  using Config = typename Ctrl::Config;
  using Session = typename Ctrl::Session;

  // The controller is handed `deps`: the listener's readings go through `deps.publisher`; it runs on
  // `deps.listeners`.
  explicit Collector(const CollectorDeps& deps)
      : deps_(deps),
        controller_(std::make_unique<Ctrl>([this](std::string_view m, std::string_view e) { Debug(m, e); },
                                           [this] { return GetDebugStatus(); }, deps)) {}
  ~Collector() override {
    std::unique_lock lock(mu_);
    controller_.reset();  // stops a running listener before the hooks it calls go away
  }

  void ClearTargets() override {
    std::shared_lock lock(mu_);
    for (const auto& [id, s] : controller_->getSessions()) controller_->delSession(id);
  }
  Result<std::string> GetTarget(const std::string& tgt_id) override {
    std::shared_lock lock(mu_);
    auto s = controller_->getSession(tgt_id);
    if (!s) return std::unexpected(ErrGetTarget);
    return SessionJSON(*s);
  }
  Result<std::vector<std::string>> ListTargets() override {
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    for (const auto& [id, s] : controller_->getSessions()) out.push_back(SessionJSON(s));
    return out;
  }
  void SetName(const std::string& name) override {
    CollectorBase::SetName(name);
    controller_->SetDCName(name);
  }
  base::Status UpdateConfig(const std::string& id, const std::string& text) override {
    auto st = CollectorBase::UpdateConfig(id, text);
    if (!st) rlog::Trace(5, controller_->Tag() + ".UpdateConfig", "Error in updating datacollector {}", id);
    std::shared_lock lock(mu_);
    controller_->SetDCName(dc_name_);
    return st;
  }

  // The worker (tests and the type's routes).
  Ctrl& ControllerObj() { return *controller_; }
  // What the collector was made with (NewSame makes its fresh copy with it).
  const CollectorDeps& Deps() const { return deps_; }

 protected:
  // The type's options members beyond BindOptions' (read) and the whole options object (written).
  virtual void bindOptions(platform::json::Binder& o, Config& c) = 0;
  virtual void writeOptions(platform::json::Writer& w, const Config& c) const = 0;
  // One stored session; false when it cannot be read (the binder reports the member's wrong kind).
  virtual bool bindSession(const nlohmann::json& item, Session& s) const = 0;

  void ResetController() override {
    controller_->Options().reset();
    for (const auto& [id, s] : controller_->getSessions()) controller_->delSession(id);
    controller_->SetDCName("");
  }
  base::Status StartController() override {
    auto st = controller_->Start();
    if (!st) {
      ctrl_status_ = false;
      rlog::Trace(5, controller_->Tag() + ".Start", "Error in starting controller for datacollector {}",
                  st.error().Text());
      return st;
    }
    rlog::Trace(6, controller_->Tag() + ".Start", "Datacollector started successfully");
    return st;
  }
  base::Status StopController() override {
    auto st = controller_->Stop();
    if (!st) {
      rlog::Trace(6, controller_->Tag() + ".Stop", "Error in stopping controller {}", st.error().Text());
      return st;
    }
    rlog::Trace(6, controller_->Tag() + ".Stop", "Datacollector stopped successfully");
    return st;
  }
  void BindController(platform::json::Binder& b) override {
    b.Field("dcName", &dc_name_);
    b.Object("options", [&](platform::json::Binder& o) {
      auto& opts = controller_->Options();
      if (!opts) opts.emplace();
      BindOptions(o, *opts);
      bindOptions(o, *opts);
    });
    std::map<std::string, Session> sessions;
    b.Custom("sessions", "map[string]Session", [&](const nlohmann::json& v) {
      if (!v.is_object()) return false;
      bool ok = true;
      for (const auto& [key, item] : v.items()) {
        Session s;
        if (!bindSession(item, s)) {
          ok = false;
          continue;
        }
        sessions[key] = std::move(s);
      }
      return ok;
    });
    controller_->mergeSessions(std::move(sessions));
  }
  void WriteController(platform::json::Writer& w) const override {
    w.BeginObject().Member("status", ctrl_status_).Member("dcName", dc_name_).Key("options");
    if (const auto& o = controller_->Options()) {
      writeOptions(w, *o);
    } else {
      w.Null();
    }
    w.Key("sessions").BeginObject();
    for (const auto& [id, s] : controller_->getSessions()) w.Key(id).Raw(SessionJSON(s));
    w.EndObject();
    w.EndObject();
  }

  const CollectorDeps deps_;
  std::unique_ptr<Ctrl> controller_;
};

}  // namespace vaxo::datacollectors::listener
