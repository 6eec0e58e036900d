// Adding, changing, enabling, disabling, deleting and reading triggers.
#include <fmt/format.h>

#include "platform/ids/ids.h"
#include "platform/text/escape.h"
#include "rlog/rlog.h"
#include "rulesengine/store.h"

namespace vaxo::rulesengine {

namespace kvdb = platform::kvdb;

Result<TriggerRecT> RuleStore::GetTriggerWithID(std::string_view id) const {
  auto t = rulesDB_.Get<TriggerRecT>(std::string(id));
  if (!t) {
    // The cause is only traced; callers get the same ErrGetTrigger for a missing record and for a
    // failed read.
    rlog::Trace(7, "rulesengine.GetTriggerWithID", "reading trigger {} failed: {}", id, t.error());
    return std::unexpected(ErrGetTrigger);
  }
  return t;
}

Result<TriggerRecT> RuleStore::GetTriggerWithName(std::string_view name) const {
  auto t = rulesDB_.One<TriggerRecT>("Name", std::string(name));
  if (!t) return std::unexpected(ErrGetTrigger);
  return t;
}

Result<std::vector<TriggerRecT>> RuleStore::ListTriggers() const {
  std::vector<TriggerRecT> out;
  if (auto st = rulesDB_.All(&out); !st) {
    rlog::Trace(7, "rulesengine.ListTriggers", "listing triggers failed: {}", st.error());
    return std::unexpected(ErrListTriggers);
  }
  return out;
}

std::vector<std::string> RuleStore::ListTriggersForFeature(std::string_view feature) const {
  return getTriggersForFeature(feature);
}

// Checks come first, then the database, then the tables in memory, and last the job, so a refused
// trigger leaves nothing behind in the tables. opMu_ is held throughout, which keeps another add
// from taking the same name between the lookup and the save.
Result<std::string> RuleStore::AddTrigger(TriggerRecT t, std::string_view author) {
  std::lock_guard op(opMu_);
  rlog::Trace(3, "rulesengine.AddTrigger", "Called function with args {}", t.Name);
  if (platform::text::TrimSpace(t.Name).empty()) return std::unexpected(ErrAddTriggerBlankName);
  auto compiled = compile(t);
  if (!compiled) {
    rlog::Trace(5, "rulesengine.AddTrigger", "compiling the condition failed: {}", compiled.error());
    return std::unexpected(ErrAddTrigger);
  }
  auto features = parseFeatures(t.Condition);
  auto existing = rulesDB_.One<TriggerRecT>("Name", t.Name);
  // Only ErrNotFound lets the add go on. A lookup that fails for another reason is refused as
  // well, since it cannot show that the name is free.
  if (existing || !existing.error().Is(kvdb::ErrNotFound)) return std::unexpected(ErrTriggerExists);

  // An ID given by the caller is overwritten, so adding cannot replace a stored trigger.
  t.ID = platform::ids::NewString();
  // A scheduled rule has no hold time; with Timer 0 its Interval is 0 and isTriggerTimerExpired
  // holds for it at once.
  if (t.IsSchedule) t.Timer = 0;
  // Trigger and author are written in one transaction, so a failure on the author does not leave a
  // trigger without one.
  auto saved = rulesDB_.RunInTx([&t, author](const kvdb::Node& tx) -> Status {
    if (auto st = tx.Save(t); !st) return st;
    if (author.empty()) return base::Ok();
    return tx.SetEntry(kAuthorBucket, t.ID, std::string(author));
  });
  if (!saved) {
    rlog::Trace(5, "rulesengine.AddTrigger", "saving trigger failed: {}", saved.error());
    return std::unexpected(Error::Wrap("Database error", ErrAddTrigger));
  }

  // The tables are filled only after the commit, so they do not list a trigger the database
  // refused.
  addTrigToTriggers(t);
  if (!author.empty()) {
    std::unique_lock lock(tMutex_);
    authors_[t.ID] = std::string(author);
  }
  addTrigToFeatureTriggers(t, features);
  addCompCondToCompConditions(t, *compiled);
  initTriggerTimer(t);

  // A disabled schedule is stored without a job; EnableTrigger registers it later.
  if (t.IsSchedule && t.IsEn) {
    // Held from the registration until the handle is in trigJob_, so no other holder of this lock
    // finds a registered job without its entry.
    std::unique_lock lock(tjMutex_);
    auto job = registerJob(t);
    if (job == nullptr) {
      // The trigger goes again, from the database and from the tables, unless it cannot be deleted: then
      // it stays loaded without a job, as a refused schedule at start leaves it.
      if (auto st = rulesDB_.Delete<TriggerRecT>(t.ID); st) {
        (void)rulesDB_.DeleteEntry(kAuthorBucket, t.ID);
        // Released first, so that the job lock is not held while the other tables change.
        lock.unlock();
        removeTriggerFromTables(t.ID);
      } else {
        rlog::Trace(5, "rulesengine.AddTrigger", "removing unscheduled trigger failed: {}", st.error());
      }
      return std::unexpected(ErrAddTriggerSchedule);
    }
    trigJob_[t.ID] = job;
  }
  rlog::Trace(5, "rulesengine.AddTrigger", "Added trigger {}", t.ID);
  return t.ID;
}

// Stores the change, then rebuilds what the tables, the job, the actions and the timer derive from
// the record. The steps after the transaction do not undo it.
Status RuleStore::UpdateTrigger(TriggerRecT t) {
  std::lock_guard op(opMu_);
  rlog::Trace(3, "rulesengine.UpdateTrigger", "Called function with args {}", t.ID);
  // A name given empty keeps the stored one; a name of blanks would rename the rule to nothing.
  if (!t.Name.empty() && platform::text::TrimSpace(t.Name).empty()) return base::Fail(ErrUpdateTriggerBlankName);
  auto stored = GetTriggerWithID(t.ID);
  if (!stored) return base::Fail(ErrTriggerNotFound);
  // Neither the kind of rule nor IsConditionValid can change here; such a trigger has to be added
  // anew.
  if (stored->IsSchedule != t.IsSchedule || stored->IsConditionValid != t.IsConditionValid) {
    return base::Fail(ErrChangeRuleType);
  }
  if (!compile(t)) return base::Fail(ErrInvalidCondition);
  if (t.IsSchedule) t.Timer = 0;

  // The fields given empty keep their stored values, so the tables follow the record as stored, read
  // back inside the transaction.
  TriggerRecT merged;
  auto st = rulesDB_.RunInTx([&](const kvdb::Node& tx) -> Status {
    if (auto s = tx.Update(t); !s) return s;
    // The update above skips fields with empty values, so a 0 meant as a value has to be written
    // by itself. A caller that leaves Timer or TUnits unset therefore clears them.
    if (t.Timer == 0) {
      if (auto s = tx.UpdateField<TriggerRecT>(t.ID, "Timer", int64_t{0}); !s) return s;
    }
    if (t.TUnits == 0) {
      if (auto s = tx.UpdateField<TriggerRecT>(t.ID, "TUnits", int64_t{0}); !s) return s;
    }
    // A false flag cannot be told from one not given, so these flags are written in either case.
    // The caller must fill in all five, or an omitted IsEn disables the trigger.
    for (auto [field, value] : {std::pair{"IsEn", t.IsEn}, std::pair{"IsTimeSlot", t.IsTimeSlot},
                                std::pair{"IsServerTime", t.IsServerTime}, std::pair{"ResetTimer", t.ResetTimer},
                                std::pair{"IsConditionValid", t.IsConditionValid}}) {
      if (auto s = tx.UpdateField<TriggerRecT>(t.ID, field, value); !s) return s;
    }
    auto back = tx.Get<TriggerRecT>(t.ID);
    if (!back) return std::unexpected(back.error());
    merged = std::move(*back);
    return base::Ok();
  });
  if (!st) {
    rlog::Trace(5, "rulesengine.UpdateTrigger", "updating trigger failed: {}", st.error());
    return base::Fail(ErrUpdateTrigger);
  }
  // Compiled again from the merged record, because t may lack fields that kept their stored
  // values.
  auto compiled = compile(merged);
  auto features = parseFeatures(merged.Condition);
  addTrigToTriggers(merged);
  // Removed before it is added: if the condition moves from one feature to another, the trigger
  // must not stay listed under the first.
  delTrigFromFeatureTriggers(merged.ID);
  addTrigToFeatureTriggers(merged, features);
  if (compiled) {
    addCompCondToCompConditions(merged, *compiled);
  } else {
    // Without a new compiled condition the old one has to go, or the rule would go on being judged
    // by its former condition.
    delCompCondFromCompConditions(merged.ID);
  }

  bool scheduled = true;
  // The old job goes even if the trigger is now disabled or its schedule is unchanged. The kind
  // cannot have changed, so the stored flag is enough to decide.
  if (stored->IsSchedule) unregisterJob(merged.ID);
  if (merged.IsEn && merged.IsSchedule) {
    std::lock_guard lock(tjMutex_);
    auto job = registerJob(merged);
    if (job == nullptr) {
      // Only noted here, so that the actions and the timer still follow the stored record; the
      // error is returned at the end.
      scheduled = false;
    } else {
      trigJob_[merged.ID] = job;
    }
  }
  restartActionsOf(merged.ID);
  initTriggerTimer(merged);
  // With this error the change is nevertheless stored and loaded; what the rule lacks is its job.
  if (!scheduled) return base::Fail(ErrUpdateTriggerSchedule);
  return base::Ok();
}

// Stops and starts each loaded action of the trigger. Ids without an entry are skipped, and the
// results are dropped so that one failing action does not keep the rest from restarting.
void RuleStore::restartActionsOf(std::string_view id) {
  for (const auto& action_id : getActionsForTrigger(id)) {
    auto entry = getActionFromActions(action_id);
    if (!entry) continue;
    (void)(*entry)->Action->Stop();
    (void)(*entry)->Action->Start();
  }
}

Status RuleStore::EnableTrigger(std::string_view id) {
  std::lock_guard op(opMu_);
  auto stored = GetTriggerWithID(id);
  if (!stored) return base::Fail(ErrTriggerNotFound);
  // Returning here keeps a second call from registering another job for the same trigger.
  if (stored->IsEn) return base::Ok();
  TriggerRecT t = *stored;
  t.IsEn = true;
  auto features = parseFeatures(t.Condition);
  // Writes the one field instead of the whole record, so the other stored fields stay untouched.
  auto st = rulesDB_.RunInTx(
      [&t](const kvdb::Node& tx) { return tx.UpdateField<TriggerRecT>(t.ID, "IsEn", true); });
  if (!st) return base::Fail(ErrUpdateTrigger);
  delTrigFromFeatureTriggers(t.ID);
  addTrigToFeatureTriggers(t, features);
  bool scheduled = true;
  if (t.IsSchedule) {
    std::lock_guard lock(tjMutex_);
    auto job = registerJob(t);
    if (job == nullptr) {
      // The trigger stays enabled in the database even when its job is refused; the caller learns
      // of it from ErrUpdateTriggerSchedule.
      scheduled = false;
    } else {
      trigJob_[t.ID] = job;
    }
  }
  initTriggerTimer(t);
  if (!scheduled) return base::Fail(ErrUpdateTriggerSchedule);
  return base::Ok();
}

Status RuleStore::DisableTrigger(std::string_view id) {
  std::lock_guard op(opMu_);
  auto stored = GetTriggerWithID(id);
  if (!stored) return base::Fail(ErrTriggerNotFound);
  // Already disabled, so the tables and the timer are left as they are.
  if (!stored->IsEn) return base::Ok();
  TriggerRecT t = *stored;
  t.IsEn = false;
  auto features = parseFeatures(t.Condition);
  auto st = rulesDB_.RunInTx(
      [&t](const kvdb::Node& tx) { return tx.UpdateField<TriggerRecT>(t.ID, "IsEn", false); });
  if (!st) return base::Fail(ErrUpdateTrigger);
  // The same removal and adding as in EnableTrigger, now with IsEn false in the record handed
  // over.
  delTrigFromFeatureTriggers(t.ID);
  addTrigToFeatureTriggers(t, features);
  // Done after the database has accepted the change; if the write fails, the job goes on with the
  // trigger still enabled.
  if (t.IsSchedule) unregisterJob(t.ID);
  // Replacing the timer also drops a hold in progress, so it cannot come due for the disabled
  // trigger.
  initTriggerTimer(t);
  return base::Ok();
}

Status RuleStore::DelTrigger(std::string_view id) {
  std::lock_guard op(opMu_);
  // A trigger still used by actions is refused, so that no action is left pointing to a missing
  // trigger.
  if (!getActionsForTrigger(id).empty()) return base::Fail(ErrDeleteTriggerActions);
  auto stored = GetTriggerWithID(id);
  if (!stored) return base::Fail(ErrDeleteTrigger);
  // The record goes first: if this fails, the tables and the job are untouched and the trigger
  // keeps working.
  if (auto st = rulesDB_.Delete<TriggerRecT>(std::string(id)); !st) {
    rlog::Trace(5, "rulesengine.DelTrigger", "deleting trigger failed: {}", st.error());
    return base::Fail(ErrDeleteTrigger);
  }
  // Only traced, since the trigger itself is already deleted and the tables still have to follow.
  if (auto st = rulesDB_.DeleteEntry(kAuthorBucket, id); !st) {
    rlog::Trace(5, "rulesengine.DelTrigger", "deleting the trigger's author failed: {}", st.error());
  }
  removeTriggerFromTables(id);
  // Called for every kind of trigger, scheduled or not, and whatever became of the author entry.
  unregisterJob(id);
  return base::Ok();
}

}  // namespace vaxo::rulesengine
