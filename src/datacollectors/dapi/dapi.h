// The HTTP data listener (collector type 4): an HTTP server of its own on which devices, gateways and
// services post readings.
//
//   POST /v1/data/tr            {"context":{"target_id":"boiler-1"},"data":{"temp":21.5}}
//   POST /v1/data/for/boiler-1  {"temp":21.5}        or  ?temp=21.5&on=true  (the query wins)
//   POST /v2/data               {"target":"boiler-1","timestamp":"...+02:00","content":{"temp":21.5}}
//
// Every data route ends in the listener's one publish step (Controller::sendDataToPubCh): one data message
// per request (source 4, destination 10; a request of more than 64 readings becomes several messages of
// at most 64, in order, so that a big body holds no more of the data path than many small ones), the
// device's session replaced, the messages handed to the normaliser with the transform engine's input
// queue (SetInputQueue), and one data-inspector event while the inspector is on. A message that the normaliser refuses is dropped; the reply still reports success.
//
// Collector JSON: {"id","name","isEnabled","type":4,"controller":{"status","dcName","options":{"addr",
// "port","key","readTimeout","writeTimeout","routes"},"sessions":{<device>:{"id","name","dcName","addr",
// "port","Features"}}}}.
//
// Every listener runs its handlers on one worker pool shared by the data listeners (SetRuntime), apart
// from the web server's, so a request that waits on a full input queue never stalls the web UI. Decoder
// calls hold at most two of its workers (the decoders' run slots): a decoder route that finds them taken
// answers 503 with Retry-After at once, and the other routes keep the rest. A stop
// gives requests in progress 10 seconds; after that the connections are closed and a request still
// waiting to hand its message over gives up (the listener's stop token) and returns the message to the
// pool.
//
// Thread safety: every operation may be called from any thread. Lock order: the record lock (the
// collector's), then the sessions lock; request threads never take the record lock.
#pragma once

#include <atomic>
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
#include "datacollectors/dapi/chirpstack/chirpstack.h"
#include "msg/msg.h"
#include "platform/base/value.h"
#include "platform/chan/chan.h"
#include "platform/chan/context.h"
#include "platform/http/message.h"

namespace vaxo::platform::http {
class Router;
class Runtime;
class Server;
}  // namespace vaxo::platform::http

namespace vaxo::datacollectors::dapi {

using MsgChan = platform::chan::Chan<msg::MsgPtr>;

// The queue every listener publishes to (start-up hands it the transform engine's input queue). Null:
// the normaliser refuses every message ("processor: channel is nil") and the replies still say success.
void SetInputQueue(std::shared_ptr<MsgChan> queue);

// The I/O runtime the listeners' sockets run on (start-up's shared one). The listeners get one worker
// pool of their own on it, made here. Null (tests, or after the stop sequence): each listener makes a
// runtime for itself at its next start.
void SetRuntime(std::shared_ptr<platform::http::Runtime> io);
// That worker pool, or null when SetRuntime was not given one. The SenseCAP listeners run on it too.
std::shared_ptr<platform::http::Runtime> ListenerRuntime();

// One extra POST route of the listener's options, kept and written back as configured.
struct RouteConfig {
  std::string Path;
  std::string DecoderType;
  std::string DeviceIDSource;
  std::string DeviceIDKey;
  int32_t DeviceIDURLIndex = 0;
  std::string DeviceIDFixed;
  std::string TimestampKey;
  std::string JavascriptName;
};

// The listener's options.
struct controllerConfig {
  std::string Addr;          // "Any" exactly: 0.0.0.0; empty: every interface; with ":": IPv6 literal
  std::string Port;
  std::string Key;           // access key of /v1/data/for/:target; empty: none. Never logged
  int64_t ReadTimeout = 0;   // seconds for one whole request; 0 or less: none
  int64_t WriteTimeout = 0;  // seconds for one reply; 0 or less: none
  std::vector<RouteConfig> Routes;  // written as null when empty
};

// One device seen by the listener: what its last accepted message told.
struct Session {
  std::string ID;
  std::string Name;
  std::string DCName;
  std::string Addr;
  std::string Port;
  std::optional<std::vector<std::string>> Features;  // the metric names; null when none
};

// The session's JSON text (members in the order above).
std::string SessionJSON(const Session& s);

// What a data route tells the inspector about a request.
struct inspectInfo {
  std::string Label;        // "POST /v1/data/for/boiler-1 <- 192.168.1.20"
  std::string ContentType;
  std::map<std::string, std::string> Metadata;
};

// Hands one inspector event (source "dapi") to the data inspector, which keeps it while it is on and the
// event passes its filter. Metadata: `info`'s, then "deviceID", "deviceIP", "dataCollector" when not
// empty. `raw` and `normalized` may be null.
void recordInspect(const inspectInfo& info, std::string_view status, std::string_view message,
                   std::string_view device_id, std::string_view device_ip, std::string_view dc_name,
                   std::shared_ptr<const platform::base::Bytes> raw,
                   std::shared_ptr<const platform::base::ValueMap> normalized);

// The outcome of a decoder route, answered as {"code","message"}.
struct Status {
  std::string Code;
  std::string Message;
};

// The worker of one listener: options, session table, the HTTP server while it runs.
class Controller final : public chirpstack::DataSender {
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

  // Builds the listener from the options and starts it. Errors: "Listener options are not configured",
  // or the bind error as it came (a port in use, an address that does not resolve); the line "Error
  // Starting HTTP End Point, check if port is available" then goes to standard output.
  platform::base::Status Start();
  // Stops gracefully within 10 seconds; past that, closes every connection, ends waiting hand-offs and
  // returns the shutdown error with the sessions kept. On success every session is deleted.
  platform::base::Status Stop();
  bool Running() const { return server_ != nullptr; }
  // The graceful part of Stop (10 seconds; tests shorten it).
  void SetStopBound(platform::base::Duration bound) { stop_bound_ = bound; }
  // The port the running listener is bound to (0 when not running).
  uint16_t BoundPort() const;

  // Mounts the route table on `router` (the routes read this controller while it lives) and takes the
  // options' key for them.
  void configRoutes(platform::http::Router& router);

  // Session table.
  void setSession(const std::string& id, Session s);
  void delSession(const std::string& id);
  Result<Session> getSession(const std::string& id) const;
  std::map<std::string, Session> getSessions() const;
  // Replaces or adds the given sessions (a stored configuration's).
  void mergeSessions(std::map<std::string, Session> sessions);

  // The session table for other packages. AddSession stores a session with a new 20-character id, the
  // name, this listener's dcName and the options' addr and port (`enabled` is not used); it returns the id.
  Result<std::string> AddSession(bool enabled, const std::string& name, const controllerConfig& options);
  void DelSession(const std::string& id) { delSession(id); }
  Result<Session> GetSession(const std::string& id) const { return getSession(id); }
  std::vector<Session> ListSessions() const;

  // Parsing operations of the three fixed formats; errors carry the reply's texts.
  platform::base::Status SendDataTR(std::string_view body);
  platform::base::Status SendData(std::string_view target, std::string_view address, std::string_view body);
  platform::base::Status SendDataV2(std::string_view address, std::string_view body);

  // The publish step (see the top of this file). Fails only for a "timestamp" entry that is not text
  // ("Invalid data provided") or in neither time form ("Invalid timestamp format").
  platform::base::Status sendDataToPubCh(const std::string& id, const std::string& address,
                                         const platform::base::ValueMap& metrics, std::string_view raw,
                                         const inspectInfo& info);
  // The data sender of the ChirpStack routes: the publish step labelled "POST /v1/chirpstack".
  platform::base::Status SendDataToPubCh(const std::string& id, const std::string& address,
                                         const platform::base::ValueMap& metrics) override;

  // Records a decoder failure for the inspector (status "error") while it is on.
  void recordDecodeError(const inspectInfo& info, std::string_view device_id, std::string_view device_ip,
                         std::string_view raw, std::string_view message);

  // The route handlers of the fixed data routes.
  platform::http::Response postDataTR(platform::http::Request& req);
  platform::http::Response postData(platform::http::Request& req);
  platform::http::Response postDataV2(platform::http::Request& req);
  // The decoder routes (jsroutes.cpp): POST /v1/node-red/msg and POST /v1/javascript/:decodername.
  platform::http::Response postNodeRedData(platform::http::Request& req);
  platform::http::Response postJavaScriptData(platform::http::Request& req);
  // The configured routes and the catch-all on /v1/* (dynamic.cpp).
  platform::http::Handler handleDynamicRoute(RouteConfig rc);
  platform::http::Response postCatchAllData(platform::http::Request& req);

 private:
  void recordParseFailure(const std::string& label, const platform::base::Error& err, std::string_view device_id,
                          std::string_view device_ip, std::string_view body);
  bool keyMatches(std::string_view given) const;
  // Counts the request while `h` runs, so the destructor can wait for it.
  platform::http::Handler track(platform::http::Handler h);
  // The context of the decoder calls of the running listener: it ends when the listener stops, which
  // interrupts the calls still running.
  platform::chan::Context routesContext() const;

  DebugFn debug_;
  std::function<bool()> debug_on_;
  std::optional<controllerConfig> options_;

  mutable std::mutex live_mu_;  // guards the members read by request threads
  std::string dc_name_;
  std::string key_;             // the key of the running listener, taken at start
  std::stop_source stop_;       // requested when a stop had to close connections
  platform::chan::Context routes_ctx_ = platform::chan::Context::WithCancel(platform::chan::Context::Background());

  mutable std::shared_mutex sessions_mu_;
  std::map<std::string, Session> sessions_;

  std::mutex active_mu_;  // over active_: requests of this controller running now
  std::condition_variable active_cv_;
  int active_ = 0;

  chirpstack::Handler chirpstack_{this};            // the ChirpStack routes' handler
  std::unique_ptr<platform::http::Server> server_;  // the record lock guards it
  std::string host_;                                // as logged: "Any" replaced, no brackets
  platform::base::Duration stop_bound_ = platform::base::Duration::Seconds(10);
};

// Collector type 4.
class DAPI final : public CollectorBase, public TargetCapability, public TargetRefreshCapability {
 public:
  DAPI();
  ~DAPI() override;

  void ClearTargets() override;
  Result<std::string> GetTarget(const std::string& tgt_id) override;
  Result<std::vector<std::string>> ListTargets() override;
  void SetName(const std::string& name) override;
  base::Status StartDebug(DebugHook hook) override;
  base::Status UpdateConfig(const std::string& id, const std::string& json) override;

  // The worker (tests and the ChirpStack routes).
  Controller& ControllerObj() { return *controller_; }

 protected:
  std::shared_ptr<CollectorBase> NewSame() const override { return std::make_shared<DAPI>(); }
  void ResetController() override;
  base::Status StartController() override;
  base::Status StopController() override;
  void BindController(platform::json::Binder& b) override;
  void WriteController(platform::json::Writer& w) const override;

 private:
  std::unique_ptr<Controller> controller_;
};

// The maker of type 4 for NewCollector.
CollectorPtr New();

// The description of its type for the server's type list (typelist.h).
TypeDescription Description();

}  // namespace vaxo::datacollectors::dapi
