// Periodic jobs on the clock's timers instead of a sleeping thread each.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "platform/base/time.h"
#include "platform/chan/clock.h"

namespace vaxo::platform::chan {

class WorkerPool;

// A pool for periodic jobs too long for the timer thread (a disk sweep, an archive pass): a few threads,
// started when a job arrives and ended after a few idle seconds, so an idle server keeps none. Made on
// first use; at exit it lets the queued jobs finish and joins its threads, so a job's owner stops its
// Periodic before then.
WorkerPool& BackgroundPool();

// A job run again and again by a clock's timers, instead of a thread of its own that sleeps between runs.
// The first run is `first` after Start, the next ones on the grid of `period` from there; a run that
// overruns a tick is followed at once by one more run (the ticks it missed are not made up). Runs never
// overlap. With no `runner` the job runs on the clock's timer thread (a FakeClock's Advance) and must be
// short; a longer one names a pool (BackgroundPool()) that runs it, and a tick that the pool refuses is
// skipped. With a pool and `first` <= 0 the first run is handed to the pool within Start. With `due`, each
// tick on the timer thread first asks it whether there is work (it must be quick and never block): when
// it answers false nothing is handed to the pool and the next tick is armed, so a job with nothing to do
// starts no pool thread.
//
//   auto sweep = chan::Periodic::Start(clock, kPeriod, kPeriod, [this](std::stop_token) { Sweep(); });
//   ...
//   sweep.Stop();  // no run after this; one in progress has been asked to stop and is waited for
class Periodic {
 public:
  Periodic() = default;
  static Periodic Start(Clock& clock, base::Duration first, base::Duration period,
                        std::function<void(std::stop_token)> fn, WorkerPool* runner = nullptr,
                        std::function<bool()> due = {});
  Periodic(Periodic&&) noexcept = default;
  Periodic& operator=(Periodic&& other) noexcept;  // stops the job this one held first
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;
  ~Periodic();  // Stop

  // Keeps the job from running again, requests a stop of a run in progress and waits for it to end
  // (from within the job itself it only keeps it from running again). Later calls return at once.
  void Stop();
  // Runs completed so far.
  uint64_t Runs() const;

  struct State;  // internal

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vaxo::platform::chan
