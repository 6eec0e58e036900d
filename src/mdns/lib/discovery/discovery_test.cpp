/*
 * Tests discovery both over real sockets in a network namespace of its own and with scripted hooks
 * in place of the socket. The socket tests send queries from a client and compare the reply, or
 * bind ports to learn whether a listener has let go of them. The scripted test drives runListener
 * directly, so 25 read errors cost no waiting. The fixed ports and 192.0.2.x addresses rely on
 * that namespace being set up first.
 */
#include "mdns/lib/discovery/discovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>

#include "platform/net/test_netns.h"

namespace vaxo::mdns::lib::discovery {
namespace {

using platform::base::Duration;
using platform::net::Endpoint;
using platform::net::IPv4;
using platform::net::RecvStatus;
using platform::net::UdpSocket;
namespace nstest = platform::net::testing;

// Read from the system as the listener does, so the expected answer fits whatever machine runs the
// test.
std::string Host() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The next datagram on `sock` as text, or "" when none comes in time.
std::string Next(UdpSocket& sock, Duration limit = Duration::Seconds(10)) {
  uint8_t buf[2048];
  auto r = sock.Receive(buf, limit);
  // A timeout and an error both give "", which no expected answer equals.
  if (r.status != RecvStatus::kData) return "";
  return std::string(reinterpret_cast<const char*>(buf), r.size);
}

TEST(DiscoveryTest, AnswersTheExactQueryWithWhereTheWebServerIs) {
  VAXO_IN_TEST_NETNS();
  Listener listener;
  ASSERT_TRUE(listener.StartListener("TrVaxo", 9123, 9125));
  struct Case {
    const char* what;
    IPv4 bind;
    IPv4 to;
    std::string ip;
  } cases[] = {
      {"broadcast on the LAN", IPv4(), IPv4::Of(192, 0, 2, 255), "192.0.2.10"},
      {"to the LAN address", nstest::kLanAddress, nstest::kLanAddress, "192.0.2.10"},
      {"over loopback", IPv4::Of(127, 0, 0, 1), IPv4::Of(127, 0, 0, 1), "127.0.0.1"},
  };
  for (const auto& c : cases) {
    // A new socket per case, so an answer left over from one case cannot be taken for the next
    // one's.
    auto client = UdpSocket::Open({.address = c.bind});
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->SetBroadcast(true));
    const Endpoint server{c.to, 9125};
    // Near misses first: were any of them answered, that answer would arrive before the real one's.
    for (std::string_view miss : {"TRVAXO_DISC?\n", "trvaxo_disc?", " TRVAXO_DISC?", "TRVAXO_DISC", "TRVAXO_DISC!"}) {
      ASSERT_TRUE(client->SendTo(Bytes(miss), server));
    }
    ASSERT_TRUE(client->SendTo(Bytes(kQuery), server)) << c.what;
    EXPECT_EQ(Next(*client), "TRVAXO_DISC!{\"name\":\"TrVaxo\",\"host\":\"" + Host() + "\",\"port\":9123,\"ip\":\"" + c.ip + "\"}")
        << c.what;
  }
}

// Goes through one Listener's life in order: stop while idle, start, move to another port, fail on
// a busy port, fail on a port out of range. Each step builds on the state left by the one before.
TEST(DiscoveryTest, RestartMovesTheListenerAndFailuresAreReported) {
  VAXO_IN_TEST_NETNS();
  Listener listener;
  listener.Stop();  // nothing runs: nothing happens
  ASSERT_TRUE(listener.StartListener("a", 80, 9125));
  ASSERT_TRUE(listener.StartListener("b", 81, 9126));
  // The first port is free again; the second answers.
  EXPECT_TRUE(UdpSocket::Open({.port = 9125}));
  auto client = UdpSocket::Open({.address = IPv4::Of(127, 0, 0, 1)});
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->SendTo(Bytes(kQuery), {IPv4::Of(127, 0, 0, 1), 9126}));
  EXPECT_NE(Next(*client).find("\"name\":\"b\""), std::string::npos);

  // Holds port 9127 until the test ends, so the bind below must fail.
  auto busy = UdpSocket::Open({.port = 9127});
  ASSERT_TRUE(busy);
  auto st = listener.StartListener("c", 80, 9127);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "discovery: listen on :9127: bind: Address already in use");
  // The failed start stopped the listener that ran before it.
  EXPECT_TRUE(UdpSocket::Open({.port = 9126}));
  st = listener.StartListener("c", 80, 70000);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "discovery: resolve addr: address 70000: invalid port");
}

TEST(DiscoveryTest, ReadErrorsNeverStopTheListener) {
  // The script plays 25 errors, then one query; once it is empty the hook reports an interrupt. As
  // stopped() stays false here, that interrupt is what ends the loop.
  std::deque<RecvStatus> script(25, RecvStatus::kError);
  script.push_back(RecvStatus::kData);
  int sleeps = 0, answers = 0;
  ListenerHooks h;
  h.receive = [&](std::span<uint8_t> buf, Duration) {
    platform::net::Received r;
    r.status = script.empty() ? RecvStatus::kInterrupted : script.front();
    if (!script.empty()) script.pop_front();
    if (r.status == RecvStatus::kData) {
      std::copy(kQuery.begin(), kQuery.end(), buf.begin());
      r.size = kQuery.size();
    }
    return r;
  };
  h.stopped = [] { return false; };
  // Returning true means the pause ran its full length; false would end the loop at the first
  // error.
  h.sleep = [&](Duration) { return ++sleeps, true; };
  h.answer = [&](const Endpoint&) { ++answers; };
  runListener(h);
  // One pause per error, and the query after them is still answered.
  EXPECT_EQ(sleeps, 25);
  EXPECT_EQ(answers, 1);
}

TEST(DiscoveryTest, OutboundAddressFallsBackWithoutARoute) {
  VAXO_IN_TEST_NETNS();
  EXPECT_EQ(getOutboundIP({IPv4::Of(192, 0, 2, 50), 5000}), "192.0.2.10");
  // No route to this sender: the first non-loopback address of the machine.
  EXPECT_EQ(getOutboundIP({IPv4::Of(198, 51, 100, 1), 5000}), "192.0.2.10");
  // With the LAN address gone just loopback is left, which the search skips, so the fixed last
  // resort is returned.
  nstest::Ip({"addr", "flush", "dev", nstest::kLanInterface});
  EXPECT_EQ(getOutboundIP({IPv4::Of(198, 51, 100, 1), 5000}), "127.0.0.1");
}

}  // namespace
}  // namespace vaxo::mdns::lib::discovery
