// The SenseCAP collector (collector type 10): an HTTP listener of its own on which the SenseCAP
// platform's HTTP integration posts LoRaWAN device events (events.h):
//
//   POST /?event=up    an uplink: its SenseCAP messages become metrics
//   POST /?event=join  a join: only the signal values
//
// Both are answered 200 with the JSON string "Data received successfully", or 500 with "Failed to send
// data for processing : <why>" when the event cannot be read (or "event" is anything else). Every event
// replaces the device's session and becomes one data message (source 4, destination 10) handed to the
// normaliser with the collector's output queue (CollectorDeps); a message the normaliser refuses is
// dropped and the reply still says success.
//
// Uplink metrics: "battery" from "upload_battery" messages, the measurement's name (measurementNames)
// from "report_telemetry" messages, and "rssi" and "loRaSNR" from the first reception record.
//
// Collector JSON: {"id","name","isEnabled","type":10,"controller":{"status","dcName","options":{"addr",
// "port","key","readTimeout","writeTimeout"},"sessions":{<device>:{"id","name","dcName","appID","appName",
// "addr","port","devAddr","eui","lastUpdated","lastRawData","Features"}}}}.
//
// The listener runs its handlers on the data listeners' worker pool (dapi::ListenersOn). A stop gives
// requests in progress 10 seconds; after that the connections are closed and a request still waiting to
// hand its message over gives up and returns the message to the pool.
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
#include "datacollectors/listener/listener.h"
#include "datacollectors/sensecap/events.h"
#include "msg/msg.h"
#include "platform/base/ack.h"
#include "platform/base/value.h"
#include "platform/chan/chan.h"
#include "platform/http/message.h"

namespace vaxo::datacollectors::sensecap {

using MsgChan = platform::chan::Chan<msg::MsgPtr>;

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

// The worker of one collector: the listener of listener.h (options, sessions, the HTTP server while it
// runs) with this type's one route. Its start traces "Starting data API server" first and prints the
// HTTP server's start line on standard output; a failed bind is left to the collector manager to report.
class Controller final : public listener::Listener<Session, controllerConfig> {
 public:
  // Readings go through `deps.publisher`; the listener runs on `deps.listeners` (null: a runtime of its own).
  Controller(DebugFn debug, std::function<bool()> debug_on, const CollectorDeps& deps);
  ~Controller() override;

  // Mounts the one route, POST "/", on `router` (it reads this controller while it lives).
  void configRoutes(platform::http::Router& router) override;
  // The route handler.
  platform::http::Response handleData(platform::http::Request& req);

  // The event handlers: decode the body, replace the device's session and publish. Errors are the
  // reasons the event could not be read; a message the data path refuses is not one.
  // `ack`, when given, is the request's acknowledgement: the message carries a part of it.
  base::Status up(std::string_view body, const std::string& address, base::Ack* ack = nullptr);
  base::Status join(std::string_view body, const std::string& address, base::Ack* ack = nullptr);

  // The publish step: one message for the device (the client address when `id` is empty) with every
  // metric but "timestamp" (the message's time) and "ID". Always succeeds.
  void sendDataToPubCh(const std::string& id, const std::string& address, const base::ValueMap& metrics,
                       std::string_view body, base::Ack* ack = nullptr);

  // AddSession stores a session with a new 20-character id, the name, this collector's dcName and the
  // options' addr (`enabled` is not used); it returns the id.
  Result<std::string> AddSession(bool enabled, const std::string& name, const controllerConfig& options);

 protected:
  void beforeStart() override;
  void listening() override;
};

// Collector type 10.
class SenseCap final : public listener::Collector<Controller> {
 public:
  explicit SenseCap(const CollectorDeps& deps = {}) : Collector(deps) {}
  // A fresh record; also ties the log key "sensecap.up" to the error statistic
  // "ErrSenseCapDataRequestFormat".
  void Init(int type) override;

 protected:
  std::shared_ptr<CollectorBase> NewSame() const override { return std::make_shared<SenseCap>(Deps()); }
  void bindOptions(platform::json::Binder&, controllerConfig&) override {}
  void writeOptions(platform::json::Writer& w, const controllerConfig& c) const override;
  bool bindSession(const nlohmann::json& item, Session& s) const override;
};

// The maker of type 10 for NewCollector.
CollectorPtr New(const CollectorDeps& deps);

// The description of its type for the server's type list (typelist.h).
TypeDescription Description();

}  // namespace vaxo::datacollectors::sensecap
