#include "streamcalc/streamcalc.h"

#include "platform/timefmt/timefmt.h"
#include "streamcalc/calc_fn.h"

namespace vaxo::streamcalc {

namespace base = platform::base;
namespace timefmt = platform::timefmt;
using base::Duration;
using base::Time;

namespace {

constexpr Duration kMinute = Duration::Minutes(1);
constexpr Duration kHour = Duration::Hours(1);
constexpr Duration kDay = Duration::Hours(24);

// Whether `t` is shown in the operating system's zone, whose calendar (daylight saving included) then
// decides where its days begin.
bool InLocalZone(const Time& t) {
  if (t.IsUTC()) return false;  // UTC has one calendar whatever the local zone is
  Time local = t.Local();
  return local.Offset() == t.Offset() && local.ZoneName() == t.ZoneName();
}

// The wall-clock time given by the fields in t's zone.
Time WallTime(const Time& t, int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute) {
  if (InLocalZone(t)) return timefmt::DateLocal(year, month, day, hour, minute, 0, 0);
  return timefmt::Date(year, month, day, hour, minute, 0, 0, t.Offset(), t.ZoneName());
}

// The end of the time window opened at `open`: the next calendar minute, hour or local midnight (a
// local day of 23 or 25 hours ends at its own midnight); for any other length, `open` plus that length.
Time WindowEnd(const Time& open, Duration d) {
  if (d == kDay) {
    timefmt::Fields f = timefmt::FieldsOf(open);
    return WallTime(open, f.year, f.month, f.day + 1, 0, 0);
  }
  return truncateToStartDuration(open, d).Add(d);
}

}  // namespace

Option WithIntervalType(IntervalType type) {
  return [type](CalcSettings& s) { s.intervalType = type; };
}

Option WithIntervalDuration(Duration d) {
  return [d](CalcSettings& s) { s.intervalDuration = d; };
}

Option WithFnType(CalcFnType fn) {
  return [fn](CalcSettings& s) {
    if (fn >= kCalcFnMin && fn <= kCalcFnSumSq) s.fnType = fn;
  };
}

std::unique_ptr<StreamCalc> NewStreamCalc(std::initializer_list<Option> options) {
  CalcSettings settings;
  for (const auto& opt : options) opt(settings);
  return std::make_unique<StreamCalc>(settings);
}

Time truncateToStartDuration(const Time& t, Duration d) {
  if (d != kMinute && d != kHour && d != kDay) return t;
  timefmt::Fields f = timefmt::FieldsOf(t);
  if (d == kMinute) return WallTime(t, f.year, f.month, f.day, f.hour, f.minute);
  if (d == kHour) return WallTime(t, f.year, f.month, f.day, f.hour, 0);
  return WallTime(t, f.year, f.month, f.day, 0, 0);
}

StreamCalc::StreamCalc(const CalcSettings& settings) : settings_(settings), fn_(newCalcFn(settings.fnType)) {}

StreamCalc::~StreamCalc() = default;

void StreamCalc::StartSession() {
  if (inSession_) EndSession();
  inSession_ = true;
  if (writer_ != nullptr) writer_->StartSession();
  intvCounter_ = 0;
  intvStartTime_ = Time();
  fn_->reset();
}

void StreamCalc::NewData(const metric::Metric& m) {
  if (m.Time().IsZero() || m.IsEmpty()) return;
  if (settings_.intervalType == kIntervalByTime) DoDataByTime(m);
  else if (settings_.intervalType == kIntervalByCount) DoDataByCount(m);
}

void StreamCalc::EndSession() {
  DoEOI();
  if (writer_ != nullptr) writer_->EndSession();
  inSession_ = false;
}

void StreamCalc::DoDataByTime(const metric::Metric& m) {
  if (intvStartTime_.IsZero()) {
    intvStartTime_ = m.Time();
    windowEnd_ = WindowEnd(intvStartTime_, settings_.intervalDuration);
  }
  if (!truncateToStartDuration(m.Time(), settings_.intervalDuration).Before(windowEnd_)) {
    DoEOI();
    intvCounter_ = 0;
    fn_->reset();
    intvStartTime_ = m.Time();
    windowEnd_ = WindowEnd(intvStartTime_, settings_.intervalDuration);
  }
  fn_->data(m);
}

void StreamCalc::DoDataByCount(const metric::Metric& m) {
  if (intervalCount_ != 0 && intvCounter_ >= intervalCount_) {
    DoEOI();
    intvCounter_ = 0;
    intvStartTime_ = Time();
    fn_->reset();
  }
  if (intervalCount_ != 0) ++intvCounter_;
  fn_->data(m);
}

void StreamCalc::DoEOI() {
  if (writer_ != nullptr) writer_->NewData(fn_->result());
}

}  // namespace vaxo::streamcalc
