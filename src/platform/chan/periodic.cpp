#include "platform/chan/periodic.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/chan/pool.h"

namespace vaxo::platform::chan {

WorkerPool& BackgroundPool() {
  // Destroyed at exit like any static: the destructor lets queued jobs finish and joins the threads.
  static WorkerPool pool({.name = "jobs",
                          .threads = 2,
                          .max_queued = 64,
                          .lazy = true,
                          .idle_exit = std::chrono::seconds(5)});
  return pool;
}

namespace {
// Made before main, so that the pool outlives the timer thread (made on first use, later): a timer that
// hands a run to the pool at exit still finds it.
[[maybe_unused]] const bool kBackgroundPoolMade = (BackgroundPool(), true);
}  // namespace

// Periodic

struct Periodic::State : std::enable_shared_from_this<Periodic::State> {
  Clock* clock = nullptr;
  base::Duration period;
  std::function<void(std::stop_token)> fn;
  WorkerPool* runner = nullptr;
  std::function<bool()> due;  // asked before each tick's run; none: always due
  std::stop_source stop;

  mutable std::mutex mu;
  std::condition_variable cv;   // a run ended
  bool stopped = false;         // guarded by mu
  bool running = false;         // a run is handed out or in progress; guarded by mu
  std::thread::id running_on;   // the thread of the run in progress; guarded by mu
  base::Duration next;          // the tick of the next run; guarded by mu
  Timer timer;                  // guarded by mu
  uint64_t runs = 0;            // guarded by mu

  void ArmLocked() {
    timer = clock->AfterFunc(next - clock->Steady(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Fire();
    });
  }

  void Fire() {
    if (due && !due()) {
      std::lock_guard lock(mu);
      if (!stopped) ScheduleNextLocked();
      return;
    }
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      running = true;
    }
    if (runner == nullptr) return Run();
    if (runner->TrySubmit([self = shared_from_this()] { self->Run(); })) return;
    std::lock_guard lock(mu);  // the pool is full or closed: this tick is skipped
    running = false;
    cv.notify_all();
    if (!stopped) ScheduleNextLocked();
  }

  void Run() {
    {
      std::lock_guard lock(mu);
      if (stopped) {
        running = false;
        cv.notify_all();
        return;
      }
      running_on = std::this_thread::get_id();
    }
    fn(stop.get_token());
    std::lock_guard lock(mu);
    ++runs;
    running = false;
    running_on = {};
    cv.notify_all();
    if (!stopped) ScheduleNextLocked();
  }

  void ScheduleNextLocked() {
    next = next + period;
    const base::Duration now = clock->Steady();
    if (next < now) next = now;  // overran: once more at once, the missed ticks are dropped
    ArmLocked();
  }

  void Stop() {
    std::unique_lock lock(mu);
    if (!stopped) {
      stopped = true;
      stop.request_stop();
      timer.Stop();
    }
    if (running_on == std::this_thread::get_id()) return;  // the job stops itself
    cv.wait(lock, [&] { return !running; });
  }
};

Periodic Periodic::Start(Clock& clock, base::Duration first, base::Duration period,
                         std::function<void(std::stop_token)> fn, WorkerPool* runner,
                         std::function<bool()> due) {
  auto st = std::make_shared<State>();
  st->clock = &clock;
  st->period = period.ns > 0 ? period : base::Duration{1};
  st->fn = std::move(fn);
  st->runner = runner;
  st->due = std::move(due);
  Periodic p;
  p.state_ = st;
  {
    std::lock_guard lock(st->mu);
    st->next = clock.Steady() + first;
    if (first.ns > 0 || runner == nullptr) {
      st->ArmLocked();
      return p;
    }
  }
  st->Fire();  // the first run goes to the pool at once, whatever the clock
  return p;
}

Periodic& Periodic::operator=(Periodic&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

Periodic::~Periodic() { Stop(); }

void Periodic::Stop() {
  if (state_) state_->Stop();
}

uint64_t Periodic::Runs() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mu);
  return state_->runs;
}

}  // namespace vaxo::platform::chan
