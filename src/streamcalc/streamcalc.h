// Stream calculations: turn a time-ordered stream of metric values into one value per window (the
// minimum, maximum, mean, count, first value, last value or sum of squared deviations from the mean of
// every minute, hour or day, or of a whole session).
//
// Every stage of a pipeline is a Writer, with one small session protocol: StartSession, NewData for each
// value in time order, EndSession. A calculator is itself a Writer and hands its results to the Writer
// set with SetWriter, so it can stand in front of any other stage (the history reads put one between
// the values read from the store and the builder of their answer).
//
// Thread safety: a calculator and its downstream writers belong to the one task that feeds them;
// nothing here is locked.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "metric/metric.h"
#include "platform/base/time.h"

namespace vaxo::streamcalc {

// One stage of a pipeline.
class Writer {
 public:
  virtual ~Writer() = default;

  // A new stream begins.
  virtual void StartSession() = 0;
  // One value, in time order.
  virtual void NewData(const metric::Metric& m) = 0;
  // The stream is complete.
  virtual void EndSession() = 0;
  // Sets the stage that receives this stage's output. The pointer is borrowed: the caller keeps the
  // downstream writer alive while this one is used. nullptr drops the output.
  virtual void SetWriter(Writer* next) = 0;
  // The text built so far, for stages that build text; empty for the others.
  virtual std::string Str() const = 0;
};

// The calculation applied to each window.
enum CalcFnType : int {
  kCalcFnMin = 1,    // smallest number
  kCalcFnMax = 2,    // largest number
  kCalcFnMean = 3,   // sum divided by count (0/0, not a number, for a window without numbers)
  kCalcFnCount = 4,  // how many numbers
  kCalcFnStart = 5,  // first number
  kCalcFnEnd = 6,    // last number
  kCalcFnSumSq = 7,  // sum of the squared deviations from the window's mean
};

// How values are grouped into windows.
enum IntervalType : int {
  kIntervalByTime = 1,   // calendar minutes, hours or days of the values' own zone
  kIntervalByCount = 2,  // by number of values; as no option sets a count, each session is one window
};

// The settings a calculator is made with; options change them in order.
struct CalcSettings {
  IntervalType intervalType = kIntervalByTime;
  platform::base::Duration intervalDuration;
  CalcFnType fnType = kCalcFnMean;
};
using Option = std::function<void(CalcSettings&)>;

Option WithIntervalType(IntervalType type);
// The window length for windows by time: 1 minute, 1 hour and 24 hours follow the calendar of the
// values' zone (whole minutes, hours, local days); any other length opens a window at the first value it
// holds and closes it that long after.
Option WithIntervalDuration(platform::base::Duration d);
// A code outside 1..7 is ignored (the calculator keeps the mean).
Option WithFnType(CalcFnType fn);

class CalcFn;

// The calculator. Results are number Metrics stamped with the time of the window's last number (in that
// value's zone); a window without numbers gives a result with the zero time and the calculation's
// initial value (the largest float for the minimum, the lowest for the maximum, NaN for the mean, else
// 0). Every session emits at least one result, and always its last window.
class StreamCalc final : public Writer {
 public:
  explicit StreamCalc(const CalcSettings& settings);
  ~StreamCalc() override;
  StreamCalc(const StreamCalc&) = delete;
  StreamCalc& operator=(const StreamCalc&) = delete;

  // Ends an open session first (emitting its window), then starts the downstream session and an empty
  // window.
  void StartSession() override;
  // Ignores a value with the zero time or without a value, and values that are not numbers do not count
  // in any calculation. A value past the open time window closes it (emitting its result) and opens the
  // next; gaps in the data yield no windows.
  void NewData(const metric::Metric& m) override;
  // Emits the open window and ends the downstream session.
  void EndSession() override;
  void SetWriter(Writer* next) override { writer_ = next; }
  std::string Str() const override { return std::string(); }

 private:
  void DoDataByTime(const metric::Metric& m);
  void DoDataByCount(const metric::Metric& m);
  // End of interval: hands the window's result downstream.
  void DoEOI();

  bool inSession_ = false;
  CalcSettings settings_;
  std::unique_ptr<CalcFn> fn_;
  int intervalCount_ = 0;  // values per window by count; 0: the whole session
  int intvCounter_ = 0;
  platform::base::Time intvStartTime_;  // zero while no window is open
  platform::base::Time windowEnd_;      // end of the open time window
  Writer* writer_ = nullptr;
};

// A calculator with windows by time, the mean, and then the options applied in order.
std::unique_ptr<StreamCalc> NewStreamCalc(std::initializer_list<Option> options = {});

// The start of the calendar unit that holds `t`, in t's zone: the minute for d of exactly one minute,
// the hour for one hour, midnight for 24 hours; `t` itself for any other d.
platform::base::Time truncateToStartDuration(const platform::base::Time& t, platform::base::Duration d);

}  // namespace vaxo::streamcalc
