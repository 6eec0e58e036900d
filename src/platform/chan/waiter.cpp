#include "platform/chan/waiter.h"

#include <algorithm>
#include <atomic>

#include "platform/chan/pool.h"

namespace vaxo::platform::chan::internal {

std::optional<SteadyTime> DeadlineAfter(base::Duration timeout) {
  // About 290 years: steady_clock counts nanoseconds in 64 bits, so anything longer means "never".
  constexpr int64_t kNever = int64_t{100} * 365 * 24 * 3600 * 1000000000;
  if (timeout.ns >= kNever) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout.ns > 0 ? timeout.ns : 0);
}

uint32_t SelectRandom() {
  static std::atomic<uint64_t> seeds{0x9e3779b97f4a7c15ull};
  thread_local uint64_t state =
      seeds.fetch_add(0x9e3779b97f4a7c15ull, std::memory_order_relaxed) ^
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // xorshift64*
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  if (state == 0) state = 1;
  return static_cast<uint32_t>((state * 0x2545f4914f6cdd1dull) >> 32);
}

namespace {

// How long a waiter looks for its claim before it sleeps.
constexpr auto kSpin = std::chrono::microseconds(20);

// Whether this thread's waits have lately ended while it spun. A spin that finds its claim saves the
// thread a sleep and its partner a system call; one that does not costs a core for kSpin and both of
// them all the same. A thread whose partners come later than that (a stage that lets its queue gather,
// a pool between bursts) stops spinning after a miss or two, and tries again now and then.
struct SpinScore {
  static constexpr int kMax = 4;         // hits it remembers
  static constexpr int kMiss = 2;        // what a miss takes off
  static constexpr int kRetryAfter = 32; // waits without a spin before it tries again
  int value = 0;                         // spins while >= 0

  bool Spins() {
    if (value >= 0) return true;
    if (--value <= -kRetryAfter) value = 0;  // the next wait spins again
    return false;
  }
  void Spun(bool hit) { value = hit ? std::min(value + 1, kMax) : value - kMiss; }
};

SpinScore& ThreadSpinScore() {
  thread_local SpinScore score;
  return score;
}

// Only where the process may run on more than one core: the partner cannot run while this thread spins
// on the only one. Counted from the cores the process may use (taskset, a container's cpuset), not the
// machine's.
bool SpinBeforeSleep() {
  static const bool multi = UsableCores() > 1;
  return multi;
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void Waiter::Wake::operator()() const noexcept {
  std::lock_guard lock(waiter->mu_);
  waiter->stop_requested_ = true;
  waiter->cv_.notify_one();
}

Waiter::End Waiter::Wait(const std::optional<SteadyTime>& deadline, const std::stop_token& stop, bool spin) {
  // The callback is registered before the waiter's lock is taken (it runs at once, on this thread, when
  // the stop was already requested, and it takes that lock) and is destroyed after the lock is released
  // (its destructor waits for a callback running on another thread, which needs the lock too).
  std::optional<std::stop_callback<Wake>> on_stop;
  if (stop.stop_possible()) on_stop.emplace(stop, Wake{this});
  // On a machine with more than one core the partner of a busy channel usually comes within microseconds:
  // look for the claim for a short while before sleeping. A claim that finds nobody asleep costs its
  // thread no system call, and this thread is not woken either.
  if (spin && SpinBeforeSleep() && ThreadSpinScore().Spins()) {
    auto until = std::chrono::steady_clock::now() + kSpin;
    if (deadline && *deadline < until) until = *deadline;
    for (int i = 1; !claimed_.load(std::memory_order_acquire); ++i) {
      CpuRelax();
      if (i % 64 == 0 && (std::chrono::steady_clock::now() >= until || stop.stop_requested())) break;
    }
    ThreadSpinScore().Spun(claimed_.load(std::memory_order_acquire));
  }
  std::unique_lock lock(mu_);
  while (!claimed_.load(std::memory_order_relaxed)) {
    if (stop_requested_) return End::kStopped;
    if (!deadline) {
      cv_.wait(lock);
    } else if (cv_.wait_until(lock, *deadline) == std::cv_status::timeout &&
               !claimed_.load(std::memory_order_relaxed) && !stop_requested_) {
      return End::kTimedOut;
    }
  }
  return End::kClaimed;
}

}  // namespace vaxo::platform::chan::internal
