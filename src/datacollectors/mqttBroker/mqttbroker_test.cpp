/*
 * Exercises the collector through its public methods: configuration checks on throwaway
 * collectors, an update read back as JSON, and a full start, connect, stop and restart. The last
 * test opens a real loopback socket and speaks MQTT over it, so it needs a working network stack
 * but no fixed port.
 */
#include "datacollectors/mqttBroker/mqttbroker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/mqtt/mqtt.h"
#include "platform/testing/eventually.h"

namespace vaxo::datacollectors::mqttbroker {
namespace {

using namespace std::chrono_literals;

// Wraps an options object in a complete collector JSON. "isEnabled" is false, so UpdateConfig
// skips its probe for ports in use.
std::string Conf(const std::string& options) {
  return R"({"name":"broker","isEnabled":false,"type":8,"controller":{"status":true,"dcName":"broker","options":)" +
         options + "}}";
}

// Pairs of listeners that may or may not share a port. Rows one and six hold the same clash with
// "Any" first and then last, since the check must work in both orders; the final row repeats an
// address on a listener that is off.
TEST(MqttBrokerCollector, VerifyConfigAddresses) {
  struct Case {
    std::string options;
    bool ok;
  } cases[] = {
      {R"({"isHost":true,"host":"Any","port":"1883","isWS":true,"wsHost":"10.0.0.1","wsPort":"1883"})", false},
      {R"({"isHost":true,"host":"Any","port":"1883","isWS":true,"wsHost":"10.0.0.1","wsPort":"8080"})", true},
      {R"({"isHost":true,"host":"10.0.0.1","port":"1883","isTls":true,"tlsHost":"10.0.0.2","tlsPort":"1883"})", true},
      {R"({"isHost":true,"host":"","port":"1883","isTls":true,"tlsHost":"","tlsPort":"1883"})", false},
      {R"({"isHost":true,"host":"0.0.0.0","port":"1883","isWS":true,"wsHost":"10.0.0.1","wsPort":"1883"})", true},
      {R"({"isHost":true,"host":"10.0.0.1","port":"1883","isWS":true,"wsHost":"Any","wsPort":"1883"})", false},
      {R"({"isHost":true,"host":"Any","port":"1883","isWS":false,"wsHost":"Any","wsPort":"1883"})", true},
  };
  for (const auto& c : cases) {
    MQTTBROKER m;
    m.Init(8);
    auto st = m.ValidateConfig(Conf(c.options));
    EXPECT_EQ(st.has_value(), c.ok) << c.options;
    if (!c.ok && !st) {
      EXPECT_EQ(st.error().Text(), "Error in configuration - Duplicate addresses used");
    }
  }
  // Text that is not JSON must fail in the base class, before addresses are compared, and so
  // carries a different error.
  MQTTBROKER m;
  m.Init(8);
  EXPECT_EQ(m.ValidateConfig("{not json").error().Text(), "Invalid configuration provided");
}

TEST(MqttBrokerCollector, UpdateConfigTrimsAndWritesOptions) {
  MQTTBROKER m;
  m.Init(8);
  ASSERT_TRUE(m.UpdateConfig("bid", Conf(R"({"username":" admin ","password":" pw ","isHost":true,"port":"1883"})")).has_value());
  auto cfg = m.GetConfig();
  ASSERT_TRUE(cfg.has_value());
  // The match covers the whole options object: blanks trimmed, the unset host and "workerNum"
  // absent, flags present though false, and "tlsInfo" written in full. "certPath" is empty because
  // only a start fills it in.
  EXPECT_NE(cfg->find(R"("options":{"username":"admin","password":"pw","isHost":true,"port":"1883","isTls":false,)"
                      R"("isWS":false,"isWSTls":false,"tlsInfo":{"verify":false,"caFile":"","certFile":"","keyFile":"",)"
                      R"("certPath":""}})"),
            std::string::npos)
      << *cfg;
  EXPECT_EQ(m.GetID(), "bid");
}

TEST(MqttBrokerCollector, StartStopAndTargets) {
  MQTTBROKER m;
  m.Init(8);
  // Port "0" lets the system pick a free port, so parallel test runs do not collide. The negative
  // worker count must not keep the broker from starting.
  ASSERT_TRUE(m.UpdateConfig("bid", Conf(R"({"isHost":true,"host":"127.0.0.1","port":"0","workerNum":-3})")).has_value());
  m.SetName("broker");
  ASSERT_TRUE(m.Start().has_value());
  auto b = m.CurrentBroker();
  ASSERT_TRUE(b);
  // The port is not known the moment Start returns, so the test waits for the listener to report
  // it.
  platform::testing::Eventually([&] { return b->TcpPort() != 0; });
  ASSERT_NE(b->TcpPort(), 0);

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(b->TcpPort()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A minimal CONNECT; level 4 is MQTT 3.1.1. The client identifier is what the target's "addr"
  // shows later.
  platform::mqtt::Packet c{.type = platform::mqtt::Type::Connect};
  c.protocol_name = "MQTT";
  c.protocol_level = 4;
  c.client_id = "pers1";
  std::string bytes = platform::mqtt::Encode(c);
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  char ack[4];
  // A CONNACK at this level is four bytes. Waiting for all of them ensures the broker has handled
  // the CONNECT before the targets are listed.
  ASSERT_EQ(recv(fd, ack, sizeof ack, MSG_WAITALL), 4);

  auto targets = m.ListTargets();
  ASSERT_TRUE(targets.has_value());
  ASSERT_EQ(targets->size(), 1u);
  EXPECT_EQ((*targets)[0], R"({"id":"","name":"","dcName":"broker","addr":"pers1","port":"","Features":null})");
  EXPECT_TRUE(m.GetTarget("pers1").has_value());
  EXPECT_EQ(m.GetTarget("nobody").error().Text(), "Getting target information failed");
  close(fd);

  ASSERT_TRUE(m.Stop().has_value());
  // Stopped, the collector lists no targets although a lookup by id still succeeds.
  EXPECT_TRUE(m.ListTargets()->empty());
  EXPECT_TRUE(m.GetTarget("pers1").has_value());  // the stopped broker's store still answers
  ASSERT_TRUE(m.Start().has_value());
  // The test still holds the first broker in b, so the new one cannot have the same address and
  // the comparison is sound.
  EXPECT_NE(m.CurrentBroker(), b);
  EXPECT_TRUE(m.ListTargets()->empty());  // a new broker, a new store
  ASSERT_TRUE(m.Stop().has_value());
}

}  // namespace
}  // namespace vaxo::datacollectors::mqttbroker
