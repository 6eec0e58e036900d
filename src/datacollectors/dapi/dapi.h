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
// queue (the collector's output, CollectorDeps), and one data-inspector event while the inspector is on. A message that the normaliser refuses is dropped; the reply still reports success.
//
// Collector JSON: {"id","name","isEnabled","type":4,"controller":{"status","dcName","options":{"addr",
// "port","key","readTimeout","writeTimeout","routes"},"sessions":{<device>:{"id","name","dcName","addr",
// "port","Features"}}}}.
//
// Every listener runs its handlers on one worker pool shared by the data listeners (ListenersOn), apart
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

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datacollectors/collector.h"
#include "datacollectors/typelist.h"
#include "datacollectors/dapi/chirpstack/chirpstack.h"
#include "datacollectors/listener/listener.h"
#include "msg/msg.h"
#include "platform/base/value.h"
#include "platform/chan/chan.h"
#include "platform/chan/context.h"
#include "platform/http/message.h"

namespace vaxo::datacollectors::dapi {

using MsgChan = platform::chan::Chan<msg::MsgPtr>;

// The data listeners' worker pool on the I/O runtime `io` (start-up's shared one), which it keeps alive;
// start-up hands it to the collectors (CollectorDeps::listeners). The SenseCAP listeners run on it too.
std::shared_ptr<platform::http::Runtime> ListenersOn(std::shared_ptr<platform::http::Runtime> io);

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
  // The request's acknowledgement, when its answer waits until its readings are written: each message
  // of the request carries a part of it.
  platform::base::Ack* Acknowledge = nullptr;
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

// The worker of one listener: the listener of listener.h (options, session table, the HTTP server while
// it runs) with this type's routes.
class Controller final : public chirpstack::DataSender, public listener::Listener<Session, controllerConfig> {
 public:
  // Readings go through `deps.publisher`, the metric API and the storage check use `deps.cache` (null: no metric
  // API reads, readings are never refused for storage), the decoder routes `deps.decoders`; the listener runs on `deps.listeners` (null: a
  // runtime of its own).
  Controller(DebugFn debug, std::function<bool()> debug_on, const CollectorDeps& deps);
  ~Controller() override;

  // Mounts the route table on `router` (the routes read this controller while it lives) and takes the
  // options' key for them.
  void configRoutes(platform::http::Router& router) override;

  // AddSession stores a session with a new 20-character id, the name, this listener's dcName and the
  // options' addr and port (`enabled` is not used); it returns the id.
  Result<std::string> AddSession(bool enabled, const std::string& name, const controllerConfig& options);

  // Parsing operations of the three fixed formats; errors carry the reply's texts.
  // `ack`, when given, is the request's acknowledgement (see inspectInfo::Acknowledge).
  platform::base::Status SendDataTR(std::string_view body, platform::base::Ack* ack = nullptr);
  platform::base::Status SendData(std::string_view target, std::string_view address, std::string_view body,
                                  platform::base::Ack* ack = nullptr);
  platform::base::Status SendDataV2(std::string_view address, std::string_view body,
                                    platform::base::Ack* ack = nullptr);

  // The publish step (see the top of this file). Fails only for a "timestamp" entry that is not text
  // ("Invalid data provided") or in neither time form ("Invalid timestamp format").
  platform::base::Status sendDataToPubCh(const std::string& id, const std::string& address,
                                         const platform::base::ValueMap& metrics, std::string_view raw,
                                         const inspectInfo& info);
  // The data sender of the ChirpStack routes: the publish step labelled "POST /v1/chirpstack".
  platform::base::Status SendDataToPubCh(const std::string& id, const std::string& address,
                                         const platform::base::ValueMap& metrics,
                                         platform::base::Ack* ack) override;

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

 protected:
  // The trace before the routes, and a fresh context for the decoder calls.
  void beforeRoutes() override;
  // The console line and the error of a failed bind.
  void listenFailed(const platform::base::Error& err) override;
  // Decoders still running give up their requests, so the stop is not held up.
  void beforeStop() override;

 private:
  void recordParseFailure(const std::string& label, const platform::base::Error& err, std::string_view device_id,
                          std::string_view device_ip, std::string_view body);
  bool keyMatches(std::string_view given) const;
  // The context of the decoder calls of the running listener: it ends when the listener stops, which
  // interrupts the calls still running.
  platform::chan::Context routesContext() const;

  const std::shared_ptr<types::MetricReadWriter> cache_;  // the server's data cache; may be null
  // The server's JavaScript decoders (deps.decoders); null: every decoder is "not found".
  const std::shared_ptr<javascriptmanager::JSManager> decoders_;

  // Under live_mu_.
  std::string key_;             // the key of the running listener, taken at start
  platform::chan::Context routes_ctx_ = platform::chan::Context::WithCancel(platform::chan::Context::Background());

  chirpstack::Handler chirpstack_{this};  // the ChirpStack routes' handler
};

// Collector type 4.
class DAPI final : public listener::Collector<Controller> {
 public:
  explicit DAPI(const CollectorDeps& deps = {}) : Collector(deps) {}
  base::Status StartDebug(DebugHook hook) override;

 protected:
  std::shared_ptr<CollectorBase> NewSame() const override { return std::make_shared<DAPI>(Deps()); }
  void bindOptions(platform::json::Binder& o, controllerConfig& c) override;
  void writeOptions(platform::json::Writer& w, const controllerConfig& c) const override;
  bool bindSession(const nlohmann::json& item, Session& s) const override;
};

// The maker of type 4 for NewCollector.
CollectorPtr New(const CollectorDeps& deps);

// The description of its type for the server's type list (typelist.h).
TypeDescription Description();

}  // namespace vaxo::datacollectors::dapi
