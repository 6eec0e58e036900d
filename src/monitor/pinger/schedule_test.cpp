// The monitor's schedule on a fake clock: when cycles run, which settings give no cycle, and Start/Stop.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "monitor/pinger/test_util.h"
#include "platform/chan/clock.h"
#include "scheduler/scheduler.h"

namespace vaxo::monitor::pinger::testing {
namespace {

using platform::base::Time;

constexpr int64_t kJan1 = 1704067200;  // 2024-01-01T00:00:00Z

class ScheduleTest : public PingerFixture {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    PingerFixture::SetUp();
  }
  void TearDown() override {
    if (p_) (void)p_->Stop();
    scheduler::Shutdown();
    clock_.reset();
    PingerFixture::TearDown();
  }

  // Half a second past `unix_seconds`: the real clock's ticks never land exactly on a due time either.
  void StartClock(int64_t unix_seconds) {
    clock_ = std::make_unique<platform::chan::FakeClock>(Time::Unix(unix_seconds, 500000000));
    scheduler::Init(clock_.get());
  }

  // A started monitor with one enabled target that answers every request.
  void StartMonitor(const std::string& options) {
    net_.Script("127.0.0.2", std::vector<std::optional<int>>(1000, 1));
    p_ = NewPinger(options);
    auto id = p_->AddTarget(true, "t", R"({"addr":"host-2","numPackets":1})");
    ASSERT_TRUE(id);
    msg::MsgPtr m = NextPublished();  // the ping of the add
    ASSERT_NE(m, nullptr);
    msg::PutMsg(std::move(m));
    ASSERT_TRUE(p_->Start());
  }

  // Moves the fake time one second at a time, counting the pings that cycles publish meanwhile.
  void AdvanceSeconds(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(clock_->AwaitWaiters(1, Duration::Seconds(5)));
      uint64_t ticks = scheduler::TickCount();
      clock_->Advance(Duration::Seconds(1));
      ASSERT_TRUE(Eventually([&] { return scheduler::TickCount() > ticks; }));
      Drain();
    }
  }

  void Drain() {
    while (auto m = input_->TryReceive()) {
      msg::PutMsg(std::move(*m));
      ++published_;
    }
  }

  // Waits for a cycle that has begun to publish.
  bool Published(int n) {
    return Eventually([&] {
      Drain();
      return published_ >= n;
    }) && published_ == n;
  }

  int published_ = 0;
  std::unique_ptr<platform::chan::FakeClock> clock_;
  std::shared_ptr<PINGER> p_;
};

TEST_F(ScheduleTest, EveryThreeMinutes) {
  StartClock(kJan1 + 10);
  StartMonitor(R"({"type":3,"duration":3,"unit":2})");
  EXPECT_EQ(scheduler::JobCount(), 1u);
  AdvanceSeconds(169);  // to 00:02:59
  EXPECT_EQ(published_, 0);
  AdvanceSeconds(2);  // 00:03:00
  EXPECT_TRUE(Published(1));
  AdvanceSeconds(178);
  EXPECT_EQ(published_, 1);
  AdvanceSeconds(2);  // 00:06:00
  EXPECT_TRUE(Published(2));
}

TEST_F(ScheduleTest, DailyAtHalfPastSeven) {
  StartClock(kJan1 + 7 * 3600 + 29 * 60 + 50);
  StartMonitor(R"({"type":4,"at":"07:30","duration":3,"unit":2})");
  EXPECT_EQ(scheduler::JobCount(), 1u);
  AdvanceSeconds(9);
  EXPECT_EQ(published_, 0);
  AdvanceSeconds(2);  // 07:30:00
  EXPECT_TRUE(Published(1));
  AdvanceSeconds(240);
  EXPECT_EQ(published_, 1);
}

// Settings the scheduler cannot run leave the monitor started with no job; unit 5 is refused outright.
TEST_F(ScheduleTest, SettingsWithoutCycles) {
  StartClock(kJan1);
  for (const char* options : {R"({"type":4,"at":"","duration":3,"unit":2})", R"({"type":3,"duration":3,"unit":0})",
                              R"({"type":3,"at":"25:00","duration":3,"unit":2})"}) {
    SCOPED_TRACE(options);
    auto p = NewPinger(options);
    ASSERT_TRUE(p->Start());
    EXPECT_TRUE(p->Started());
    EXPECT_TRUE(p->GetStatus());
    EXPECT_EQ(scheduler::JobCount(), 0u);
    ASSERT_TRUE(p->Stop());
  }
  auto p = std::make_shared<PINGER>();
  p->Init(kMonitorType);
  EXPECT_FALSE(p->UpdateConfig("", R"({"controller":{"options":{"type":3,"duration":1,"unit":5}}})"));
}

TEST_F(ScheduleTest, StopRightAfterStartStops) {
  StartClock(kJan1);
  auto p = NewPinger(R"({"type":3,"duration":1,"unit":1})");
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(p->Start());
    ASSERT_TRUE(p->Start());  // a started monitor is left alone
    ASSERT_TRUE(p->Stop());
    ASSERT_EQ(scheduler::JobCount(), 0u) << i;
  }
  EXPECT_FALSE(p->GetStatus());
  ASSERT_TRUE(p->Start());
  EXPECT_EQ(scheduler::JobCount(), 1u);
  p.reset();  // a monitor that goes away takes its job with it
  EXPECT_EQ(scheduler::JobCount(), 0u);
}

}  // namespace
}  // namespace vaxo::monitor::pinger::testing
