#include "platform/chan/waiter.h"

#include <atomic>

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

void Waiter::Wake::operator()() const noexcept {
  std::lock_guard lock(waiter->mu_);
  waiter->stop_requested_ = true;
  waiter->cv_.notify_one();
}

Waiter::End Waiter::Wait(const std::optional<SteadyTime>& deadline, const std::stop_token& stop) {
  // The callback is registered before the waiter's lock is taken (it runs at once, on this thread, when
  // the stop was already requested, and it takes that lock) and is destroyed after the lock is released
  // (its destructor waits for a callback running on another thread, which needs the lock too).
  std::optional<std::stop_callback<Wake>> on_stop;
  if (stop.stop_possible()) on_stop.emplace(stop, Wake{this});
  std::unique_lock lock(mu_);
  while (!claimed_) {
    if (stop_requested_) return End::kStopped;
    if (!deadline) {
      cv_.wait(lock);
    } else if (cv_.wait_until(lock, *deadline) == std::cv_status::timeout && !claimed_ && !stop_requested_) {
      return End::kTimedOut;
    }
  }
  return End::kClaimed;
}

}  // namespace vaxo::platform::chan::internal
