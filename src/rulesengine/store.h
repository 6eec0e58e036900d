// The rule store: the stored triggers, actions and links (records.h) and the in-memory tables that the
// engine reads on every reading, kept in step by every operation.
//
// Tables (each guarded by its own reader-writer lock):
//   triggerCache, schedTriggers         trigger id -> name; ids of scheduled triggers      tMutex
//   authors                             trigger id -> the login name of its author         tMutex
//   triggerTimerCache                   trigger id -> hold timer (Timer)                   ttMutex
//   featureTriggers, triggerFeatures    metric path -> {trigger id -> enabled};
//                                       trigger id -> its metric paths                     ftMutex
//   featureIndex                        the paths with an enabled trigger (FeatureIndex)   ftMutex
//   compConditions                      trigger id -> compiled condition, previous result  ccMutex
//   actions                             action id -> loaded action (ActionCacheEntry)      aMutex
//   triggerActions, triggerActionsArray trigger id -> its action ids as a set / in order   taMutex
//   snapshots (dcContext)               trigger id -> the rule's last context snapshot     snapMutex
//   trigJob                             trigger id -> scheduler job of a scheduled rule    tjMutex
//
// A rule is a trigger with at most kMaxActionsPerRule actions, each added on its own and then attached;
// the order of attaching is the order in which they run. Every trigger has its name, feature, condition
// and timer entries, disabled ones too (their feature flags are false); a stored trigger whose condition
// no longer compiles has none and never runs. The link tables may name actions that are not loaded.
//
// Every change (Add*, Update*, Enable/Disable, Del*, Reset*, attach and detach) writes the database in one
// transaction or single write first and changes the tables only after it has committed; when a later
// step fails, the earlier steps are undone or kept so that the database and the tables still agree.
//
// Thread safety: every public operation may be called from any thread. Lock order:
//   the HTTP handlers' lock (handlers.h) -> opMu (held by each change for its whole length, so changes
//   never interleave) -> at most one table lock at a time.
// Table locks are never held while calling out, except tjMutex, which is held across calls into the
// scheduler (which takes its own lock inside). Action objects (Start, Stop, Delete, Reset) are called
// with opMu held and no table lock, so an action's own tasks may read the tables but must not call a
// change of the store.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "msg/msg.h"
#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/cond/cond.h"
#include "platform/kvdb/kvdb.h"
#include "rulesengine/action.h"
#include "rulesengine/dcparams.h"
#include "rulesengine/records.h"
#include "scheduler/scheduler.h"

namespace vaxo::rulesengine {

using base::Error;
using base::Result;
using base::Status;

inline constexpr size_t kMaxActionsPerRule = 10;
// The bucket of the node "rulesengine" that keeps each trigger's author: trigger id -> login name.
inline constexpr std::string_view kAuthorBucket = "TriggerAuthor";

// Errors of the store's operations, with their fixed texts (tested with Is()).
extern const Error ErrAddTrigger;           // "Error adding trigger"
extern const Error ErrTriggerExists;        // "Trigger already exists"
extern const Error ErrAddTriggerSchedule;   // "Error adding trigger - Failed to schedule"
extern const Error ErrGetTrigger;           // "Error getting trigger"
extern const Error ErrTriggerNotFound;      // "Trigger not found"
extern const Error ErrChangeRuleType;       // "Error invalid configuration - changing type of rule not supported"
extern const Error ErrInvalidCondition;     // "Error Invalid condition"
extern const Error ErrUpdateTrigger;        // "Error updating trigger"
extern const Error ErrUpdateTriggerSchedule;  // "Error updating trigger - Failed to schedule"
extern const Error ErrAddTriggerBlankName;     // "Error adding trigger - name must not be blank"
extern const Error ErrUpdateTriggerBlankName;  // "Error updating trigger - name must not be blank"
extern const Error ErrDeleteTriggerActions;   // "Error while deleting trigger - actions must be deleted first"
extern const Error ErrDeleteTrigger;        // "Error deleting trigger"
extern const Error ErrListTriggers;         // "Error listing triggers"
extern const Error ErrActionExists;         // "Action already exists"
extern const Error ErrAddAction;            // "Error adding action"
extern const Error ErrGetAction;            // "Error getting action"
extern const Error ErrInvalidAction;        // "Error invalid action"
extern const Error ErrUpdateAction;         // "Error updating action"
extern const Error ErrDeleteAction;         // "Error deleting action"
extern const Error ErrListActions;          // "Error listing actions"
extern const Error ErrMaxActions;           // "Maximum number of actions already configured for the rule"
extern const Error ErrMappingPresent;       // "Action to Trigger mapping already present"
extern const Error ErrActionNotForSchedule;  // "Error mapping action to rule - Action not supported for scheduled rule"
extern const Error ErrActionNotLoaded;      // "action not found"
extern const Error ErrInitTrigger;          // "Error initializing Trigger record"
extern const Error ErrInitAction;           // "Error initializing Action record"
extern const Error ErrInitTriggerAction;    // "Error initializing Trigger Action record"

// A rule's hold timer and daily time slot, kept only in memory.
struct Timer {
  int64_t Interval = 0;      // hold time in seconds; 0: none
  int64_t Timestamp = 0;     // expiry in seconds since the Unix epoch; 0: not armed
  bool IsTimeSlot = false;
  bool IsServerTime = false;
  bool ResetTimer = false;
  base::Time StartTime;      // slot start as a time of day (year 0); the zero Time when unset or unreadable
  base::Time EndTime;        // slot end, likewise
  int8_t StartEndComp = 0;   // 1 start before end, 2 equal, 3 start after end (across midnight)
};

// A trigger's compiled condition and the result of its last evaluation.
struct ConditionCacheEntry {
  std::optional<platform::cond::Condition> compiledCondition;
  bool previousResult = false;
};

// The metric paths that at least one enabled trigger names, as they stood at one change of the feature
// table. Made anew by every change and never altered, so a reader may keep it without a lock for as long
// as `version` is the store's FeatureVersion.
struct FeatureIndex {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  // Unique in the process: no two indexes, of one store or of two, share a version.
  uint64_t version = 0;
  std::unordered_set<std::string, Hash, std::equal_to<>> paths;
};

// The metric paths a condition names (bracketed variables and the bracketed path argument of calls
// such as changed('[/a/x]')), each once.
std::vector<std::string> parseFeatures(std::string_view condition);

struct RuleStoreOptions {
  // The version recorded in the database before this start, which decides the upgrade of old
  // triggers; nullopt reads configs::RecordedAppVersion().
  std::optional<std::string> recordedVersion;
  // A wait at the end of loading, after unattached actions were removed. None by default: nothing on
  // the start path waits on a fixed pause.
  base::Duration cleanupPause{};
  // The table conditions are compiled with; nullopt: InitEvalFunctions().
  std::optional<platform::cond::Functions> functions;
  // The kinds of action the store makes (action.h); it must outlive the store. Empty: no action loads.
  ActionKinds kinds;
  // What the store hands every action object it makes (action.h).
  ActionDeps actions;
  // Whether the account `login` holds the administrator role now (start-up hands the users'
  // answer). Asked when a rule with an author is about to run its actions. Empty: every author is one.
  std::function<bool(std::string_view login)> isAdministrator;
};

class RuleStore : public std::enable_shared_from_this<RuleStore> {
 public:

  // Opens the node "rulesengine" of the process's database and loads every table from it. Errors: one
  // of the three record initialisation errors, or the database's error when a bucket cannot be read.
  static Result<std::shared_ptr<RuleStore>> NewRuleStore(RuleStoreOptions options = {});

  RuleStore(const RuleStore&) = delete;
  RuleStore& operator=(const RuleStore&) = delete;
  ~RuleStore();

  // What the scheduler runs for a scheduled rule: called with a list holding the rule's id. Read at
  // each run; until it is set, scheduled runs do nothing.
  void SetScheduledRun(std::function<void(const std::vector<std::string>&)> fn);

  // Removes every scheduler job of the store (the engine's stop). Changes made afterwards register
  // jobs again.
  void UnregisterJobs();

  // ---- Triggers ----
  // Compiles the condition ("Error adding trigger"), refuses a taken name ("Trigger already exists"),
  // gives the trigger a new id (Timer 0 when scheduled), saves it, fills the tables and registers the job
  // of an enabled scheduled trigger. A refused schedule removes the trigger again ("Error adding trigger -
  // Failed to schedule"). A database failure: "Database error: Error adding trigger".
  // `author` is the login name of the account that adds it through the API (kept beside the record, in
  // the same transaction); empty for a trigger the server adds itself (profile packages).
  Result<std::string> AddTrigger(TriggerRecT trigger, std::string_view author = {});
  // "Error getting trigger" on any failure.
  Result<TriggerRecT> GetTriggerWithID(std::string_view id) const;
  Result<TriggerRecT> GetTriggerWithName(std::string_view name) const;
  // Changes the stored trigger with trigger.ID: fields given empty, zero or false keep their stored
  // values, except Timer and TUnits given 0 and the flags IsEn, IsTimeSlot, IsServerTime, ResetTimer
  // and IsConditionValid, which are always written. The tables, the job, the rule's actions (stopped
  // and started) and the hold timer follow the stored result.
  Status UpdateTrigger(TriggerRecT trigger);
  Status EnableTrigger(std::string_view id);
  Status DisableTrigger(std::string_view id);
  // Refused while the rule has actions attached.
  Status DelTrigger(std::string_view id);
  // Every stored trigger in id order.
  Result<std::vector<TriggerRecT>> ListTriggers() const;
  std::vector<std::string> ListTriggersForFeature(std::string_view feature) const;

  // ---- Actions ----
  bool ValidateActionName(std::string_view name) const;
  // A taken name is freed when the action that holds it is attached to no rule (that action is
  // deleted); else "Action already exists". The object is made from kind and options and started;
  // when that fails nothing stays stored or loaded and its error is returned ("Error invalid kind of
  // action" for an unknown kind).
  Result<std::string> AddAction(std::string_view name, int64_t kind, std::string_view options, bool is_next,
                                std::string_view next_id);
  Result<ActionRecT> GetActionWithID(std::string_view id) const;
  Result<ActionRecT> GetActionWithName(std::string_view name) const;
  // Changes the stored action (fields given empty, zero or false keep their stored values) and
  // rebuilds its object from the stored result; its links stay.
  Status UpdateAction(std::string_view id, std::string_view name, int64_t kind, std::string_view options,
                      bool is_next, std::string_view next_id);
  // Deletes the record, resets, stops and deletes the object. Links are kept until detached.
  Status DelAction(std::string_view id);
  Status ResetAction(std::string_view id);
  Result<std::vector<ActionRecT>> ListActions() const;
  Result<std::vector<TriggerActionRecT>> ListTriggerActions() const;
  // The members of a kind's options that hold secrets (dotted paths; ActionKind::secrets). Answers show
  // them masked (utils/secrets.h), and an update that sends the mask back keeps the stored secret.
  std::span<const std::string_view> ActionSecretPaths(int64_t kind) const;
  // Attaches a loaded action at the end of the rule's running order; returns the link's id. Refused,
  // changing nothing, beyond kMaxActionsPerRule, for an attached action, a missing trigger or action,
  // and for a counter kind (ActionKind::counter) on a scheduled rule.
  Result<std::string> AddActionToTrigger(std::string_view action_id, std::string_view trigger_id);
  // Detaches the action from this rule (its link records deleted). Detaching what is not attached
  // succeeds; a failed delete returns the database's error and changes nothing in the tables.
  Status DelActionFromTrigger(std::string_view action_id, std::string_view trigger_id);
  std::vector<std::string> GetActionsForTrigger(std::string_view id) const;
  size_t GetNumActionsForTrigger(std::string_view id) const;

  // ---- Authors ----
  // The login name of the trigger's author; empty for a trigger the server added itself or that was
  // added before authors were kept (both are the administrators').
  std::string TriggerAuthor(std::string_view id) const;
  // Whether the rule's actions may run now: a rule runs its actions on its author's behalf, and actions
  // are the administrators' (they run plug-ins, write to devices and send messages), so a rule whose
  // author does not hold the administrator role (any more) runs none. A rule without an author may.
  bool MayRunActions(std::string_view id) const;

  // ---- Tables ----
  std::string getTrigNameFromID(std::string_view id) const;
  bool isScheduledTrigger(std::string_view id) const;
  std::vector<std::string> getTriggersForFeature(std::string_view feature) const;
  std::vector<std::string> getFeaturesForTrigger(std::string_view id) const;
  // The version of the current FeatureIndex: one atomic read, for a reader to tell whether the index it
  // keeps is still current.
  uint64_t FeatureVersion() const { return featureVersion_.load(std::memory_order_acquire); }
  // The current index (never null).
  std::shared_ptr<const FeatureIndex> GetFeatureIndex() const;
  // Whether an enabled rule names one of the paths of `data` under `node` ("/node/metric" or
  // "/*/metric"). The index is kept per thread and taken anew only when the version moved on: the common
  // case costs one atomic read and, with rules, a set lookup per path, without a lock or an allocation.
  bool MaySelect(std::string_view node, const msg::ValueTable& data) const;
  // The same for a data message, under the node the engine evaluates it for: its DeviceIP when
  // DeviceIPAsID is true, else its DeviceID ("unknown" when that is missing).
  bool MaySelect(const msg::Msg& m) const;
  std::optional<platform::cond::Condition> getCompCondFromCompConditions(std::string_view id) const;
  bool getPreviousResultFromConditions(std::string_view id) const;
  void setPreviousResultToConditions(std::string_view id, bool result);
  // The loaded action, shared with the store; ErrActionNotLoaded when it is not loaded.
  Result<std::shared_ptr<ActionCacheEntry>> getActionFromActions(std::string_view id) const;
  std::vector<std::string> getActionsForTrigger(std::string_view id) const;
  size_t getNumActionsForTrigger(std::string_view id) const;
  bool isActionTriggerExists(std::string_view action_id, std::string_view trigger_id) const;
  // The rule's scheduler job, or nullptr.
  scheduler::JobPtr getJob(std::string_view id) const;
  const platform::cond::Functions& Functions() const { return functions_; }

  // ---- Hold timers and snapshots ----
  // The rule's timer; a record of zeros when it has none.
  Timer getTriggerTimer(std::string_view id) const;
  bool isTriggerTimerZero(std::string_view id) const;
  // A fresh, unarmed timer from the trigger's hold time (minutes when TUnits is 1) and time slot.
  void initTriggerTimer(const TriggerRecT& trigger);
  // Disarms (a rule without a timer gets one of zeros).
  void resetTriggerTimer(std::string_view id);
  void delTriggerTimer(std::string_view id);
  // Arms the timer: its expiry becomes `now_sec` (seconds since the Unix epoch) plus the hold time.
  // Returns the expiry, which identifies this arming.
  int64_t setTriggerTimer(std::string_view id, int64_t now_sec);
  // True when the rule has no hold time or `now_sec` is at or after its expiry.
  bool isTriggerTimerExpired(std::string_view id, int64_t now_sec) const;
  // Disarms only while the timer is still armed with expiry `stamp`, so a firing at the end of one hold
  // period never disarms a later arming. True when it disarmed.
  bool resetTriggerTimerIfArmedAt(std::string_view id, int64_t stamp);
  // True when an armed timer has run out at `now_sec`.
  bool anyTriggerTimerDue(int64_t now_sec) const;
  // Every rule's timer, copied.
  std::vector<std::pair<std::string, Timer>> triggerTimers() const;
  std::shared_ptr<dcParameters> getSnapshot(std::string_view id) const;
  void setSnapshot(std::string_view id, std::shared_ptr<dcParameters> snapshot);
  void delSnapshot(std::string_view id);

 private:
  RuleStore(platform::kvdb::Node node, RuleStoreOptions options);

  Status initRulesDB() const;
  Status loadCachesFromDB();
  void upgrade(TriggerRecT* t);
  std::string conditionToCompile(const TriggerRecT& t) const;
  Result<platform::cond::Condition> compile(const TriggerRecT& t) const;
  scheduler::JobPtr registerJob(const TriggerRecT& t);
  void unregisterJob(std::string_view id);
  void restartActionsOf(std::string_view id);
  void removeTriggerFromTables(std::string_view id);
  Status delActionLocked(std::string_view id);
  void cleanupUnusedActions();
  bool isActionAttached(std::string_view action_id) const;

  // Table operations (one table lock each).
  void addTrigToTriggers(const TriggerRecT& t);
  void delTrigFromTriggers(std::string_view id);
  void addTrigToFeatureTriggers(const TriggerRecT& t, const std::vector<std::string>& features);
  void delTrigFromFeatureTriggers(std::string_view id);
  // Remakes featureIndex_ from featureTriggers_ (caller holds ftMutex_ for writing).
  void rebuildFeatureIndexLocked();
  void addCompCondToCompConditions(const TriggerRecT& t, platform::cond::Condition compiled);
  void delCompCondFromCompConditions(std::string_view id);
  // Makes the object, starts it and enters it in `actions`. Returns NewAction's error (nothing
  // entered) or Start's error (entered).
  Status addActionToActions(const ActionRecT& rec);
  // Stops and deletes the loaded object and removes its entry.
  void delActionFromActions(std::string_view id);
  void resetAction(std::string_view id);
  void addActionToTriggerActions(const std::string& action_id, const std::string& trigger_id);
  // Removes the action from this rule's set and running order.
  void delActionFromTriggerActions(std::string_view action_id, std::string_view trigger_id);

  platform::kvdb::Node rulesDB_;
  RuleStoreOptions options_;
  platform::cond::Functions functions_;
  std::mutex opMu_;

  mutable std::shared_mutex tMutex_;
  std::unordered_map<std::string, std::string> triggerCache_;
  std::unordered_set<std::string> schedTriggers_;
  std::unordered_map<std::string, std::string> authors_;  // trigger id -> author, for triggers with one

  mutable std::shared_mutex ttMutex_;
  std::unordered_map<std::string, Timer> triggerTimerCache_;

  mutable std::shared_mutex ftMutex_;
  std::unordered_map<std::string, std::unordered_map<std::string, bool>> featureTriggers_;
  std::unordered_map<std::string, std::vector<std::string>> triggerFeatures_;
  std::shared_ptr<const FeatureIndex> featureIndex_;
  std::atomic<uint64_t> featureVersion_{0};

  mutable std::shared_mutex ccMutex_;
  std::unordered_map<std::string, ConditionCacheEntry> compConditions_;

  mutable std::shared_mutex aMutex_;
  std::unordered_map<std::string, std::shared_ptr<ActionCacheEntry>> actions_;

  mutable std::shared_mutex taMutex_;
  std::unordered_map<std::string, std::set<std::string>> triggerActions_;
  std::unordered_map<std::string, std::vector<std::string>> triggerActionsArray_;

  mutable std::shared_mutex snapMutex_;
  std::unordered_map<std::string, std::shared_ptr<dcParameters>> dcContext_;

  mutable std::mutex tjMutex_;
  std::unordered_map<std::string, scheduler::JobPtr> trigJob_;

  std::mutex runMu_;
  std::function<void(const std::vector<std::string>&)> scheduledRun_;
};

}  // namespace vaxo::rulesengine
