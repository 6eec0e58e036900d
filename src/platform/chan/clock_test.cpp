#include "platform/chan/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/chan/context.h"
#include "platform/chan/periodic.h"
#include "platform/chan/pool.h"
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

// Threads of this process named `name`.
int ThreadsNamed(const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

Timer far_timer;  // set in the child below, looked at after its clock's owner has gone

// Registered before the timer thread's owner is made, so it runs at exit after the owner is destroyed.
void CheckTimersAfterTheOwnerHasGone() {
  if (!Eventually([] { return ThreadsNamed("timer") == 0; })) std::_Exit(3);
  if (far_timer.Stop()) std::_Exit(4);  // its queue is gone: nothing left to stop
  Timer late = SystemClock().AfterFunc(Duration{}, [] { std::_Exit(5); });
  if (late.Stop()) std::_Exit(6);  // never queued, so it never runs
}

// At exit the timer thread is stopped and joined before its queue goes: a waiting function never runs,
// and timers set or stopped from then on are refused safely.
TEST(SystemClockDeathTest, ExitJoinsTheTimerThread) {
  // The child is this program started again, which an emulated program cannot exec.
  if (std::getenv("VAXO_EMULATED") != nullptr) GTEST_SKIP() << "no re-exec under user-mode emulation";
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh child, whose timer thread starts in it
  EXPECT_EXIT(
      {
        std::atexit(CheckTimersAfterTheOwnerHasGone);
        std::atomic<bool> ran{false};
        SystemClock().AfterFunc(Duration::Milliseconds(1), [&] { ran = true; });
        far_timer = SystemClock().AfterFunc(Duration::Hours(1), [] { std::_Exit(7); });
        if (!Eventually([&] { return ran.load(); }) || ThreadsNamed("timer") != 1) std::_Exit(8);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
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

TEST(PeriodicTest, RunsOnTheGridDropsMissedTicksAndStops) {
  FakeClock clock;
  std::vector<int64_t> at;  // seconds of the steady reading at each run
  Duration work{};          // how long the next run takes (moves the fake clock)
  Periodic p = Periodic::Start(clock, Duration::Seconds(1), Duration::Seconds(10), [&](std::stop_token) {
    at.push_back(clock.Steady().ns / 1000000000);
    Duration w = work;
    work = {};
    if (w.ns > 0) clock.Advance(w);  // a run that takes 25 s
  });
  EXPECT_EQ(clock.Waiters(), 1u) << "a timer, not a sleeping thread";
  clock.Advance(Duration::Seconds(21));
  EXPECT_EQ(at, (std::vector<int64_t>{1, 11, 21}));
  work = Duration::Seconds(25);
  clock.Advance(Duration::Seconds(10));  // the run at 31 ends at 56: the next is due at once, then 66, 76
  EXPECT_EQ(at, (std::vector<int64_t>{1, 11, 21, 31}));
  EXPECT_EQ(clock.Steady(), Duration::Seconds(56));
  clock.Advance(Duration::Seconds(20));
  EXPECT_EQ(at, (std::vector<int64_t>{1, 11, 21, 31, 56, 66, 76}));
  EXPECT_EQ(p.Runs(), 7u);
  p.Stop();
  EXPECT_EQ(clock.Waiters(), 0u);
  clock.Advance(Duration::Minutes(5));
  EXPECT_EQ(p.Runs(), 7u);
  p.Stop();  // again: nothing
}

// A tick that finds no work hands nothing to the pool: an idle job starts no pool thread.
TEST(PeriodicTest, ATickWithoutWorkStartsNoPoolThread) {
  FakeClock clock;
  WorkerPool pool({.name = "tick", .threads = 1, .max_queued = 4, .lazy = true});
  std::atomic<bool> work{false};
  std::atomic<int> asked{0}, runs{0};
  Periodic p = Periodic::Start(
      clock, Duration::Seconds(10), Duration::Seconds(10), [&](std::stop_token) { ++runs; }, &pool,
      [&] { return ++asked, work.load(); });
  clock.Advance(Duration::Seconds(30));
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(pool.Threads(), 0u);
  EXPECT_EQ(clock.Waiters(), 1u) << "the next tick is armed";
  work = true;
  clock.Advance(Duration::Seconds(10));
  EXPECT_TRUE(Eventually([&] { return runs == 1; }));
  p.Stop();
}

TEST(PeriodicTest, OnAPoolStopWaitsForTheRunAndTheJobMayStopItself) {
  WorkerPool pool({.name = "tick", .threads = 1, .max_queued = 4, .lazy = true});
  Chan<std::string> names(8);
  std::atomic<bool> stop_seen{false};
  Periodic p = Periodic::Start(SystemClock(), Duration{}, Duration::Milliseconds(1),
                               [&](std::stop_token stop) {
                                 char name[16] = {};
                                 pthread_getname_np(pthread_self(), name, sizeof name);
                                 (void)names.TrySend(name);
                                 Chan<int> never;
                                 never.Receive(stop);  // runs until Stop asks it to end
                                 stop_seen = true;
                               },
                               &pool);
  EXPECT_EQ(names.Receive(), "tick");
  p.Stop();
  EXPECT_TRUE(stop_seen) << "Stop returns once the run in progress has ended";

  std::atomic<int> runs{0};
  std::atomic<Periodic*> self{nullptr};
  Periodic q = Periodic::Start(SystemClock(), Duration{}, Duration::Milliseconds(1), [&](std::stop_token) {
    if (++runs != 3) return;
    // A loaded machine may get here before Start has returned to the test: wait for the handle.
    Periodic* p = nullptr;
    if (!Eventually([&] { return (p = self.load()) != nullptr; })) return;
    p->Stop();  // from within: returns at once, no run after this one
  });
  self = &q;
  ASSERT_TRUE(Eventually([&] { return runs >= 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for a wrong fourth run
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace vaxo::platform::chan
