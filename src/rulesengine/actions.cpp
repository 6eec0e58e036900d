// Adding, changing, resetting and deleting actions, and attaching them to rules and detaching them.
#include "platform/ids/ids.h"
#include "rlog/rlog.h"
#include "rulesengine/store.h"
#include "utils/secrets.h"

namespace vaxo::rulesengine {

namespace kvdb = platform::kvdb;

// Every database error comes back as ErrGetAction, so callers can't tell a missing record from a
// failed read.
Result<ActionRecT> RuleStore::GetActionWithID(std::string_view id) const {
  auto a = rulesDB_.Get<ActionRecT>(std::string(id));
  if (!a) return std::unexpected(ErrGetAction);
  return a;
}

Result<ActionRecT> RuleStore::GetActionWithName(std::string_view name) const {
  auto a = rulesDB_.One<ActionRecT>("Name", std::string(name));
  if (!a) return std::unexpected(ErrGetAction);
  return a;
}

// A name counts as free only when the lookup reports ErrNotFound; any other database error makes
// it count as taken.
bool RuleStore::ValidateActionName(std::string_view name) const {
  auto a = rulesDB_.One<ActionRecT>("Name", std::string(name));
  return !a && a.error().Is(kvdb::ErrNotFound);
}

Result<std::vector<ActionRecT>> RuleStore::ListActions() const {
  std::vector<ActionRecT> out;
  if (auto st = rulesDB_.All(&out); !st) return std::unexpected(ErrListActions);
  return out;
}

Result<std::vector<TriggerActionRecT>> RuleStore::ListTriggerActions() const {
  std::vector<TriggerActionRecT> out;
  if (auto st = rulesDB_.All(&out); !st) return std::unexpected(st.error());
  return out;
}

// Frees the name if an unattached action holds it, saves the record, then builds the live object
// from it. Returns the new id, or an error with the new record and object taken back out.
Result<std::string> RuleStore::AddAction(std::string_view name, int64_t kind, std::string_view options, bool is_next,
                                         std::string_view next_id) {
  // Held to the end, so the name check, the save and the object table can't interleave with
  // another change that takes opMu_.
  std::lock_guard op(opMu_);
  rlog::Trace(3, "rulesengine.AddAction", "Called function with args {}, {}", name, kind);
  auto existing = rulesDB_.One<ActionRecT>("Name", std::string(name));
  // A lookup that fails for another reason leaves it unknown whether the name is free, so nothing
  // is written.
  if (!existing && !existing.error().Is(kvdb::ErrNotFound)) return std::unexpected(ErrActionExists);
  if (existing) {
    // An action that no rule holds gives way to the new one; an attached one keeps its name.
    if (isActionAttached(existing->ID)) return std::unexpected(ErrActionExists);
    (void)delActionLocked(existing->ID);
    // The result of the deletion above was dropped; this second lookup is what shows whether the
    // name really became free.
    if (!ValidateActionName(name)) return std::unexpected(ErrActionExists);
  }

  // The id is always fresh, so an action that replaces another of the same name doesn't take over
  // its id.
  ActionRecT rec{platform::ids::NewString(), std::string(name), kind, std::string(options), is_next,
                 std::string(next_id)};
  auto saved = rulesDB_.RunInTx([&rec](const kvdb::Node& tx) { return tx.Save(rec); });
  if (!saved) {
    rlog::Trace(5, "rulesengine.AddAction", "saving action failed: {}", saved.error());
    return std::unexpected(ErrAddAction);
  }
  if (auto st = addActionToActions(rec); !st) {
    // Neither the record nor the object stays. A Start that failed may have started no task, so the
    // object is deleted without being stopped.
    std::shared_ptr<ActionCacheEntry> entry;
    {
      // aMutex_ covers only taking the entry out of the table. The shared pointer keeps the object
      // alive, so its Delete runs after the lock is released.
      std::unique_lock lock(aMutex_);
      if (auto it = actions_.find(rec.ID); it != actions_.end()) {
        entry = it->second;
        actions_.erase(it);
      }
    }
    // The entry is null when loading failed before an object reached the table.
    if (entry != nullptr) (void)entry->Action->Delete();
    // A failed removal is only traced; the caller gets the error that stopped the loading.
    if (auto del = rulesDB_.Delete<ActionRecT>(rec.ID); !del) {
      rlog::Trace(5, "rulesengine.AddAction", "removing action that failed to load: {}", del.error());
    }
    return std::unexpected(st.error());
  }
  return rec.ID;
}

std::span<const std::string_view> RuleStore::ActionSecretPaths(int64_t kind) const {
  // A kind that isn't in the table has no secret paths, so the span is empty.
  const ActionKind* row = FindActionKind(options_.kinds, kind);
  return row != nullptr ? row->secrets : std::span<const std::string_view>{};
}

Status RuleStore::UpdateAction(std::string_view id, std::string_view name, int64_t kind, std::string_view options,
                               bool is_next, std::string_view next_id) {
  std::lock_guard op(opMu_);
  auto stored = GetActionWithID(id);
  if (!stored) return base::Fail(ErrInvalidAction);
  // A secret sent back masked, as the answers show it, keeps its stored value.
  std::string given =
      utils::KeepSecrets(std::string(options), stored->Options, ActionSecretPaths(kind ? kind : stored->Kind));
  ActionRecT rec{stored->ID, std::string(name), kind, std::move(given), is_next, std::string(next_id)};
  // Fields given empty keep their stored values; the object is rebuilt from the record as stored.
  ActionRecT merged;
  // Updating and reading back in one transaction makes merged exactly what is stored. With a
  // stored kind of 5 and a given kind of 0, merged carries 5, and the object is built as that
  // kind.
  auto st = rulesDB_.RunInTx([&](const kvdb::Node& tx) -> Status {
    if (auto s = tx.Update(rec); !s) return s;
    auto back = tx.Get<ActionRecT>(rec.ID);
    if (!back) return std::unexpected(back.error());
    merged = std::move(*back);
    return base::Ok();
  });
  if (!st) {
    rlog::Trace(5, "rulesengine.UpdateAction", "updating action failed: {}", st.error());
    return base::Fail(ErrUpdateAction);
  }
  // The old object leaves the table first, because the rebuilt one is entered under the same id.
  delActionFromActions(merged.ID);
  return addActionToActions(merged);
}

Status RuleStore::DelAction(std::string_view id) {
  std::lock_guard op(opMu_);
  return delActionLocked(id);
}

// Expects opMu_ to be held already: AddAction calls it in the middle of its own change, where
// DelAction would lock the mutex a second time.
Status RuleStore::delActionLocked(std::string_view id) {
  if (!GetActionWithID(id)) return base::Fail(ErrInvalidAction);
  // The record goes first, so when the database refuses, the live object is left as it was.
  if (auto st = rulesDB_.Delete<ActionRecT>(std::string(id)); !st) {
    rlog::Trace(5, "rulesengine.DelAction", "deleting action failed: {}", st.error());
    return base::Fail(ErrDeleteAction);
  }
  // The reset goes by id, so it comes before the object is taken out of the table.
  resetAction(id);
  delActionFromActions(id);
  return base::Ok();
}

Status RuleStore::ResetAction(std::string_view id) {
  std::lock_guard op(opMu_);
  if (!GetActionWithID(id)) return base::Fail(ErrInvalidAction);
  resetAction(id);
  return base::Ok();
}

Result<std::string> RuleStore::AddActionToTrigger(std::string_view action_id, std::string_view trigger_id) {
  std::lock_guard op(opMu_);
  // The order of the checks decides the error: a rule already holding kMaxActionsPerRule actions
  // gives ErrMaxActions even when this action is one of them.
  if (getActionsForTrigger(trigger_id).size() >= kMaxActionsPerRule) return std::unexpected(ErrMaxActions);
  if (isActionTriggerExists(action_id, trigger_id)) return std::unexpected(ErrMappingPresent);
  auto trigger = GetTriggerWithID(trigger_id);
  if (!trigger) return std::unexpected(ErrTriggerNotFound);
  // Looks in the table of live objects, not the database, so only a loaded action can be attached.
  auto action = getActionFromActions(action_id);
  if (!action) return std::unexpected(ErrGetAction);
  const ActionKind* kind = FindActionKind(options_.kinds, (*action)->Kind);
  // Counter kinds are refused for scheduled rules. A kind without a row in the table passes this
  // check.
  if (trigger->IsSchedule && kind != nullptr && kind->counter) return std::unexpected(ErrActionNotForSchedule);

  TriggerActionRecT link{platform::ids::NewString(), std::string(trigger_id), std::string(action_id)};
  // The link is saved before the in-memory table learns of it, so a failed save leaves both
  // without it.
  if (auto st = rulesDB_.Save(link); !st) return std::unexpected(st.error());
  addActionToTriggerActions(link.ActionID, link.TrigID);
  return link.ID;
}

Status RuleStore::DelActionFromTrigger(std::string_view action_id, std::string_view trigger_id) {
  std::lock_guard op(opMu_);
  auto links = rulesDB_.Find<TriggerActionRecT>("ActionID", std::string(action_id), "TrigID", std::string(trigger_id));
  if (!links) return base::Ok();
  // Deletes every link stored for the pair, not just the first. A failure returns at once, before
  // the in-memory table is changed.
  for (const auto& l : *links) {
    if (auto st = rulesDB_.Delete<TriggerActionRecT>(l.ID); !st) {
      rlog::Trace(5, "rulesengine.DelActionFromTrigger", "deleting link failed: {}", st.error());
      return st;
    }
  }
  if (!links->empty()) delActionFromTriggerActions(action_id, trigger_id);
  return base::Ok();
}

// Takes no opMu_ here, unlike the changing methods, which call the private helper directly while
// holding it.
std::vector<std::string> RuleStore::GetActionsForTrigger(std::string_view id) const { return getActionsForTrigger(id); }

size_t RuleStore::GetNumActionsForTrigger(std::string_view id) const { return getNumActionsForTrigger(id); }

}  // namespace vaxo::rulesengine
