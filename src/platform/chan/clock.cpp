#include "platform/chan/clock.h"

#include "platform/chan/pool.h"

#include <time.h>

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

  // The system clock's runner: forever waits for the earliest due time and runs what falls due.
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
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
    return Queue().Add(SaturatingAdd(Steady().ns, delay.ns > 0 ? delay.ns : 0), std::move(fn));
  }

 private:
  static internal::TimerQueue& Queue() {
    // Made once and never destroyed: its thread may still be waiting when the process exits.
    static std::shared_ptr<internal::TimerQueue>* queue = [] {
      auto* q = new std::shared_ptr<internal::TimerQueue>(std::make_shared<internal::TimerQueue>());
      NamedThread("timer", kDefaultStack, [q = *q] { q->Run(); }).detach();
      return q;
    }();
    return **queue;
  }
};

}  // namespace

bool Timer::Stop() {
  auto queue = queue_.lock();
  return queue && queue->Remove(id_);
}

Clock& SystemClock() {
  static RealClock* clock = new RealClock();
  return *clock;
}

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
