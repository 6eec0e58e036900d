/*
 * Implements the window calculations as small accumulators, with newCalcFn choosing one by its
 * code. The base class filters out values that are not numbers and passes the rest to take; value
 * reads the result and clear returns to the initial state. None of them stores the numbers
 * themselves, so memory does not grow with the window.
 */
#include "streamcalc/calc_fn.h"

#include <cmath>
#include <limits>

namespace vaxo::streamcalc {

namespace {

constexpr double kMaxFloat = std::numeric_limits<double>::max();

class CalcFnMin final : public CalcFn {
  void take(double x) override {
    // A NaN compares false and so leaves the minimum unchanged.
    if (x < val_) val_ = x;
  }
  void clear() override { val_ = kMaxFloat; }
  double value() const override { return val_; }
  double val_ = kMaxFloat;
};

class CalcFnMax final : public CalcFn {
  void take(double x) override {
    if (x > val_) val_ = x;
  }
  void clear() override { val_ = -kMaxFloat; }
  double value() const override { return val_; }
  double val_ = -kMaxFloat;
};

class CalcFnMean final : public CalcFn {
  void take(double x) override {
    val_ += x;
    count_ += 1;
  }
  void clear() override { val_ = count_ = 0; }
  double value() const override { return val_ / count_; }  // 0/0 is NaN for an empty window
  double val_ = 0;
  // A double, so that an empty window divides 0.0 by 0.0 instead of dividing integers by zero.
  double count_ = 0;
};

class CalcFnCount final : public CalcFn {
  void take(double) override { count_ += 1; }
  void clear() override { count_ = 0; }
  double value() const override { return count_; }
  double count_ = 0;
};

class CalcFnStart final : public CalcFn {
  void take(double x) override {
    // The flag is needed because 0 is also a valid first number: for 0, 5 the result must stay 0.
    if (!taken_) val_ = x;
    taken_ = true;
  }
  void clear() override {
    val_ = 0;
    taken_ = false;
  }
  double value() const override { return val_; }
  double val_ = 0;
  bool taken_ = false;
};

class CalcFnEnd final : public CalcFn {
  void take(double x) override { val_ = x; }
  void clear() override { val_ = 0; }
  double value() const override { return val_; }
  double val_ = 0;
};

// The sum of squared deviations from the window's mean, kept as a running mean and sum of squares
// (Welford's update), so a window of any length takes constant memory and no cancellation of large sums.
class CalcFnSumSq final : public CalcFn {
  void take(double x) override {
    count_ += 1;
    const double delta = x - mean_;
    mean_ += delta / count_;
    // Multiplies the deviation from the old mean by that from the new one, so mean_ must be
    // updated in between. For 1, 2, 3 the mean goes 1, 1.5, 2 and m2_ goes 0, 0.5, 2.
    m2_ += delta * (x - mean_);
  }
  void clear() override { count_ = mean_ = m2_ = 0; }
  double value() const override { return m2_; }
  double count_ = 0;
  double mean_ = 0;
  double m2_ = 0;
};

}  // namespace

std::unique_ptr<CalcFn> newCalcFn(CalcFnType type) {
  switch (type) {
    case kCalcFnMin:
      return std::make_unique<CalcFnMin>();
    case kCalcFnMax:
      return std::make_unique<CalcFnMax>();
    case kCalcFnCount:
      return std::make_unique<CalcFnCount>();
    case kCalcFnStart:
      return std::make_unique<CalcFnStart>();
    case kCalcFnEnd:
      return std::make_unique<CalcFnEnd>();
    case kCalcFnSumSq:
      return std::make_unique<CalcFnSumSq>();
    case kCalcFnMean:
    default:
      return std::make_unique<CalcFnMean>();
  }
}

}  // namespace vaxo::streamcalc
