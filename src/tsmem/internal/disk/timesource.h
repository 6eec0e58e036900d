// Where the disk layer takes its time from: the real clocks, or a chan::Clock that tests move by hand so
// that hour changes, the jitter window, idle closing and the degraded timeout can be tested without
// waiting.
//
// A plain value, safe to copy and to use from any thread (the clock it names must outlive it).
#pragma once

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
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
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
