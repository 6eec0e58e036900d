/*
 * Checks the stream calculator by feeding it timed values and comparing what reaches a Recorder
 * placed behind it. The Recorder turns session markers and results into text, so one comparison
 * covers the order, the time stamp with its zone, and the number. The tests go from single
 * calculations and empty sessions to window borders, day windows across zones and clock changes,
 * and finally two calculators in a chain. Most values are built by Num and At on one fixed UTC
 * day, which keeps the expected texts independent of the machine.
 */
#include "streamcalc/streamcalc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/number.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::streamcalc {
namespace {

namespace timefmt = platform::timefmt;
using platform::base::Duration;
using platform::base::Time;

// Records what reaches it: "start", "end", and "<time> <value>" for each result (time "zero" for the
// zero time, else RFC 3339 in the result's own zone).
class Recorder : public Writer {
 public:
  std::vector<std::string> events;
  void StartSession() override { events.push_back("start"); }
  void NewData(const metric::Metric& m) override {
    // Formatting in the metric's own zone lets the tests see whether a result kept the offset of
    // the value it was stamped from.
    std::string when = m.Time().IsZero() ? "zero" : timefmt::Format(m.Time(), timefmt::kRFC3339);
    events.push_back(when + " " + platform::text::FormatFloat(m.AsNum().first));
  }
  void EndSession() override { events.push_back("end"); }
  // The Recorder is the last stage, so a downstream writer has no meaning here.
  void SetWriter(Writer*) override {}
  std::string Str() const override { return {}; }

  // The results only, without the session markers.
  std::vector<std::string> Results() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e != "start" && e != "end") out.push_back(e);
    }
    return out;
  }
};

metric::Metric Num(const Time& t, double v) {
  metric::Metric m;
  m.SetTime(t).SetVal(v);
  return m;
}

Time At(int h, int mi, int s) { return timefmt::DateUTC(2024, 5, 1, h, mi, s, 0); }

using Strings = std::vector<std::string>;

// Runs one session of `values` through a calculator and returns its results.
Strings RunSession(std::initializer_list<Option> options, const std::vector<metric::Metric>& values) {
  // Declared before calc, which borrows its address; locals are destroyed in reverse order, so the
  // writer outlives the calculator.
  Recorder rec;
  auto calc = NewStreamCalc(options);
  // Has to come before StartSession, or the "start" marker would not reach the Recorder.
  calc->SetWriter(&rec);
  calc->StartSession();
  for (const auto& m : values) calc->NewData(m);
  calc->EndSession();
  EXPECT_EQ(rec.events.front(), "start");
  EXPECT_EQ(rec.events.back(), "end");
  return rec.Results();
}

TEST(StreamCalcTest, EachFunctionOverOneWindow) {
  metric::Metric text;
  // Text that looks like a number: if it were converted, it would change the count, the last value
  // and the maximum.
  text.SetTime(At(10, 0, 30)).SetVal("12");
  metric::Metric flag;
  flag.SetTime(At(10, 0, 40)).SetVal(true);
  struct Case {
    CalcFnType fn;
    std::vector<double> values;  // at 10:00:01, 10:00:02, ... plus a text and a Boolean after them
    const char* want;
  };
  const Case cases[] = {
      {kCalcFnMin, {4, 2, 3}, "2"},
      {kCalcFnMax, {-5, -3, -4}, "-3"},
      {kCalcFnMean, {1, 2, 6}, "3"},
      {kCalcFnCount, {1}, "1"},
      {kCalcFnStart, {7, 8, 9}, "7"},
      {kCalcFnEnd, {7, 8, 9}, "9"},
      {kCalcFnSumSq, {1, 2, 3}, "2"},
      {kCalcFnSumSq, {1e9 + 1, 1e9 + 2, 1e9 + 3}, "2"},  // no cancellation in large sums
      {kCalcFnSumSq, {5}, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "fn " << c.fn << " first " << c.values[0]);
    std::vector<metric::Metric> values;
    // Value i is stamped i + 1 seconds after 10:00, so three values fall at 10:00:01 to 10:00:03
    // and stay ahead of the text at :30 and the Boolean at :40.
    for (size_t i = 0; i < c.values.size(); ++i) values.push_back(Num(At(10, 0, static_cast<int>(i) + 1), c.values[i]));
    values.push_back(text);  // neither counts nor moves the result's time
    values.push_back(flag);
    // The expected stamp is that of the last number. For three values it is 10:00:03; a result
    // stamped 10:00:30 or 10:00:40 would mean the text or the Boolean had been taken.
    const std::string last = timefmt::Format(At(10, 0, static_cast<int>(c.values.size())), timefmt::kRFC3339);
    EXPECT_EQ(RunSession({WithIntervalDuration(Duration::Minutes(1)), WithFnType(c.fn)}, values),
              Strings{last + " " + c.want});
  }
}

TEST(StreamCalcTest, EmptySessionsGiveOneResultWithTheInitialValue) {
  struct Case {
    CalcFnType fn;
    double want;
  };
  const double big = std::numeric_limits<double>::max();
  const Case cases[] = {
      {kCalcFnMin, big}, {kCalcFnMax, -big}, {kCalcFnCount, 0}, {kCalcFnStart, 0}, {kCalcFnEnd, 0}, {kCalcFnSumSq, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fn);
    // No value arrives, so no window is ever opened; the single result comes from EndSession,
    // which emits the calculation's reset state with the zero time.
    EXPECT_EQ(RunSession({WithFnType(c.fn)}, {}), Strings{"zero " + platform::text::FormatFloat(c.want)});
  }
  EXPECT_EQ(RunSession({}, {}), Strings{"zero NaN"});  // the mean: 0/0
}

TEST(StreamCalcTest, TimeWindows) {
  const auto minute = WithIntervalDuration(Duration::Minutes(1));
  const auto hour = WithIntervalDuration(Duration::Hours(1));
  const auto count = WithFnType(kCalcFnCount);
  struct Case {
    const char* name;
    std::vector<Option> options;
    std::vector<metric::Metric> values;
    Strings want;
  };
  // A window closes when a value's truncated time reaches the window's end. In the first case
  // 10:00:10 opens a window ending at 10:01:00; 10:00:40 joins it and gives the mean 2, and
  // 10:01:05 truncates to 10:01:00 and closes it. A value from 9:58 is before that end as well, so
  // it joins rather than opening a window. A text does open a window although it is not counted,
  // which explains the "zero 0" result.
  const Case cases[] = {
      {"mean per minute",
       {minute},
       {Num(At(10, 0, 10), 1), Num(At(10, 0, 40), 3), Num(At(10, 1, 5), 5)},
       {"2024-05-01T10:00:40Z 2", "2024-05-01T10:01:05Z 5"}},
      {"gaps make no windows",
       {minute, count},
       {Num(At(10, 0, 0), 1), Num(At(10, 5, 0), 1), Num(At(10, 10, 0), 1)},
       {"2024-05-01T10:00:00Z 1", "2024-05-01T10:05:00Z 1", "2024-05-01T10:10:00Z 1"}},
      {"an earlier value joins the open window",
       {minute, count},
       {Num(At(10, 0, 30), 1), Num(At(9, 58, 0), 1), Num(At(10, 0, 59), 1)},
       {"2024-05-01T10:00:59Z 3"}},
      {"hours",
       {hour, count},
       {Num(At(10, 0, 0), 1), Num(At(10, 59, 59), 1), Num(At(11, 0, 0), 1)},
       {"2024-05-01T10:59:59Z 2", "2024-05-01T11:00:00Z 1"}},
      {"zero times and empty values are ignored",
       {minute, count},
       {Num(Time(), 1), metric::Metric().SetTime(At(9, 0, 0)), Num(At(10, 0, 0), 1)},
       {"2024-05-01T10:00:00Z 1"}},
      {"a window of texts only",
       {minute, count},
       {metric::Metric().SetTime(At(10, 0, 0)).SetVal("x"), Num(At(10, 1, 0), 1)},
       {"zero 0", "2024-05-01T10:01:00Z 1"}},
      {"by count: the whole session is one window",
       {WithIntervalType(kIntervalByCount), count},
       {Num(At(10, 0, 0), 1), Num(At(12, 0, 0), 1), Num(At(23, 0, 0), 1)},
       {"2024-05-01T23:00:00Z 3"}},
      {"an unknown window kind takes nothing",
       {WithIntervalType(static_cast<IntervalType>(9)), count},
       {Num(At(10, 0, 0), 1)},
       {"zero 0"}},
      {"an unknown function code keeps the mean",
       {minute, WithFnType(static_cast<CalcFnType>(9))},
       {Num(At(10, 0, 0), 1), Num(At(10, 0, 1), 2)},
       {"2024-05-01T10:00:01Z 1.5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    CalcSettings settings;
    // The options sit in a vector, which NewStreamCalc cannot accept as it takes an
    // initializer_list, so they are applied here in the same order by hand.
    for (const auto& opt : c.options) opt(settings);
    StreamCalc calc(settings);
    calc.SetWriter(&rec);
    calc.StartSession();
    for (const auto& m : c.values) calc.NewData(m);
    // Without this the last window of a case would be missing, as a window is otherwise emitted
    // only when a later value closes it.
    calc.EndSession();
    EXPECT_EQ(rec.Results(), c.want);
  }
}

TEST(StreamCalcTest, DayWindowsFollowTheValuesZone) {
  const auto day = WithIntervalDuration(Duration::Hours(24));
  const auto count = WithFnType(kCalcFnCount);
  // 23:30 and 00:10 on consecutive days at +05:30 are 18:00 and 18:40 of one UTC day.
  const Time late = timefmt::Date(2024, 5, 1, 23, 30, 0, 0, 19800, "");
  const Time early = timefmt::Date(2024, 5, 2, 0, 10, 0, 0, 19800, "");
  // Local midnight lies between the two values, so they fall into two windows of one value each.
  EXPECT_EQ(RunSession({day, count}, {Num(late, 1), Num(early, 1)}),
            (Strings{"2024-05-01T23:30:00+05:30 1", "2024-05-02T00:10:00+05:30 1"}));
  // The same instants expressed in UTC share one day, which gives a single window of 2 stamped
  // with the later time, 18:40.
  EXPECT_EQ(RunSession({day, count}, {Num(late.UTC(), 1), Num(early.UTC(), 1)}), Strings{"2024-05-01T18:40:00Z 2"});

  // The same in the server's own zone.
  const Time local_late = timefmt::DateLocal(2024, 5, 1, 23, 30, 0, 0);
  const Time local_early = timefmt::DateLocal(2024, 5, 2, 0, 10, 0, 0);
  // Compares just the number of windows, because the offset in the texts would depend on the zone
  // of the machine running the test.
  EXPECT_EQ(RunSession({day, count}, {Num(local_late, 1), Num(local_early, 1)}).size(), 2u);

  EXPECT_TRUE(truncateToStartDuration(late, Duration::Hours(24)) == timefmt::Date(2024, 5, 1, 0, 0, 0, 0, 19800, ""));
  EXPECT_TRUE(truncateToStartDuration(late, Duration::Hours(1)) == timefmt::Date(2024, 5, 1, 23, 0, 0, 0, 19800, ""));
  // Two minutes is not one of the calendar lengths, so the time comes back unchanged.
  EXPECT_TRUE(truncateToStartDuration(late, Duration::Minutes(2)) == late);
}

// Sets TZ for the life of the object and restores the previous value.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Copied into a string before setenv, since the pointer from getenv may not survive a change
    // to the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read the changed TZ.
    tzset();
  }
  ~ScopedTZ() {
    // An absent variable and an empty one are different settings, so a TZ that was not set before
    // is removed rather than set to "".
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  // A copy would restore the old zone a second time, at the end of its own life.
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

TEST(StreamCalcTest, LocalDaysOfDaylightSavingChangesRunMidnightToMidnight) {
  // Declared first, so the zone holds for the local times built below and is restored when the
  // test ends, even if an expectation fails.
  ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");  // clocks go forward on 31 March, back on 27 October 2024
  const auto day = WithIntervalDuration(Duration::Hours(24));
  const auto count = WithFnType(kCalcFnCount);
  auto local = [](int mo, int d, int h, int mi) { return Num(timefmt::DateLocal(2024, mo, d, h, mi, 0, 0), 1); };
  // 31 March has 23 hours here. A window of a fixed 24 hours from its midnight would end at 01:00
  // on 1 April, and the value at 00:30 would wrongly join it, making 3 instead of 2 and 1.
  EXPECT_EQ(RunSession({day, count}, {local(3, 30, 23, 30), local(3, 31, 0, 10), local(3, 31, 23, 30), local(4, 1, 0, 30)}),
            (Strings{"2024-03-30T23:30:00+01:00 1", "2024-03-31T23:30:00+02:00 2", "2024-04-01T00:30:00+02:00 1"}));
  // 27 October has 25 hours: its values at 00:10+02:00 and 23:30+01:00 are 24 hours 20 minutes
  // apart and still belong to one window.
  EXPECT_EQ(RunSession({day, count}, {local(10, 27, 0, 10), local(10, 27, 23, 30), local(10, 28, 0, 10)}),
            (Strings{"2024-10-27T23:30:00+01:00 2", "2024-10-28T00:10:00+01:00 1"}));
}

TEST(StreamCalcTest, SessionsAndChaining) {
  // A calculator feeding another: minute means, then the largest of them per hour.
  Recorder rec;
  // Created before the minute calculator, which borrows a pointer to it, so that it is destroyed
  // after it.
  auto hourly = NewStreamCalc({WithIntervalDuration(Duration::Hours(1)), WithFnType(kCalcFnMax)});
  auto minutes = NewStreamCalc({WithIntervalDuration(Duration::Minutes(1))});
  hourly->SetWriter(&rec);
  minutes->SetWriter(hourly.get());
  EXPECT_EQ(minutes->Str(), "");

  minutes->StartSession();
  minutes->NewData(Num(At(10, 0, 0), 1));
  minutes->NewData(Num(At(10, 0, 30), 3));
  minutes->NewData(Num(At(10, 1, 0), 1));
  // Starting again ends the open session first, its last window included.
  minutes->StartSession();
  minutes->NewData(Num(At(11, 0, 0), 8));
  minutes->EndSession();
  // Two sessions upstream appear as two complete start and end pairs downstream, so the markers
  // travel through both calculators.
  EXPECT_EQ(rec.events, (Strings{"start", "2024-05-01T10:01:00Z 2", "end", "start", "2024-05-01T11:00:00Z 8", "end"}));

  // Without a downstream writer the results are dropped.
  auto alone = NewStreamCalc();
  alone->StartSession();
  alone->NewData(Num(At(10, 0, 0), 1));
  // There is nothing to compare; the test passes by emitting the last window without a writer and
  // not crashing.
  alone->EndSession();
}

}  // namespace
}  // namespace vaxo::streamcalc
