#include "scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "platform/testing/eventually.h"
#include "platform/text/duration.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::scheduler {
namespace {

namespace timefmt = platform::timefmt;

void SetZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

Time At(const char* rfc3339) { return timefmt::Parse(timefmt::kRFC3339, rfc3339, timefmt::DefaultZone::kUTC).value(); }

std::string Show(Time t) { return timefmt::Format(t.UTC(), timefmt::kRFC3339); }

using platform::testing::Eventually;

TEST(BoundaryTest, AlignedIntervalsInUTC) {
  SetZone("UTC");
  struct Case {
    const char* now;
    Duration every;
    const char* want;
  } cases[] = {
      {"2024-05-01T14:25:00Z", Duration::Hours(1), "2024-05-01T15:00:00Z"},
      {"2024-05-01T15:00:00Z", Duration::Hours(1), "2024-05-01T16:00:00Z"},
      {"2024-05-01T21:10:00Z", Duration::Hours(5), "2024-05-02T00:00:00Z"},
      {"2024-05-01T11:00:00Z", Duration::Hours(5), "2024-05-01T15:00:00Z"},
      {"2024-05-01T09:00:00Z", Duration::Hours(12), "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:01Z", Duration::Hours(12), "2024-05-02T00:00:00Z"},
      {"2024-05-01T09:00:00Z", Duration::Hours(24), "2024-05-02T00:00:00Z"},
      {"2024-05-01T09:00:00Z", Duration::Hours(168), "2024-05-05T00:00:00Z"},  // a Wednesday -> Sunday
      {"2024-05-05T09:00:00Z", Duration::Hours(168), "2024-05-12T00:00:00Z"},  // a Sunday -> next Sunday
      {"2024-05-01T09:00:10Z", Duration::Seconds(30), "2024-05-01T09:00:30Z"},
      {"2024-05-01T09:00:15Z", Duration::Seconds(30), "2024-05-01T09:00:30Z"},  // half-way rounds up
      {"2024-05-01T09:00:30Z", Duration::Seconds(30), "2024-05-01T09:01:00Z"},
      {"2024-05-01T09:07:00Z", Duration::Minutes(15), "2024-05-01T09:15:00Z"},
      {"2024-05-01T09:07:00Z", Duration{0}, "2024-05-01T09:07:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(CalculateNextBoundary(At(c.now), c.every)), c.want) << c.now << " every " << c.every.ns;
  }
}

TEST(DailyTest, TodayOrTomorrowAndAcrossDaylightSaving) {
  SetZone("UTC");
  EXPECT_EQ(Show(CalculateNextRun(At("2024-05-01T07:00:00Z"), 8, 0)), "2024-05-01T08:00:00Z");
  EXPECT_EQ(Show(CalculateNextRun(At("2024-05-01T08:00:00Z"), 8, 0)), "2024-05-01T08:00:00Z");
  EXPECT_EQ(Show(CalculateNextRun(At("2024-05-01T09:00:00Z"), 8, 0)), "2024-05-02T08:00:00Z");
  EXPECT_EQ(Show(CalculateNextRun(At("2024-05-01T23:59:00Z"), 0, 0)), "2024-05-02T00:00:00Z");

  // Berlin moves from +01:00 to +02:00 in the night to 2024-03-31: 08:00 local stays 08:00 local.
  SetZone("Europe/Berlin");
  EXPECT_EQ(Show(CalculateNextRun(At("2024-03-30T09:00:00+01:00"), 8, 0)), "2024-03-31T06:00:00Z");
  // And back on 2024-10-27.
  EXPECT_EQ(Show(CalculateNextRun(At("2024-10-26T09:00:00+02:00"), 8, 0)), "2024-10-27T07:00:00Z");
  // Hourly boundaries on the short night: 03:00 local follows 01:00 local.
  EXPECT_EQ(Show(CalculateNextBoundary(At("2024-03-31T01:30:00+01:00"), Duration::Hours(1))),
            "2024-03-31T01:00:00Z");
  SetZone("UTC");
}

class SchedulerTest : public ::testing::Test {
 protected:
  explicit SchedulerTest(Time start = Time::Unix(1714557600, 0)) : clock_(start) {}  // 2024-05-01T10:00:00Z

  void SetUp() override {
    SetZone("UTC");
    Init(&clock_);
  }
  void TearDown() override { Shutdown(); }

  // Moves the fake time forward one second at a time, letting the tick task reach its wait each time.
  void AdvanceSeconds(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(clock_.AwaitWaiters(1, Duration::Seconds(5)));
      uint64_t ticks = TickCount();
      clock_.Advance(Duration::Seconds(1));
      ASSERT_TRUE(Eventually([&] { return TickCount() == ticks + 1; }));
    }
  }

  platform::chan::FakeClock clock_;
};

TEST_F(SchedulerTest, RefusedConfigurationsGiveNoJob) {
  struct Case {
    SchedulerConfig cfg;
    bool ok;
  } cases[] = {
      {{1, "", 1, 5}, true},    {{2, "7:30", 0, 0}, true}, {{2, "07:30", 0, 0}, true},
      {{2, "24:00", 0, 0}, false}, {{2, "7:3", 0, 0}, false}, {{2, "07:30:00", 0, 0}, false},
      {{2, " 07:30", 0, 0}, false}, {{2, "", 0, 0}, false}, {{1, "", 0, 5}, false},
      {{1, "", 6, 5}, false},   {{1, "x", 1, 5}, false},   {{3, "", 1, 5}, false},
      {{0, "", 1, 5}, false},   {{1, "", 1, 0}, true},
  };
  for (const auto& c : cases) {
    size_t before = JobCount();
    JobPtr job = RegisterTaskWithParams(c.cfg, [] {});
    EXPECT_EQ(job != nullptr, c.ok) << c.cfg.FrequencyType << " '" << c.cfg.At << "' " << c.cfg.Unit;
    EXPECT_EQ(JobCount(), before + (c.ok ? 1 : 0));
  }
  EXPECT_EQ(RegisterTaskWithParams({1, "", 1, 5}, nullptr), nullptr);  // no task
}

TEST_F(SchedulerTest, IntervalJobRunsOnBoundariesAndStopsWhenRemoved) {
  std::atomic<int> runs{0};
  JobPtr job = RegisterTaskWithParams({1, "", 1, 2}, [&runs] { runs++; });  // every 2 seconds
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(Show(job->NextRun()), "2024-05-01T10:00:02Z");
  AdvanceSeconds(6);
  ASSERT_TRUE(Eventually([&] { return runs.load() == 3; })) << runs.load();

  UnRegisterTask(job);
  UnRegisterTask(job);      // a second time changes nothing
  UnRegisterTask(nullptr);  // ignored
  EXPECT_EQ(JobCount(), 0u);
  AdvanceSeconds(4);
  EXPECT_EQ(runs.load(), 3);
}

TEST_F(SchedulerTest, ZeroDurationRunsEveryTickAndAThrowingTaskKeepsItsSchedule) {
  std::atomic<int> runs{0};
  ASSERT_NE(RegisterTaskWithParams({1, "", 1, 0}, [&runs] {
              runs++;
              throw std::runtime_error("boom");
            }),
            nullptr);
  AdvanceSeconds(3);
  ASSERT_TRUE(Eventually([&] { return runs.load() == 3; })) << runs.load();
}

TEST_F(SchedulerTest, RestartDropsTheOldJobs) {
  std::atomic<int> old_runs{0};
  JobPtr old_job = RegisterTaskWithParams({1, "", 1, 1}, [&old_runs] { old_runs++; });
  ASSERT_NE(old_job, nullptr);
  Init(&clock_);  // a restart inside the process
  EXPECT_EQ(JobCount(), 0u);
  std::atomic<int> new_runs{0};
  ASSERT_NE(RegisterTaskWithParams({1, "", 1, 1}, [&new_runs] { new_runs++; }), nullptr);
  UnRegisterTask(old_job);  // finds nothing in the new scheduler
  EXPECT_EQ(JobCount(), 1u);
  AdvanceSeconds(2);
  ASSERT_TRUE(Eventually([&] { return new_runs.load() == 2; }));
  EXPECT_EQ(old_runs.load(), 0);
}

TEST_F(SchedulerTest, JobRemovedWhileItRunsFinishesThatRunOnly) {
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  std::atomic<int> finished{0};
  JobPtr job = RegisterTaskWithParams({1, "", 1, 1}, [&] {
    started++;
    (void)Eventually([&] { return release.load(); });
    finished++;
  });
  ASSERT_NE(job, nullptr);
  AdvanceSeconds(1);
  ASSERT_TRUE(Eventually([&] { return started.load() == 1; }));
  UnRegisterTask(job);  // while the run is in progress
  EXPECT_EQ(JobCount(), 0u);
  release = true;
  ASSERT_TRUE(Eventually([&] { return finished.load() == 1; }));
  AdvanceSeconds(3);
  EXPECT_EQ(started.load(), 1);
}

// A run that keeps reaching for the current scheduler (as a rule that schedules a counter reset does)
// may hold it when Shutdown lets go of it. Shutdown still returns only once that run is over and the
// tick no longer waits on the clock, which the caller may destroy next. Repeated, since the run holds
// the scheduler only part of the time.
TEST_F(SchedulerTest, ShutdownWaitsForRunsThatHoldTheScheduler) {
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    ASSERT_NE(RegisterTaskWithParams({1, "", 1, 1},
                                     [&] {
                                       started = true;
                                       // Until Shutdown has taken the scheduler away (bounded). Asks without
                                       // pause, so that the run holds the scheduler as often as it can.
                                       auto end = std::chrono::steady_clock::now() + platform::testing::kEventuallyLimit;
                                       while (JobCount() != 0 && std::chrono::steady_clock::now() < end) {
                                       }
                                       finished = true;
                                     }),
              nullptr);
    AdvanceSeconds(1);
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
    Shutdown();
    EXPECT_TRUE(finished.load()) << i;
    EXPECT_EQ(clock_.Waiters(), 0u) << i;
    Init(&clock_);
  }
}

// The tick falls on whole seconds of the fake clock, so it reads a job's due time to the nanosecond: the
// run must not leave the job due at that same time again.
class MidnightTest : public SchedulerTest {
 protected:
  MidnightTest() : SchedulerTest(At("2024-05-01T23:59:58Z")) {}
};

TEST_F(MidnightTest, DailyJobsRunOnceAcrossTheDayBoundary) {
  std::atomic<int> at_midnight{0}, every_day{0};
  JobPtr daily = RegisterTaskWithParams({2, "00:00", 0, 0}, [&] { at_midnight++; });
  ASSERT_NE(daily, nullptr);
  ASSERT_NE(RegisterTaskWithParams({1, "", 4, 1}, [&] { every_day++; }), nullptr);  // every 24 hours: at 00:00
  EXPECT_EQ(Show(daily->NextRun()), "2024-05-02T00:00:00Z");
  AdvanceSeconds(6);
  ASSERT_TRUE(Eventually([&] { return at_midnight.load() == 1 && every_day.load() == 1; }));
  EXPECT_EQ(Show(daily->NextRun()), "2024-05-03T00:00:00Z");
  AdvanceSeconds(3);
  EXPECT_EQ(at_midnight.load(), 1);
  EXPECT_EQ(every_day.load(), 1);
}

// The clock stepped back between the tick that started a run and the setting of the next one (a time
// correction): the job is not due again at the time it has just run.
TEST(ClockStepTest, ARunIsNotRepeatedWhenTheClockStepsBack) {
  SetZone("UTC");
  struct Case {
    const char* at;  // a daily job at this time, or
    Duration every;  // a job at this interval
    const char* next;
  } cases[] = {
      {"08:00", {}, "2024-05-02T08:00:00Z"},
      {"", Duration::Hours(1), "2024-05-01T09:00:00Z"},
      {"", Duration::Minutes(15), "2024-05-01T08:15:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.at ? c.at : platform::text::FormatDuration(c.every));
    platform::chan::FakeClock clock(At("2024-05-01T07:50:00Z"));
    Cron cron(&clock);
    std::atomic<int> runs{0};
    JobPtr job = *c.at ? cron.Daily() : cron.Every(c.every);
    if (*c.at) {
      ASSERT_TRUE(job->At(c.at));
    }
    ASSERT_TRUE(job->Do("job", [&] { runs++; }));
    cron.Add(job);
    EXPECT_EQ(Show(job->NextRun()), "2024-05-01T08:00:00Z");
    // The tick read 08:00:00.3; by the time the next run is set the clock reads 07:59:58.
    clock.Advance(Duration::Minutes(9) + Duration::Seconds(58));
    cron.RunDueJobs(At("2024-05-01T08:00:00.3Z"));
    ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
    EXPECT_EQ(Show(job->NextRun()), c.next);
    clock.Advance(Duration::Seconds(3));
    cron.RunDueJobs(clock.Now());
    cron.Close();  // waits for a run started
    EXPECT_EQ(runs.load(), 1);
  }
}

TEST(JobIDTest, IdsAreDistinctEvenWhenMadeTogether) {
  platform::chan::FakeClock clock;
  Cron cron(&clock);
  auto a = cron.Every(Duration::Seconds(1));
  auto b = cron.Every(Duration::Seconds(1));  // same fake instant
  EXPECT_NE(a->ID(), b->ID());
  EXPECT_EQ(a->ID().rfind("job_", 0), 0u);
  EXPECT_FALSE(cron.Unregister(a).has_value());  // not listed
  EXPECT_EQ(cron.Unregister(nullptr).error().Text(), "cannot unregister nil job");
}

}  // namespace
}  // namespace vaxo::scheduler
