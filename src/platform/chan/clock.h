// Clocks that code which waits or schedules takes as a parameter, so that tests can move time by hand.
//
// A Clock tells the wall time (base::Time, for what is shown and stored) and a monotonic reading (for
// measuring and scheduling, unaffected by changes of the wall clock), sleeps, and runs functions later.
// SystemClock() is the real one. FakeClock stands still until a test calls Advance, so a test of a
// scheduler that waits minutes runs in microseconds and never sleeps for real.
//
// Every Clock and Timer is safe to use from several threads at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "platform/base/time.h"

namespace vaxo::platform::chan {

namespace internal {
class TimerQueue;
}

// A handle to a function that a Clock will run later (AfterFunc). Dropping the handle does not cancel
// the function; Stop does. Copies refer to the same pending function.
class Timer {
 public:
  Timer() = default;  // refers to nothing; Stop returns false

  // Keeps the function from running. Returns true when this call stopped it; false when it has already
  // run, is running right now (Stop does not wait for it), was stopped before, or the clock is gone.
  bool Stop();

 private:
  friend class internal::TimerQueue;
  Timer(std::weak_ptr<internal::TimerQueue> queue, uint64_t id) : queue_(std::move(queue)), id_(id) {}

  std::weak_ptr<internal::TimerQueue> queue_;
  uint64_t id_ = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // The wall-clock time, in the local zone.
  virtual base::Time Now() = 0;

  // The same instant in UTC: for comparing and storing instants, where the zone lookup of Now() is wasted.
  virtual base::Time NowUTC() { return Now().UTC(); }

  // An instant in UTC no later than NowUTC(), read more cheaply: the real clock's coarse reading, which
  // lags by up to one tick of the system timer; NowUTC() itself for other clocks. For checks that need the
  // exact present only when this one leaves them undecided.
  virtual base::Time NowUTCNoLater() { return NowUTC(); }

  // The monotonic reading: time since an arbitrary fixed origin of this clock. Only differences between
  // two readings of the same clock mean anything.
  virtual base::Duration Steady() = 0;

  // Blocks until the monotonic reading reaches `deadline` or a stop is requested on `stop`. Returns true
  // when the deadline was reached, false when the stop request ended the wait first.
  virtual bool WaitUntil(base::Duration deadline, std::stop_token stop) = 0;

  // Runs `fn` once when `delay` has passed, never within AfterFunc itself (the system clock runs it on its
  // timer thread, a FakeClock within Advance); a delay of zero or less runs it as soon as the clock gets
  // to it. `fn` must not block for long: it delays the clock's other functions. The returned Timer can
  // keep it from running.
  virtual Timer AfterFunc(base::Duration delay, std::function<void()> fn) = 0;

  // Blocks for `d` or until a stop is requested; true when the full time passed. d <= 0 returns at once.
  bool SleepFor(base::Duration d, std::stop_token stop = {}) { return WaitUntil(Steady() + d, std::move(stop)); }
};

// The real clock of the process. Its AfterFunc functions run on one shared timer thread, started on first
// use. At exit the thread is stopped and joined: functions still waiting never run, and an AfterFunc
// from then on (a static destructor) gives a Timer whose function never runs.
Clock& SystemClock();

// A clock that moves only when told to. Now() starts at `start` and Steady() at zero; Advance moves both.
// Sleepers wake and timers run as the time they wait for is passed, in time order.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(base::Time start = base::Time::Unix(1704067200, 0));  // 2024-01-01T00:00:00Z
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
  ~FakeClock() override;  // must not be destroyed while a thread sleeps on it

  base::Time Now() override;
  base::Duration Steady() override;
  bool WaitUntil(base::Duration deadline, std::stop_token stop) override;
  Timer AfterFunc(base::Duration delay, std::function<void()> fn) override;

  // Moves the time forward by `d` (d < 0 counts as 0). Timers that fall due run on the calling thread,
  // in due order, each with the clock reading its due time while it runs; a timer set by one of them that
  // falls due within `d` runs too. Then every sleeper whose deadline has passed wakes up.
  void Advance(base::Duration d);

  // Threads blocked in WaitUntil/SleepFor plus timers not yet run or stopped.
  size_t Waiters();

  // Blocks (for real, up to `real_timeout`) until Waiters() is at least `n`, so a test can let the code
  // under test reach its wait before it advances the clock. Returns false on time-out.
  bool AwaitWaiters(size_t n, base::Duration real_timeout);

 private:
  const base::Time start_;
  std::shared_ptr<internal::TimerQueue> timers_;
  std::mutex mu_;
  std::condition_variable_any cv_;  // signalled when the time moves or the number of sleepers changes
  base::Duration elapsed_;
  size_t sleepers_ = 0;
};

}  // namespace vaxo::platform::chan
