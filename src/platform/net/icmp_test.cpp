/*
 * Tests the echo code on packets built by hand and on live loopback pings. The parsing test wraps
 * ICMP bytes in a minimal IPv4 header, since a raw IPv4 socket delivers both, then damages one
 * property at a time. The live tests need the right to open raw sockets and skip themselves
 * without it. The resolver test swaps a slot shared by the whole process, so it puts the system's
 * resolver back before it ends.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/net/icmp.h"

namespace vaxo::platform::net {
namespace {

using base::Duration;

// A datagram as a raw socket hands it over: a 20-byte IPv4 header from `from`, then `icmp`.
std::vector<uint8_t> WithIPHeader(IPv4 from, std::vector<uint8_t> icmp) {
  // The bytes not set below stay zero, the header checksum included, so the good packet parses
  // only as long as ParseEchoReply does not check that field.
  std::vector<uint8_t> p(20);
  // Version 4 in the high half, and a header length of 5 words of 4 bytes, 20 in all, in the low
  // half.
  p[0] = 0x45;
  size_t total = 20 + icmp.size();
  // The total length is big-endian and covers header and ICMP part: 4 payload bytes give 20 + 8 +
  // 4 = 32.
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 64;
  p[9] = 1;  // ICMP
  std::memcpy(&p[12], from.bytes.data(), 4);
  p.insert(p.end(), icmp.begin(), icmp.end());
  return p;
}

std::vector<uint8_t> Reply(uint16_t id, uint16_t seq, std::vector<uint8_t> payload) {
  auto pkt = BuildEchoRequest(id, seq, payload);
  // Type 0 turns the request into a reply. The checksum covers the type, so the request's own sum
  // no longer holds.
  pkt[0] = 0;
  // The checksum field must be zero while the sum is taken, or the old value would be summed into
  // the new one.
  pkt[2] = pkt[3] = 0;
  uint16_t sum = Checksum(pkt);
  pkt[2] = static_cast<uint8_t>(sum >> 8);
  pkt[3] = static_cast<uint8_t>(sum);
  return pkt;
}

bool CanOpenRaw() {
  int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) return false;
  close(fd);
  return true;
}

TEST(ICMPTest, ParseEchoReplyTakesOnlyWellFormedReplies) {
  const IPv4 lo = IPv4::Of(127, 0, 0, 1);
  auto good = WithIPHeader(lo, Reply(0x1234, 7, {1, 2, 3, 4}));
  auto r = ParseEchoReply(good);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->from, lo);
  EXPECT_EQ(r->id, 0x1234);
  EXPECT_EQ(r->seq, 7);
  EXPECT_EQ(r->payload.size(), 4u);

  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
  };
  auto request = WithIPHeader(lo, BuildEchoRequest(1, 1, {}));
  auto bad_sum = good;
  // The last payload byte goes from 4 to 0xFB after the sum was taken, while all lengths stay
  // right.
  bad_sum.back() ^= 0xFF;
  auto cut = good;
  // The header still announces 32 bytes but only 31 are there.
  cut.pop_back();
  auto long_ihl = good;
  long_ihl[0] = 0x4F;  // 60-byte header in a 32-byte datagram
  auto not_icmp = good;
  not_icmp[9] = 17;
  auto v6 = good;
  // Only the version becomes 6; the header length stays 5, so the version check alone has to
  // refuse it.
  v6[0] = 0x65;
  std::vector<Case> cases = {
      {"empty", {}},           {"an echo request", request}, {"bad checksum", bad_sum},
      {"cut datagram", cut},   {"header past the end", long_ihl}, {"not ICMP", not_icmp},
      {"not IPv4", v6},        {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 20)},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseEchoReply(c.packet)) << c.name;
}

TEST(ICMPTest, ResolverSlotIsUsedAndDottedQuadsNeedNoLookup) {
  EXPECT_EQ(ResolveIPv4("127.0.0.1")->String(), "127.0.0.1");
  SetResolver([](std::string_view host) -> base::Result<IPv4> {
    if (host == "box") return IPv4::Of(127, 0, 0, 9);
    return base::Fail("no such host");
  });
  EXPECT_EQ(ResolveIPv4("box")->String(), "127.0.0.9");
  EXPECT_FALSE(ResolveIPv4("elsewhere"));
  SetResolver(nullptr);
}

TEST(ICMPTest, EchoToLoopbackReportsOneReply) {
  if (!CanOpenRaw()) GTEST_SKIP() << "no raw socket rights";
  Echo echo(IPv4::Of(127, 0, 0, 1));
  int replies = 0;
  Duration rtt;
  ASSERT_TRUE(echo.Run([&](Duration d) {
    ++replies;
    rtt = d;
  }));
  EXPECT_EQ(replies, 1);
  EXPECT_GT(rtt.ns, 0);
  EXPECT_LT(rtt, Duration::Seconds(1));
}

// Every raw socket sees every reply: each run must take its own only.
TEST(ICMPTest, ConcurrentRunsNeverTakeEachOthersReplies) {
  if (!CanOpenRaw()) GTEST_SKIP() << "no raw socket rights";
  constexpr int kRuns = 8;
  std::vector<std::unique_ptr<Echo>> echoes;
  for (int i = 0; i < kRuns; ++i) echoes.push_back(std::make_unique<Echo>(IPv4::Of(127, 0, 0, 1)));
  std::atomic<int> total{0};
  std::vector<int> counts(kRuns);
  {
    // A jthread joins when destroyed, so leaving this block waits for every run before the counts
    // are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kRuns; ++i) {
      threads.emplace_back([&, i] {
        for (int k = 0; k < 3; ++k) {
          ASSERT_TRUE(echoes[i]->Run([&](Duration) {
            // Run calls back on its own thread, so counts[i] has a single writer and can be a
            // plain int; total is shared by all threads and must be atomic.
            ++counts[i];
            ++total;
          }));
        }
      });
    }
  }
  EXPECT_EQ(total.load(), kRuns * 3);
  for (int i = 0; i < kRuns; ++i) EXPECT_EQ(counts[i], 3) << i;
}

TEST(ICMPTest, NoReplyEndsAfterTheWaitWithoutFailing) {
  if (!CanOpenRaw()) GTEST_SKIP() << "no raw socket rights";
  // An address of the loopback range that nothing answers for would still be answered by the host's
  // loopback device; a stop request instead ends the wait early and is no failure.
  std::stop_source stop;
  // Requested before Run starts, so the token is already stopped on entry and no timing between
  // threads is involved.
  stop.request_stop();
  Echo echo(IPv4::Of(127, 0, 0, 1));
  int replies = 0;
  EXPECT_TRUE(echo.Run([&](Duration) { ++replies; }, Duration::Seconds(1), stop.get_token()));
  EXPECT_EQ(replies, 0);
}

}  // namespace
}  // namespace vaxo::platform::net
