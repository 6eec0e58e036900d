#include "datacollectors/mqttclient/mqttclient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "datacollectors/processor/test_datapath.h"
#include "datainspector/inspector.h"
#include "flags/flags.h"
#include "platform/testing/eventually.h"
#include "platform/testing/port.h"
#include "platform/testing/tempdir.h"
#include "platform/text/value.h"
#include "platform/timefmt/timefmt.h"

extern char** environ;

namespace vaxo::datacollectors::mqttclient {
namespace {

namespace fs = std::filesystem;
using base::Duration;

using platform::testing::Eventually;
using platform::testing::TestPort;

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a program to its end; true when it exits with 0.
bool Run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A CA (root.crt) and a server certificate for 127.0.0.1 signed by it (server.crt, server.key) in `dir`.
bool MakeCertificates(const std::string& dir) {
  std::ofstream(dir + "/san.ext") << "subjectAltName=IP:127.0.0.1\n";
  return Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test-ca",
              "-keyout", dir + "/ca.key", "-out", dir + "/root.crt"}) &&
         Run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
              dir + "/server.key", "-out", dir + "/server.csr"}) &&
         Run({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/root.crt", "-CAkey",
              dir + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", dir + "/san.ext", "-out",
              dir + "/server.crt"});
}

// Debian's mosquitto on a loopback port, logging to a file; restartable on the same port.
class Mosquitto {
 public:
  // With `tls`, the listener takes TLS with dir/server.crt and dir/server.key.
  Mosquitto(std::string dir, int port, bool tls = false) : dir_(std::move(dir)), port_(port) {
    std::ofstream conf(dir_ + "/mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
         << "log_dest file " << dir_ << "/mosquitto.log\nlog_type all\n";
    if (tls) conf << "certfile " << dir_ << "/server.crt\nkeyfile " << dir_ << "/server.key\n";
    if (::geteuid() == 0) conf << "user root\n";
  }
  ~Mosquitto() { Stop(); }
  static bool Available() { return fs::exists("/usr/sbin/mosquitto"); }
  bool Start() {
    std::string conf = dir_ + "/mosquitto.conf";
    const char* argv[] = {"/usr/sbin/mosquitto", "-c", conf.c_str(), nullptr};
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    // A broker that cannot have the port (another program took it) ends at once.
    Eventually([&] { return !Running() || Accepts(port_); });
    return Running() && Accepts(port_);
  }
  // Whether the broker process is still there.
  bool Running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string Log() const { return ReadFile(dir_ + "/mosquitto.log"); }
  int port() const { return port_; }

 private:
  std::string dir_;
  int port_;
  pid_t pid_ = -1;
};

class MqttClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    flags::Get().AppDir = dir_;
    queue_ = std::make_shared<MsgChan>(64);
  }
  // Debian's mosquitto started on a port of the test's own. Nothing when it cannot be started.
  std::unique_ptr<Mosquitto> StartMosquitto(bool tls = false) {
    auto m = std::make_unique<Mosquitto>(dir_, TestPort(), tls);
    if (!m->Start()) m.reset();
    return m;
  }

  void TearDown() override {
    for (auto& c : made_) (void)c->Stop();
    made_.clear();
    datainspector::Default().SetEnabled(false);
    datainspector::Default().Clear();
    while (queue_->TryReceive()) {
    }
  }

  // "device: k=v k=v" of the next message, "none" when none comes in `limit`.
  std::string NextText(Duration limit = Duration::Seconds(5)) {
    auto m = queue_->ReceiveFor(limit);
    if (!m) return "none";
    std::map<std::string, std::string> data;
    for (const auto& [k, v] : (*m)->DataMap) data[k] = platform::text::FormatValue(v);
    std::string out = (*m)->GetCtxString(msg::kCtxDeviceID, "?") + ":";
    for (const auto& [k, v] : data) out += " " + k + "=" + v;
    msg::PutMsg(std::move(*m));
    return out;
  }

  // A type 13 collector with `options` (JSON members of "options").
  std::shared_ptr<MQTTCLIENT> Make(const std::string& options, base::Status* st = nullptr) {
    auto c = std::make_shared<MQTTCLIENT>(CollectorDeps{.publisher = path_.PublisherOn(queue_)});
    c->Init(13);
    c->SetName("mc");
    auto r = c->UpdateConfig(c->GetID(), R"({"controller":{"options":{)" + options + "}}}");
    if (st != nullptr) {
      *st = r;
    } else {
      EXPECT_TRUE(r) << r.error().Text();
    }
    made_.push_back(c);
    return c;
  }

  static std::string Broker(int port, const std::string& client_id, const std::string& extra = "",
                            int connect_timeout = 5) {
    return R"("name":"mc","protocol":"tcp","serverAddress":"127.0.0.1","serverPort":)" + std::to_string(port) +
           R"(,"clientID":")" + client_id + R"(","keepAlive":5,"cleanSession":true,"connectionTimeout":)" +
           std::to_string(connect_timeout) + "," +
           R"("subscriptions":[{"topic":"site/+/telemetry","qoS":1,"payloadType":"json",)"
           R"("deviceIDLocation":"topic","deviceIDTopicIndex":2}])" +
           extra;
  }

  // Publishes one QoS 1 message with mosquitto_pub once the broker has confirmed the subscription of the
  // collector's latest connection as `client_id`, and answers what the collector hands on. The publisher
  // is another process: the library receives for every client of this one on one thread, which the
  // collector's message keeps busy until it is handed on, so a publisher in this process would wait for
  // its own acknowledgement behind it. One message, not a loop of them: a test that counts copies sees
  // only what it sent.
  std::string PublishWhenSubscribed(const Mosquitto& broker, const std::string& client_id, const std::string& topic,
                                    const std::string& payload, const std::string& tls_ca = "") {
    const bool subscribed = Eventually(
        [&] {
          const std::string log = broker.Log();
          const size_t connected = log.rfind(" as " + client_id + " ");
          return connected != std::string::npos && log.find("Sending SUBACK to " + client_id, connected) != std::string::npos;
        },
        std::chrono::seconds(30));
    if (!subscribed) return "not subscribed: " + broker.Log();
    std::vector<std::string> args = {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                                     "-q", "1", "-t", topic, "-m", payload};
    if (!tls_ca.empty()) args.insert(args.end(), {"--cafile", tls_ca});
    if (!mqttclient::Run(args)) return "mosquitto_pub failed: " + broker.Log();
    return NextText(Duration::Seconds(20));
  }

  platform::testing::TempDir tmp_{"mqttclient"};
  std::string dir_ = tmp_.Path();
  std::shared_ptr<MsgChan> queue_;
  // The device registry and the normaliser the readings go through.
  datacollectors::processor::testing::TestDataPath path_;
  std::vector<std::shared_ptr<MQTTCLIENT>> made_;
};

// ---- Decoding ----

struct DecodeCase {
  const char* name;
  Subscription sub;
  const char* clientID;
  const char* topic;
  const char* payload;
  const char* want;        // NextText of the handed-on message, or "none"
  const char* status;      // inspector status
  const char* message;     // inspector message: exact, or a prefix when it ends in "..."
  const char* device;      // inspector metadata deviceID ("" when none)
};

TEST_F(MqttClientTest, OnMessageTable) {
  Subscription plain{.payloadType = "json", .topic = "#"};
  Subscription byTopic2{.deviceIDLocation = "topic", .deviceIDTopicIndex = 2, .topic = "#"};
  Subscription byTopic0 = byTopic2, byTopic4 = byTopic2;
  byTopic0.deviceIDTopicIndex = 0;
  byTopic4.deviceIDTopicIndex = 4;
  Subscription byKey{.topic = "#", .deviceIDKey = "meta.id"};
  Subscription byNumberKey{.topic = "#", .deviceIDKey = "id"};
  Subscription withTime{.topic = "#", .timestampKey = "at.unix", .timestampFormat = "Unix"};

  const DecodeCase cases[] = {
      {"nodeID names the device", plain, "", "a/b", R"({"nodeID":"dev1","t":21.5})", "dev1: nodeID=dev1 t=21.5",
       "ok", "", "dev1"},
      {"a client id replaces nodeID", plain, "c7", "a/b", R"({"nodeID":"dev1","t":21.5})",
       "c7: nodeID=dev1 t=21.5", "ok", "", "c7"},
      {"deviceID without nodeID", plain, "", "a", R"({"deviceID":"d2","x":[1,2]})", "d2: deviceID=d2 x_0=1 x_1=2",
       "ok", "", "d2"},
      {"a null nodeID names none", plain, "c7", "a", R"({"nodeID":null,"t":1})", "none", "error",
       "processor: missing DeviceID in message", ""},
      {"topic level 2", byTopic2, "", "site/dev9/telemetry", R"({"t":21.5,"meta":{"id":"x"},"e":{}})",
       "dev9: meta_id=x t=21.5", "ok", "", "dev9"},
      {"topic index 0", byTopic0, "", "site/dev9/telemetry", R"({"t":1})", "none", "error",
       "Cannot read the device ID from the topic: the configured topic index 0 is out of range for topic "
       "\"site/dev9/telemetry\", which has 3 segment(s). Set the device-ID topic index (1-based) to one of those "
       "segments.",
       ""},
      {"topic index 4", byTopic4, "", "site/dev9/telemetry", R"({"t":1})", "none", "error",
       "Cannot read the device ID from the topic: the configured topic index 4 is out of range for topic "
       "\"site/dev9/telemetry\", which has 3 segment(s)...",
       ""},
      {"an empty level counts and names no device", byTopic2, "", "site//x", R"({"t":1})", "none", "error",
       "processor: missing DeviceID in message", ""},
      {"nested device key", byKey, "", "a", R"({"meta":{"id":"x1"},"v":1})", "x1: v=1", "ok", "", "x1"},
      {"a number is no device id", byNumberKey, "", "a", R"({"id":7,"v":1})", "none", "error",
       "processor: missing DeviceID in message", "7"},
      {"a bare number", plain, "", "a", "42", "none", "error", "Could not read this message as JSON: ...", ""},
      {"a list", plain, "", "a", R"([{"nodeID":"d"}])", "none", "error", "Could not read this message as JSON: ...",
       ""},
      {"not JSON", plain, "", "a", "t=1", "none", "error", "Could not read this message as JSON: ...", ""},
      {"time by a nested key", withTime, "", "a", R"({"nodeID":"d","at":{"unix":1700000000},"v":2})", "d: nodeID=d v=2",
       "ok", "", "d"},
  };
  datainspector::Default().SetEnabled(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    datainspector::Default().Clear();
    Config cfg;
    cfg.name = "conn";
    cfg.serverAddress = "broker";
    cfg.serverPort = 1883;
    cfg.clientID = c.clientID;
    BoundSubscription b = Bind(c.sub, cfg);
    OnMessage(b, c.topic, c.payload, path_.PublisherOn(queue_).get());
    EXPECT_EQ(c.want, NextText(Duration::Milliseconds(c.want == std::string("none") ? 50 : 2000)));

    auto list = datainspector::Default().List();
    ASSERT_EQ(1u, list.size());
    const auto& e = list[0];
    EXPECT_EQ("mqtt", e.Source);
    EXPECT_EQ(std::string(c.topic) + " <- broker:1883", e.Label);
    EXPECT_EQ(c.status, e.Status);
    std::string want_msg = c.message;
    if (want_msg.ends_with("...")) {
      EXPECT_TRUE(e.Message.starts_with(want_msg.substr(0, want_msg.size() - 3))) << e.Message;
    } else {
      EXPECT_EQ(want_msg, e.Message);
    }
    EXPECT_EQ("application/json", e.ContentType);
    EXPECT_EQ(c.topic, e.Metadata.at("topic"));
    EXPECT_EQ("conn", e.Metadata.at("dataCollector"));
    EXPECT_EQ(c.device, e.Metadata.contains("deviceID") ? e.Metadata.at("deviceID") : "");
  }
}

TEST_F(MqttClientTest, DecodeKeepsTheReadingsTimeOrFallsBack) {
  Subscription s{.topic = "#", .timestampKey = "ts", .timestampFormat = "Unix"};
  BoundSubscription b = Bind(s, Config{});
  const auto received = platform::timefmt::Parse(platform::timefmt::kRFC3339, "2024-05-01T10:00:00Z").value();
  struct {
    const char* payload;
    const char* want;
  } cases[] = {
      {R"({"nodeID":"d","ts":1700000000})", "2023-11-14T22:13:20Z"},
      {R"({"nodeID":"d","ts":"yesterday"})", "2024-05-01T10:00:00Z"},
      {R"({"nodeID":"d"})", "2024-05-01T10:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    msg::MsgPtr m = msg::GetMsg();
    Decoded d = Decode(b, "t", c.payload, received, m.get());
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(msg::kSrcMQTT, m->SrcID);
    EXPECT_EQ(msg::kDstDataPath, m->DstID);
    EXPECT_EQ(msg::kOpData, m->Opcode);
    EXPECT_FALSE(m->CtxMap.contains(std::string(msg::kCtxDataCollectorName)));
    EXPECT_FALSE(m->DataMap.contains("ts"));
    const base::Time* t = m->CtxMap.at(std::string(msg::kCtxTimestamp)).IfTime();
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(c.want, platform::timefmt::Format(*t, platform::timefmt::kRFC3339));
    msg::PutMsg(std::move(m));
  }
}

// ---- Configuration ----

TEST_F(MqttClientTest, SchemaAndDuplicateChecks) {
  Subscription a{.payloadType = "json", .topic = "a/#", .qoS = 1};
  Subscription bad = a;
  bad.qoS = 3;
  Subscription other = a;
  other.topic = "b";
  struct {
    const char* name;
    std::optional<std::vector<Subscription>> subs;
    const char* want;  // "" for success
  } cases[] = {
      {"null subscriptions", std::nullopt, "Invalid configuration provided - Subscriptions must be of type: array"},
      {"qoS 3", std::vector{bad}, "Invalid configuration provided - QoS must be one of: 0, 1, 2"},
      {"two on one topic", std::vector{a, other, a}, "Invalid configuraiton provided - duplicate subscriptions"},
      {"empty list", std::vector<Subscription>{}, ""},
      {"two topics", std::vector{a, other}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MQTTClient client;
    Config cfg;
    cfg.protocol = "tcp";
    cfg.serverAddress = "127.0.0.1";
    cfg.serverPort = 1;
    cfg.subscriptions = c.subs;
    auto st = client.SetConfiguration(cfg);
    EXPECT_EQ(c.want, st ? std::string() : st.error().Text());
  }
}

TEST_F(MqttClientTest, StartBeforeAnyConfigurationFails) {
  auto c = std::make_shared<MQTTCLIENT>();
  c->Init(13);
  auto st = c->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ("mqtt client not available to start", st.error().Text());
  // Validation gives the verdict that applying gives.
  auto validated = c->ValidateConfig("not json at all");
  auto applied = c->UpdateConfig(c->GetID(), "not json at all");
  ASSERT_FALSE(validated);
  ASSERT_FALSE(applied);
  EXPECT_EQ(validated.error().Text(), applied.error().Text());
}

TEST_F(MqttClientTest, TLSFailures) {
  base::Status st;
  // Both names given, the key missing: no client is made, and starting says why.
  auto c = Make(R"("name":"tls","protocol":"tcps","serverAddress":"127.0.0.1","serverPort":8883,"isEnabled":true,)"
                R"("certificate":"c.pem","privateKey":"missing.key","subscriptions":[])",
                &st);
  ASSERT_FALSE(st);
  EXPECT_EQ("invalid certificates provided", st.error().Text());
  EXPECT_FALSE(c->Client()->IsEnabled());
  auto start = c->Start();
  ASSERT_FALSE(start);
  EXPECT_EQ("invalid certificates provided", start.error().Text());

  // Only a certificate: no client pair is used, and the configuration applies.
  auto one = Make(R"("protocol":"tcps","serverAddress":"127.0.0.1","serverPort":8883,"certificate":"c.pem",)"
                  R"("subscriptions":[])");
  auto tls = one->Client()->NewTLSConfig();
  ASSERT_TRUE(tls) << tls.error().Text();
  EXPECT_EQ("", tls->cert_file);
  EXPECT_EQ("", tls->key_file);

  // Plain TCP ignores every certificate member.
  Make(R"("protocol":"tcp","serverAddress":"127.0.0.1","serverPort":1883,"certificate":"c.pem",)"
       R"("privateKey":"k.pem","caCertificate":"ca.pem","subscriptions":[])");
}

TEST_F(MqttClientTest, UpdateConfigDeletesReplacedCertificatesAndTrimsCredentials) {
  auto c = Make(R"("protocol":"tcp","serverAddress":"127.0.0.1","serverPort":1883,"caCertificate":"a.pem",)"
                R"("certificate":"c.pem","privateKey":"k.pem","subscriptions":[])");
  const fs::path dir = c->CertDir();
  EXPECT_EQ(fs::path(dir_) / "certificates" / "datacollectors" / "mqttclient" / c->GetID(), dir);
  fs::create_directories(dir);
  for (const char* f : {"a.pem", "b.pem", "c.pem", "k.pem"}) std::ofstream(dir / f) << "x";
  std::ofstream(fs::path(dir_) / "outside.pem") << "x";

  // ca a -> b deletes a; the same certificate name deletes nothing; an empty key name deletes k.
  ASSERT_TRUE(c->UpdateConfig(c->GetID(), R"({"controller":{"options":{"caCertificate":"b.pem","privateKey":"",)"
                                           R"("userName":" u ","password":"\tp w "}}})"));
  EXPECT_FALSE(fs::exists(dir / "a.pem"));
  EXPECT_TRUE(fs::exists(dir / "b.pem"));
  EXPECT_TRUE(fs::exists(dir / "c.pem"));
  EXPECT_FALSE(fs::exists(dir / "k.pem"));
  auto json = c->GetConfig();
  ASSERT_TRUE(json);
  EXPECT_NE(std::string::npos, json->find(R"("userName":"u","password":"p w")")) << *json;

  // A name that climbs out of the folder only ever names a file inside it.
  ASSERT_TRUE(c->UpdateConfig(c->GetID(), R"({"controller":{"options":{"caCertificate":"../../../../outside.pem"}}})"));
  ASSERT_TRUE(c->UpdateConfig(c->GetID(), R"({"controller":{"options":{"caCertificate":""}}})"));
  EXPECT_TRUE(fs::exists(fs::path(dir_) / "outside.pem"));
}

TEST_F(MqttClientTest, ConfigurationTextRoundTrips) {
  auto c = Make(Broker(1883, "cid"));
  auto json = c->GetConfig();
  ASSERT_TRUE(json);
  EXPECT_NE(std::string::npos,
            json->find(R"("controller":{"status":false,"dcName":"mc","options":{"name":"mc","desc":"","kind":"",)"
                       R"("isEnabled":false,"serverAddress":"127.0.0.1","serverPort":1883,"protocol":"tcp",)"
                       R"("writeTimeout":0,"clientID":"cid","connectionTimeout":5,"keepAlive":5,)"
                       R"("cleanSession":true,"autoReconnect":false,"reconnectInterval":0,"mqttVersion":"",)"
                       R"("userCredentials":false,"userName":"","password":"","certificate":"","privateKey":"",)"
                       R"("caCertificate":"","verifyCertificate":false,"subscriptions":[{"deviceIDLocation":"topic",)"
                       R"("deviceIDTopicIndex":2,"payloadType":"json","topic":"site/+/telemetry","qoS":1,)"
                       R"("javascriptName":"","timestampKey":"","deviceIDKey":"","timestampFormat":"",)"
                       R"("timestampLayout":""}]}})"))
      << *json;
  EXPECT_EQ("mqttclient", c->Client()->Type());  // the applied copy keeps its kind
}

// ---- Against a broker ----

TEST_F(MqttClientTest, ReceivesAndReconnectsAfterTheBrokerRestarts) {
  if (!Mosquitto::Available()) GTEST_SKIP() << "mosquitto is not installed";
  auto broker = StartMosquitto();
  ASSERT_TRUE(broker);
  auto c = Make(Broker(broker->port(), "vaxo-rc", R"(,"autoReconnect":true,"reconnectInterval":1)"));
  ASSERT_TRUE(c->Start());
  EXPECT_EQ("dev9: meta_id=x t=21.5",
            PublishWhenSubscribed(*broker, "vaxo-rc", "site/dev9/telemetry", R"({"t":21.5,"meta":{"id":"x"}})"));

  broker->Stop();
  ASSERT_TRUE(Eventually([&] { return !c->Client()->Connected(); }));
  ASSERT_TRUE(broker->Start());
  ASSERT_TRUE(Eventually([&] { return c->Client()->Connected(); }, std::chrono::seconds(20)));
  // A clean session lost the subscription with the broker: it was made again on reconnecting.
  EXPECT_EQ("dev2: t=2", PublishWhenSubscribed(*broker, "vaxo-rc", "site/dev2/telemetry", R"({"t":2})"));
}

// A QoS 1 message is acknowledged to the broker only once the data path has finished with it: a client
// that goes away before (here: held past its keep-alive, so the broker drops it) never acknowledged it,
// and the broker sends it again to the client's next connection of the same session.
TEST_F(MqttClientTest, AQoS1MessageIsAcknowledgedOnceWritten) {
  if (!Mosquitto::Available()) GTEST_SKIP() << "mosquitto is not installed";
  auto broker = StartMosquitto();
  ASSERT_TRUE(broker);
  std::string options = Broker(broker->port(), "vaxo-ack", R"(,"autoReconnect":true,"reconnectInterval":1)");
  const std::string_view clean = R"("cleanSession":true)";
  options.replace(options.find(clean), clean.size(), R"("cleanSession":false)");
  auto c = Make(options);
  ASSERT_TRUE(c->Start());
  ASSERT_TRUE(Eventually([&] { return broker->Log().find("Sending SUBACK to vaxo-ack") != std::string::npos; }));
  // Published from another process: the library receives for every client of this one on one thread,
  // which the held message keeps busy.
  ASSERT_TRUE(mqttclient::Run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker->port()), "-q", "1", "-t",
                   "site/dev4/telemetry", "-m", R"({"t":4})"}))
      << broker->Log();

  auto first = queue_->ReceiveFor(Duration::Seconds(10));
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->ack) << "a QoS 1 message carries a part of its acknowledgement";
  // Held past the keep-alive (5 s): the broker gives the client up, never having had a PUBACK.
  const std::string pubacked = "Received PUBACK from vaxo-ack";
  ASSERT_TRUE(Eventually([&] { return broker->Log().find("Client vaxo-ack has exceeded timeout") != std::string::npos; },
                         std::chrono::seconds(30)))
      << broker->Log();
  EXPECT_EQ(std::string::npos, broker->Log().find(pubacked)) << broker->Log();
  (*first)->ack.Done();
  msg::PutMsg(std::move(*first));

  // The broker sends it again on the client's reconnect; written at once this time, it is acknowledged.
  auto again = queue_->ReceiveFor(Duration::Seconds(20));
  ASSERT_TRUE(again) << broker->Log();
  EXPECT_EQ("dev4", (*again)->GetCtxString(msg::kCtxDeviceID, "?"));
  (*again)->ack.Done();
  msg::PutMsg(std::move(*again));
  EXPECT_TRUE(Eventually([&] { return broker->Log().find(pubacked) != std::string::npos; })) << broker->Log();
}

TEST_F(MqttClientTest, ReconfiguringLeavesOneConnection) {
  if (!Mosquitto::Available()) GTEST_SKIP() << "mosquitto is not installed";
  auto broker = StartMosquitto();
  ASSERT_TRUE(broker);
  auto c = Make(Broker(broker->port(), "first-id"));
  ASSERT_TRUE(c->Start());
  ASSERT_TRUE(Eventually([&] { return broker->Log().find("as first-id") != std::string::npos; }));

  ASSERT_TRUE(c->UpdateConfig(c->GetID(), "{\"controller\":{\"options\":{" + Broker(broker->port(), "second-id") + "}}}"));
  EXPECT_TRUE(Eventually([&] { return broker->Log().find("Client first-id disconnected.") != std::string::npos; }))
      << broker->Log();
  // A running collector goes on with the new configuration.
  EXPECT_TRUE(Eventually([&] { return broker->Log().find("as second-id") != std::string::npos; })) << broker->Log();
  EXPECT_EQ("dev3: t=3", PublishWhenSubscribed(*broker, "second-id", "site/dev3/telemetry", R"({"t":3})"));
  EXPECT_EQ("none", NextText(Duration::Milliseconds(300)));  // one connection, one copy

  ASSERT_TRUE(c->Stop());
  EXPECT_TRUE(Eventually([&] { return broker->Log().find("Client second-id disconnected.") != std::string::npos; }));
}

TEST_F(MqttClientTest, TLSVerifiesTheBrokerWithTheUploadedCA) {
  if (!Mosquitto::Available()) GTEST_SKIP() << "mosquitto is not installed";
  ASSERT_TRUE(MakeCertificates(dir_));
  auto broker = StartMosquitto(true);
  ASSERT_TRUE(broker);
  struct {
    const char* name;
    const char* ca;
    bool verify;
    bool connects;
  } cases[] = {
      {"our CA, verified", "root.crt", true, true},
      {"no CA, verified", "", true, false},
      {"no CA, not verified", "", false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A TLS handshake of the sanitizer build on a loaded machine may take longer than the fixture's 5 s;
    // the refused case fails at the certificate check, not at the limit.
    std::string options = Broker(broker->port(), "tls-" + std::to_string(++n), "", 60) +
                          R"(,"protocol":"tcps","caCertificate":")" + c.ca +
                          R"(","verifyCertificate":)" + (c.verify ? "true" : "false");
    auto col = Make(options);
    fs::create_directories(col->CertDir());
    fs::copy_file(dir_ + "/root.crt", col->CertDir() + "/root.crt", fs::copy_options::overwrite_existing);
    ASSERT_TRUE(col->UpdateConfig(col->GetID(), "{\"controller\":{\"options\":{" + options + "}}}"));
    auto st = col->Start();
    EXPECT_EQ(c.connects, st.has_value()) << (st ? "" : st.error().Text());
    if (st) {
      EXPECT_EQ("tlsdev: v=1", PublishWhenSubscribed(*broker, "tls-" + std::to_string(n), "site/tlsdev/telemetry",
                                                       R"({"v":1})", dir_ + "/root.crt"));
      (void)col->Stop();
    }
  }
}

TEST_F(MqttClientTest, WrongBrokerAnswersWithTheConnectionError) {
  auto c = Make(Broker(TestPort(), "nobody"));
  auto st = c->Start();
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Text().empty());
  EXPECT_TRUE(c->GetStatus());  // isEnabled stays as Start set it; the manager resets it
}

}  // namespace
}  // namespace vaxo::datacollectors::mqttclient
