// The hold-timer table and the rules' context snapshots.
#include "platform/timefmt/timefmt.h"
#include "rulesengine/store.h"

namespace vaxo::rulesengine {

namespace {

// A time of day "15:04" (hour of one or two digits) as a time in year 0; the zero Time, which is later
// than every time of day, when the text does not read so.
base::Time timeOfDay(std::string_view text) {
  // Both ends of a slot are read in the same zone, so comparing them depends on the hour and
  // minute alone.
  auto t = platform::timefmt::Parse("15:04", text, platform::timefmt::DefaultZone::kUTC);
  return t ? *t : base::Time{};
}

}  // namespace

// Builds the timer from the record and replaces the whole entry, so a deadline set by
// setTriggerTimer does not survive a change of the trigger.
void RuleStore::initTriggerTimer(const TriggerRecT& t) {
  Timer timer;
  // Interval is in seconds: a Timer of 5 gives 300 when TUnits is 1, and 5 otherwise.
  timer.Interval = t.TUnits == 1 ? t.Timer * 60 : t.Timer;
  timer.IsTimeSlot = t.IsTimeSlot;
  timer.IsServerTime = t.IsServerTime;
  timer.ResetTimer = t.ResetTimer;
  timer.StartTime = timeOfDay(t.StartTime);
  timer.EndTime = timeOfDay(t.EndTime);
  // Records how the slot lies in the day: 1 for 08:00 to 17:00, 3 for 22:00 to 06:00, which
  // crosses midnight, and 2 for equal ends. Two unreadable ends are both the zero Time, so they
  // count as equal.
  if (timer.StartTime.Equal(timer.EndTime)) {
    timer.StartEndComp = 2;
  } else if (timer.StartTime.Before(timer.EndTime)) {
    timer.StartEndComp = 1;
  } else {
    timer.StartEndComp = 3;
  }
  std::unique_lock lock(ttMutex_);
  triggerTimerCache_[t.ID] = timer;
}

// Returns a copy, so the caller can use it without the lock; an unknown id gives a default Timer.
Timer RuleStore::getTriggerTimer(std::string_view id) const {
  std::shared_lock lock(ttMutex_);
  auto it = triggerTimerCache_.find(std::string(id));
  return it == triggerTimerCache_.end() ? Timer{} : it->second;
}

bool RuleStore::isTriggerTimerZero(std::string_view id) const { return getTriggerTimer(id).Timestamp == 0; }

void RuleStore::resetTriggerTimer(std::string_view id) {
  std::unique_lock lock(ttMutex_);
  triggerTimerCache_[std::string(id)].Timestamp = 0;
}

void RuleStore::delTriggerTimer(std::string_view id) {
  std::unique_lock lock(ttMutex_);
  triggerTimerCache_.erase(std::string(id));
}

// Arms the timer: with now_sec 1000 and an Interval of 300 the deadline becomes 1300. The returned
// stamp is what resetTriggerTimerIfArmedAt later compares.
int64_t RuleStore::setTriggerTimer(std::string_view id, int64_t now_sec) {
  std::unique_lock lock(ttMutex_);
  Timer& timer = triggerTimerCache_[std::string(id)];
  timer.Timestamp = now_sec + timer.Interval;
  return timer.Timestamp;
}

bool RuleStore::isTriggerTimerExpired(std::string_view id, int64_t now_sec) const {
  Timer timer = getTriggerTimer(id);
  // An Interval of 0 means no hold time, so it counts as expired whether or not the timer was
  // armed.
  return timer.Interval == 0 || now_sec >= timer.Timestamp;
}

// Clears the deadline only if it is still the one the caller saw. Check and write share one
// exclusive lock, so a timer armed again with another stamp is left alone, and of two callers with
// the same stamp one gets true.
bool RuleStore::resetTriggerTimerIfArmedAt(std::string_view id, int64_t stamp) {
  std::unique_lock lock(ttMutex_);
  auto it = triggerTimerCache_.find(std::string(id));
  if (it == triggerTimerCache_.end() || it->second.Timestamp == 0 || it->second.Timestamp != stamp) return false;
  it->second.Timestamp = 0;
  return true;
}

std::vector<std::pair<std::string, Timer>> RuleStore::triggerTimers() const {
  std::shared_lock lock(ttMutex_);
  return {triggerTimerCache_.begin(), triggerTimerCache_.end()};
}

bool RuleStore::anyTriggerTimerDue(int64_t now_sec) const {
  std::shared_lock lock(ttMutex_);
  for (const auto& [id, timer] : triggerTimerCache_) {
    // A Timestamp of 0 marks a timer that is not armed; without this test it would look long
    // overdue.
    if (timer.Timestamp != 0 && now_sec >= timer.Timestamp) return true;
  }
  return false;
}

// The lock covers the map, not the parameters: the caller shares the object, which stays alive for
// it after setSnapshot or delSnapshot drops the map's pointer.
std::shared_ptr<dcParameters> RuleStore::getSnapshot(std::string_view id) const {
  std::shared_lock lock(snapMutex_);
  auto it = dcContext_.find(std::string(id));
  return it == dcContext_.end() ? nullptr : it->second;
}

void RuleStore::setSnapshot(std::string_view id, std::shared_ptr<dcParameters> snapshot) {
  std::unique_lock lock(snapMutex_);
  dcContext_[std::string(id)] = std::move(snapshot);
}

void RuleStore::delSnapshot(std::string_view id) {
  std::unique_lock lock(snapMutex_);
  dcContext_.erase(std::string(id));
}

}  // namespace vaxo::rulesengine
