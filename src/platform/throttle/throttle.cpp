/*
 * Keeps a table of failure counts per key and turns each count into a waiting time. Wait reports
 * the time left but counts nothing, so the caller must report the outcome afterwards. Both ways of
 * recording a failure share recordLocked and differ in what they store as the entry's time. The
 * table is used with mu_ held, while Penalty reads fixed options and needs no lock.
 */
#include "platform/throttle/throttle.h"

#include <algorithm>

namespace vaxo::platform::throttle {

FailureThrottle::FailureThrottle(chan::Clock& clock, Options options) : clock_(clock), options_(options) {}

base::Duration FailureThrottle::Penalty(int64_t failures) const {
  if (failures <= options_.free) return {};
  base::Duration d = options_.first;
  // With the default options the 4th failure gives 1s, the 5th 2s, the 8th 16s, and the 9th
  // reaches 32s and is cut to 30s. Stopping at longest also keeps a huge count from overflowing
  // the duration.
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

FailureThrottle::Entry* FailureThrottle::recordLocked(std::string_view key, base::Duration now) {
  auto it = entries_.find(keyOf(key));
  if (it != entries_.end() && now - it->second.last >= options_.forget) it->second = Entry{};
  if (it == entries_.end()) {
    // Room is made before the insertion, so the new entry cannot be the one evicted.
    if (!makeRoomLocked(now)) return nullptr;
    it = entries_.emplace(keyOf(key), Entry{}).first;
  }
  ++it->second.failures;
  return &it->second;
}

void FailureThrottle::Failed(std::string_view key) {
  const base::Duration now = clock_.Steady();
  std::lock_guard lock(mu_);
  if (Entry* e = recordLocked(key, now)) e->last = now;
}

base::Duration FailureThrottle::FailedHeld(std::string_view key) {
  const base::Duration now = clock_.Steady();
  std::lock_guard lock(mu_);
  Entry* e = recordLocked(key, now);
  // A key that found no room is still held for the shortest penalty.
  if (e == nullptr) return Penalty(options_.free + 1);
  // A new entry has no earlier hold, so its last is ignored. With default options, if the 4th and
  // 5th failures both come at 0s, the 4th is held until 1s and the 5th until 1s + 2s = 3s.
  const base::Duration from = e->failures > 1 ? std::max(now, e->last) : now;
  e->last = from + Penalty(e->failures);
  return e->last - now;
}

void FailureThrottle::Succeeded(std::string_view key) {
  std::lock_guard lock(mu_);
  entries_.erase(keyOf(key));
}

bool FailureThrottle::makeRoomLocked(base::Duration now) {
  if (entries_.size() < options_.max_keys) return true;
  std::erase_if(entries_, [&](const auto& e) { return now - e.second.last >= options_.forget; });
  while (!entries_.empty() && entries_.size() >= options_.max_keys) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (penalisedAt(it->second, now)) continue;
      if (oldest == entries_.end() || it->second.last < oldest->second.last) oldest = it;
    }
    // Every key left is still waiting, so the newcomer is turned away.
    if (oldest == entries_.end()) return false;
    entries_.erase(oldest);
  }
  return true;
}

}  // namespace vaxo::platform::throttle
