// The SenseCAP collector (collector type 10): an HTTP listener of its own on which the SenseCAP
// platform's HTTP integration posts LoRaWAN device events (events.h):
//
//   POST /?event=up    an uplink: its SenseCAP messages become metrics
//   POST /?event=join  a join: only the signal values
//
// Both are answered 200 with the JSON string "Data received successfully", or 500 with "Failed to send
// data for processing : <why>" when the event cannot be read (or "event" is anything else). Every event
// replaces the device's session and becomes one data message (source 4, destination 10) handed to the
// normaliser with the transform engine's input queue (SetInputQueue); a message the normaliser refuses is
// dropped and the reply still says success.
//
// Uplink metrics: "battery" from "upload_battery" messages, the measurement's name (measurementNames)
// from "report_telemetry" messages, and "rssi" and "loRaSNR" from the first reception record.
//
// Collector JSON: {"id","name","isEnabled","type":10,"controller":{"status","dcName","options":{"addr",
// "port","key","readTimeout","writeTimeout"},"sessions":{<device>:{"id","name","dcName","appID","appName",
// "addr","port","devAddr","eui","lastUpdated","lastRawData","Features"}}}}.
//
// The listener runs its handlers on the data listeners' worker pool (dapi::SetRuntime). A stop gives
// requests in progress 10 seconds; after that the connections are closed and a request still waiting to
// hand its message over gives up and returns the message to the pool.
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
#include <vector>

#include "datacollectors/collector.h"
#include "datacollectors/typelist.h"
#include "datacollectors/sensecap/events.h"
#include "msg/msg.h"
#include "platform/base/value.h"
#include "platform/chan/chan.h"
#include "platform/http/message.h"

namespace vaxo::platform::http {
class Router;
class Server;
}  // namespace vaxo::platform::http

namespace vaxo::datacollectors::sensecap {

using MsgChan = platform::chan::Chan<msg::MsgPtr>;

// The queue every SenseCAP listener publishes to (start-up hands it the transform engine's input queue).
// Null: the normaliser refuses every message and the replies still say success.
void SetInputQueue(std::shared_ptr<MsgChan> queue);

// The listener's options.
struct controllerConfig {
  std::string Addr;          // "Any" exactly: 0.0.0.0; empty: every interface; with ":": IPv6 literal
  std::string Port;
  std::string Key;           // kept and written back; the listener does not use it
  int64_t ReadTimeout = 0;   // seconds for one whole request; 0 or less: none
  int64_t WriteTimeout = 0;  // seconds for one reply; 0 or less: none
};

// One device: what its last event told.
struct Session {
  std::string ID;
  std::string Name;
  std::string DCName;
  uint64_t AppID = 0;
  std::string AppName;
  std::string Addr;
  uint32_t FPort = 0;
  std::string DevAddr;      // lower-case hexadecimal
  std::string EUI;          // lower-case hexadecimal
  std::string LastUpdated;  // "2024-05-01T10:20:30+0000"
  std::string LastRawData;  // JSON text of a list (the event as RawDataJSON writes it); "" for null
};

// The session's JSON text ("Features" is always null).
std::string SessionJSON(const Session& s);

// The worker of one collector: options, sessions, the HTTP server while it runs.
class Controller {
 public:
  // `debug` sends a debug message through the collector's hook; `debug_on` tells whether debug is on.
  using DebugFn = std::function<void(std::string_view msg, std::string_view err)>;
  Controller(DebugFn debug, std::function<bool()> debug_on);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Options as configured (the record lock of the owning collector guards them).
  std::optional<controllerConfig>& Options() { return options_; }
  const std::optional<controllerConfig>& Options() const { return options_; }

  // The name put on every message as DataCollectorName; read by request threads.
  void SetDCName(std::string name);
  std::string DCName() const;

  // Builds the listener from the options and starts it; the server's start line goes to standard
  // output. Errors: "Listener options are not configured", or the bind error as it came (a port in use,
  // an address that does not resolve); nothing is logged for them here.
  base::Status Start();
  // Stops gracefully within 10 seconds; past that, closes every connection, ends waiting hand-offs and
  // returns the shutdown error with the sessions kept. On success every session is deleted.
  base::Status Stop();
  bool Running() const { return server_ != nullptr; }
  // The graceful part of Stop (10 seconds; tests shorten it).
  void SetStopBound(base::Duration bound) { stop_bound_ = bound; }
  // The port the running listener is bound to (0 when not running).
  uint16_t BoundPort() const;

  // Mounts the one route, POST "/", on `router` (it reads this controller while it lives).
  void configRoutes(platform::http::Router& router);
  // The route handler.
  platform::http::Response handleData(platform::http::Request& req);

  // The event handlers: decode the body, replace the device's session and publish. Errors are the
  // reasons the event could not be read; a message the data path refuses is not one.
  base::Status up(std::string_view body, const std::string& address);
  base::Status join(std::string_view body, const std::string& address);

  // The publish step: one message for the device (the client address when `id` is empty) with every
  // metric but "timestamp" (the message's time) and "ID". Always succeeds.
  void sendDataToPubCh(const std::string& id, const std::string& address, const base::ValueMap& metrics,
                       std::string_view body);

  // Session table.
  void setSession(const std::string& id, Session s);
  void delSession(const std::string& id);
  Result<Session> getSession(const std::string& id) const;
  std::map<std::string, Session> getSessions() const;
  // Replaces or adds the given sessions (a stored configuration's).
  void mergeSessions(std::map<std::string, Session> sessions);

  // The session table for other packages. AddSession stores a session with a new 20-character id, the
  // name, this collector's dcName and the options' addr (`enabled` is not used); it returns the id.
  Result<std::string> AddSession(bool enabled, const std::string& name, const controllerConfig& options);
  void DelSession(const std::string& id) { delSession(id); }
  Result<Session> GetSession(const std::string& id) const { return getSession(id); }
  std::vector<Session> ListSessions() const;

 private:
  // Counts the request while `h` runs, so the destructor can wait for it.
  platform::http::Handler track(platform::http::Handler h);
  // Requested when a stop had to close connections: a hand-off still waiting gives up.
  std::stop_token stopToken() const;

  DebugFn debug_;
  std::function<bool()> debug_on_;
  std::optional<controllerConfig> options_;

  mutable std::mutex live_mu_;  // guards the members read by request threads
  std::string dc_name_;
  std::stop_source stop_;       // requested when a stop had to close connections

  mutable std::shared_mutex sessions_mu_;
  std::map<std::string, Session> sessions_;

  std::mutex active_mu_;  // over active_: requests of this controller running now
  std::condition_variable active_cv_;
  int active_ = 0;

  std::unique_ptr<platform::http::Server> server_;  // the record lock guards it
  std::string host_;                                // as logged: "Any" replaced, no brackets
  base::Duration stop_bound_ = base::Duration::Seconds(10);
};

// Collector type 10.
class SenseCap final : public CollectorBase, public TargetCapability, public TargetRefreshCapability {
 public:
  SenseCap();
  ~SenseCap() override;

  // A fresh record; also ties the log key "sensecap.up" to the error statistic
  // "ErrSenseCapDataRequestFormat".
  void Init(int type) override;
  void ClearTargets() override;
  Result<std::string> GetTarget(const std::string& tgt_id) override;
  Result<std::vector<std::string>> ListTargets() override;
  void SetName(const std::string& name) override;
  base::Status UpdateConfig(const std::string& id, const std::string& json) override;

  // The worker (tests).
  Controller& ControllerObj() { return *controller_; }

 protected:
  std::shared_ptr<CollectorBase> NewSame() const override { return std::make_shared<SenseCap>(); }
  void ResetController() override;
  base::Status StartController() override;
  base::Status StopController() override;
  void BindController(platform::json::Binder& b) override;
  void WriteController(platform::json::Writer& w) const override;

 private:
  std::unique_ptr<Controller> controller_;
};

// The maker of type 10 for NewCollector.
CollectorPtr New();

// The description of its type for the server's type list (typelist.h).
TypeDescription Description();

}  // namespace vaxo::datacollectors::sensecap
