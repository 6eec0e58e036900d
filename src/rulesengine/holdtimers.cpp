// Hold timers as the engine drives them: the gate on every result, the condition-timer scan, the sweep
// and the tick that paces both.
#include <utility>

#include "platform/chan/periodic.h"
#include "platform/chan/pool.h"

#include "rlog/rlog.h"
#include "rulesengine/engine.h"

namespace vaxo::rulesengine {

namespace {

bool isWildCardSnapshot(const dcParameters& snapshot) {
  auto v = snapshot.GetContextKey(kKeyIsWildCard);
  return v && v->IsBool() && v->AsBool();
}

}  // namespace

bool Engine::isValidTimerExpired(std::string_view id, const Timer& timer) {
  if (timer.Interval == 0) {
    rlog::Trace(5, "rulesengine.isValidTimerExpired", "Timer is not set for the trigger {}.. processing actions", id);
    return true;
  }
  const int64_t now = nowSec();
  if (store_->isTriggerTimerZero(id)) {
    rlog::Trace(5, "rulesengine.isValidTimerExpired",
                "Trigger {} fired and the timer is set.. timer is default, set the timer and return", id);
    const int64_t stamp = store_->setTriggerTimer(id, now);
    std::lock_guard lock(ctMu_);
    // Any entry left is of an earlier arming, which was disarmed since: the new one replaces it.
    conditionTimer_[std::string(id)] = stamp;
    return false;
  }
  if (!store_->isTriggerTimerExpired(id, now)) return false;
  rlog::Trace(5, "rulesengine.isValidTimerExpired", "Trigger {} timer expired, process actions", id);
  if (timer.ResetTimer) store_->resetTriggerTimer(id);
  return true;
}

void Engine::ScanConditionTimers() {
  const int64_t now = nowSec();
  std::vector<std::pair<std::string, int64_t>> due;
  {
    std::lock_guard lock(ctMu_);
    for (auto it = conditionTimer_.begin(); it != conditionTimer_.end();) {
      if (now >= it->second) {
        due.emplace_back(it->first, it->second);
        it = conditionTimer_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [id, stamp] : due) evictTimerTrigger(id, stamp);
}

void Engine::evictTimerTrigger(const std::string& id, int64_t stamp) {
  // Only the arming that made the entry may fire: a rule disarmed by a false result or a reset, or
  // given a fresh timer because it was changed, enabled, disabled or deleted, holds another expiry.
  const Timer timer = store_->getTriggerTimer(id);
  if (timer.Timestamp == 0 || timer.Timestamp != stamp) return;
  auto snapshot = store_->getSnapshot(id);
  if (snapshot == nullptr) return;  // stays armed; the sweep may fire it later
  executor_->ProcessActions(id, false, true, true, true, *snapshot);
  if (timer.ResetTimer) store_->resetTriggerTimerIfArmedAt(id, stamp);
}

void Engine::SweepTriggerTimers() {
  rlog::Trace(5, "rulesengine.asyncTriggerTimer", "Processing actions for the timer expired triggers");
  const int64_t now = nowSec();
  std::vector<std::pair<std::string, int64_t>> fired_once;
  // The walk uses a copy of the timer table, so no lock is held while the executor is called.
  for (const auto& [id, timer] : store_->triggerTimers()) {
    if (timer.Timestamp == 0 || now < timer.Timestamp) continue;
    auto rec = store_->GetTriggerWithID(id);
    if (!rec || !rec->IsEn || rec->IsSchedule) continue;
    auto snapshot = store_->getSnapshot(id);
    if (snapshot == nullptr || isWildCardSnapshot(*snapshot)) continue;
    executor_->ProcessActions(id, false, true, true, true, *snapshot);
    if (timer.ResetTimer) fired_once.emplace_back(id, timer.Timestamp);
  }
  for (const auto& [id, stamp] : fired_once) store_->resetTriggerTimerIfArmedAt(id, stamp);
}

void Engine::timerTick() {
  // On the clock's timer thread, which must not wait: firing a rule may wait for its place, and that
  // wait is timed by this same thread. The tick only looks whether anything is due and hands a pass to
  // the background pool when so; an idle server starts no thread for it.
  const int64_t now = nowSec();
  bool scan = false;
  {
    std::lock_guard lock(ctMu_);
    for (const auto& [id, expiry] : conditionTimer_) {
      if (now >= expiry) {
        scan = true;
        break;
      }
    }
  }
  bool sweep = false;
  if (clock_.Steady() >= nextSweep_) {
    nextSweep_ = clock_.Steady() + kTimerSweepInterval;
    sweep = store_->anyTriggerTimerDue(now);
  }
  if (!scan && !sweep) return;
  std::unique_lock lock(passMu_);
  if (passRunning_) return;  // the pass in progress is still at it; the next tick looks again
  passRunning_ = true;
  lock.unlock();
  const bool handed = platform::chan::BackgroundPool().TrySubmit([this, scan, sweep] {
    if (scan) ScanConditionTimers();
    if (sweep) SweepTriggerTimers();
    std::lock_guard done(passMu_);
    passRunning_ = false;
    passDone_.notify_all();
  });
  if (handed) return;
  lock.lock();  // the pool is full: the next tick tries again (a missed sweep on its next round)
  passRunning_ = false;
  passDone_.notify_all();
}

void Engine::stopTimers() {
  timers_.Stop();  // no tick after this
  std::unique_lock lock(passMu_);
  passDone_.wait(lock, [this] { return !passRunning_; });
  if (started_ && options_.timerTask) rlog::Trace(7, "rulesengine.asyncTriggerTimer", "Closing async trigger timer");
}

}  // namespace vaxo::rulesengine
