// The MQTT client collector (type 13 "mqttclient"): one connection to an MQTT broker elsewhere, which
// subscribes to the configured topic filters and turns every JSON payload received into one reading for
// the data path.
//
// MQTTClient is the connection object: the applied configuration (Config), its check against the
// compiled-in schema, the library client made from it (platform/mqttclient), the subscriptions made on
// every connect, and the decoding of each message (OnMessage). MQTTCLIENT is the collector object that
// owns one MQTTClient, keeps the options in its controller and gives the connection its certificate
// folder: <app>/certificates/datacollectors/mqttclient/<id>.
//
// Collector JSON: {"id","name","isEnabled","type":13,"controller":{"status","dcName","options"}}, where
// "options" is the Config below (null until a configuration was read), every member always written.
// The stored text carries userName and password as given: the password is never traced or logged.
//
// Messages: SrcID 16, DstID 10, Opcode 3, context DeviceID, DeviceIPAsID false and Timestamp; no
// DataCollectorName. The data inspector sees every payload under the source "mqtt".
//
// Threads: the library delivers messages, connects and losses on its own threads, one call at a time.
// Those handlers never take the objects' locks: each library client's handlers work on a copy of the
// subscriptions made with it. Library clients are connected, disconnected and destroyed with no lock
// held, so a handler never waits for a caller that waits for the handler.
// Lock order: MQTTCLIENT's lock (mu_), then MQTTClient's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "datacollectors/collector.h"
#include "datacollectors/typelist.h"
#include "msg/msg.h"
#include "platform/base/time.h"
#include "platform/chan/chan.h"
#include "platform/mqttclient/mqttclient.h"

namespace vaxo::datacollectors::mqttclient {

using MsgChan = platform::chan::Chan<msg::MsgPtr>;

// Returned texts.
extern const Error ErrDuplicateSubscriptions;  // "Invalid configuraiton provided - duplicate subscriptions"
extern const Error ErrInvalidCertificates;      // "invalid certificates provided"
extern const Error ErrNotAvailable;             // "mqtt client not available to start"

struct Subscription {
  std::string deviceIDLocation;  // "Topic" or "topic": the device id is a topic level
  int64_t deviceIDTopicIndex = 0;  // 1-based topic level
  std::string payloadType;       // kept; every payload is read as JSON
  std::string topic;             // topic filter
  int64_t qoS = 0;
  std::string javascriptName;    // kept, not used
  std::string timestampKey;      // payload key of the time; dots address nested members
  std::string deviceIDKey;       // payload key of the device id; dots address nested members
  std::string timestampFormat;   // a named timestamp format (dcutils::ParseTimestamp)
  std::string timestampLayout;   // the layout of the format "Custom"
};

// The options; every member is always written, in this order.
struct Config {
  std::string name;
  std::string desc;
  std::string kind;
  bool isEnabled = false;
  std::string serverAddress;
  int64_t serverPort = 0;
  std::string protocol;  // "tcp", "tcps", "ws", "wss"
  int64_t writeTimeout = 0;
  std::string clientID;
  int64_t connectionTimeout = 0;
  int64_t keepAlive = 0;
  bool cleanSession = false;
  bool autoReconnect = false;
  int64_t reconnectInterval = 0;
  std::string mqttVersion;  // "3.1" or "3.1.1"; anything else lets the library choose
  bool userCredentials = false;  // kept, not consulted
  std::string userName;
  std::string password;
  std::string certificate;    // file names in the certificate folder
  std::string privateKey;
  std::string caCertificate;
  bool verifyCertificate = false;
  std::optional<std::vector<Subscription>> subscriptions;  // nullopt is written as null
};

// Reads the members `b` holds over `c` (present ones replace, absent ones keep).
void BindConfig(platform::json::Binder& b, Config& c);
// Writes `c` as one JSON object.
void WriteConfig(platform::json::Writer& w, const Config& c);
// `c` as JSON text, or "error while reading configuration".
std::string ToJSON(const Config& c);

// A subscription as the connection uses it: the configured record plus what its handler needs.
struct BoundSubscription {
  Subscription sub;
  std::string deviceKey;     // deviceIDKey with "." replaced by "_"
  std::string timestampKey;  // timestampKey with "." replaced by "_"
  std::string parentName;    // the connection's name
  std::string parentBroker;  // serverAddress ":" serverPort
  std::string clientID;      // the connection's client identifier
};
BoundSubscription Bind(const Subscription& s, const Config& c);

// What Decode made of one payload.
struct Decoded {
  bool ok = false;
  std::string error;       // on failure: the inspector's message
  bool hasDevice = false;  // a device id was set (it may still be refused: a number, an empty text)
};

// Decodes one received message for one subscription into `m` (SrcID, DstID, Opcode, context, data):
// the payload flattened with "_", the device id by topic level, by key, or from nodeID/deviceID, the
// time by the subscription's format with `received` as the fallback. On failure `m` may be partly
// filled and the caller returns it to the pool. Pure apart from the clock-free time parsing: safe from
// any thread.
Decoded Decode(const BoundSubscription& sub, std::string_view topic, std::string_view payload,
               platform::base::Time received, msg::Msg* m);

// Decodes one received message and hands it to `out` (null: refused with "processor: channel is nil"),
// logging and showing the inspector what became of it. Blocks while the queue is full, until `stop` is
// requested. A non-empty `ack` gives the handed-on message a part of it, finished once the data path has
// written (or will not keep) its readings.
void OnMessage(const BoundSubscription& sub, std::string_view topic, std::string_view payload, const processor::Publisher* out,
               std::stop_token stop = {}, const platform::base::Ack* ack = nullptr);

// The validation schema (JSON Schema draft-07), embedded from config.schema.json. The options are checked
// as written back, every member present, so in effect only a null "subscriptions" and a qoS outside 0..2
// fail; "clientID" of a subscription is allowed but not kept.
std::string_view GetSchema();

// The connection object. Safe to share between threads.
class MQTTClient {
 public:
  // Hands the messages it receives to `out` (the collector's output queue).
  explicit MQTTClient(std::shared_ptr<processor::Publisher> out = nullptr);
  ~MQTTClient();
  MQTTClient(const MQTTClient&) = delete;
  MQTTClient& operator=(const MQTTClient&) = delete;

  // Checks `c` and makes a new library client from it (not connected). The previous library client is
  // disconnected and dropped first, so an old connection never goes on delivering. Errors:
  // ErrInvalidConfig, ErrDuplicateSubscriptions, ErrInvalidCertificates (isEnabled then false, and the
  // previous library client kept).
  base::Status SetConfiguration(const Config& c);
  // Connects the library client and waits for the outcome: the library's connection error, the stored
  // reason why no client exists, or ErrNotAvailable.
  base::Status StartClient();
  // isEnabled false and the library client disconnected (quiesce 10 ms). Always success.
  base::Status Disable();
  base::Status Close() { return Disable(); }
  // StartClient, a second connect whose result is ignored, then isEnabled true.
  base::Status Enable();
  // The TLS settings of the applied configuration; fails when the client pair cannot be loaded.
  Result<platform::mqttclient::TLSOptions> NewTLSConfig();

  // The folder the certificate, key and CA file names refer to.
  void SetCertDir(std::string dir);
  // The client identifier sent when the configuration names none and asks for a persistent session
  // (the collector's id): a broker keeps such a session by identifier, so an empty one would make every
  // id-less persistent collector of this server one client (or be refused). With a clean session an
  // empty identifier is sent, and the broker assigns one. Applies from the next SetConfiguration.
  void SetDefaultClientID(std::string id);
  Config GetConfiguration() const;
  bool IsEnabled() const;
  std::string Name() const;
  std::string Desc() const;
  std::string Type() const;
  void SetName(std::string name);
  // Whether the library client is connected now (tests, status).
  bool Connected() const;

 private:
  struct Conn;
  Result<platform::mqttclient::TLSOptions> newTLSConfig(const Config& c) const;
  Result<std::shared_ptr<Conn>> makeConn();
  // Lets `conn` go when it is still the current connection: disconnects it and drops it.
  void dropConn(const std::shared_ptr<Conn>& conn);

  const std::shared_ptr<processor::Publisher> out_;
  mutable std::shared_mutex mu_;
  Config cfg_;
  std::string cert_dir_;
  std::string default_client_id_;
  std::optional<platform::mqttclient::Options> opts_;  // of the configuration applied last
  std::shared_ptr<Conn> conn_;  // while the collector runs (StartClient to Disable)
  std::string err_;             // why the configuration could not be applied
};

// The collector object of type 13.
class MQTTCLIENT final : public CollectorBase {
 public:
  // Hands its messages to `deps.publisher`.
  explicit MQTTCLIENT(const CollectorDeps& deps = {}) : output_(deps.publisher) {}
  ~MQTTCLIENT() override;

  base::Status UpdateConfig(const std::string& id, const std::string& json) override;
  base::Status ValidateConfig(const std::string& json) override;
  base::Status VerifyConfig(const std::string& id, const std::string& json);

  // The connection object (tests).
  std::shared_ptr<MQTTClient> Client();
  // The certificate folder of the last UpdateConfig.
  std::string CertDir();

 protected:
  std::shared_ptr<CollectorBase> NewSame() const override { return std::make_shared<MQTTCLIENT>(CollectorDeps{.publisher = output_}); }
  void ResetController() override;
  base::Status StartController() override;
  base::Status StopController() override;
  void BindController(platform::json::Binder& b) override;
  void WriteController(platform::json::Writer& w) const override;

 private:
  const std::shared_ptr<processor::Publisher> output_;
  std::optional<Config> options_;
  std::shared_ptr<MQTTClient> client_;
  std::string cert_dir_;
};

// The maker of type 13 for NewCollector.
CollectorPtr New(const CollectorDeps& deps);

// The description of its type for the server's type list (typelist.h).
TypeDescription Description();

}  // namespace vaxo::datacollectors::mqttclient
