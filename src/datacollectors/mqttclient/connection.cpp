// The connection object: applying a configuration, the TLS settings, connecting, the subscriptions made
// on every connect, and disconnecting.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "datacollectors/mqttclient/mqttclient.h"
#include "jsonschema/jsonschema.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "rlog/rlog.h"
#include "utils/upload/upload.h"

namespace vaxo::datacollectors::mqttclient {

namespace mc = platform::mqttclient;
namespace json = platform::json;
namespace fs = std::filesystem;

const Error ErrDuplicateSubscriptions = Error::Sentinel("Invalid configuraiton provided - duplicate subscriptions");
const Error ErrInvalidCertificates = Error::Sentinel("invalid certificates provided");
const Error ErrNotAvailable = Error::Sentinel("mqtt client not available to start");

// One library client with the subscriptions it was made with. Its handlers hold this by shared pointer
// and never touch the MQTTClient, so they need none of its locks.
// The handlers get a plain pointer: they never keep the connection alive, so it is never destroyed on a
// library thread; the library client is its last member, destroyed first, and its destructor waits for
// running handlers before the members they read go.
namespace {

// The end of one received message's writes: finished by the data path, waited for by the handler.
class Written {
 public:
  void Finish(bool ok) {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      ok_ = ok;
    }
    cv_.notify_all();
  }
  // True when every reading was written or left out of history; false when one was lost, or when `stop`
  // came first.
  bool Wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return done_; });
    return done_ && ok_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;
  bool ok_ = false;
};

}  // namespace

struct MQTTClient::Conn {
  std::vector<BoundSubscription> subs;
  std::string name;
  std::shared_ptr<processor::Publisher> out;  // where the messages go
  std::stop_source stop;  // requested when the connection is taken down: ends a blocked hand-off
  std::atomic<mc::Client*> self{nullptr};
  std::unique_ptr<mc::Client> client;

  ~Conn() { stop.request_stop(); }

  void onConnect() {
    rlog::Info("mqtt.OnConnect", "MQTT Client {} connected/reconnected", name);
    mc::Client* c = self.load();
    if (c == nullptr) return;
    // Asked for in list order; the library sends them in that order. Waiting for each answer here would
    // hold the library's only receiving thread, which is the one that reads the answer.
    for (const auto& s : subs) {
      std::string topic = s.sub.topic;
      c->Subscribe(s.sub.topic, static_cast<int>(s.sub.qoS), [topic](const base::Status& st) {
        if (!st) rlog::Error("mqtt.OnConnect", "Error subscribing to topic {}: {}", topic, st.error().Text());
      });
    }
  }

  // The library has one message handler per client: each message goes to every subscription whose
  // filter matches, in list order, as a handler per subscription would have it.
  //
  // A QoS 1 or 2 message is held here until the data path has written its readings (or will not keep
  // them): the library sends a QoS 1 PUBACK when this handler returns, so a process that dies before the
  // write never acknowledged the message, and the broker sends it again to the next session of a client
  // whose session it keeps. (A QoS 2 PUBREC goes out as the message arrives, before this handler: the
  // library offers no later point.) The wait ends early only when the connection is taken down.
  void onMessage(const mc::Message& m) {
    std::stop_token st = stop.get_token();
    if (m.qos == 0) {
      for (const auto& s : subs) {
        if (mc::TopicMatches(s.sub.topic, m.topic)) OnMessage(s, m.topic, m.payload, out.get(), st);
      }
      return;
    }
    auto written = std::make_shared<Written>();
    base::Ack ack = base::Ack::Start([written](bool ok) { written->Finish(ok); });
    for (const auto& s : subs) {
      if (mc::TopicMatches(s.sub.topic, m.topic)) OnMessage(s, m.topic, m.payload, out.get(), st, &ack);
    }
    ack.Done();
    if (!written->Wait(st) && !st.stop_requested()) {
      rlog::Error("mqtt.SendData", "Message on topic {} was not stored; it is acknowledged to the broker all the same",
                  m.topic);
    }
  }

  // Disconnects and lets the library client go (no lock may be held: handlers may be running).
  void takeDown() {
    stop.request_stop();
    if (client) (void)client->Disconnect(std::chrono::milliseconds(10));
  }
};

MQTTClient::MQTTClient(std::shared_ptr<processor::Publisher> out) : out_(std::move(out)) {
  cfg_.name = "MQTTClient";
  cfg_.desc = "MQTT Client Connector";
  cfg_.kind = "mqttclient";
  cfg_.serverPort = 1883;
}

MQTTClient::~MQTTClient() {
  std::shared_ptr<Conn> old;
  {
    std::unique_lock l(mu_);
    old = std::move(conn_);
  }
  if (old) old->takeDown();
}

void MQTTClient::SetCertDir(std::string dir) {
  std::unique_lock l(mu_);
  cert_dir_ = std::move(dir);
}

void MQTTClient::SetDefaultClientID(std::string id) {
  std::unique_lock l(mu_);
  default_client_id_ = std::move(id);
}

namespace {

// How long the broker may stay silent after a ping before the connection counts as lost.
constexpr std::chrono::milliseconds kPingTimeout{5000};

// A file named by an option, inside the certificate folder: only its last path element counts.
std::string certPath(const std::string& dir, const std::string& name) {
  std::string base = utils::upload::LastElement(name);
  if (base.empty()) return {};
  return (fs::path(dir) / base).string();
}

}  // namespace

Result<mc::TLSOptions> MQTTClient::NewTLSConfig() {
  Config c;
  {
    std::shared_lock l(mu_);
    c = cfg_;
  }
  return newTLSConfig(c);
}

Result<mc::TLSOptions> MQTTClient::newTLSConfig(const Config& c) const {
  mc::TLSOptions t;
  if (!c.caCertificate.empty()) {
    std::string path = certPath(cert_dir_, c.caCertificate);
    auto n = path.empty() ? Result<int>(base::Fail(fmt::format("invalid file name {}", c.caCertificate)))
                          : mc::CountCertificates(path);
    if (n) {
      t.ca_file = path;
    } else {
      rlog::Warning("mqtt.NewTLSConfig", "Failed to read custom CA certificate {}: {}", path, n.error().Text());
    }
  }
  t.verify = c.verifyCertificate;
  if (!c.certificate.empty() && !c.privateKey.empty()) {
    std::string cert = certPath(cert_dir_, c.certificate);
    std::string key = certPath(cert_dir_, c.privateKey);
    auto st = cert.empty() || key.empty() ? base::Status(base::Fail("invalid certificate file name"))
                                          : mc::CheckKeyPair(cert, key);
    if (!st) {
      rlog::Error("mqtt.NewTLSConfig", "Failed to load client certificate pair: {}", st.error().Text());
      return base::Fail(Error::Wrap("failed to load client certificates", st.error()));
    }
    t.cert_file = cert;
    t.key_file = key;
    rlog::Info("mqtt.NewTLSConfig", "Client certificates loaded for mTLS");
  }
  return t;
}

base::Status MQTTClient::SetConfiguration(const Config& given) {
  // Step 1: the record re-serialised, checked against the schema, and read back.
  std::string text;
  {
    json::Writer w(&text);
    WriteConfig(w, given);
    if (auto st = w.Finish(); !st) {
      rlog::Trace(4, "mqttclient.SetConfiguration", "Error in serialising configuration: {}", st.error().Text());
      return std::unexpected(ErrInvalidConfig);
    }
  }
  if (auto st = jsonschema::Validate(GetSchema(), text); !st) {
    rlog::Trace(4, "mqttclient.validateConfig", "Invalid configuration: {}", st.error().Text());
    // The answer names what is wrong: the schema's first sentence ("Subscriptions must be ...").
    const std::string& why = st.error().Text();
    const std::string first = why.substr(0, why.find('\n'));
    if (first.empty()) return std::unexpected(ErrInvalidConfig);
    return std::unexpected(base::Error(fmt::format("{} - {}", ErrInvalidConfig.Text(), first), ErrInvalidConfig));
  }
  Config c;
  if (auto st = json::Bind(text, [&](json::Binder& b) { BindConfig(b, c); }); !st) {
    rlog::Trace(4, "mqttclient.validateConfig", "Error in reading configuration: {}", st.error().message);
    return std::unexpected(ErrInvalidConfig);
  }
  if (!c.subscriptions) return std::unexpected(ErrInvalidConfig);
  std::set<std::string> topics;
  for (const auto& s : *c.subscriptions) {
    if (!topics.insert(s.topic).second) return std::unexpected(ErrDuplicateSubscriptions);
  }

  std::shared_ptr<Conn> old;
  {
    std::unique_lock l(mu_);
    c.kind = cfg_.kind;
    cfg_ = c;

    mc::Options o;
    o.uri = fmt::format("{}://{}:{}", mc::LibraryScheme(c.protocol), c.serverAddress, c.serverPort);
    if (c.protocol == "tcps" || c.protocol == "wss") {
      auto tls = newTLSConfig(c);
      if (!tls) {
        cfg_.isEnabled = false;
        rlog::Error("mqtt.setConfiguration", "Error in setting up MQTT Client {} - invalid certificates provided",
                    c.name);
        err_ = ErrInvalidCertificates.Text();
        opts_.reset();
        return std::unexpected(ErrInvalidCertificates);
      }
      o.tls = std::move(*tls);
    }
    o.client_id = c.clientID.empty() && !c.cleanSession ? default_client_id_ : c.clientID;
    o.user_name = c.userName;
    o.password = c.password;
    o.clean_session = c.cleanSession;
    o.keep_alive = static_cast<int>(std::clamp<int64_t>(c.keepAlive, 0, 65535));
    o.mqtt_version = c.mqttVersion == "3.1" ? 3 : c.mqttVersion == "3.1.1" ? 4 : 0;
    o.connect_timeout = static_cast<int>(std::clamp<int64_t>(c.connectionTimeout, 0, 3600));
    o.auto_reconnect = c.autoReconnect;
    o.max_reconnect_interval = static_cast<int>(std::clamp<int64_t>(c.reconnectInterval, 0, 86400));
    o.write_timeout = static_cast<int>(std::clamp<int64_t>(c.writeTimeout, 0, 3600));
    o.ping_timeout = kPingTimeout;
    opts_ = std::move(o);
    err_.clear();
    old = std::move(conn_);
  }
  // The previous connection would go on delivering if it stayed open.
  if (old) old->takeDown();
  return base::Ok();
}

// The connection of the options applied last: the library client with its handlers (and, for a "tcp"
// broker, the relay that applies the write and ping time-outs). It exists only while the collector
// runs, from StartClient to Disable: the relay runs on the server's I/O runtime, which a stop takes down
// after the collectors. Called with mu_ held; fails as the library client's making fails.
Result<std::shared_ptr<MQTTClient::Conn>> MQTTClient::makeConn() {
  auto conn = std::make_shared<Conn>();
  conn->name = cfg_.name;
  conn->out = out_;
  for (const auto& s : *cfg_.subscriptions) conn->subs.push_back(Bind(s, cfg_));
  Conn* p = conn.get();
  mc::Handlers h;
  h.connected = [p] { p->onConnect(); };
  h.connection_lost = [p](const std::string& cause) {
    rlog::Warning("mqtt.OnConnectionLost", "MQTT Client {} lost connection: {}", p->name,
                  cause.empty() ? std::string("connection lost") : cause);
  };
  h.message = [p](const mc::Message& m) { p->onMessage(m); };
  auto client = mc::Client::New(*opts_, std::move(h));
  if (!client) {
    rlog::Trace(4, "mqttclient.SetConfiguration", "Error in making the MQTT client: {}", client.error().Text());
    return std::unexpected(client.error());
  }
  conn->client = std::move(*client);
  conn->self = conn->client.get();
  return conn;
}

base::Status MQTTClient::StartClient() {
  std::shared_ptr<Conn> conn;
  {
    std::unique_lock l(mu_);
    if (!opts_) return err_.empty() ? base::Status(std::unexpected(ErrNotAvailable)) : base::Fail(err_);
    if (!conn_) {
      auto made = makeConn();
      if (!made) return std::unexpected(made.error());
      conn_ = std::move(*made);
    }
    conn = conn_;
  }
  auto st = conn->client->Connect();
  if (!st && st.error().Is(mc::ErrUnexpected)) {
    rlog::Error("mqttclient.StartClient", "Unknown error while starting MQTT Client");
    return base::Ok();
  }
  if (!st) dropConn(conn);
  return st;
}

void MQTTClient::dropConn(const std::shared_ptr<Conn>& conn) {
  {
    std::unique_lock l(mu_);
    if (conn_ != conn) return;  // a newer configuration replaced it meanwhile
    conn_.reset();
  }
  conn->takeDown();
}

base::Status MQTTClient::Disable() {
  std::shared_ptr<Conn> conn;
  {
    std::unique_lock l(mu_);
    cfg_.isEnabled = false;
    conn = conn_;
  }
  if (conn) dropConn(conn);
  return base::Ok();
}

base::Status MQTTClient::Enable() {
  auto st = StartClient();
  if (!st) return st;
  std::unique_lock l(mu_);
  cfg_.isEnabled = true;
  return base::Ok();
}

Config MQTTClient::GetConfiguration() const {
  std::shared_lock l(mu_);
  return cfg_;
}
bool MQTTClient::IsEnabled() const {
  std::shared_lock l(mu_);
  return cfg_.isEnabled;
}
std::string MQTTClient::Name() const {
  std::shared_lock l(mu_);
  return cfg_.name;
}
std::string MQTTClient::Desc() const {
  std::shared_lock l(mu_);
  return cfg_.desc;
}
std::string MQTTClient::Type() const {
  std::shared_lock l(mu_);
  return cfg_.kind;
}
void MQTTClient::SetName(std::string name) {
  std::unique_lock l(mu_);
  cfg_.name = std::move(name);
}
bool MQTTClient::Connected() const {
  std::shared_lock l(mu_);
  return conn_ && conn_->client->IsConnected();
}

}  // namespace vaxo::datacollectors::mqttclient
