// Where the disk layer takes its time from: the real clocks, or a chan::Clock that tests move by hand so
// that hour changes, the jitter window, idle closing and the degraded timeout can be tested without
// waiting.
//
// A plain value, safe to copy and to use from any thread (the clock it names must outlive it).
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>

#include "platform/base/time.h"
#include "platform/chan/clock.h"

namespace vaxo::tsmem::internal::disk {

namespace base = vaxo::platform::base;
namespace chan = vaxo::platform::chan;

class TimeSource {
 public:
  // No clock: the system's wall clock and monotonic clock, read directly (no zone lookup on the write
  // path).
  explicit TimeSource(chan::Clock* clock = nullptr) : clock_(clock) {}

  // Wall-clock milliseconds since the Unix epoch.
  int64_t NowMilli() const {
    if (clock_ != nullptr) return clock_->Now().UnixMilliseconds();
    return base::Time::NowUTC().UnixMilliseconds();
  }

  // The start, in ms since the Unix epoch, of the present UTC hour. With the system's clock it is taken
  // from the cheap coarse reading, and from the precise one only within a tick of the hour's end, where
  // the coarse reading, which lags by up to a tick, may still name the hour before.
  int64_t HourStartMilli() const {
    constexpr int64_t kHour = 3600 * 1000;
    auto start = [](int64_t ms) { return ms - (((ms % kHour) + kHour) % kHour); };
    if (clock_ != nullptr) return start(NowMilli());
    static const int64_t tick = [] {
      timespec res{};
      return ::clock_getres(CLOCK_REALTIME_COARSE, &res) == 0 ? int64_t{res.tv_sec} * 1000 + res.tv_nsec / 1000000 + 1
                                                               : int64_t{-1};
    }();
    timespec ts{};
    if (tick < 0 || ::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) return start(NowMilli());
    const int64_t coarse = int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
    if (start(coarse + tick) != start(coarse)) return start(NowMilli());
    return start(coarse);
  }

  // A monotonic reading, for measuring how long something has lasted.
  base::Duration Steady() const {
    if (clock_ != nullptr) return clock_->Steady();
    return base::Duration::From(std::chrono::steady_clock::now().time_since_epoch());
  }

  // The clock that runs timers.
  chan::Clock& Timers() const { return clock_ != nullptr ? *clock_ : chan::SystemClock(); }

 private:
  chan::Clock* clock_;
};

}  // namespace vaxo::tsmem::internal::disk
