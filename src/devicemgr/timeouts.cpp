#include "devicemgr/timeouts.h"

#include <vector>

#include "platform/chan/pool.h"

namespace vaxo::devicemgr::internal {

using platform::base::Duration;

TimeoutCache::TimeoutCache(std::shared_ptr<platform::chan::Clock> clock, Duration period, Callback on_expired)
    : state_(std::make_shared<State>()) {
  state_->clock = std::move(clock);
  state_->period = period;
  state_->on_expired = std::move(on_expired);
  // The callback may block on a hand-off: the sweep runs on the background pool, not the timer thread.
  // The timer still wakes every period to look whether a device has expired (a glance at the armed
  // keys); only when one has is the sweep handed to the pool, so an idle server starts no pool thread.
  job_ = platform::chan::Periodic::Start(
      *state_->clock, period, period, [state = state_](std::stop_token stop) { sweep(state, stop); },
      &platform::chan::BackgroundPool(), [state = state_] { return anyExpired(*state); });
}

bool TimeoutCache::anyExpired(State& state) {
  const Duration now = state.clock->Steady();
  std::lock_guard lock(state.mu);
  for (const auto& [key, at] : state.expiry) {
    if (now > at) return true;
  }
  ++state.sweeps;  // a sweep that found nothing to do
  return false;
}

TimeoutCache::~TimeoutCache() { job_.Stop(); }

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

void TimeoutCache::sweep(const std::shared_ptr<State>& state, const std::stop_token& stop) {
  const Duration now = state->clock->Steady();
  std::vector<std::string> expired;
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

}  // namespace vaxo::devicemgr::internal
