// Opening and loading the rule store, and the table operations everything else rests on.
#include "rulesengine/store.h"

#include <algorithm>
#include <thread>

#include "configs/configs.h"
#include "db/db.h"
#include "platform/cond/cond.h"
#include "rlog/rlog.h"
#include "rulesengine/functions.h"
#include "utils/utils.h"

namespace vaxo::rulesengine {

namespace kvdb = platform::kvdb;
namespace cond = platform::cond;

const Error ErrAddTrigger = Error::Sentinel("Error adding trigger");
const Error ErrTriggerExists = Error::Sentinel("Trigger already exists");
const Error ErrAddTriggerSchedule = Error::Sentinel("Error adding trigger - Failed to schedule");
const Error ErrGetTrigger = Error::Sentinel("Error getting trigger");
const Error ErrTriggerNotFound = Error::Sentinel("Trigger not found");
const Error ErrChangeRuleType = Error::Sentinel("Error invalid configuration - changing type of rule not supported");
const Error ErrInvalidCondition = Error::Sentinel("Error Invalid condition");
const Error ErrUpdateTrigger = Error::Sentinel("Error updating trigger");
const Error ErrUpdateTriggerSchedule = Error::Sentinel("Error updating trigger - Failed to schedule");
const Error ErrAddTriggerBlankName = Error::Sentinel("Error adding trigger - name must not be blank");
const Error ErrUpdateTriggerBlankName = Error::Sentinel("Error updating trigger - name must not be blank");
const Error ErrDeleteTriggerActions = Error::Sentinel("Error while deleting trigger - actions must be deleted first");
const Error ErrDeleteTrigger = Error::Sentinel("Error deleting trigger");
const Error ErrListTriggers = Error::Sentinel("Error listing triggers");
const Error ErrActionExists = Error::Sentinel("Action already exists");
const Error ErrAddAction = Error::Sentinel("Error adding action");
const Error ErrGetAction = Error::Sentinel("Error getting action");
const Error ErrInvalidAction = Error::Sentinel("Error invalid action");
const Error ErrUpdateAction = Error::Sentinel("Error updating action");
const Error ErrDeleteAction = Error::Sentinel("Error deleting action");
const Error ErrListActions = Error::Sentinel("Error listing actions");
const Error ErrMaxActions = Error::Sentinel("Maximum number of actions already configured for the rule");
const Error ErrMappingPresent = Error::Sentinel("Action to Trigger mapping already present");
const Error ErrActionNotForSchedule =
    Error::Sentinel("Error mapping action to rule - Action not supported for scheduled rule");
const Error ErrActionNotLoaded = Error::Sentinel("action not found");
const Error ErrInitTrigger = Error::Sentinel("Error initializing Trigger record");
const Error ErrInitAction = Error::Sentinel("Error initializing Action record");
const Error ErrInitTriggerAction = Error::Sentinel("Error initializing Trigger Action record");

// The returned paths become the keys of featureTriggers_, and MaySelect looks up the paths it
// builds from a message by exact text. Both sides must therefore keep the same "/node/name" form.
std::vector<std::string> parseFeatures(std::string_view condition) {
  rlog::Trace(5, "rulesengine.parseFeatures", "Called function with argument {}", condition);
  // The condition language's own reading of bracketed names: a name ends at the first "]", so
  // "[/a/x]>1&&[/b/y]<2" names both paths.
  auto features = cond::Features(condition);
  rlog::Trace(5, "rulesengine.parseFeatures", "Successfully parsed the condition {}", fmt::join(features, " "));
  return features;
}

RuleStore::RuleStore(kvdb::Node node, RuleStoreOptions options)
    : rulesDB_(std::move(node)), options_(std::move(options)) {
  // Must be set before any rule is compiled, since compile hands this table to the condition
  // compiler. A table in the options replaces the default one entirely; the two are not merged.
  functions_ = options_.functions ? *options_.functions : InitEvalFunctions();
  // Also gives featureIndex_ its first value, which currentIndex relies on when it dereferences
  // the pointer.
  rebuildFeatureIndexLocked();  // empty; no other thread sees the store yet
}

RuleStore::~RuleStore() = default;

// Builds the store in steps that can fail, which a constructor could not report by status. The
// caller gets a store only after its record types are set up and its tables are loaded.
Result<std::shared_ptr<RuleStore>> RuleStore::NewRuleStore(RuleStoreOptions options) {
  auto handle = db::Handle();
  if (handle == nullptr) return std::unexpected(kvdb::ErrClosed);
  auto node = handle->From("rulesengine", kvdb::Codec::MsgPack);
  if (!node) return std::unexpected(node.error());
  // The shared_ptr must own the store before loading starts: registerJob calls weak_from_this,
  // which would yield an empty pointer on an unowned object, and the scheduled jobs would then do
  // nothing.
  std::shared_ptr<RuleStore> store(new RuleStore(std::move(*node), std::move(options)));
  if (auto st = store->initRulesDB(); !st) return std::unexpected(st.error());
  if (auto st = store->loadCachesFromDB(); !st) return std::unexpected(st.error());
  return store;
}

// Stops at the first record type that fails. The returned error tells which type it was; the
// database's own cause is not passed on.
Status RuleStore::initRulesDB() const {
  if (!rulesDB_.Init<TriggerRecT>()) return base::Fail(ErrInitTrigger);
  if (!rulesDB_.Init<ActionRecT>()) return base::Fail(ErrInitAction);
  if (!rulesDB_.Init<TriggerActionRecT>()) return base::Fail(ErrInitTriggerAction);
  return base::Ok();
}

// Adapts one rule to the current version, judged only by the recorded application version. From
// 2.0.0 both steps apply, from 2.3.0 only the second, and from 2.5.0 neither. The record is
// changed in memory first, so this start uses the new values even if storing them fails.
void RuleStore::upgrade(TriggerRecT* t) {
  const std::string recorded = options_.recordedVersion ? *options_.recordedVersion : configs::RecordedAppVersion();
  bool changed = false;
  // utils::CompareVersions answers 1 when the first version is the older.
  if (utils::CompareVersions(recorded, "2.1.0") == 1) {
    // With the flag left false, conditionToCompile would put "true" in place of the rule's own
    // condition.
    t->IsConditionValid = true;
    changed = true;
  }
  if (utils::CompareVersions(recorded, "2.5.0") == 1) {
    t->IsEn = false;
    changed = true;
    if (auto st = rulesDB_.UpdateField<TriggerRecT>(t->ID, "IsEn", false); !st) {
      rlog::Trace(4, "rulesengine.upgrade", "disabling rule {} failed: {}", t->Name, st.error());
    }
  }
  if (changed) {
    if (auto st = rulesDB_.Update(*t); !st) {
      rlog::Trace(4, "rulesengine.upgrade", "updating rule {} failed: {}", t->Name, st.error());
    }
  }
}

// Fills the in-memory tables from the database: rules, authors, links, then actions. A failed
// table read ends the load with an error, while a single rule or action that cannot be set up is
// logged and the rest go on.
Status RuleStore::loadCachesFromDB() {
  std::vector<TriggerRecT> triggers;
  if (auto st = rulesDB_.All(&triggers); !st) return st;
  for (auto& t : triggers) {
    // Must come before the rule is compiled, indexed and scheduled, because it can change
    // IsConditionValid and IsEn, which those steps read.
    upgrade(&t);
    auto features = parseFeatures(t.Condition);
    auto compiled = compile(t);
    // The rule stays in the database but enters none of the tables, so it is not selected or
    // scheduled. Its action links are still loaded below, which keeps cleanupUnusedActions from
    // deleting its actions.
    if (!compiled) {
      rlog::Error("rulesengine.loadcachesFromDB", "Error loading rule {}- configuration error", t.Name);
      continue;
    }
    addTrigToTriggers(t);
    addTrigToFeatureTriggers(t, features);
    addCompCondToCompConditions(t, *compiled);
    initTriggerTimer(t);
    if (t.IsSchedule && t.IsEn) {
      // Held over both registering and storing the job, so that unregisterJob cannot look in
      // between and miss a job that is already registered.
      std::lock_guard lock(tjMutex_);
      auto job = registerJob(t);
      // A rule that cannot be scheduled stays in the other tables; it only lacks an entry in
      // trigJob_.
      if (job == nullptr) {
        rlog::Error("rulesengine.loadcachesFromDB", "Error loading rule {}- failed to schedule", t.Name);
      } else {
        trigJob_[t.ID] = job;
      }
    }
  }

  if (auto keys = rulesDB_.EntryKeys(kAuthorBucket); keys) {
    std::unique_lock lock(tMutex_);
    for (const std::string& id : *keys) {
      if (auto author = rulesDB_.GetEntry<std::string>(kAuthorBucket, id); author && !author->empty()) {
        authors_[id] = std::move(*author);
      }
    }
  } else {
    return std::unexpected(keys.error());
  }

  std::vector<TriggerActionRecT> links;
  if (auto st = rulesDB_.All(&links); !st) return st;
  // The links must be in place before the cleanup at the end. isActionAttached reads them, and
  // without them every loaded action would look unused and be deleted.
  for (const auto& l : links) addActionToTriggerActions(l.ActionID, l.TrigID);

  std::vector<ActionRecT> actions;
  if (auto st = rulesDB_.All(&actions); !st) return st;
  for (const auto& a : actions) {
    // An action that could not be made is absent from actions_, so the cleanup does not see it and
    // its record stays. One that was made but failed to start is already in the table.
    if (auto st = addActionToActions(a); !st) {
      rlog::Error("rulesengine.loadCacahesFromDB", "Error in loading action {}", a.Name);
    }
  }

  cleanupUnusedActions();
  return base::Ok();
}

// Deletes the loaded actions that no rule refers to. It collects the ids first and deletes
// afterwards, so the table is not changed while it is being walked.
void RuleStore::cleanupUnusedActions() {
  std::vector<std::string> loaded;
  {
    std::shared_lock lock(aMutex_);
    // Only the ids are copied under the lock; the link checks that follow take taMutex_ without
    // holding aMutex_.
    for (const auto& [id, entry] : actions_) loaded.push_back(id);
  }
  std::vector<std::string> unused;
  for (const auto& id : loaded) {
    if (!isActionAttached(id)) unused.push_back(id);
  }
  {
    // One hold of opMu_ covers the whole batch. The results are dropped, so an action that cannot
    // be deleted stops neither the others nor the load.
    std::lock_guard op(opMu_);
    for (const auto& id : unused) (void)delActionLocked(id);
  }
  // The pause comes after opMu_ is released, but it does delay the return of the load and so of
  // NewRuleStore.
  if (options_.cleanupPause.ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(options_.cleanupPause.ns));
}

// A rule whose condition is marked invalid compiles as "true", so it still gets a usable compiled
// entry. Its feature paths are taken from the original text all the same.
std::string RuleStore::conditionToCompile(const TriggerRecT& t) const {
  return t.IsConditionValid ? t.Condition : std::string("true");
}

Result<cond::Condition> RuleStore::compile(const TriggerRecT& t) const {
  return cond::Compile(conditionToCompile(t), functions_);
}

// Until a function is set here, scheduled jobs fire without effect. A later call replaces the
// function for jobs already registered, because each run reads it anew.
void RuleStore::SetScheduledRun(std::function<void(const std::vector<std::string>&)> fn) {
  std::lock_guard lock(runMu_);
  scheduledRun_ = std::move(fn);
}

// Returns the scheduler's job without recording it: the caller stores it in trigJob_ while holding
// tjMutex_. A null result means the rule was not scheduled.
scheduler::JobPtr RuleStore::registerJob(const TriggerRecT& t) {
  // The job holds only a weak reference. A shared one would let the scheduler keep a replaced
  // store alive.
  std::weak_ptr<RuleStore> weak = weak_from_this();
  std::string id = t.ID;
  return scheduler::RegisterTaskWithParams(
      t.SchedulerConfig,
      [weak, id] {
        auto store = weak.lock();
        if (store == nullptr) return;
        std::function<void(const std::vector<std::string>&)> run;
        {
          std::lock_guard lock(store->runMu_);
          // Copied under the lock and called outside it, so a long run does not block
          // SetScheduledRun, and the function may itself call SetScheduledRun without a deadlock.
          run = store->scheduledRun_;
        }
        if (run) run({id});
      },
      "rule " + t.Name);
}

// Does nothing for a rule without a job, so it can be called without first checking whether the
// rule is scheduled.
void RuleStore::unregisterJob(std::string_view id) {
  std::lock_guard lock(tjMutex_);
  auto it = trigJob_.find(std::string(id));
  if (it == trigJob_.end()) return;
  scheduler::UnRegisterTask(it->second);
  trigJob_.erase(it);
}

// Called on a store that has been replaced. Other holders may still use that store; only its jobs
// end here.
void RuleStore::UnregisterJobs() {
  std::lock_guard lock(tjMutex_);
  for (auto& [id, job] : trigJob_) scheduler::UnRegisterTask(job);
  trigJob_.clear();
}

scheduler::JobPtr RuleStore::getJob(std::string_view id) const {
  std::lock_guard lock(tjMutex_);
  auto it = trigJob_.find(std::string(id));
  return it == trigJob_.end() ? nullptr : it->second;
}

// ---- Trigger tables ----

void RuleStore::addTrigToTriggers(const TriggerRecT& t) {
  std::unique_lock lock(tMutex_);
  triggerCache_[t.ID] = t.Name;
  if (t.IsSchedule) {
    schedTriggers_.insert(t.ID);
  } else {
    schedTriggers_.erase(t.ID);
  }
}

// The author goes too, since authors_ is keyed by the same id and guarded by the same lock.
void RuleStore::delTrigFromTriggers(std::string_view id) {
  std::unique_lock lock(tMutex_);
  triggerCache_.erase(std::string(id));
  schedTriggers_.erase(std::string(id));
  authors_.erase(std::string(id));
}

std::string RuleStore::TriggerAuthor(std::string_view id) const {
  std::shared_lock lock(tMutex_);
  auto it = authors_.find(std::string(id));
  return it != authors_.end() ? it->second : std::string();
}

// A rule without a recorded author may run its actions, and so may every rule when no
// administrator check is configured. Otherwise the author must pass the check, which is asked on
// each call, so a changed answer takes effect at once. The check runs after tMutex_ is released.
bool RuleStore::MayRunActions(std::string_view id) const {
  const std::string author = TriggerAuthor(id);
  return author.empty() || !options_.isAdministrator || options_.isAdministrator(author);
}

std::string RuleStore::getTrigNameFromID(std::string_view id) const {
  std::shared_lock lock(tMutex_);
  auto it = triggerCache_.find(std::string(id));
  return it == triggerCache_.end() ? std::string() : it->second;
}

bool RuleStore::isScheduledTrigger(std::string_view id) const {
  std::shared_lock lock(tMutex_);
  return schedTriggers_.contains(std::string(id));
}

// Records the rule both ways, path to rules and rule to paths, then renews the index. Paths from
// an earlier condition are not removed here, so a rule whose condition changed has to go through
// delTrigFromFeatureTriggers first.
void RuleStore::addTrigToFeatureTriggers(const TriggerRecT& t, const std::vector<std::string>& features) {
  std::unique_lock lock(ftMutex_);
  // A disabled rule is entered as well, with false; it is left out later, when the index is built
  // and when rules are looked up.
  for (const auto& f : features) featureTriggers_[f][t.ID] = t.IsEn;
  triggerFeatures_[t.ID] = features;
  rebuildFeatureIndexLocked();
}

// Looks through all paths instead of only those in triggerFeatures_, so entries from an earlier
// condition are removed as well.
void RuleStore::delTrigFromFeatureTriggers(std::string_view id) {
  std::unique_lock lock(ftMutex_);
  const std::string key(id);
  for (auto it = featureTriggers_.begin(); it != featureTriggers_.end();) {
    it->second.erase(key);
    // A path without rules is dropped. erase returns the next valid iterator, so the loop must not
    // advance again after it.
    it = it->second.empty() ? featureTriggers_.erase(it) : std::next(it);
  }
  triggerFeatures_.erase(key);
  rebuildFeatureIndexLocked();
}

// The caller holds ftMutex_ exclusively; the constructor is the exception, as no other thread has
// the store yet. A new index is built and swapped in, and a published one is not changed, so
// readers can use theirs without a lock.
void RuleStore::rebuildFeatureIndexLocked() {
  // Versions come from one counter for the whole process, so an index kept by a reader can never be
  // mistaken for one of another store.
  static std::atomic<uint64_t> next_version{0};
  auto index = std::make_shared<FeatureIndex>();
  // fetch_add returns the value before the addition, so the first index gets version 1. Relaxed
  // order is enough, because only the uniqueness of the number matters.
  index->version = next_version.fetch_add(1, std::memory_order_relaxed) + 1;
  for (const auto& [path, triggers] : featureTriggers_) {
    for (const auto& [id, enabled] : triggers) {
      // One enabled rule is enough to list a path. A path named only by disabled rules stays out,
      // so messages carrying it can be passed over early.
      if (!enabled) continue;
      index->paths.insert(path);
      break;
    }
  }
  featureIndex_ = std::move(index);
  // Published after the pointer is set. A reader that sees the new version then calls
  // GetFeatureIndex, whose lock makes it wait for this writer and get an index at least as new.
  featureVersion_.store(featureIndex_->version, std::memory_order_release);
}

std::shared_ptr<const FeatureIndex> RuleStore::GetFeatureIndex() const {
  std::shared_lock lock(ftMutex_);
  return featureIndex_;
}

namespace {
// This thread's copy of the feature index, renewed when the rules change.
const FeatureIndex& currentIndex(const RuleStore& store) {
  thread_local std::shared_ptr<const FeatureIndex> index;
  if (index == nullptr || index->version != store.FeatureVersion()) index = store.GetFeatureIndex();
  return *index;
}
}  // namespace

bool RuleStore::MaySelect(std::string_view node, const msg::ValueTable& data) const {
  // Kept for each thread so that its memory is reused from value to value and message to message.
  thread_local std::string path;
  const FeatureIndex* index = &currentIndex(*this);
  if (index->paths.empty()) return false;
  for (const auto& [name, value] : data) {
    // Built by appends on a cleared string (g++ 12 warns of a false overflow in assign of a literal at -O3).
    path.clear();
    path.append(1, '/').append(node).append(1, '/').append(name);
    if (index->paths.contains(path)) return true;
    path.clear();
    path.append("/*/", 3).append(name);
    if (index->paths.contains(path)) return true;
  }
  return false;
}

bool RuleStore::MaySelect(const msg::Msg& m) const {
  // Without any rule path nothing is selected: the message's node need not be found.
  if (currentIndex(*this).paths.empty()) return false;
  const std::string_view key = m.GetCtxBool(msg::kCtxDeviceIPAsID, false) ? msg::kCtxDeviceIP : msg::kCtxDeviceID;
  auto it = m.CtxMap.find(key);
  const std::string_view node =
      it != m.CtxMap.end() && it->second.IsString() ? std::string_view(it->second.AsString()) : "unknown";
  return MaySelect(node, m.DataMap);
}

std::vector<std::string> RuleStore::getTriggersForFeature(std::string_view feature) const {
  std::shared_lock lock(ftMutex_);
  std::vector<std::string> out;
  auto it = featureTriggers_.find(std::string(feature));
  if (it == featureTriggers_.end()) return out;
  for (const auto& [id, enabled] : it->second) {
    if (enabled) out.push_back(id);
  }
  return out;
}

std::vector<std::string> RuleStore::getFeaturesForTrigger(std::string_view id) const {
  std::shared_lock lock(ftMutex_);
  auto it = triggerFeatures_.find(std::string(id));
  return it == triggerFeatures_.end() ? std::vector<std::string>{} : it->second;
}

// Replaces any earlier entry, so the previous result starts again at false when a rule is added
// anew.
void RuleStore::addCompCondToCompConditions(const TriggerRecT& t, cond::Condition compiled) {
  std::unique_lock lock(ccMutex_);
  compConditions_[t.ID] = ConditionCacheEntry{std::move(compiled), false};
}

void RuleStore::setPreviousResultToConditions(std::string_view id, bool result) {
  // Read before the lock below is taken: the getter locks ccMutex_ itself, and a std::shared_mutex
  // must not be locked twice by one thread. The entry is then written whole, with the same
  // condition and the new result.
  std::optional<cond::Condition> compiled = getCompCondFromCompConditions(id);
  std::unique_lock lock(ccMutex_);
  compConditions_[std::string(id)] = ConditionCacheEntry{std::move(compiled), result};
}

void RuleStore::delCompCondFromCompConditions(std::string_view id) {
  std::unique_lock lock(ccMutex_);
  compConditions_.erase(std::string(id));
}

// Returns a copy, so the condition can be evaluated after the lock is released, even if the rule
// is removed meanwhile.
std::optional<cond::Condition> RuleStore::getCompCondFromCompConditions(std::string_view id) const {
  std::shared_lock lock(ccMutex_);
  auto it = compConditions_.find(std::string(id));
  return it == compConditions_.end() ? std::nullopt : it->second.compiledCondition;
}

// A rule without an entry counts as not having matched before.
bool RuleStore::getPreviousResultFromConditions(std::string_view id) const {
  std::shared_lock lock(ccMutex_);
  auto it = compConditions_.find(std::string(id));
  return it != compConditions_.end() && it->second.previousResult;
}

// Each step takes and releases its own lock. In between, another thread can find the rule gone
// from one table but still present in the next, so readers must cope with a missing entry.
void RuleStore::removeTriggerFromTables(std::string_view id) {
  delTrigFromTriggers(id);
  delTrigFromFeatureTriggers(id);
  delCompCondFromCompConditions(id);
  delTriggerTimer(id);
}

// ---- Action tables ----

Status RuleStore::addActionToActions(const ActionRecT& rec) {
  auto entry = std::make_shared<ActionCacheEntry>();
  entry->ID = rec.ID;
  entry->Name = rec.Name;
  entry->Kind = rec.Kind;
  entry->IsNext = rec.IsNext;
  entry->NextID = rec.NextID;
  // Serves only the trace; an unknown kind is left for NewAction to answer.
  if (const ActionKind* kind = FindActionKind(options_.kinds, rec.Kind)) {
    rlog::Trace(5, "rulesengine.addActionToActions", "making action {} of kind {} ({})", rec.Name, rec.Kind, kind->name);
  }
  auto action = NewAction(options_.kinds, options_.actions, rec.Kind, rec.Options, *entry);
  if (!action) return std::unexpected(action.error());
  entry->Action = *action;
  {
    std::unique_lock lock(aMutex_);
    actions_[rec.ID] = entry;
  }
  // Started after aMutex_ is released, so a slow start does not hold up lookups of other actions.
  return entry->Action->Start();
}

// Takes the entry out under the lock, then stops and deletes the action outside it. A thread that
// fetched the entry earlier still shares ownership and may be using the action while this runs.
void RuleStore::delActionFromActions(std::string_view id) {
  std::shared_ptr<ActionCacheEntry> entry;
  {
    std::unique_lock lock(aMutex_);
    auto it = actions_.find(std::string(id));
    if (it == actions_.end()) return;
    entry = it->second;
    actions_.erase(it);
  }
  (void)entry->Action->Stop();
  (void)entry->Action->Delete();
}

void RuleStore::resetAction(std::string_view id) {
  auto entry = getActionFromActions(id);
  if (entry) (void)(*entry)->Action->Reset();
}

// The shared pointer keeps the entry alive for the caller even after its removal from the table.
Result<std::shared_ptr<ActionCacheEntry>> RuleStore::getActionFromActions(std::string_view id) const {
  std::shared_lock lock(aMutex_);
  auto it = actions_.find(std::string(id));
  if (it == actions_.end()) return std::unexpected(ErrActionNotLoaded);
  return it->second;
}

// Keeps two views of the links: a set for quick membership tests and a list that preserves the
// order of adding. A repeated link stops at the set, so the list holds no duplicates.
void RuleStore::addActionToTriggerActions(const std::string& action_id, const std::string& trigger_id) {
  std::unique_lock lock(taMutex_);
  if (!triggerActions_[trigger_id].insert(action_id).second) return;
  triggerActionsArray_[trigger_id].push_back(action_id);
}

void RuleStore::delActionFromTriggerActions(std::string_view action_id, std::string_view trigger_id) {
  std::unique_lock lock(taMutex_);
  const std::string tid(trigger_id);
  auto set = triggerActions_.find(tid);
  // An unknown rule or link ends here, before operator[] below could create an empty list for it.
  if (set == triggerActions_.end() || set->second.erase(std::string(action_id)) == 0) return;
  auto& order = triggerActionsArray_[tid];
  order.erase(std::remove(order.begin(), order.end(), action_id), order.end());
  // With the last link gone, the rule leaves both maps together, which keeps their keys the same.
  if (set->second.empty()) {
    triggerActions_.erase(set);
    triggerActionsArray_.erase(tid);
  }
}

// Returns the actions in the order they were linked, as a copy that later changes do not affect.
std::vector<std::string> RuleStore::getActionsForTrigger(std::string_view id) const {
  std::shared_lock lock(taMutex_);
  auto it = triggerActionsArray_.find(std::string(id));
  return it == triggerActionsArray_.end() ? std::vector<std::string>{} : it->second;
}

size_t RuleStore::getNumActionsForTrigger(std::string_view id) const {
  std::shared_lock lock(taMutex_);
  auto it = triggerActions_.find(std::string(id));
  return it == triggerActions_.end() ? 0 : it->second.size();
}

bool RuleStore::isActionTriggerExists(std::string_view action_id, std::string_view trigger_id) const {
  std::shared_lock lock(taMutex_);
  auto it = triggerActions_.find(std::string(trigger_id));
  return it != triggerActions_.end() && it->second.contains(std::string(action_id));
}

// Links are stored by rule, so this searches the sets of all rules until one contains the action;
// the cost grows with the number of rules that have actions.
bool RuleStore::isActionAttached(std::string_view action_id) const {
  std::shared_lock lock(taMutex_);
  const std::string id(action_id);
  return std::any_of(triggerActions_.begin(), triggerActions_.end(),
                     [&id](const auto& kv) { return kv.second.contains(id); });
}

}  // namespace vaxo::rulesengine
