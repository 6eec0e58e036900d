// The per-window calculations behind StreamCalc (internal to the package).
#pragma once

#include <memory>

#include "metric/metric.h"
#include "streamcalc/streamcalc.h"

namespace vaxo::streamcalc {

// One calculation over the numbers of a window. Values of other kinds are ignored entirely.
class CalcFn {
 public:
  virtual ~CalcFn() = default;

  // Takes a value into the window (numbers only; they also move the window's end time).
  void data(const metric::Metric& m) {
    auto [x, ok] = m.AsNum();
    if (!ok) return;
    take(x);
    intvEndTime_ = m.Time();
  }
  // Empties the window.
  void reset() {
    intvEndTime_ = platform::base::Time();
    clear();
  }
  // The window's result: a number stamped with the time of the last number taken (zero when none).
  metric::Metric result() const {
    metric::Metric out;
    out.SetTime(intvEndTime_).SetVal(value());
    return out;
  }

 protected:
  virtual void take(double x) = 0;
  virtual void clear() = 0;
  virtual double value() const = 0;

 private:
  platform::base::Time intvEndTime_;
};

// The calculation for `type` (1..7), in its reset state; the mean for any other code.
std::unique_ptr<CalcFn> newCalcFn(CalcFnType type);

}  // namespace vaxo::streamcalc
