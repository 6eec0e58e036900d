// The Service on real sockets, each test in a network namespace of its own.
#include "mdns/lib/mdns/service.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <chrono>
#include <functional>
#include <optional>

#include "platform/net/test_netns.h"
#include "mdns/lib/mdns/test_util.h"

namespace vaxo::mdns::lib::mdns {
namespace {

using platform::base::Duration;
using platform::net::Endpoint;
using platform::net::IPv4;
using platform::net::RecvStatus;
using platform::net::UdpSocket;
namespace nstest = platform::net::testing;

using test_util::N;

// A querier or a listener on the group, as another machine's resolver would be.
struct Peer {
  UdpSocket sock;

  // A querier on a port of its own (a "legacy" resolver such as dig).
  static Peer Querier() {
    auto s = UdpSocket::Open({});
    EXPECT_TRUE(s) << s.error().Text();
    return Peer{std::move(*s)};
  }
  // A listener on 224.0.0.251:5353 that sees what is multicast.
  static Peer Listener() {
    auto s = UdpSocket::Open({.address = kGroup, .port = kPort, .reuse_address = true});
    EXPECT_TRUE(s) << s.error().Text();
    EXPECT_TRUE(s->JoinGroup(kGroup));
    return Peer{std::move(*s)};
  }

  void Ask(uint16_t id, const Name& name, uint16_t type) {
    Message q;
    q.header.id = id;
    q.questions.push_back({name, type, kClassIN});
    auto wire = Pack(q);
    ASSERT_TRUE(wire);
    ASSERT_TRUE(sock.SendTo(*wire, {kGroup, kPort}));
  }

  // The first response that `want` accepts, waiting up to `limit`.
  std::optional<Message> WaitFor(const std::function<bool(const Message&)>& want,
                                 Duration limit = Duration::Seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit.Chrono();
    Bytes buf(9000);
    while (std::chrono::steady_clock::now() < end) {
      auto r = sock.Receive(buf, Duration::Milliseconds(100));
      if (r.status != RecvStatus::kData) continue;
      auto m = Unpack(std::span<const uint8_t>(buf.data(), r.size));
      if (m && m->header.response && want(*m)) return *m;
    }
    return std::nullopt;
  }

  // Every response that arrives until the line has been quiet for a moment.
  std::vector<Message> Drain() {
    std::vector<Message> out;
    Bytes buf(9000);
    for (;;) {
      auto r = sock.Receive(buf, Duration::Milliseconds(300));
      if (r.status != RecvStatus::kData) return out;
      auto m = Unpack(std::span<const uint8_t>(buf.data(), r.size));
      if (m && m->header.response) out.push_back(*m);
    }
  }
};

bool HasRecord(const std::vector<Record>& list, uint16_t type, const Name& name) {
  for (const auto& r : list) {
    if (r.type == type && r.name.EqualFold(name)) return true;
  }
  return false;
}

TEST(ServiceTest, AnswersAddressQueriesForItsNameWithTheNamespaceAddresses) {
  VAXO_IN_TEST_NETNS();
  nstest::Ip({"addr", "add", "192.0.2.11/24", "dev", nstest::kLanInterface});
  Service svc;
  ASSERT_TRUE(svc.Start("TrVaxo", 9123));
  Peer q = Peer::Querier();
  q.Ask(0x5151, N("TRVAXO.local."), kTypeA);
  auto m = q.WaitFor([](const Message& m) { return m.header.id == 0x5151; });
  ASSERT_TRUE(m) << "no answer to the address query";
  ASSERT_EQ(m->answers.size(), 2u);
  EXPECT_EQ(m->answers[0].data, RData(nstest::kLanAddress));
  EXPECT_EQ(m->answers[1].data, RData(IPv4::Of(192, 0, 2, 11)));
  for (const auto& r : m->answers) {
    EXPECT_EQ(r.name, N("trvaxo.local."));
    EXPECT_EQ(r.ttl, 120u);
  }
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0].name, N("TRVAXO.local."));
  svc.Stop();
}

TEST(ServiceTest, BrowsingForWebServersFindsTheInstanceWithPortAndText) {
  VAXO_IN_TEST_NETNS();
  Service svc;
  ASSERT_TRUE(svc.Start("TrVaxo", 9123));
  Peer q = Peer::Querier();
  // A query sent to the machine's address rather than the group goes unanswered; had it been answered,
  // that answer would come before the one to the query to the group that follows it.
  Message direct;
  direct.header.id = 0x0706;
  direct.questions.push_back({N("_http._tcp.local."), kTypePTR, kClassIN});
  ASSERT_TRUE(q.sock.SendTo(*Pack(direct), {nstest::kLanAddress, kPort}));
  q.Ask(0x0707, N("_http._tcp.local."), kTypePTR);
  auto m = q.WaitFor([](const Message& m) { return m.header.id == 0x0707 || m.header.id == 0x0706; });
  ASSERT_TRUE(m) << "no answer to the browse query";
  ASSERT_EQ(m->header.id, 0x0707);
  const Name inst = N("_http._tcp.local.").Prepend("TrVaxo");
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].data, RData(PTRData{inst}));
  std::optional<SRVData> srv;
  std::optional<TXTData> txt;
  std::vector<IPv4> addrs;
  for (const auto& r : m->additionals) {
    if (auto* s = std::get_if<SRVData>(&r.data)) srv = *s;
    if (auto* t = std::get_if<TXTData>(&r.data)) txt = *t;
    if (auto* a = std::get_if<IPv4>(&r.data)) addrs.push_back(*a);
  }
  ASSERT_TRUE(srv && txt);
  EXPECT_EQ(srv->port, 9123);
  EXPECT_EQ(srv->target, N("trvaxo.local."));
  EXPECT_EQ(txt->entries, (std::vector<std::string>{"product=Trellivox VAXO", "instance=TrVaxo", "path=/"}));
  EXPECT_EQ(addrs, std::vector<IPv4>{nstest::kLanAddress});

  // The SRV target resolves through the host-name responder.
  q.Ask(0x0708, srv->target, kTypeA);
  auto a = q.WaitFor([](const Message& m) { return m.header.id == 0x0708; });
  ASSERT_TRUE(a);
  EXPECT_TRUE(HasRecord(a->answers, kTypeA, srv->target));
}

TEST(ServiceTest, AnnouncesOnStartAndSaysGoodbyeOnStop) {
  if (std::getenv("VAXO_EMULATED") != nullptr) GTEST_SKIP() << "emulation loses the announcement";
  VAXO_IN_TEST_NETNS();
  Peer listener = Peer::Listener();
  Service svc;
  ASSERT_TRUE(svc.Start("TrVaxo", 9123));
  const Name svc_name = N("_http._tcp.local.");
  auto hello = listener.WaitFor([&](const Message& m) {
    return HasRecord(m.answers, kTypePTR, svc_name) && m.answers[0].ttl > 0;
  });
  ASSERT_TRUE(hello) << "no announcement";

  svc.Stop();
  int address_goodbyes = 0, service_goodbyes = 0;
  for (const auto& m : listener.Drain()) {
    for (const auto& r : m.answers) {
      if (r.ttl != 0) continue;
      if (r.type == kTypeA) {
        EXPECT_EQ(r.name, N("trvaxo.local."));
        EXPECT_EQ(r.data, RData(nstest::kLanAddress));
        EXPECT_TRUE(m.questions.empty());
        ++address_goodbyes;
      }
      if (r.type == kTypePTR) ++service_goodbyes;
    }
  }
  EXPECT_EQ(address_goodbyes, 1);
  EXPECT_EQ(service_goodbyes, 1);
  svc.Stop();  // nothing left to stop
  EXPECT_TRUE(listener.Drain().empty());
}

TEST(ServiceTest, StartFailsWithoutAnIPv4Address) {
  VAXO_IN_TEST_NETNS();
  nstest::Ip({"link", "set", nstest::kLanInterface, "down"});
  Service svc;
  auto st = svc.Start("trvaxo", 9123);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "mdns: no active, non-loopback IPv4 addresses found");
}

}  // namespace
}  // namespace vaxo::mdns::lib::mdns
