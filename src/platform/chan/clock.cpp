#include "platform/chan/clock.h"

#include "platform/chan/pool.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

namespace vaxo::platform::chan {

namespace internal {

// Functions waiting for their due time (a monotonic reading in nanoseconds), earliest first. The system
// clock's queue has a runner thread; the fake clock's queue is run by FakeClock::Advance.
class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  Timer Add(int64_t due, std::function<void()> fn) {
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      if (shut_down_) return Timer();
      id = next_id_++;
      queue_.emplace(std::make_pair(due, id), std::move(fn));
      due_of_.emplace(id, due);
    }
    changed_.notify_one();
    return Timer(weak_from_this(), id);
  }

  bool Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = due_of_.find(id);
    if (it == due_of_.end()) return false;
    queue_.erase(std::make_pair(it->second, id));
    due_of_.erase(it);
    return true;
  }

  // Takes out the earliest function due at or before `now`; an empty function when there is none.
  std::function<void()> TakeDue(int64_t now, int64_t* due) {
    std::lock_guard lock(mu_);
    return TakeDueLocked(now, due);
  }

  size_t Size() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  // The system clock's runner: waits for the earliest due time and runs what falls due, until Shutdown.
  void Run() {
    std::unique_lock lock(mu_);
    while (!shut_down_) {
      if (queue_.empty()) {
        changed_.wait(lock);
        continue;
      }
      int64_t now = SystemSteadyNanos();
      int64_t due = 0;
      if (auto fn = TakeDueLocked(now, &due)) {
        lock.unlock();
        fn();
        lock.lock();
        continue;
      }
      // Waits at most a day at a time, so that a far deadline never overflows the time point.
      int64_t wait = queue_.begin()->first.first - now;
      constexpr int64_t kDay = int64_t{24} * 3600 * 1000000000;
      changed_.wait_for(lock, std::chrono::nanoseconds(wait < kDay ? wait : kDay));
    }
  }

  // Ends Run and drops the functions still waiting: they never run. Later Adds are dropped too.
  void Shutdown() {
    std::map<std::pair<int64_t, uint64_t>, std::function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      shut_down_ = true;
      dropped.swap(queue_);
      due_of_.clear();
    }
    changed_.notify_all();
    // `dropped` goes here, outside the lock: what the functions hold may add or stop timers as it goes.
  }

  static int64_t SystemSteadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

 private:
  std::function<void()> TakeDueLocked(int64_t now, int64_t* due) {
    if (queue_.empty() || queue_.begin()->first.first > now) return {};
    auto node = queue_.extract(queue_.begin());
    due_of_.erase(node.key().second);
    *due = node.key().first;
    return std::move(node.mapped());
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::pair<int64_t, uint64_t>, std::function<void()>> queue_;
  std::unordered_map<uint64_t, int64_t> due_of_;
  uint64_t next_id_ = 1;
  bool shut_down_ = false;
};

// The owner of the system clock's queue and of the thread that runs it. The thread starts with the first
// AfterFunc; the owner is destroyed at exit, stops the queue and joins the thread before the queue goes.
class TimerThread {
 public:
  TimerThread() : queue_(std::make_shared<TimerQueue>()) {
    thread_ = NamedThread("timer", kDefaultStack, [q = queue_] { q->Run(); });
    alive.store(true, std::memory_order_release);
  }
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

  ~TimerThread() {
    alive.store(false, std::memory_order_release);
    queue_->Shutdown();
    // The process may end from within a timer function (a fatal error there): the thread cannot join
    // itself, and it lets go of the queue as it returns.
    if (thread_.IsCurrent()) {
      thread_.detach();
    } else {
      thread_.join();
    }
    queue_.reset();  // with the thread's copy gone, Timer::Stop finds no queue
  }

  TimerQueue& Queue() { return *queue_; }

  // False before the first start and once the owner is destroyed (static storage: readable at any time).
  static inline std::atomic<bool> alive{false};

 private:
  std::shared_ptr<TimerQueue> queue_;
  NamedThread thread_;
};

}  // namespace internal

namespace {

// Adds without overflowing: deadlines far in the future stay far in the future.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

class RealClock final : public Clock {
 public:
  base::Time Now() override { return base::Time::Now(); }
  base::Time NowUTC() override { return base::Time::NowUTC(); }
  base::Time NowUTCNoLater() override {
    timespec ts{};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) return NowUTC();
    return base::Time::Unix(ts.tv_sec, ts.tv_nsec);
  }

  base::Duration Steady() override { return base::Duration{internal::TimerQueue::SystemSteadyNanos()}; }

  bool WaitUntil(base::Duration deadline, std::stop_token stop) override {
    // Long waits are cut into pieces so that the time point never overflows the clock's range.
    constexpr int64_t kMaxPiece = int64_t{24} * 3600 * 1000000000;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    for (;;) {
      int64_t left = deadline.ns - Steady().ns;
      if (left <= 0) return true;
      if (left > kMaxPiece) left = kMaxPiece;
      cv.wait_for(lock, stop, std::chrono::nanoseconds(left), [] { return false; });
      if (stop.stop_requested()) return false;
    }
  }

  Timer AfterFunc(base::Duration delay, std::function<void()> fn) override {
    static internal::TimerThread timers;
    // At exit, after the owner has gone (a static destructor that sets a timer): the function never runs.
    if (!internal::TimerThread::alive.load(std::memory_order_acquire)) return Timer();
    return timers.Queue().Add(SaturatingAdd(Steady().ns, delay.ns > 0 ? delay.ns : 0), std::move(fn));
  }
};

// Made before main (below), so that it is destroyed after every object made while the program runs,
// the timer thread's owner among them: a thread still reading the clock at exit finds it in place.
RealClock& TheRealClock() {
  static RealClock clock;
  return clock;
}
[[maybe_unused]] const bool kRealClockMade = (TheRealClock(), true);

}  // namespace

bool Timer::Stop() {
  auto queue = queue_.lock();
  return queue && queue->Remove(id_);
}

Clock& SystemClock() { return TheRealClock(); }

FakeClock::FakeClock(base::Time start) : start_(start), timers_(std::make_shared<internal::TimerQueue>()) {}

FakeClock::~FakeClock() = default;

base::Time FakeClock::Now() {
  std::lock_guard lock(mu_);
  return start_.Add(elapsed_);
}

base::Duration FakeClock::Steady() {
  std::lock_guard lock(mu_);
  return elapsed_;
}

bool FakeClock::WaitUntil(base::Duration deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (elapsed_ >= deadline) return true;
  ++sleepers_;
  cv_.notify_all();
  bool reached = cv_.wait(lock, stop, [&] { return elapsed_ >= deadline; });
  --sleepers_;
  return reached;
}

Timer FakeClock::AfterFunc(base::Duration delay, std::function<void()> fn) {
  Timer timer;
  {
    std::lock_guard lock(mu_);
    timer = timers_->Add(SaturatingAdd(elapsed_.ns, delay.ns > 0 ? delay.ns : 0), std::move(fn));
  }
  cv_.notify_all();
  return timer;
}

void FakeClock::Advance(base::Duration d) {
  std::unique_lock lock(mu_);
  const int64_t target = SaturatingAdd(elapsed_.ns, d.ns > 0 ? d.ns : 0);
  for (;;) {
    int64_t due = 0;
    auto fn = timers_->TakeDue(target, &due);
    if (!fn) break;
    if (due > elapsed_.ns) elapsed_.ns = due;
    lock.unlock();
    cv_.notify_all();
    fn();
    lock.lock();
  }
  if (target > elapsed_.ns) elapsed_.ns = target;  // another Advance may have gone further meanwhile
  lock.unlock();
  cv_.notify_all();
}

size_t FakeClock::Waiters() {
  std::lock_guard lock(mu_);
  return sleepers_ + timers_->Size();
}

bool FakeClock::AwaitWaiters(size_t n, base::Duration real_timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, real_timeout.Chrono(), [&] { return sleepers_ + timers_->Size() >= n; });
}

}  // namespace vaxo::platform::chan
