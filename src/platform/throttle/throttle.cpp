#include "platform/throttle/throttle.h"

#include <algorithm>

namespace vaxo::platform::throttle {

FailureThrottle::FailureThrottle(chan::Clock& clock, Options options) : clock_(clock), options_(options) {}

base::Duration FailureThrottle::Penalty(int64_t failures) const {
  if (failures <= options_.free) return {};
  base::Duration d = options_.first;
  for (int64_t i = options_.free + 1; i < failures && d < options_.longest; ++i) d = d * 2;
  return std::min(d, options_.longest);
}

base::Duration FailureThrottle::Wait(std::string_view key) {
  const base::Duration now = clock_.Steady();
  std::lock_guard lock(mu_);
  auto it = entries_.find(keyOf(key));
  if (it == entries_.end()) return {};
  if (now - it->second.last >= options_.forget) {
    entries_.erase(it);
    return {};
  }
  base::Duration left = it->second.last + Penalty(it->second.failures) - now;
  return left > base::Duration{} ? left : base::Duration{};
}

void FailureThrottle::Failed(std::string_view key) {
  const base::Duration now = clock_.Steady();
  std::lock_guard lock(mu_);
  auto it = entries_.find(keyOf(key));
  if (it != entries_.end() && now - it->second.last >= options_.forget) it->second.failures = 0;
  if (it == entries_.end()) {
    makeRoomLocked(now);
    it = entries_.emplace(keyOf(key), Entry{}).first;
  }
  ++it->second.failures;
  it->second.last = now;
}

void FailureThrottle::Succeeded(std::string_view key) {
  std::lock_guard lock(mu_);
  entries_.erase(keyOf(key));
}

void FailureThrottle::makeRoomLocked(base::Duration now) {
  if (entries_.size() < options_.max_keys) return;
  std::erase_if(entries_, [&](const auto& e) { return now - e.second.last >= options_.forget; });
  while (!entries_.empty() && entries_.size() >= options_.max_keys) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    entries_.erase(oldest);
  }
}

}  // namespace vaxo::platform::throttle
