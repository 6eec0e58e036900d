#include "devicemgr/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "devicemgr/admin.h"
#include "devicemgr/test_env.h"
#include "platform/chan/chan.h"

namespace vaxo::devicemgr {
namespace {

namespace base = platform::base;
namespace chan = platform::chan;

TEST(DerivedAliasTest, Names) {
  struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"AA:01", "AA_01"},
      {"temp.1", "temp_1"},
      {"x\u00b0", "x_"},          // one character, two bytes
      {"a\xff" "b", "a_b"},       // an undecodable byte counts as one character
      {"ab-1_X", ""},             // nothing to change
      {"", ""},
      {"\u6e29\u5ea6 1", "___1"},
  };
  for (const auto& c : cases) EXPECT_EQ(DerivedAlias(c.name), c.want) << c.name;
}

TEST_F(RegistryTest, RegisterDeviceMakesADiscoveredDevice) {
  auto rec = RegisterDevice("AA:01");
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)->DeviceID, "AA:01");
  EXPECT_EQ((*rec)->Alias, "AA_01");
  EXPECT_EQ((*rec)->ID.size(), 20u);
  EXPECT_TRUE((*rec)->IsEnabled);
  EXPECT_FALSE((*rec)->IsRegistered);
  EXPECT_EQ((*rec)->CreatedAt, clock_->Now().UnixSec());
  EXPECT_EQ(GetDevice("AA:01"), *rec);
  EXPECT_EQ(*RegisterDevice("AA:01"), *rec);
}

TEST_F(RegistryTest, ConcurrentRegistrationsEndWithOneRecord) {
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<DeviceRecord>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([this, &got, i] { got[static_cast<size_t>(i)] = *RegisterDevice("new-one"); });
    }
  }
  for (const auto& rec : got) EXPECT_EQ(rec, got[0]);
}

TEST_F(RegistryTest, LookupPrefersTheIdentifier) {
  Add(R"({"deviceId":"other","alias":"pantry"})");
  Add(R"({"deviceId":"kitchen"})");
  Add(R"({"deviceId":"cellar","alias":"wine"})");
  EXPECT_EQ(GetDeviceByIDOrAlias("kitchen")->DeviceID, "kitchen");
  EXPECT_EQ(GetDeviceByIDOrAlias("wine")->DeviceID, "cellar");
  EXPECT_EQ(GetDevice("wine"), nullptr);
  EXPECT_EQ(GetDeviceByIDOrAlias("nobody"), nullptr);
}

TEST_F(RegistryTest, RestartKeepsRegisteredDevicesOnly) {
  Add(R"({"deviceId":"reg","isEnabled":true,"metrics":{"t":{"expression":"value * 2"}}})");
  Discover("disc", {"t"});
  auto reg = GetDevice("reg");
  reg->SetLastError("boom");
  UpdateLastSeen("reg", 1700000000);
  // A stored record that is not registered is removed at the next start.
  auto node = db_->From("devicemgr");
  DeviceRecord stale;
  stale.ID = "stale-record-id";
  stale.DeviceID = "stale";
  ASSERT_TRUE(node->Save(stale));

  Restart();
  auto back = GetDevice("reg");
  ASSERT_NE(back, nullptr);
  EXPECT_NE(back, reg);
  EXPECT_EQ(back->GetLastError(), "");
  EXPECT_EQ(back->GetLastSeen(), 0);
  ASSERT_NE(back->Metrics.at("t").GetProgram(), nullptr);  // expressions compiled again
  EXPECT_EQ(GetDevice("disc"), nullptr);
  EXPECT_EQ(GetDevice("stale"), nullptr);
  EXPECT_FALSE(node->Get<DeviceRecord>(std::string("stale-record-id")));
  EXPECT_NE(ReadExport().find("\"deviceId\": \"reg\""), std::string::npos);
}

TEST_F(RegistryTest, RegisterMetricStoresRegisteredDevicesOnly) {
  Add(R"({"deviceId":"r"})");
  auto rec = GetDevice("r");
  {
    std::unique_lock lock(rec->GetLock());
    ASSERT_TRUE(RegisterMetricForRecord(*rec, "Timedout", "bool"));
    ASSERT_TRUE(RegisterMetricForRecord(*rec, "Timedout", "number"));  // already there: kept
  }
  EXPECT_EQ(rec->Metrics.at("Timedout").Type, "bool");
  Discover("d", {"m.1"});
  Restart();
  EXPECT_EQ(GetDevice("r")->Metrics.at("Timedout").Type, "bool");
  EXPECT_EQ(GetDevice("d"), nullptr);
}

// The activity time-out: the registry's sweep runs every 10 s of the fake clock; each Tick moves the
// clock one period and waits until that sweep has run.
class TimeoutTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    publish_timeout = [this](msg::MsgPtr m, std::stop_token) { reports_.Send(std::move(m)); };
    ASSERT_TRUE(clock_->AwaitWaiters(1, base::Duration::Seconds(10)));  // the sweep waits for its first tick
  }
  void TearDown() override {
    while (reports_.TryReceive()) {
    }
    RegistryTest::TearDown();
  }

  void Tick(int periods = 1) {
    for (int i = 0; i < periods; ++i) {
      Registry* reg = reg_.get();
      const uint64_t before = reg->TimeoutSweeps();
      // The sweep counts itself before it arms its next tick: a step taken before that tick is armed
      // would pass it by (a fake timer armed in the past fires only on the next step).
      ASSERT_TRUE(clock_->AwaitWaiters(1, base::Duration::Seconds(10)));
      clock_->Advance(base::Duration::Seconds(10));
      ASSERT_TRUE(Eventually([&] { return reg->TimeoutSweeps() > before; }));
    }
  }

  // The report of the last sweep, if there was one.
  std::optional<msg::MsgPtr> Report() { return reports_.TryReceive(); }
  // Whether a report is waiting (it is returned to the pool).
  bool Reported() {
    auto m = reports_.TryReceive();
    if (m) msg::PutMsg(std::move(*m));
    return m.has_value();
  }

  chan::Chan<msg::MsgPtr> reports_{16};
};

TEST_F(TimeoutTest, SilentDeviceIsReportedEveryPeriod) {
  Add(R"({"deviceId":"w","alias":"wx","isEnabled":true,"timeout":60})");  // armed at 0 s
  Tick(6);
  EXPECT_FALSE(Reported()) << "reported at 60 s, not after it";
  Tick();
  auto m = Report();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Opcode, msg::kOpData);
  EXPECT_EQ((*m)->SrcID, 10);
  EXPECT_EQ((*m)->CtxMap.at("DeviceID"), base::Value("w"));
  EXPECT_EQ((*m)->CtxMap.at("DataCollectorName"), base::Value("System"));
  EXPECT_EQ((*m)->CtxMap.at("Timestamp"), base::Value(clock_->Now().UTC()));
  EXPECT_EQ((*m)->DataMap, (msg::ValueTable{{"Timedout", true}}));
  msg::PutMsg(std::move(*m));
  // Re-armed at 70 s: reported again at 140 s.
  Tick(6);
  EXPECT_FALSE(Reported());
  Tick();
  ASSERT_TRUE(Reported());
}

TEST_F(TimeoutTest, ActivityPushesTheTimeoutBack) {
  Add(R"({"deviceId":"w","isEnabled":true,"timeout":30})");
  Tick(2);
  UpdateLastSeen("w", 1700000000);  // at 20 s: expires at 50 s
  EXPECT_EQ(GetDevice("w")->GetLastSeen(), 1700000000);
  Tick(3);
  EXPECT_FALSE(Reported());
  Tick();
  EXPECT_TRUE(Reported());
}

TEST_F(TimeoutTest, DisabledOrDeletedDevicesAreNotReported) {
  Add(R"({"deviceId":"off","isEnabled":true,"timeout":10})");
  Add(R"({"deviceId":"gone","isEnabled":true,"timeout":10})");
  Add(R"({"deviceId":"zero","isEnabled":true,"timeout":10})");
  EXPECT_EQ(HandleDisableDevice("off").status, 200);
  EXPECT_EQ(HandleDeleteDevice("gone").status, 200);
  EXPECT_EQ(HandleSaveDevice("zero", R"({"isEnabled":true,"timeout":0})").status, 200);
  UpdateLastSeen("off", 1);  // activity of a disabled device arms nothing
  Tick(3);
  EXPECT_FALSE(Reported());

  EXPECT_EQ(HandleEnableDevice("off").status, 200);  // arms it again
  Tick(2);
  auto m = Report();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->CtxMap.at("DeviceID"), base::Value("off"));
  msg::PutMsg(std::move(*m));
  EXPECT_FALSE(Reported());
}

TEST_F(TimeoutTest, RestartArmsStoredTimeoutsOnce) {
  Add(R"({"deviceId":"w","isEnabled":true,"timeout":10})");
  Restart();  // the previous registry and its sweep are gone
  ASSERT_TRUE(clock_->AwaitWaiters(1, base::Duration::Seconds(10)));
  Tick(2);
  ASSERT_TRUE(Reported());
  EXPECT_FALSE(Reported());
  EXPECT_EQ(clock_->Waiters(), 1u);
}

}  // namespace
}  // namespace vaxo::devicemgr
