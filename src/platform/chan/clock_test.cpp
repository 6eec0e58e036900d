#include "platform/chan/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/chan/context.h"
#include "platform/chan/test_util.h"

namespace vaxo::platform::chan {
namespace {

using base::Duration;

TEST(FakeClockTest, SleepersWakeOnlyWhenTheirTimeComes) {
  FakeClock clock(base::Time::Unix(1000, 0));
  std::atomic<int> woke{0};
  std::jthread sleeper([&] {
    EXPECT_TRUE(clock.SleepFor(Duration::Minutes(10)));
    woke++;
  });
  ASSERT_TRUE(clock.AwaitWaiters(1, Duration::Seconds(10)));
  clock.Advance(Duration::Minutes(9));
  EXPECT_EQ(woke, 0);
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Advance(Duration::Minutes(1));
  sleeper.join();
  EXPECT_EQ(woke, 1);
  EXPECT_EQ(clock.Now().UnixSec(), 1000 + 600);
  EXPECT_EQ(clock.Steady(), Duration::Minutes(10));
  EXPECT_TRUE(clock.SleepFor(Duration{})) << "no time to sleep";
}

TEST(FakeClockTest, StopEndsASleep) {
  FakeClock clock;
  Context ctx = Context::WithCancel({});
  std::jthread sleeper([&] { EXPECT_FALSE(clock.SleepFor(Duration::Hours(1), ctx.StopToken())); });
  ASSERT_TRUE(clock.AwaitWaiters(1, Duration::Seconds(10)));
  ctx.Cancel();
  sleeper.join();
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(FakeClockTest, TimersRunInDueOrderAtTheirOwnTime) {
  FakeClock clock;
  std::vector<std::pair<char, int64_t>> ran;
  auto record = [&](char name) { ran.emplace_back(name, clock.Steady().ns / 1000000000); };
  clock.AfterFunc(Duration::Seconds(3), [&] { record('c'); });
  clock.AfterFunc(Duration::Seconds(1), [&] {
    record('a');
    clock.AfterFunc(Duration::Seconds(1), [&] { record('b'); });  // due at 2 s, within this Advance
  });
  Timer stopped = clock.AfterFunc(Duration::Seconds(2), [&] { record('x'); });
  clock.AfterFunc(Duration::Seconds(9), [&] { record('z'); });
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());

  clock.Advance(Duration::Seconds(5));
  std::vector<std::pair<char, int64_t>> want{{'a', 1}, {'b', 2}, {'c', 3}};
  EXPECT_EQ(ran, want);
  EXPECT_EQ(clock.Steady(), Duration::Seconds(5));
  EXPECT_EQ(clock.Waiters(), 1u);
}

TEST(SystemClockTest, TimersSleepsAndStops) {
  Clock& clock = SystemClock();
  std::atomic<int> ran{0};
  clock.AfterFunc(Duration::Milliseconds(1), [&] { ran++; });
  Timer far = clock.AfterFunc(Duration::Hours(1), [&] { ran += 100; });
  ASSERT_TRUE(Eventually([&] { return ran == 1; }));
  EXPECT_TRUE(far.Stop());

  base::Duration before = clock.Steady();
  EXPECT_TRUE(clock.SleepFor(Duration::Milliseconds(2)));
  EXPECT_GE((clock.Steady() - before).ns, Duration::Milliseconds(2).ns);

  Context ctx = Context::WithCancel({});
  std::jthread canceller([&] { ctx.Cancel(); });
  EXPECT_FALSE(clock.SleepFor(Duration::Hours(1), ctx.StopToken()));
}

TEST(SystemClockTest, WallReadingsInUTC) {
  Clock& clock = SystemClock();
  for (int i = 0; i < 1000; ++i) {
    base::Time cheap = clock.NowUTCNoLater();
    base::Time exact = clock.NowUTC();
    ASSERT_FALSE(cheap.After(exact));  // never later, even across a tick
    ASSERT_LT(exact.Sub(cheap).ns, Duration::Seconds(1).ns);
  }
  EXPECT_TRUE(clock.NowUTC().IsUTC());
  EXPECT_TRUE(clock.NowUTCNoLater().IsUTC());

  FakeClock fake;
  EXPECT_EQ(fake.NowUTCNoLater(), fake.NowUTC());
}

}  // namespace
}  // namespace vaxo::platform::chan
