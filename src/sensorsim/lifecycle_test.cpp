// The process's simulator: settings, start and stop, the publishing path through the normaliser, the
// automatic start and the task count across restarts. A fake clock drives the tick task.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "devicemgr/registry.h"
#include "flags/flags.h"
#include "platform/chan/clock.h"
#include "rlog/rlog.h"
#include "sensorsim/config.h"
#include "sensorsim/sensorsim.h"
#include "sensorsim/test_util.h"

namespace vaxo::sensorsim {
namespace {

// The number of this process's threads named `name`.
int ThreadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

class LifecycleTest : public SimulatorFixture {
 protected:
  // Moves the fake clock by `period` once the tick task sleeps, and waits for the tick.
  void TickOnce(Duration period) {
    const uint64_t before = CurrentTicks();
    ASSERT_TRUE(clock_->AwaitWaiters(1, Duration::Seconds(5)));
    clock_->Advance(period);
    ASSERT_TRUE(Eventually([&] { return CurrentTicks() > before; }));
  }

  // The next message of the transform queue (nullptr after 5 s).
  msg::MsgPtr Next() {
    auto m = queue_->ReceiveFor(Duration::Seconds(5));
    return m ? std::move(*m) : nullptr;
  }
};

// Both bounds start; a period outside them fails with the range message, written as duration text, and
// leaves the running simulator as it was.
TEST_F(LifecycleTest, StartBounds) {
  ASSERT_TRUE(StartSimulator(Duration::Milliseconds(100), false));
  struct Case {
    Duration period;
    const char* shown;
  };
  const Case refused[] = {{Duration::Milliseconds(99), "99ms"},
                          {Duration(), "0s"},
                          {Duration::Seconds(61), "1m1s"},
                          {-Duration::Seconds(1), "-1s"}};
  for (const Case& c : refused) {
    auto st = StartSimulator(c.period, false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), std::string("frequency must be between 100ms and 60s, got: ") + c.shown);
    EXPECT_TRUE(IsRunning());
    EXPECT_EQ(GetStatus().frequency, Duration::Milliseconds(100));
  }
  ASSERT_TRUE(StartSimulator(Duration::Seconds(60), false));
  EXPECT_TRUE(IsRunning());
  EXPECT_EQ(GetStatus().frequency, Duration::Seconds(60));
  EXPECT_EQ(GetConfig().FrequencyNs, Duration::Seconds(60).ns);
}

// Every message carries the 27 metrics of one tick, addressed and described as the data path expects,
// stamped in UTC with the tick's time.
TEST_F(LifecycleTest, MessagesCarryOneTick) {
  ASSERT_TRUE(StartSimulator(Duration::Milliseconds(100), false));
  const auto catalogue = GetMetricsInfo();
  for (int i = 0; i < 3; ++i) {
    TickOnce(Duration::Milliseconds(100));
    const Time tickTime = clock_->Now();
    msg::MsgPtr m = Next();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Opcode, 3);
    EXPECT_EQ(m->SrcID, 15);
    EXPECT_EQ(m->DstID, 10);
    EXPECT_EQ(m->DataMap.size(), 27u);
    for (const MetricInfo& info : catalogue) EXPECT_TRUE(m->DataMap.contains(info.Name)) << info.Name;
    EXPECT_EQ(m->CtxMap.at("Length"), base::Value(int64_t{27}));
    EXPECT_EQ(m->CtxMap.at("IsValidRespCh"), base::Value(false));
    EXPECT_EQ(m->GetCtxString("DataCollectorName", ""), "Simulator");
    EXPECT_EQ(m->GetCtxString("DeviceID", ""), "vSensor");
    const Time stamp = m->GetCtxTimestamp("Timestamp", Time());
    EXPECT_TRUE(stamp.Equal(tickTime));
    EXPECT_TRUE(stamp.IsUTC());
    double temp = 0;
    ASSERT_TRUE(m->DataMap.at("bme680_temp_c").ToDouble(&temp));
    EXPECT_GE(temp, 20);
    EXPECT_LE(temp, 35);
    EXPECT_EQ(m->DataMap.at("tank_level_setpoint_pct"), base::Value(75.0));
    msg::PutMsg(std::move(m));
  }
}

// While the transform queue is blocked, the publisher holds one sample and at most 100 wait; later ticks
// are dropped (the simulation advances all the same). After the stop every queued sample is still
// published, in tick order, and the publishing task ends.
TEST_F(LifecycleTest, BlockedTransformQueue) {
  auto blocked = std::make_shared<MsgChan>(1);
  msg::MsgPtr filler = msg::GetMsg();
  ASSERT_TRUE(blocked->TrySend(std::move(filler)));
  Open({.publish = path_.PublisherOn(blocked)});

  ASSERT_TRUE(StartSimulator(Duration::Milliseconds(100), false));
  const Time start = clock_->Now();
  TickOnce(Duration::Milliseconds(100));
  ASSERT_TRUE(Eventually([] { return QueuedSamples() == 0; }));  // the publisher holds tick 1
  for (int i = 2; i <= 150; ++i) TickOnce(Duration::Milliseconds(100));
  EXPECT_EQ(CurrentTicks(), 150u);
  EXPECT_EQ(QueuedSamples(), 100u);

  StopSimulator(false);
  EXPECT_FALSE(IsRunning());
  auto first = blocked->ReceiveFor(Duration::Seconds(5));
  ASSERT_TRUE(first);
  msg::PutMsg(std::move(*first));
  for (int i = 1; i <= 101; ++i) {
    auto m = blocked->ReceiveFor(Duration::Seconds(5));
    ASSERT_TRUE(m) << "message " << i;
    EXPECT_TRUE((*m)->GetCtxTimestamp("Timestamp", Time()).Equal(start.Add(Duration::Milliseconds(100) * i)))
        << "message " << i;
    msg::PutMsg(std::move(*m));
  }
  ASSERT_TRUE(Eventually([] { return PublishingTasks() == 0; }));
  EXPECT_FALSE(blocked->TryReceive());
}

// Without a publish queue every message goes back to the pool with a level-4 trace; the simulator keeps
// ticking.
TEST_F(LifecycleTest, NoPublishQueue) {
  Open({});
  rlog::SetDebug(true);
  rlog::SetDebugLevel(1);
  ASSERT_TRUE(StartSimulator(Duration::Milliseconds(100), false));
  TickOnce(Duration::Milliseconds(100));
  TickOnce(Duration::Milliseconds(100));
  EXPECT_TRUE(Eventually([&] { return logs_.Count("Message dropped: processor: channel is nil") >= 2; }))
      << logs_.All();
  EXPECT_TRUE(IsRunning());
}

// The automatic start follows the stored settings: off does nothing, a stored period below 100 ms starts
// at one second, one above 60 s fails and is logged, a valid one is used as stored.
TEST_F(LifecycleTest, AutoStart) {
  struct Case {
    bool enabled;
    Duration stored;
    bool running;
    Duration period;
    const char* log;
  };
  const Case cases[] = {
      {false, Duration::Milliseconds(500), false, Duration(), "Simulator auto-start is disabled, skipping"},
      {true, Duration::Milliseconds(50), true, Duration::Seconds(1), "Simulator auto-started with frequency=1s"},
      {true, Duration::Minutes(2), false, Duration(),
       "Failed to auto-start simulator: frequency must be between 100ms and 60s, got: 2m0s"},
      {true, Duration::Milliseconds(500), true, Duration::Milliseconds(500),
       "Simulator auto-started with frequency=500ms"},
  };
  rlog::SetDebug(true);
  rlog::SetDebugLevel(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    StopSimulator(false);
    SimulatorConfig cfg = GetConfig();
    cfg.FrequencyNs = c.stored.ns;
    ASSERT_TRUE(UpdateConfig(cfg));
    ASSERT_TRUE(SetEnabled(c.enabled));
    InitConfig();  // as at the next start-up
    logs_.Clear();
    AutoStartIfEnabled();
    EXPECT_EQ(IsRunning(), c.running);
    if (c.running) {
      EXPECT_EQ(GetStatus().frequency, c.period);
    }
    EXPECT_EQ(logs_.Count(c.log), 1) << logs_.All();
  }
}

// Many restarts leave exactly one tick task and one publishing task; a stop ends both.
TEST_F(LifecycleTest, RestartsLeaveOneTaskOfEachKind) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(StartSimulator(Duration::Milliseconds(100 + i), false));
  EXPECT_TRUE(Eventually([] { return PublishingTasks() == 1; }));
  // Eventually: the tasks of the earlier starts are joined, and a joined thread leaves /proc a moment later.
  EXPECT_TRUE(Eventually([] { return ThreadsNamed("sensorsim-tick") == 1; }));
  EXPECT_TRUE(Eventually([] { return ThreadsNamed("sensorsim-pub") == 1; }));
  StopSimulator(false);
  // A joined thread can still be listed for a moment while the kernel reaps it.
  EXPECT_TRUE(Eventually([] { return ThreadsNamed("sensorsim-tick") == 0; }));
  EXPECT_TRUE(Eventually([] { return PublishingTasks() == 0 && ThreadsNamed("sensorsim-pub") == 0; }));
}

// The settings record: defaults on a new database, the period and flag of each start stored, the stop
// leaving the flag set, SetEnabled clearing it, and a reload finding what was stored.
TEST_F(LifecycleTest, Settings) {
  auto node = db::Handle()->From("sensorsim");
  ASSERT_TRUE(node);
  auto stored = node->Get<SimulatorConfig>(int8_t{1});
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_FALSE(stored->Enabled);
  EXPECT_EQ(stored->FrequencyNs, 1000000000);
  EXPECT_EQ(stored->DeviceID, "vSensor");

  ASSERT_TRUE(StartSimulator(Duration::Milliseconds(500), false));
  StopSimulator(false);
  stored = node->Get<SimulatorConfig>(int8_t{1});
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->Enabled);
  EXPECT_EQ(stored->FrequencyNs, 500000000);

  ASSERT_TRUE(SetEnabled(false));
  EXPECT_FALSE(node->Get<SimulatorConfig>(int8_t{1})->Enabled);
  EXPECT_FALSE(GetConfig().Enabled);

  // A missing record: SetEnabled and UpdateConfig store a whole one.
  ASSERT_TRUE(node->Delete<SimulatorConfig>(int8_t{1}));
  ASSERT_TRUE(SetEnabled(true));
  stored = node->Get<SimulatorConfig>(int8_t{1});
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->Enabled);
  EXPECT_EQ(stored->FrequencyNs, 500000000);

  InitConfig();
  SimulatorConfig reloaded = GetConfig();
  EXPECT_TRUE(reloaded.Enabled);
  EXPECT_EQ(reloaded.FrequencyNs, 500000000);
  EXPECT_EQ(reloaded.ID, 1);
}

// The stored record's JSON keys.
TEST_F(LifecycleTest, RecordKeys) {
  std::vector<std::string> names;
  for (const auto& f : SimulatorConfig::RecordSchema().Fields()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"id", "enabled", "frequencyNs", "deviceID", "updatedAt"}));
}

}  // namespace
}  // namespace vaxo::sensorsim
