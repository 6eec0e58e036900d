#include "devicemgr/timeouts.h"

#include <pthread.h>

#include <vector>

namespace vaxo::devicemgr::internal {

using platform::base::Duration;

TimeoutCache::TimeoutCache(std::shared_ptr<platform::chan::Clock> clock, Duration period, Callback on_expired)
    : state_(std::make_shared<State>()) {
  state_->clock = std::move(clock);
  state_->period = period;
  state_->on_expired = std::move(on_expired);
  task_ = std::jthread([state = state_](std::stop_token stop) { run(state, std::move(stop)); });
}

TimeoutCache::~TimeoutCache() {
  task_.request_stop();
  if (task_.get_id() == std::this_thread::get_id()) {
    task_.detach();
  } else if (task_.joinable()) {
    task_.join();
  }
}

void TimeoutCache::Arm(const std::string& key, Duration ttl) {
  const Duration at = state_->clock->Steady() + ttl;
  std::lock_guard lock(state_->mu);
  state_->expiry[key] = at;
}

void TimeoutCache::Remove(const std::string& key) {
  std::lock_guard lock(state_->mu);
  state_->expiry.erase(key);
}

bool TimeoutCache::Armed(const std::string& key) const {
  std::lock_guard lock(state_->mu);
  return state_->expiry.contains(key);
}

uint64_t TimeoutCache::Sweeps() const {
  std::lock_guard lock(state_->mu);
  return state_->sweeps;
}

void TimeoutCache::run(const std::shared_ptr<State>& state, std::stop_token stop) {
  pthread_setname_np(pthread_self(), "devicemgr-tmo");
  auto& clock = *state->clock;
  Duration next = clock.Steady();
  std::vector<std::string> expired;
  for (;;) {
    next = next + state->period;
    if (!clock.WaitUntil(next, stop)) return;
    const Duration now = clock.Steady();
    if (now >= next + state->period) next = now;  // after a stall, sweep once rather than once per tick
    expired.clear();
    {
      std::lock_guard lock(state->mu);
      for (auto it = state->expiry.begin(); it != state->expiry.end();) {
        if (now > it->second) {
          expired.push_back(it->first);
          it = state->expiry.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& key : expired) {
      if (stop.stop_requested()) return;
      state->on_expired(key, stop);
    }
    std::lock_guard lock(state->mu);
    ++state->sweeps;
  }
}

}  // namespace vaxo::devicemgr::internal
