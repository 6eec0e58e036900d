// Raw-socket protocol cases against an in-process broker on loopback.
#include "datacollectors/mqttBroker/broker/broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "datacollectors/mqttBroker/plugins/bridge/bridge.h"
#include "datacollectors/processor/test_datapath.h"
#include "flags/flags.h"
#include "msg/msg.h"
#include "platform/mqtt/mqtt.h"
#include "platform/testing/eventually.h"
#include "platform/testing/tempdir.h"
#include "platform/text/value.h"
#include "stats/registry.h"

namespace vaxo::datacollectors::mqttbroker {
namespace {

using platform::mqtt::Packet;
using platform::mqtt::Type;
using platform::testing::Eventually;
using namespace std::chrono_literals;

// A test client speaking raw MQTT over a blocking socket; every wait has a bound.
class Raw {
 public:
  // `rcvbuf`: a small receive buffer, so that a client that never reads fills up soon.
  explicit Raw(int port, int rcvbuf = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() { Drop(); }
  void Drop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }

  void SendBytes(const std::string& b) { ASSERT_EQ(send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }
  void Send(const Packet& p) { SendBytes(platform::mqtt::Encode(p)); }
  // Send to a connection the broker may have closed meanwhile: false when it has.
  bool TrySend(const Packet& p) {
    const std::string b = platform::mqtt::Encode(p);
    return send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }

  // The next packet within `wait`; nullopt on time-out or close (closed() tells which).
  std::optional<Packet> Next(std::chrono::milliseconds wait = 3000ms) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto r = dec_.Next();
      if (!r) return std::nullopt;
      if (*r) return std::move(**r);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        return std::nullopt;
      }
      dec_.Feed(std::string_view(buf, static_cast<size_t>(n)));
    }
  }
  // The next packet of type `t`, skipping others.
  std::optional<Packet> NextOf(Type t, std::chrono::milliseconds wait = 3000ms) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      auto p = Next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!p) return std::nullopt;
      if (p->type == t) return p;
    }
    return std::nullopt;
  }
  // Whether the broker closes the connection within `wait`.
  bool ClosedWithin(std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (!closed_ && std::chrono::steady_clock::now() < until) {
      (void)Next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    }
    return closed_;
  }

  // CONNECT and the CONNACK.
  std::optional<Packet> Connect(const std::string& id, bool clean = true, uint16_t keepalive = 60,
                                const std::string& will_topic = "", uint8_t level = 4) {
    Packet c{.type = Type::Connect};
    c.protocol_name = level == 3 ? "MQIsdp" : "MQTT";
    c.protocol_level = level;
    c.client_id = id;
    c.keepalive = keepalive;
    c.SetFlag(platform::mqtt::kFlagCleanSession, clean);
    if (!will_topic.empty()) {
      c.SetFlag(platform::mqtt::kFlagWill, true);
      c.will_topic = will_topic;
      c.will_message = "gone:" + id;
    }
    Send(c);
    return NextOf(Type::Connack);
  }
  std::optional<Packet> Subscribe(std::vector<std::pair<std::string, uint8_t>> filters, uint16_t id = 1) {
    Packet s{.type = Type::Subscribe, .id = id};
    s.filters = std::move(filters);
    Send(s);
    return NextOf(Type::Suback);
  }
  void Publish(const std::string& topic, const std::string& payload, uint8_t qos = 0, bool retain = false,
               uint16_t id = 0, bool dup = false) {
    Send(Packet{.type = Type::Publish, .dup = dup, .qos = qos, .retain = retain, .topic = topic, .payload = payload, .id = id});
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  bool closed_ = false;
  platform::mqtt::Decoder dec_;
};

class BrokerTest : public ::testing::Test {
 protected:
  void StartBroker(Tunables t = {}, int64_t workers = 2, std::shared_ptr<datacache::EventQueue> live = nullptr) {
    Config c;
    c.IsHost = true;
    c.Host = "127.0.0.1";
    c.Port = "0";
    c.Worker = workers;
    c.TSKey = "ts";
    auto b = NewBroker(c, std::move(live), readings_, t);
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    broker_ = *b;
    broker_->Start();
    Eventually([&] { return broker_->TcpPort() != 0; });
    ASSERT_NE(broker_->TcpPort(), 0);
  }
  void TearDown() override {
    if (broker_) {
      ASSERT_TRUE(broker_->Stop().has_value());
    }
  }
  int port() const { return broker_->TcpPort(); }
  std::shared_ptr<Broker> broker_;
  std::shared_ptr<processor::Publisher> readings_;  // what the bridge sends what clients publish through
};

TEST_F(BrokerTest, ConnectExchange) {
  StartBroker();
  {
    Raw r(port());
    r.SendBytes(std::string("\x10\x0c\x00\x04MQTT\x04\x02\x00\x3c\x00\x00", 14));  // empty id, clean session
    auto ack = r.Next();
    ASSERT_TRUE(ack);
    EXPECT_EQ(platform::mqtt::Encode(*ack), std::string("\x20\x02\x00\x00", 4));
    r.Send(Packet{.type = Type::Pingreq});
    EXPECT_TRUE(r.NextOf(Type::Pingresp));
  }
  {
    Raw r(port());
    auto ack = r.Connect("old-level", true, 60, "", 3);  // "MQIsdp" 3 is fine
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->return_code, 0);
  }
  {
    Raw r(port());
    Packet c{.type = Type::Connect};
    c.protocol_name = "MQTT";
    c.protocol_level = 3;
    c.client_id = "x";
    c.SetFlag(platform::mqtt::kFlagCleanSession, true);
    r.Send(c);
    auto ack = r.Next();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->return_code, 1);
    EXPECT_TRUE(r.ClosedWithin(2000ms));
  }
  {
    Raw r(port());
    r.Send(Packet{.type = Type::Pingreq});  // not a CONNECT: closed without answer
    EXPECT_FALSE(r.Next(2000ms));
    EXPECT_TRUE(r.closed());
  }
}

TEST_F(BrokerTest, ConnectTimeout) {
  Tunables t;
  t.connect_timeout = base::Duration::Milliseconds(200);
  StartBroker(t);
  Raw r(port());
  EXPECT_TRUE(r.ClosedWithin(3000ms));
}

// One address holds at most its share of connections, clients or not yet; a place comes free when one
// of them goes.
TEST_F(BrokerTest, ConnectionsPerAddress) {
  StartBroker({.max_per_address = 3});
  Raw a(port()), b(port());
  ASSERT_TRUE(a.Connect("a"));
  Raw silent(port());
  Raw over(port());
  EXPECT_TRUE(over.ClosedWithin(3000ms));
  EXPECT_FALSE(silent.ClosedWithin(300ms));
  EXPECT_FALSE(b.ClosedWithin(10ms));
  a.Drop();
  Eventually([&] {
    Raw again(port());
    return again.Connect("again").has_value();
  });
  Raw again(port());
  EXPECT_TRUE(again.Connect("again2"));
}

// Connections that have not sent their CONNECT are bounded broker-wide: one more closes the one that
// has waited longest; clients past their CONNECT do not count.
TEST_F(BrokerTest, ConnectionsAwaitingConnectAreBounded) {
  StartBroker({.connect_timeout = base::Duration::Seconds(60), .max_awaiting_connect = 3});
  Raw first(port());
  Raw client(port());
  ASSERT_TRUE(client.Connect("c"));
  Raw second(port()), third(port());
  EXPECT_FALSE(first.ClosedWithin(300ms)) << "three wait: none is closed";
  Raw fourth(port());
  EXPECT_TRUE(first.ClosedWithin(3000ms)) << "the one that waited longest goes";
  EXPECT_FALSE(second.ClosedWithin(300ms));
  EXPECT_FALSE(fourth.ClosedWithin(10ms));
  EXPECT_FALSE(client.ClosedWithin(10ms));
  ASSERT_TRUE(second.Connect("s")) << "a waiting one that sends its CONNECT is served";
  Raw fifth(port());
  EXPECT_FALSE(third.ClosedWithin(300ms)) << "the place of the one that connected was free";
}

TEST_F(BrokerTest, QosPerSubscriberAndQos2BothWays) {
  StartBroker();
  Raw sub(port()), pub(port());
  ASSERT_TRUE(sub.Connect("sub"));
  ASSERT_TRUE(pub.Connect("pub"));
  auto ack = sub.Subscribe({{"t/#", 2}, {"low", 0}});
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->return_codes, (std::vector<uint8_t>{2, 0}));

  pub.Publish("t/a", "q0", 0);
  pub.Publish("t/a", "q1", 1, false, 11);
  EXPECT_TRUE(pub.NextOf(Type::Puback));
  pub.Publish("t/a", "q2", 2, false, 12);
  auto rec = pub.NextOf(Type::Pubrec);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->id, 12);
  pub.Publish("t/a", "q2", 2, false, 12, true);  // DUP resend before PUBREL: acknowledged, not delivered again
  EXPECT_TRUE(pub.NextOf(Type::Pubrec));
  pub.Send(Packet{.type = Type::Pubrel, .id = 12});
  auto comp = pub.NextOf(Type::Pubcomp);
  ASSERT_TRUE(comp);
  EXPECT_EQ(comp->id, 12);
  pub.Publish("low", "granted0", 2, false, 13);
  EXPECT_TRUE(pub.NextOf(Type::Pubrec));

  std::vector<Packet> got;
  int pubrels = 0;
  while (got.size() < 4 || pubrels < 1) {
    auto p = sub.Next();
    ASSERT_TRUE(p) << got.size();
    if (p->type == Type::Pubrel) {
      ++pubrels;
      EXPECT_EQ(p->id, got[2].id);
      continue;
    }
    ASSERT_EQ(p->type, Type::Publish);
    got.push_back(*p);
    if (p->qos == 2) sub.Send(Packet{.type = Type::Pubrec, .id = p->id});
  }
  EXPECT_FALSE(sub.NextOf(Type::Publish, 300ms)) << "one copy each";
  EXPECT_EQ(got[0].payload, "q0");
  EXPECT_EQ(got[0].qos, 0);
  EXPECT_EQ(got[1].payload, "q1");
  EXPECT_EQ(got[1].qos, 1);
  EXPECT_NE(got[1].id, 0);
  EXPECT_EQ(got[2].payload, "q2");
  EXPECT_EQ(got[2].qos, 2);
  EXPECT_NE(got[2].id, 0);
  EXPECT_NE(got[2].id, got[1].id);
  EXPECT_EQ(got[3].payload, "granted0");
  EXPECT_EQ(got[3].qos, 0);
  for (const auto& p : got) EXPECT_FALSE(p.retain);
}

TEST_F(BrokerTest, RetainedMessages) {
  StartBroker();
  Raw pub(port());
  ASSERT_TRUE(pub.Connect("pub"));
  pub.Publish("r/1", "first", 1, true, 1);
  ASSERT_TRUE(pub.NextOf(Type::Puback));
  pub.Publish("r/1", "second", 1, true, 2);
  ASSERT_TRUE(pub.NextOf(Type::Puback));
  pub.Publish("r/2", "gone", 1, true, 3);
  ASSERT_TRUE(pub.NextOf(Type::Puback));
  pub.Publish("r/2", "", 1, true, 4);  // clears
  ASSERT_TRUE(pub.NextOf(Type::Puback));
  pub.Publish("r/+", "wild", 1, true, 5);  // a wildcard topic is never retained
  ASSERT_TRUE(pub.NextOf(Type::Puback));

  Raw sub(port());
  ASSERT_TRUE(sub.Connect("sub"));
  ASSERT_TRUE(sub.Subscribe({{"r/#", 1}}));
  auto m = sub.NextOf(Type::Publish);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, "second");
  EXPECT_TRUE(m->retain);
  EXPECT_EQ(m->qos, 1);
  EXPECT_NE(m->id, 0);
  EXPECT_FALSE(sub.NextOf(Type::Publish, 300ms));
  pub.Publish("r/1", "live", 0, true);
  m = sub.NextOf(Type::Publish);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, "live");
  EXPECT_FALSE(m->retain);  // live delivery
}

TEST_F(BrokerTest, TakeoverWillAndPresence) {
  StartBroker();
  Raw watch(port());
  ASSERT_TRUE(watch.Connect("watch"));
  ASSERT_TRUE(watch.Subscribe({{"$SYS/broker/connection/clients/#", 0}, {"will/#", 0}}));

  Raw first(port());
  ASSERT_TRUE(first.Connect("dev", true, 60, "will/dev"));
  auto on = watch.NextOf(Type::Publish);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->topic, "$SYS/broker/connection/clients/dev");
  EXPECT_NE(on->payload.find("\"online\":true"), std::string::npos) << on->payload;
  EXPECT_NE(on->payload.find("Z\"}"), std::string::npos) << on->payload;

  Raw second(port());
  ASSERT_TRUE(second.Connect("dev", true, 60, "will/dev"));
  EXPECT_TRUE(first.ClosedWithin(3000ms));
  // Offline notice and will of the old client, then the newcomer's online notice.
  std::vector<Packet> seen;
  for (int i = 0; i < 3; ++i) {
    auto p = watch.NextOf(Type::Publish);
    ASSERT_TRUE(p) << i;
    seen.push_back(*p);
  }
  EXPECT_EQ(seen[0].topic, "$SYS/broker/connection/clients/dev");
  EXPECT_NE(seen[0].payload.find("{\"clientID\":\"dev\",\"online\":false,\"timestamp\":\""), std::string::npos)
      << seen[0].payload;
  EXPECT_EQ(seen[1].topic, "will/dev");
  EXPECT_EQ(seen[1].payload, "gone:dev");
  EXPECT_NE(seen[2].payload.find("\"online\":true"), std::string::npos) << seen[2].payload;

  // DISCONNECT drops the will; a lost connection publishes it.
  second.Send(Packet{.type = Type::Disconnect});
  EXPECT_TRUE(second.ClosedWithin(3000ms));
  Raw third(port());
  ASSERT_TRUE(third.Connect("dev3", true, 60, "will/dev3"));
  third.Drop();
  std::set<std::string> wills;
  for (int i = 0; i < 6; ++i) {
    auto p = watch.NextOf(Type::Publish, 1500ms);
    if (!p) break;
    if (p->topic.starts_with("will/")) wills.insert(p->payload);
  }
  EXPECT_EQ(wills, (std::set<std::string>{"gone:dev3"}));
}

// Stock clients send no client id. With a clean session each connection is a client of its own, though
// named after its address; with a persistent session the address is the identity and is taken over.
TEST_F(BrokerTest, IdlessClientsOfOneHost) {
  StartBroker();
  Raw watch(port());
  ASSERT_TRUE(watch.Connect("watch"));
  ASSERT_TRUE(watch.Subscribe({{"$SYS/broker/connection/clients/#", 0}, {"will/#", 0}}));
  Raw kept(port());
  ASSERT_TRUE(kept.Connect("", false, 60, "will/kept"));
  ASSERT_TRUE(kept.Subscribe({{"kept/t", 0}}));
  auto on = watch.NextOf(Type::Publish);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->topic, "$SYS/broker/connection/clients/127.0.0.1");

  Raw a(port()), b(port()), pub(port());
  ASSERT_TRUE(a.Connect("", true, 60, "will/a"));
  ASSERT_TRUE(b.Connect("", true, 60, "will/b"));
  ASSERT_TRUE(pub.Connect(""));
  ASSERT_TRUE(a.Subscribe({{"t", 1}}));
  ASSERT_TRUE(b.Subscribe({{"t", 1}}));
  pub.Publish("t", "to both", 1, false, 3);
  ASSERT_TRUE(pub.NextOf(Type::Puback));
  for (Raw* r : {&a, &b}) {
    auto m = r->NextOf(Type::Publish);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, "to both");
  }
  EXPECT_FALSE(a.closed() || b.closed() || kept.closed());
  // The address's persistent session outlived three clean ones of that host.
  auto s = broker_->SessionManager().Get("127.0.0.1");
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE((*s)->CleanSession());
  pub.Publish("kept/t", "still here", 0);
  auto k = kept.NextOf(Type::Publish);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->payload, "still here");

  // Presence notices name the address; a lost id-less client's will goes out.
  int online = 0;
  while (auto p = watch.NextOf(Type::Publish, 300ms)) {
    EXPECT_EQ(p->topic, "$SYS/broker/connection/clients/127.0.0.1");
    online += p->payload.find("\"online\":true") != std::string::npos;
  }
  EXPECT_EQ(online, 3);
  a.Drop();
  auto w = watch.NextOf(Type::Publish);
  ASSERT_TRUE(w);
  EXPECT_NE(w->payload.find("{\"clientID\":\"127.0.0.1\",\"online\":false"), std::string::npos) << w->payload;
  w = watch.NextOf(Type::Publish);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->topic, "will/a");
  EXPECT_FALSE(b.ClosedWithin(200ms));

  // A second persistent id-less client of the host takes the first one over.
  Raw kept2(port());
  auto ack = kept2.Connect("", false);
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->session_present);
  EXPECT_TRUE(kept.ClosedWithin(3000ms));
  EXPECT_FALSE(b.ClosedWithin(200ms));
}

TEST_F(BrokerTest, KeepAliveDeadline) {
  StartBroker();
  Raw watch(port());
  ASSERT_TRUE(watch.Connect("watch"));
  ASSERT_TRUE(watch.Subscribe({{"will/#", 0}}));
  Raw quiet(port());
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(quiet.Connect("quiet", true, 1, "will/quiet"));
  EXPECT_TRUE(quiet.ClosedWithin(4000ms));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1400ms);
  auto w = watch.NextOf(Type::Publish);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->payload, "gone:quiet");

  Raw pinger(port());
  ASSERT_TRUE(pinger.Connect("pinger", true, 1));
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(600ms);
    pinger.Send(Packet{.type = Type::Pingreq});
    ASSERT_TRUE(pinger.NextOf(Type::Pingresp)) << i;
  }
}

TEST_F(BrokerTest, PersistentSessionResubscribes) {
  StartBroker();
  {
    Raw a(port());
    auto ack = a.Connect("pers1", false);
    ASSERT_TRUE(ack);
    EXPECT_FALSE(ack->session_present);
    ASSERT_TRUE(a.Subscribe({{"p/x", 1}}));
    a.Send(Packet{.type = Type::Disconnect});
    EXPECT_TRUE(a.ClosedWithin(3000ms));
  }
  EXPECT_TRUE(broker_->SessionManager().Get("pers1").has_value());
  Raw a(port());
  auto ack = a.Connect("pers1", false);
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->session_present);
  Raw pub(port());
  ASSERT_TRUE(pub.Connect("pub"));
  pub.Publish("p/x", "again", 1, false, 9);
  auto m = a.NextOf(Type::Publish);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, "again");
  EXPECT_NE(m->id, 0);

  // A clean session is not kept after its client goes.
  pub.Send(Packet{.type = Type::Disconnect});
  EXPECT_TRUE(pub.ClosedWithin(3000ms));
  Eventually([&] { return !broker_->SessionManager().Get("pub"); });
  EXPECT_FALSE(broker_->SessionManager().Get("pub").has_value());
}

TEST_F(BrokerTest, ShareGroups) {
  StartBroker();
  Raw a(port()), b(port()), c(port()), pub(port());
  ASSERT_TRUE(a.Connect("a"));
  ASSERT_TRUE(b.Connect("b"));
  ASSERT_TRUE(c.Connect("c"));
  ASSERT_TRUE(pub.Connect("pub"));
  auto ack = a.Subscribe({{"$share/g1/s", 0}, {"$share/bad group/s", 0}, {"$share/g", 0}, {"a/#/b", 0}});
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->return_codes, (std::vector<uint8_t>{0, 0x80, 0x80, 0x80}));
  ASSERT_TRUE(b.Subscribe({{"$share/g1/s", 0}}));
  ASSERT_TRUE(c.Subscribe({{"$share/g2/s", 0}}));
  for (int i = 0; i < 10; ++i) pub.Publish("s", std::to_string(i));
  // The group's ten go to a or b in any split and at any pace (a loaded machine can pause a delivery for
  // longer than a quiet gap): both are read until the ten have come, then each is given a quiet moment
  // to show a copy too many.
  int na = 0, nb = 0, nc = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (na + nb < 10 && std::chrono::steady_clock::now() < deadline) {
    if (a.NextOf(Type::Publish, 20ms)) ++na;
    if (b.NextOf(Type::Publish, 20ms)) ++nb;
  }
  while (nc < 10 && std::chrono::steady_clock::now() < deadline) {
    if (c.NextOf(Type::Publish, 100ms)) ++nc;
  }
  for (Raw* r : {&a, &b, &c}) {
    while (r->NextOf(Type::Publish, 300ms)) ++(r == &c ? nc : r == &a ? na : nb);
  }
  EXPECT_EQ(na + nb, 10);
  EXPECT_EQ(nc, 10);
}

TEST_F(BrokerTest, SubscriberThatNeverReadsIsBounded) {
  StartBroker();
  Raw stuck(port()), good(port()), pub(port());
  ASSERT_TRUE(stuck.Connect("stuck"));
  ASSERT_TRUE(good.Connect("good"));
  ASSERT_TRUE(pub.Connect("pub"));
  ASSERT_TRUE(stuck.Subscribe({{"flood", 0}}));
  ASSERT_TRUE(good.Subscribe({{"flood", 0}}));
  const std::string payload(4000, 'x');
  const int kMessages = 3000;  // 12 MB: far beyond the socket buffers and the queue
  // In lock-step with the reading subscriber, so only the stuck one falls behind.
  for (int i = 0; i < kMessages; ++i) {
    pub.Publish("flood", payload);
    ASSERT_TRUE(good.NextOf(Type::Publish)) << i;
  }
  EXPECT_GT(broker_->Dropped(), 0u);
  // The broker still serves the publisher.
  pub.Send(Packet{.type = Type::Pingreq});
  EXPECT_TRUE(pub.NextOf(Type::Pingresp));
}

// Subscribers that never read, all on the one worker of the flooding publisher and of another client:
// the flood and the other client's QoS 1 publication go on, and what the stuck ones miss is counted.
// A worker held by a stuck subscriber's socket would never answer, so the waits are bounded only
// generously: on a loaded machine the sanitizer build takes seconds to handle the 4 MB flood itself.
TEST_F(BrokerTest, StalledSubscribersDelayNobody) {
  StartBroker({.out_bytes = 16384}, 1);
  std::vector<std::unique_ptr<Raw>> stuck;
  for (int i = 0; i < 20; ++i) {
    stuck.push_back(std::make_unique<Raw>(port(), 4096));
    ASSERT_TRUE(stuck.back()->Connect("stuck" + std::to_string(i)));
    ASSERT_TRUE(stuck.back()->Subscribe({{"f", 1}}));
  }
  Raw flood(port()), other(port());
  ASSERT_TRUE(flood.Connect("flood"));
  ASSERT_TRUE(other.Connect("other"));
  const std::string payload(2000, 'x');
  for (int i = 0; i < 2000; ++i) flood.Publish("f", payload);  // 4 MB to each stuck subscriber
  flood.Send(Packet{.type = Type::Pingreq});
  EXPECT_TRUE(flood.NextOf(Type::Pingresp, 60s)) << "the flood's own packets are handled";
  other.Publish("o", "mine", 1, false, 5);
  EXPECT_TRUE(other.NextOf(Type::Puback, 30s)) << "another client's publication is not held up";
  EXPECT_GT(broker_->Dropped(), 0u);
  for (auto& r : stuck) EXPECT_FALSE(r->closed());
}

// QoS 1 fan-in: publishers on connections of their own publish numbered messages, each as fast as its
// acknowledgements come back (a window of them unacknowledged), while one QoS 1 subscriber keeps reading.
// Every acknowledged publication reaches the subscriber, with one worker and with four; with a queue
// too small for the flood the subscriber may instead be disconnected, and is then counted, but it is
// never left connected and short.
TEST_F(BrokerTest, Qos1FanInDeliversEveryAcknowledgedPublication) {
  constexpr int kPublishers = 4;
  constexpr int kMessages = 1500;  // each
  constexpr int kWindow = 64;
  struct Case {
    int64_t workers;
    size_t queue;  // Tunables::out_bytes
  };
  for (const Case& k : {Case{1, Tunables{}.out_bytes}, Case{4, Tunables{}.out_bytes}, Case{1, 2048}, Case{4, 2048}}) {
    SCOPED_TRACE(::testing::Message() << k.workers << " workers, queue " << k.queue);
    StartBroker({.out_bytes = k.queue}, k.workers);
    Raw sub(port());
    ASSERT_TRUE(sub.Connect("sub"));
    ASSERT_TRUE(sub.Subscribe({{"fan/#", 1}}));

    // The subscriber: (publisher, number) of each publication, acknowledged as it comes.
    std::set<std::pair<int, int>> got;
    std::thread reader([&] {
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (got.size() < size_t{kPublishers} * kMessages && std::chrono::steady_clock::now() < until) {
        auto p = sub.Next(5000ms);
        if (!p) break;  // closed, or nothing more comes
        if (p->type != Type::Publish || !p->topic.starts_with("fan/")) continue;
        // With the small queue the broker may have closed it, and what it had sent is still read here.
        if (p->qos == 1) (void)sub.TrySend(Packet{.type = Type::Puback, .id = p->id});
        got.emplace(std::stoi(p->topic.substr(4)), std::stoi(p->payload));
      }
    });
    // The publishers: which numbers the broker acknowledged.
    std::vector<std::set<int>> acked(kPublishers);
    std::vector<std::thread> pubs;
    for (int i = 0; i < kPublishers; ++i) {
      pubs.emplace_back([&, i] {
        Raw pub(port());
        if (!pub.Connect("pub" + std::to_string(i))) return;
        std::map<uint16_t, int> inflight;  // packet id -> number
        auto take_ack = [&] {
          auto a = pub.NextOf(Type::Puback, 10000ms);
          if (!a) return false;
          auto it = inflight.find(a->id);
          if (it != inflight.end()) {
            acked[static_cast<size_t>(i)].insert(it->second);
            inflight.erase(it);
          }
          return true;
        };
        for (int n = 0; n < kMessages; ++n) {
          const auto id = static_cast<uint16_t>(n % 60000 + 1);
          inflight[id] = n;
          pub.Publish("fan/" + std::to_string(i), std::to_string(n), 1, false, id);
          if (inflight.size() >= kWindow && !take_ack()) return;
        }
        while (!inflight.empty() && take_ack()) {
        }
      });
    }
    for (auto& t : pubs) t.join();
    reader.join();

    size_t acknowledged = 0;
    size_t missing = 0;
    for (int i = 0; i < kPublishers; ++i) {
      acknowledged += acked[static_cast<size_t>(i)].size();
      for (int n : acked[static_cast<size_t>(i)]) missing += got.contains({i, n}) ? 0 : 1;
    }
    EXPECT_EQ(acknowledged, size_t{kPublishers} * kMessages) << "every publication is acknowledged";
    if (k.queue == Tunables{}.out_bytes) {
      EXPECT_FALSE(sub.closed());
      EXPECT_EQ(missing, 0u);
      EXPECT_EQ(broker_->FellBehind(), 0u);
    } else if (sub.closed()) {
      EXPECT_TRUE(Eventually([&] { return broker_->FellBehind() == 1; }));
    } else {
      EXPECT_EQ(missing, 0u) << "connected, and short";
    }
    EXPECT_EQ(broker_->Dropped(), 0u);
    ASSERT_TRUE(broker_->Stop().has_value());
    broker_.reset();
  }
}

// A QoS 1 subscriber that stops reading is disconnected once its queue is full, and counted; the
// publisher and a subscriber that reads go on, the latter with every publication.
TEST_F(BrokerTest, Qos1SubscriberPastItsQueueIsDisconnected) {
  StartBroker({.out_bytes = 16384}, 2);
  const uint32_t counted = stats::CurrentStats()->Get("ErrMQTTSubscriberFellBehind");
  Raw stuck(port(), 4096), good(port()), pub(port());
  ASSERT_TRUE(stuck.Connect("stuck"));
  ASSERT_TRUE(good.Connect("good"));
  ASSERT_TRUE(pub.Connect("pub"));
  ASSERT_TRUE(stuck.Subscribe({{"q", 1}}));
  ASSERT_TRUE(good.Subscribe({{"q", 1}}));
  const std::string payload(2000, 'x');
  const int kMessages = 3000;  // 6 MB: far beyond the socket buffers and the queue
  for (int i = 0; i < kMessages; ++i) {
    pub.Publish("q", payload, 1, false, static_cast<uint16_t>(i % 60000 + 1));
    ASSERT_TRUE(pub.NextOf(Type::Puback)) << i;
    auto p = good.NextOf(Type::Publish);
    ASSERT_TRUE(p) << i;
    good.Send(Packet{.type = Type::Puback, .id = p->id});
  }
  EXPECT_TRUE(stuck.ClosedWithin(5000ms));
  EXPECT_TRUE(Eventually([&] { return broker_->FellBehind() == 1; }));
  EXPECT_TRUE(Eventually([&] { return stats::CurrentStats()->Get("ErrMQTTSubscriberFellBehind") == counted + 1; }))
      << "among the error statistics";
  EXPECT_FALSE(good.closed());
  EXPECT_EQ(broker_->Dropped(), 0u);
}

// Packets that MQTT 3.1.1 calls a protocol violation close the connection, as a lost one: the will goes
// out and the packet makes no reading.
TEST_F(BrokerTest, ProtocolViolationsClose) {
  StartBroker();
  Raw watch(port());
  ASSERT_TRUE(watch.Connect("watch"));
  ASSERT_TRUE(watch.Subscribe({{"#", 0}}));
  Packet second{.type = Type::Connect, .protocol_name = "MQTT", .protocol_level = 4, .client_id = "again"};
  second.SetFlag(platform::mqtt::kFlagCleanSession, true);
  Packet bad_sub{.type = Type::Subscribe, .id = 1};
  bad_sub.filters = {{"x", 0}};
  std::string sub_flags0 = platform::mqtt::Encode(bad_sub);
  sub_flags0[0] = static_cast<char>(0x80);
  const std::string publish = platform::mqtt::Encode(Packet{.type = Type::Publish, .topic = "@", .payload = "p"});
  auto with_topic = [&](std::string topic) {
    std::string b = publish;
    b[1] = static_cast<char>(2 + topic.size() + 1);
    b.replace(4, 1, topic);
    b[3] = static_cast<char>(topic.size());
    return b;
  };
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"second CONNECT", platform::mqtt::Encode(second)},
      {"QoS 1 PUBLISH with id 0", platform::mqtt::Encode(Packet{.type = Type::Publish, .qos = 1, .topic = "t", .payload = "p"})},
      {"SUBSCRIBE with flags 0", sub_flags0},
      {"topic with U+0000", with_topic(std::string("t\0u", 3))},
      {"topic of ill-formed UTF-8", with_topic("t\xff")},
      {"empty topic", with_topic("")},
  };
  for (const auto& c : cases) {
    Raw r(port());
    ASSERT_TRUE(r.Connect("bad", true, 60, "will/bad")) << c.name;
    r.SendBytes(c.bytes);
    EXPECT_TRUE(r.ClosedWithin(3000ms)) << c.name;
    std::optional<Packet> w;
    while ((w = watch.NextOf(Type::Publish)) && w->topic.starts_with("$SYS/")) {
    }
    ASSERT_TRUE(w) << c.name;
    EXPECT_EQ(w->topic, "will/bad") << c.name << ": nothing of the bad packet is forwarded";
  }
  // A CONNECT the standard has no return code for gets none.
  Raw r(port());
  Packet odd{.type = Type::Connect, .protocol_name = "MQTX", .protocol_level = 4, .client_id = "odd"};
  r.Send(odd);
  EXPECT_FALSE(r.Next(2000ms));
  EXPECT_TRUE(r.closed());
}

TEST_F(BrokerTest, LiveDataReachesSubscribersAndThePumpEndsAtStop) {
  auto live = std::make_shared<datacache::EventQueue>(0);
  StartBroker({}, 2, live);
  Raw q0(port()), q1(port());
  ASSERT_TRUE(q0.Connect("q0"));
  ASSERT_TRUE(q1.Connect("q1"));
  ASSERT_TRUE(q0.Subscribe({{"tr/v1/data/#", 0}}));
  ASSERT_TRUE(q1.Subscribe({{"tr/v1/data/#", 1}}));
  for (int i = 0; i < 3; ++i) {
    auto ev = std::make_shared<datacache::EventMQTTData>(
        datacache::EventMQTTData{.Topic = "tr/v1/data/n" + std::to_string(i), .Payload = "{\"v\":1}"});
    ASSERT_TRUE(live->SendFor(std::move(ev), base::Duration::Seconds(3)));
  }
  for (int i = 0; i < 3; ++i) {
    auto a = q0.NextOf(Type::Publish);
    auto b = q1.NextOf(Type::Publish);
    ASSERT_TRUE(a && b) << i;
    EXPECT_EQ(a->topic, "tr/v1/data/n" + std::to_string(i));
    EXPECT_EQ(a->qos, 0);
    EXPECT_EQ(b->qos, 1);
    EXPECT_NE(b->id, 0);
    EXPECT_EQ(b->payload, "{\"v\":1}");
  }

  // The data cache keeps offering while the broker stops: Stop still returns, and nobody takes the
  // queue afterwards.
  std::atomic<bool> done{false};
  std::thread offer([&] {
    while (!done.load()) {
      (void)live->SendFor(std::make_shared<datacache::EventMQTTData>(datacache::EventMQTTData{.Topic = "tr/v1/data/x"}),
                          base::Duration::Milliseconds(20));
    }
  });
  auto stopped = std::async(std::launch::async, [&] { return broker_->Stop().has_value(); });
  bool in_time = stopped.wait_for(10s) == std::future_status::ready;
  done = true;
  offer.join();
  ASSERT_TRUE(in_time);
  EXPECT_TRUE(stopped.get());
  EXPECT_FALSE(live->SendFor(std::make_shared<datacache::EventMQTTData>(), base::Duration::Milliseconds(50)));
  broker_.reset();
}

// Publications through the real bridge and normaliser.
class BridgedBrokerTest : public BrokerTest {
 protected:
  void SetUp() override {
    flags::Get().AppDir = dir_;
    queue_ = std::make_shared<bridge::MsgChan>(64);
    readings_ = path_.PublisherOn(queue_);
  }
  void TearDown() override {
    BrokerTest::TearDown();
    broker_.reset();  // its bridge publishes through path_
    readings_.reset();
    while (queue_->TryReceive()) {
    }
  }
  // "device: k=v ..." of the next reading, "none" when none comes within `wait`. The reading is taken as
  // written, which lets its publication be acknowledged.
  std::string NextReading(base::Duration wait = base::Duration::Seconds(3)) {
    auto m = queue_->ReceiveFor(wait);
    if (!m) return "none";
    (*m)->ack.Done();
    std::map<std::string, std::string> data;
    for (const auto& [k, v] : (*m)->DataMap) data[k] = platform::text::FormatValue(v);
    std::string out = (*m)->GetCtxString(msg::kCtxDeviceID, "?") + ":";
    for (const auto& [k, v] : data) out += " " + k + "=" + v;
    msg::PutMsg(std::move(*m));
    return out;
  }
  platform::testing::TempDir tmp_{"broker"};
  std::string dir_ = tmp_.Path();
  std::shared_ptr<bridge::MsgChan> queue_;
  // The device registry and the normaliser the publications go through.
  datacollectors::processor::testing::TestDataPath path_;
};

TEST_F(BridgedBrokerTest, PublicationsBecomeReadings) {
  StartBroker();
  Raw pub(port()), sub(port());
  ASSERT_TRUE(pub.Connect("dev9"));
  ASSERT_TRUE(sub.Connect("sub"));
  ASSERT_TRUE(sub.Subscribe({{"d/2", 2}, {"d/3", 2}}));

  pub.Publish("d/1", R"({"temp":1,"ts":"2024-05-01T12:00:00+0200"})", 1, false, 5);
  EXPECT_EQ(NextReading(), "dev9: temp=1");
  EXPECT_TRUE(pub.NextOf(Type::Puback));

  // QoS 2, resent before PUBREL: one reading, one delivery.
  pub.Publish("d/2", R"({"deviceID":"q2","v":2})", 2, false, 7);
  pub.Publish("d/2", R"({"deviceID":"q2","v":2})", 2, false, 7, true);
  EXPECT_EQ(NextReading(), "q2: deviceID=q2 v=2");
  EXPECT_TRUE(pub.NextOf(Type::Pubrec));
  pub.Send(Packet{.type = Type::Pubrel, .qos = 1, .id = 7});
  EXPECT_TRUE(pub.NextOf(Type::Pubcomp));
  EXPECT_EQ(NextReading(base::Duration::Milliseconds(200)), "none");

  // Not a JSON object: no reading, still delivered and acknowledged.
  pub.Publish("d/3", "21.5", 1, false, 8);
  EXPECT_TRUE(pub.NextOf(Type::Puback));
  auto got = sub.NextOf(Type::Publish);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->topic, "d/2");
  got = sub.NextOf(Type::Publish);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, "21.5");
  EXPECT_EQ(NextReading(base::Duration::Milliseconds(200)), "none");

  // An id-less client's readings belong to its address.
  Raw anon(port());
  ASSERT_TRUE(anon.Connect(""));
  anon.Publish("d/4", R"({"v":4})", 1, false, 1);
  EXPECT_EQ(NextReading(), "127_0_0_1: v=4");  // the normaliser's form of the address
  EXPECT_TRUE(anon.NextOf(Type::Puback));
}

// A PUBACK or PUBREC says the reading is written: none goes out before that, they go out in the order of
// the publications, and a reading lost on the way closes the publisher instead, which then publishes it
// again.
TEST_F(BridgedBrokerTest, AnAcknowledgementWaitsForItsReadingInOrder) {
  StartBroker();
  Raw pub(port());
  ASSERT_TRUE(pub.Connect("dev9"));
  pub.Publish("d/1", R"({"v":1})", 1, false, 5);
  pub.Publish("d/1", R"({"v":2})", 2, false, 6);
  auto first = queue_->ReceiveFor(base::Duration::Seconds(3));
  auto second = queue_->ReceiveFor(base::Duration::Seconds(3));
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(pub.Next(300ms)) << "nothing acknowledged before it is written";
  (*second)->ack.Done();
  EXPECT_FALSE(pub.Next(300ms)) << "the second waits for the first";
  (*first)->ack.Done();
  auto ack = pub.Next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->type, Type::Puback);
  EXPECT_EQ(ack->id, 5);
  ack = pub.Next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->type, Type::Pubrec);
  EXPECT_EQ(ack->id, 6);

  pub.Publish("d/1", R"({"v":3})", 1, false, 7);
  auto lost = queue_->ReceiveFor(base::Duration::Seconds(3));
  ASSERT_TRUE(lost);
  msg::PutMsg(std::move(*lost));
  EXPECT_TRUE(pub.ClosedWithin(3000ms));
}

}  // namespace
}  // namespace vaxo::datacollectors::mqttbroker
