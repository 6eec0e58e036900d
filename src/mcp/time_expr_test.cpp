// Time expressions on a fixed clock, in UTC and in a zone with daylight saving (Berlin switches to
// summer time on 2024-03-31 and 2026-03-29): every case is written as local wall-clock times, so one
// table serves both zones, and calendar steps must keep the wall clock where elapsed steps would not.
#include "mcp/time_expr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/chan/clock.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::mcp {
namespace {

namespace base = platform::base;
namespace timefmt = platform::timefmt;

// The nines in the fraction drop trailing zeros, so whole seconds print without a fraction and the
// end of a closed period prints as ".999999999".
constexpr std::string_view kWall = "2006-01-02 15:04:05.999999999";

// Switches the zone of the whole process for one scope and puts the old one back, so later tests
// are not affected. Create it before the first local time is computed, and do not use it while
// other threads read the environment.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    if (had_) saved_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the changed TZ; the destructor needs the same call after
    // restoring it.
    tzset();
  }
  ~ZoneGuard() {
    // An unset TZ is not the same as an empty one, so had_ decides between restoring and removing.
    if (had_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string saved_;
};

struct Now {
  int y, mo, d, h, mi, s;
};

// The result depends on the current zone, so call this only while the test's ZoneGuard is alive.
base::Time Wall(const Now& n) { return timefmt::DateLocal(n.y, n.mo, n.d, n.h, n.mi, n.s, 0); }

// The parameter is the zone name that each test passes to its ZoneGuard.
class TimeExprTest : public testing::TestWithParam<const char*> {};

TEST_P(TimeExprTest, Phrases) {
  ZoneGuard zone(GetParam());
  // Steps of days from here cross the spring change. "last 3 days" must still start at 10:00 on 28
  // March, although only 71 hours have passed in Berlin.
  const Now tue{2026, 3, 31, 10, 0, 0};  // a Tuesday, two days after the spring change
  const Now sun{2026, 3, 29, 10, 0, 0};  // a Sunday, the day of the spring change
  // One table can serve both zones because the cases in minutes, hours and windows run on 31 March
  // and reach back no further than 30 March, after the change. Only calendar steps cross it, and
  // those keep the wall clock. A new case with elapsed time across 29 March would need different
  // expectations per zone.
  struct Case {
    Now now;
    std::string phrase;
    std::string start;  // local wall clock; "now" for the clock's time
    std::string end;
    std::string description;
  } cases[] = {
      {tue, "  Last 24 Hours \n", "2026-03-30 10:00:00", "now", "Last 24 hours"},
      {tue, "last  3\tdays", "2026-03-28 10:00:00", "now", "Last 3 days"},
      {tue, "past 7 days", "2026-03-24 10:00:00", "now", "Last 7 days"},
      {tue, "last\f2\r\nweeks", "2026-03-17 10:00:00", "now", "Last 2 weeks"},
      {tue, "last 90 minutes", "2026-03-31 08:30:00", "now", "Last 90 minutes"},
      {tue, "last 1 hours", "2026-03-31 09:00:00", "now", "Last 1 hour"},
      {tue, "last 2 hour", "2026-03-31 08:00:00", "now", "Last 2 hours"},
      {tue, "last 0 days", "now", "now", "Last 0 day"},
      {tue, "last 0001 month", "2026-03-03 10:00:00", "now", "Last 1 month"},
      {{2024, 3, 31, 10, 0, 0}, "last 1 month", "2024-03-02 10:00:00", "now", "Last 1 month"},
      {tue, "last month", "2026-02-01 00:00:00", "2026-02-28 23:59:59.999999999", "Last month"},
      {sun, "last week", "2026-03-16 00:00:00", "2026-03-22 23:59:59.999999999", "Last week"},
      {sun, "this week", "2026-03-23 00:00:00", "now", "This week"},
      {tue, "this week", "2026-03-30 00:00:00", "now", "This week"},
      {tue, "last week", "2026-03-23 00:00:00", "2026-03-29 23:59:59.999999999", "Last week"},
      {tue, "today", "2026-03-31 00:00:00", "now", "Today"},
      {tue, "YESTERDAY", "2026-03-30 00:00:00", "2026-03-30 23:59:59.999999999", "Yesterday"},
      {tue, "this month", "2026-03-01 00:00:00", "now", "This month"},
      {tue, "this year", "2026-01-01 00:00:00", "now", "This year"},
      {tue, "last year", "2025-01-01 00:00:00", "2025-12-31 23:59:59.999999999", "Last year"},
      {{2026, 3, 31, 10, 7, 30}, "previous 15 minutes window", "2026-03-31 09:45:00", "2026-03-31 10:00:00",
       "Previous 15 minutes window"},
      {{2026, 3, 31, 0, 20, 0}, "previous 1 hour window", "2026-03-30 23:00:00", "2026-03-31 00:00:00",
       "Previous 1 hour window"},
      {{2026, 3, 31, 13, 59, 0}, "Previous 2 Hours Window", "2026-03-31 10:00:00", "2026-03-31 12:00:00",
       "Previous 2 hours window"},
      {{2026, 3, 31, 13, 59, 0}, "previous 1 minute window", "2026-03-31 13:58:00", "2026-03-31 13:59:00",
       "Previous 1 minute window"},
  };
  for (const Case& c : cases) {
    platform::chan::FakeClock clock(Wall(c.now));
    // Formatted in the same zone and layout as the results, to stand in for "now" in the table.
    const std::string now = timefmt::Format(Wall(c.now), kWall);
    auto p = ParseTimeExpression(c.phrase, clock);
    // Must be an ASSERT, since the lines below dereference p.
    ASSERT_TRUE(p.has_value()) << c.phrase << ": " << p.error().Text();
    EXPECT_EQ(timefmt::Format(p->Start, kWall), c.start == "now" ? now : c.start) << c.phrase;
    EXPECT_EQ(timefmt::Format(p->End, kWall), c.end == "now" ? now : c.end) << c.phrase;
    EXPECT_EQ(p->Description, c.description) << c.phrase;
  }
}

TEST_P(TimeExprTest, ElapsedStepsIgnoreTheWallClockChange) {
  ZoneGuard zone(GetParam());
  // Sunday 10:00 of the spring change: "last 24 hours" is elapsed time, "last 1 day" keeps the wall
  // clock and so spans the 23 hours of that night in Berlin.
  platform::chan::FakeClock clock(Wall({2026, 3, 29, 10, 0, 0}));
  // In Berlin this starts at 09:00 wall time on 28 March, one hour earlier on the clock than "last
  // 1 day", because the night skipped an hour.
  auto hours = ParseTimeExpression("last 24 hours", clock);
  auto day = ParseTimeExpression("last 1 day", clock);
  ASSERT_TRUE(hours && day);
  EXPECT_EQ(hours->End.Sub(hours->Start), base::Duration::Hours(24));
  EXPECT_EQ(timefmt::Format(day->Start, kWall), "2026-03-28 10:00:00");
  // Wrapped in a string_view to compare the characters; comparing the const char* directly would
  // compare addresses.
  EXPECT_EQ(day->End.Sub(day->Start), base::Duration::Hours(std::string_view(GetParam()) == "UTC" ? 24 : 23));
}

TEST_P(TimeExprTest, HugeCountsSaturate) {
  ZoneGuard zone(GetParam());
  platform::chan::FakeClock clock(Wall({2026, 3, 31, 10, 0, 0}));
  for (std::string unit : {"minutes", "hours", "days", "weeks", "months"}) {
    // Twenty digits exceed even int64, so this also covers the early stop while the digits are
    // being read, not just the final cap.
    auto p = ParseTimeExpression("last 99999999999999999999 " + unit, clock);
    ASSERT_TRUE(p.has_value()) << unit;
    // The units in the loop are already plural, as the description is for such a count.
    EXPECT_EQ(p->Description, "Last 2147483647 " + unit);
    EXPECT_TRUE(p->Start.Before(p->End)) << unit;
  }
  // One above the largest 32-bit value, so it counts as 2147483647 hours. A window that long holds
  // the whole day so far, so it ends at today's midnight and Start is found through the branch for
  // windows before midnight.
  auto w = ParseTimeExpression("previous 2147483648 hours window", clock);
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(w->Start.Before(w->End));
}

TEST_P(TimeExprTest, RefusedPhrasesQuoteTheTextAsReceived) {
  ZoneGuard zone(GetParam());
  const std::string tail =
      ". Supported: last X minutes/hours/days/weeks/months, previous X hour/minute window, today, yesterday, "
      "this/last week/month/year";
  // The phrases fail for different reasons: two blanks in a fixed word, an unknown unit, a sign
  // that is not a digit, text after the unit, a unit that windows lack, and a zero count that
  // matches the pattern but is refused afterwards. The quoted column keeps the original case and
  // outer white space, which shows that the message uses the raw text.
  struct Case {
    std::string phrase;
    std::string quoted;
  } cases[] = {
      {"this  week", R"("this  week")"},
      {" Last 3 Years\t", R"(" Last 3 Years\t")"},
      {"last -3 days", R"("last -3 days")"},
      {"last 3 days ago", R"("last 3 days ago")"},
      {"previous 3 days window", R"("previous 3 days window")"},
      {"previous 0 minutes window", R"("previous 0 minutes window")"},
      {"last\v3 days", R"("last\v3 days")"},  // vertical tab is not white space here
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
  };
  // No start time is set, because the refusal depends on the phrase alone.
  platform::chan::FakeClock clock;
  for (const Case& c : cases) {
    auto p = ParseTimeExpression(c.phrase, clock);
    // Must hold before error() is read on the next line.
    ASSERT_FALSE(p.has_value()) << c.phrase;
    EXPECT_EQ(p.error().Text(), "unable to parse time expression: " + c.quoted + tail);
  }
}

// GoogleTest allows only letters, digits and underscores in these names, so the slash in
// "Europe/Berlin" rules out using the parameter itself.
INSTANTIATE_TEST_SUITE_P(Zones, TimeExprTest, testing::Values("UTC", "Europe/Berlin"),
                         [](const auto& info) { return std::string(info.param[0] == 'U' ? "UTC" : "Berlin"); });

// Needs no ZoneGuard, since SuggestInterval looks only at the difference between two instants.
TEST(SuggestIntervalTest, Bounds) {
  // An arbitrary start; no expectation depends on it.
  const base::Time t0 = base::Time::Unix(1774951200, 0);
  // The pair at one hour and one nanosecond more pins the limit as inclusive. The negative span
  // shows that a reversed range falls into the shortest class instead of failing.
  struct Case {
    base::Duration span;
    std::string want;
  } cases[] = {
      {base::Duration::Hours(1), "1m"},
      {base::Duration::Hours(1) + base::Duration::Nanoseconds(1), "5m"},
      {base::Duration::Hours(6), "5m"},
      {base::Duration::Hours(24), "15m"},
      {base::Duration::Hours(24 * 7), "1h"},
      {base::Duration::Hours(24 * 30), "6h"},
      {base::Duration::Hours(24 * 31), "1d"},
      {base::Duration::Hours(-5), "1m"},
  };
  for (const Case& c : cases) EXPECT_EQ(SuggestInterval(t0, t0.Add(c.span)), c.want) << c.span.ns;
}

}  // namespace
}  // namespace vaxo::mcp
