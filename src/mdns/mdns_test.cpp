#include "mdns/mdns.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "mdns/lib/mdns/dns_message.h"
#include "platform/kvdb/kvdb.h"
#include "platform/net/test_netns.h"
#include "platform/testing/tempdir.h"
#include "rlog/rlog.h"

namespace vaxo::mdns {
namespace {

namespace fs = std::filesystem;
namespace dns = lib::mdns;
namespace nstest = platform::net::testing;
using platform::base::Duration;
using platform::chan::FakeClock;
using platform::net::IPv4;
using platform::net::RecvStatus;
using platform::net::UdpSocket;

TEST(MdnsTest, AddressListsChangeOnlyInContent) {
  struct Case {
    std::vector<std::string> a, b;
    bool changed;
  } cases[] = {
      {{"10.0.0.2", "192.168.1.5"}, {"192.168.1.5", "10.0.0.2"}, false},
      {{"10.0.0.2", "192.168.1.5"}, {"10.0.0.2", "192.168.1.5", "10.0.0.3"}, true},
      {{"10.0.0.2", "10.0.0.2"}, {"10.0.0.2", "10.0.0.3"}, true},
      {{"10.0.0.2"}, {"10.0.0.3"}, true},
      {{}, {}, false},
      {{}, {"10.0.0.2"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasIPsChanged(c.a, c.b), c.changed);
    EXPECT_EQ(hasIPsChanged(c.b, c.a), c.changed);
  }
}

// Lines users see (info, warning, error), as they reach the error-event store.
class LogLines {
 public:
  LogLines() {
    rlog::Initialize({});
    rlog::SetEventStoreWriter([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      return platform::base::Ok();
    });
  }
  ~LogLines() { rlog::SetEventStoreWriter(nullptr); }
  bool Has(std::string_view text) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A Beacon with its own settings store (defaults written), clock, Service and listener.
class BeaconTest : public testing::Test {
 protected:
  void SetUp() override {
    auto db = platform::kvdb::DB::Open(dir_.File("trvaxo.dat"));
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    ASSERT_TRUE(settings_.Initialize(db_, true));
    beacon_ = std::make_unique<Beacon>(Beacon::Options{&settings_, &clock_, &service_, &listener_});
  }
  void TearDown() override {
    beacon_.reset();
    db_.reset();
  }

  // Runs `f` while moving the fake clock, so that the restart pause passes.
  template <class F>
  auto Stepping(F f) {
    auto fut = std::async(std::launch::async, f);
    while (fut.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
      clock_.Advance(Duration::Milliseconds(250));
    }
    return fut.get();
  }
  std::string Init(int port = 9123) {
    return Stepping([&] { return beacon_->Initialize(port).value(); });
  }

  platform::testing::TempDir dir_{"mdns"};
  std::shared_ptr<platform::kvdb::DB> db_;
  configs::Store settings_;
  FakeClock clock_;
  dns::Service service_;
  lib::discovery::Listener listener_;
  std::unique_ptr<Beacon> beacon_;
};

// The addresses that an A query for `name` gets, or nothing within a short wait.
std::optional<std::vector<IPv4>> AskAddress(std::string_view name, Duration wait = Duration::Seconds(5)) {
  auto sock = UdpSocket::Open({});
  if (!sock) return std::nullopt;
  dns::Message q;
  q.header.id = 0x3131;
  q.questions.push_back({*dns::Name::Parse(name), dns::kTypeA, dns::kClassIN});
  if (!sock->SendTo(*dns::Pack(q), {dns::kGroup, dns::kPort})) return std::nullopt;
  dns::Bytes buf(9000);
  const auto end = std::chrono::steady_clock::now() + wait.Chrono();
  while (std::chrono::steady_clock::now() < end) {
    auto r = sock->Receive(buf, Duration::Milliseconds(100));
    if (r.status != RecvStatus::kData) continue;
    auto m = dns::Unpack(std::span<const uint8_t>(buf.data(), r.size));
    if (!m || m->header.id != 0x3131) continue;
    std::vector<IPv4> out;
    for (const auto& a : m->answers) {
      if (auto* ip = std::get_if<IPv4>(&a.data)) out.push_back(*ip);
    }
    return out;
  }
  return std::nullopt;
}

std::string AskDiscovery(uint16_t port) {
  auto sock = UdpSocket::Open({.address = IPv4::Of(127, 0, 0, 1)});
  if (!sock) return "";
  std::string_view q = lib::discovery::kQuery;
  if (!sock->SendTo({reinterpret_cast<const uint8_t*>(q.data()), q.size()}, {IPv4::Of(127, 0, 0, 1), port})) return "";
  uint8_t buf[2048];
  auto r = sock->Receive(buf, Duration::Seconds(5));
  return r.status == RecvStatus::kData ? std::string(reinterpret_cast<const char*>(buf), r.size) : "";
}

// Nothing listens on the UDP port when it can be bound.
bool PortFree(uint16_t port) { return UdpSocket::Open({.port = port}).has_value(); }

TEST_F(BeaconTest, StartsBothFromTheDefaultsAndStopsThem) {
  VAXO_IN_TEST_NETNS();
  EXPECT_EQ(Init(), "trvaxo.local");
  auto addrs = AskAddress("trvaxo.local.");
  ASSERT_TRUE(addrs);
  EXPECT_EQ(*addrs, std::vector<IPv4>{nstest::kLanAddress});
  EXPECT_NE(AskDiscovery(9125).find("\"port\":9123"), std::string::npos);

  types::ServiceStatus want{"mDNS Beacon", true, true, "Healthy", "http://trvaxo.local:9123",
                            {{"mDNS Enabled", "true"},
                             {"mDNS Running", "true"},
                             {"UDP Discovery Enabled", "true"},
                             {"UDP Discovery Running", "true"},
                             {"Instance Name", "trvaxo"}}};
  EXPECT_EQ(beacon_->GetStatus(), want);
  EXPECT_EQ(beacon_->Announced(), (Announcement{.mdns_on = true, .mdns_running = true, .instance = "trvaxo",
                                                .web_port = 9123, .discovery_on = true, .discovery_running = true,
                                                .discovery_port = 9125}));

  beacon_->Stop();
  EXPECT_EQ(beacon_->Announced(), (Announcement{.instance = "trvaxo", .web_port = 9123}));
  EXPECT_FALSE(AskAddress("trvaxo.local.", Duration::Milliseconds(300)));
  EXPECT_TRUE(PortFree(9125));
  auto s = beacon_->GetStatus();
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Health, "Critical");  // still enabled in the settings
  EXPECT_EQ(s.Info, "Service failed to start");

  // A restart in the same process, as the shell's restart does it.
  EXPECT_EQ(Init(), "trvaxo.local");
  EXPECT_TRUE(AskAddress("trvaxo.local."));
  EXPECT_NE(AskDiscovery(9125), "");
  beacon_->Stop();
  EXPECT_EQ(clock_.Waiters(), 0u);  // the watch ended with it
}

TEST_F(BeaconTest, SettingsShapeWhatStarts) {
  VAXO_IN_TEST_NETNS();
  // Another domain shows in the returned name and the status; the DNS names stay in .local.
  settings_.SetString("mdns", "HostName", "Plant7");
  settings_.SetString("mdns", "Domain", "lan");
  settings_.SetInt("mdns", "UDPDiscoveryPort", 0);
  EXPECT_EQ(Init(8080), "Plant7.lan");
  EXPECT_TRUE(AskAddress("plant7.local."));
  EXPECT_NE(AskDiscovery(9125).find("\"name\":\"Plant7\""), std::string::npos);  // port 0 means 9125
  EXPECT_EQ(beacon_->GetStatus().Info, "http://Plant7.lan:8080");

  // Discovery off: only mDNS runs.
  settings_.SetBool("mdns", "UDPDiscoveryEnabled", false);
  EXPECT_EQ(Init(8080), "Plant7.lan");
  EXPECT_TRUE(PortFree(9125));
  EXPECT_EQ(beacon_->GetStatus().Details["UDP Discovery Running"], "false");
  EXPECT_FALSE(beacon_->Announced().discovery_on);
}

TEST_F(BeaconTest, DisabledStartsNothing) {
  settings_.SetBool("mdns", "Enabled", false);
  EXPECT_EQ(Init(), "");
  auto s = beacon_->GetStatus();
  EXPECT_FALSE(s.Running);
  EXPECT_TRUE(s.Enabled);  // discovery is still switched on in the settings
  EXPECT_EQ(s.Info, "Service failed to start");
  settings_.SetBool("mdns", "UDPDiscoveryEnabled", false);
  s = beacon_->GetStatus();
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.Health, "Healthy");
  EXPECT_EQ(s.Info, "Disabled");
  EXPECT_FALSE(beacon_->Announced().mdns_on);
  EXPECT_FALSE(beacon_->Announced().discovery_on);
}

TEST_F(BeaconTest, MissingSettingsTakeTheirFallbacks) {
  VAXO_IN_TEST_NETNS();
  db_->Close();  // every read now fails
  EXPECT_EQ(Init(), "trvaxo.local");  // mDNS on, discovery off
  EXPECT_TRUE(AskAddress("trvaxo.local."));
  EXPECT_TRUE(PortFree(9125));
}

TEST_F(BeaconTest, FailureToStartIsReportedNotReturned) {
  VAXO_IN_TEST_NETNS();
  LogLines log;
  nstest::Ip({"link", "set", nstest::kLanInterface, "down"});
  settings_.SetBool("mdns", "UDPDiscoveryEnabled", false);
  auto name = Stepping([&] { return beacon_->Initialize(9123); });
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "");
  EXPECT_TRUE(log.Has("Failed to start mDNS service: mdns: no active, non-loopback IPv4 addresses found, VAXO will be "
                      "accessible via IP address"));
  auto s = beacon_->GetStatus();
  EXPECT_EQ(s.Health, "Critical");
  EXPECT_EQ(s.Info, "Service failed to start");
  EXPECT_TRUE(beacon_->Announced().mdns_on);
  EXPECT_FALSE(beacon_->Announced().mdns_running);
}

TEST_F(BeaconTest, OverlappingInitializeReturnsAtOnceAndStopCancelsAPendingOne) {
  VAXO_IN_TEST_NETNS();
  ASSERT_EQ(Init(), "trvaxo.local");
  ASSERT_TRUE(clock_.AwaitWaiters(1, Duration::Seconds(10)));  // the watch waits for its first tick
  // Initializing a running beacon stops it and waits in the restart pause (the fake clock does not move by
  // itself): the watch and that pause are then the clock's two waiters.
  auto first = std::async(std::launch::async, [&] { return beacon_->Initialize(9123).value(); });
  ASSERT_TRUE(clock_.AwaitWaiters(2, Duration::Seconds(10)));
  EXPECT_EQ(beacon_->Initialize(9123).value(), "");  // at once, with the first one still waiting
  beacon_->Stop();
  // Stop ends the pause: the first one returns without starting anything.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(first.get(), "");
  EXPECT_FALSE(beacon_->GetStatus().Running);
  EXPECT_EQ(clock_.Waiters(), 0u);  // no watch task either
}

TEST_F(BeaconTest, WatchRestartsWhenTheAddressesChange) {
  VAXO_IN_TEST_NETNS();
  LogLines log;
  ASSERT_EQ(Init(), "trvaxo.local");
  ASSERT_TRUE(clock_.AwaitWaiters(1, Duration::Seconds(10)));  // the watch waits for its first tick

  nstest::Ip({"addr", "add", "192.0.2.11/24", "dev", nstest::kLanInterface});
  clock_.Advance(kWatchInterval);
  // The watch re-initialises in its own task; move the clock through its pause until the answers carry
  // the new address.
  std::vector<IPv4> want = {nstest::kLanAddress, IPv4::Of(192, 0, 2, 11)};
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    clock_.Advance(Duration::Milliseconds(250));
    auto addrs = AskAddress("trvaxo.local.", Duration::Milliseconds(50));
    seen = addrs && *addrs == want;
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(log.Has("Network change detected (IPs: [192.0.2.10] -> [192.0.2.10 192.0.2.11]). Re-initializing mDNS..."));
  beacon_->Stop();
  EXPECT_EQ(clock_.Waiters(), 0u);
}

}  // namespace
}  // namespace vaxo::mdns
