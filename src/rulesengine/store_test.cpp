// The store's operations: their effect on the stored records, the tables and the scheduler jobs, also
// when a step fails half-way.
#include "rulesengine/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rulesengine/test_support.h"

namespace vaxo::rulesengine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::kCounterKind;
using testing::kRecordingKind;

// The base fixture supplies what the tests use without declaring it: the store, the recorded
// action calls, the test clock, and the helpers that break the database, heal it and open the
// store again.
class StoreTest : public testing::StoreFixture {
 protected:
  // Whether the trigger is in every trigger table (name, condition, timer).
  bool Loaded(const std::string& id) {
    return !store->getTrigNameFromID(id).empty() && store->getCompCondFromCompConditions(id).has_value();
  }
  // Counts the database records, not the table entries, so a test can tell a record left in
  // storage from a rule that is loaded.
  size_t Stored() { return store->ListTriggers().value().size(); }

  // Builds a scheduled rule whose frequency type decides the outcome: type 1 gets a job, while
  // type 7 is refused when the job is registered. The third member of SchedulerConfig is its Unit.
  TriggerRecT Scheduled(std::string name, int64_t frequency_type) {
    TriggerRecT t = Trigger(std::move(name), "[/a/x] > 1");
    t.IsSchedule = true;
    // Deliberately not zero, so that a test can see AddTrigger clear the hold time of a scheduled
    // rule.
    t.Timer = 30;
    t.SchedulerConfig = {frequency_type, "", 2, 5};
    return t;
  }
};

TEST(ParseFeatures, NamesEachBracketedPathOnce) {
  // A path counts both as the quoted argument of a call and as a plain variable, and a wildcard
  // node is kept as written.
  EXPECT_THAT(parseFeatures("changed('[/a/x]') && [/*/y] > 3"), UnorderedElementsAre("/a/x", "/*/y"));
  EXPECT_THAT(parseFeatures("[/a/x]>1&&[/b/y]<2"), UnorderedElementsAre("/a/x", "/b/y"));
  // The same path on both sides of the condition gives one entry; a second one would make this
  // exact match fail.
  EXPECT_THAT(parseFeatures("[/a/x] > 1 || [/a/x] < -1"), ElementsAre("/a/x"));
  EXPECT_THAT(parseFeatures("received()"), IsEmpty());
}

TEST_F(StoreTest, AddedTriggerIsStoredAndSelectedByItsPaths) {
  TriggerRecT t = Trigger("hot", "[/boiler/temp] > 20 && changed('[/*/state]')");
  // AddTrigger gives every trigger an id of its own, so this one must not survive. The length
  // check below tells them apart: 20 characters against the 5 given here.
  t.ID = "given";
  // With TUnits 1 the Timer counts minutes: 2 stays 2 in the record, while the hold timer holds 2
  // * 60 = 120 seconds.
  t.TUnits = 1;
  t.Timer = 2;
  std::string id = MustAddTrigger(t);
  EXPECT_EQ(id.size(), 20u);
  auto stored = store->GetTriggerWithID(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Name, "hot");
  EXPECT_EQ(stored->Timer, 2) << "the record keeps the hold time as given";
  EXPECT_EQ(store->getTrigNameFromID(id), "hot");
  EXPECT_THAT(store->getTriggersForFeature("/boiler/temp"), ElementsAre(id));
  EXPECT_THAT(store->getTriggersForFeature("/*/state"), ElementsAre(id));
  EXPECT_THAT(store->getFeaturesForTrigger(id), UnorderedElementsAre("/boiler/temp", "/*/state"));
  EXPECT_EQ(store->getTriggerTimer(id).Interval, 120) << "minutes are held in seconds";
  EXPECT_FALSE(store->isScheduledTrigger(id));

  // The condition differs from that of the stored rule, so the name alone causes the refusal.
  auto dup = store->AddTrigger(Trigger("hot", "[/a/b] > 1"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "Trigger already exists");
  auto bad = store->AddTrigger(Trigger("bad", "[/a/b] >"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Error adding trigger");
  // Neither the taken name nor the condition that does not compile left a second record behind.
  EXPECT_EQ(Stored(), 1u);
}

TEST_F(StoreTest, ConstantConditionCompilesAsTrueButKeepsItsPaths) {
  // This text cannot compile on its own. It is accepted only because IsConditionValid is false,
  // which makes the store compile a condition that is constantly true; the paths are still read
  // from the text.
  TriggerRecT t = Trigger("const", "[/a/x] >");
  t.IsConditionValid = false;
  std::string id = MustAddTrigger(t);
  // Evaluated without any parameters, so the true result cannot come from a metric value.
  dcParameters empty;
  auto v = store->getCompCondFromCompConditions(id)->Evaluate(empty);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, base::Value(true));
  EXPECT_THAT(store->getTriggersForFeature("/a/x"), ElementsAre(id));
}

TEST_F(StoreTest, EnableAndDisableChangeOnlyTheFeatureFlagsAndTheJob) {
  std::string on = MustAddTrigger(Trigger("on", "[/a/x] > 1"));
  // Both rules name the same path, so the lookups below differ only by the enabled flag kept for
  // each rule under that path.
  std::string off = MustAddTrigger(Trigger("off", "[/a/x] < 0", false));
  EXPECT_THAT(store->getTriggersForFeature("/a/x"), ElementsAre(on));
  ASSERT_TRUE(store->DisableTrigger(on));
  EXPECT_THAT(store->getTriggersForFeature("/a/x"), IsEmpty()) << "the feature stays, without enabled rules";
  EXPECT_FALSE(store->GetTriggerWithID(on)->IsEn);
  EXPECT_TRUE(Loaded(on)) << "a disabled rule keeps its tables";
  ASSERT_TRUE(store->EnableTrigger(off));
  ASSERT_TRUE(store->EnableTrigger(off)) << "enabling an enabled rule succeeds";
  EXPECT_THAT(store->getTriggersForFeature("/a/x"), ElementsAre(off));
  EXPECT_EQ(store->EnableTrigger("nope").error().Text(), "Trigger not found");

  std::string sched = MustAddTrigger(Scheduled("every5m", 1));
  EXPECT_EQ(store->GetTriggerWithID(sched)->Timer, 0) << "a scheduled rule has no hold time";
  EXPECT_TRUE(store->isScheduledTrigger(sched));
  EXPECT_NE(store->getJob(sched), nullptr);
  EXPECT_EQ(scheduler::JobCount(), 1u);
  // Disabling must take the job out of the scheduler as well as out of the store's table, or the
  // rule would go on being run; hence the two checks.
  ASSERT_TRUE(store->DisableTrigger(sched));
  EXPECT_EQ(store->getJob(sched), nullptr);
  EXPECT_EQ(scheduler::JobCount(), 0u);
  ASSERT_TRUE(store->EnableTrigger(sched));
  EXPECT_EQ(scheduler::JobCount(), 1u);
}

TEST_F(StoreTest, ScheduledRuleRunsWithItsID) {
  // Shared with the run: a run may still be leaving the queue's lock when the test has its value.
  auto runs = std::make_shared<platform::chan::Chan<std::string>>(16);
  // The callback receives a list of ids. It captures the shared channel by value, so a run that
  // ends late still has a channel to write to.
  store->SetScheduledRun([runs](const std::vector<std::string>& ids) {
    for (const auto& id : ids) runs->TrySend(id);
  });
  TriggerRecT t = Scheduled("every second", 1);
  t.SchedulerConfig = {1, "", 1, 1};
  std::string id = MustAddTrigger(t);
  std::optional<std::string> got;
  // Moves the test clock one second per round, for at most five rounds, and stops at the first run
  // that delivers an id.
  for (int i = 0; i < 5 && !got; ++i) {
    // Time may move only once something is waiting on the clock; an advance made before the
    // scheduler waits could pass unnoticed and leave the round without a run.
    ASSERT_TRUE(clock_.AwaitWaiters(1, base::Duration::Seconds(5)));
    clock_.Advance(base::Duration::Seconds(1));
    got = runs->ReceiveFor(base::Duration::Milliseconds(500));
  }
  // When no run arrived, got is empty and compares unequal to the id, so the test fails here
  // without reading a missing value.
  EXPECT_EQ(got, id);
}

TEST_F(StoreTest, RefusedScheduleLeavesNoTrace) {
  // The job is registered after the record is saved and the tables are filled, so this refusal
  // makes the store take both back. The checks below look at the record, the path table and the
  // scheduler in turn.
  auto id = store->AddTrigger(Scheduled("never", 7));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "Error adding trigger - Failed to schedule");
  EXPECT_EQ(Stored(), 0u);
  EXPECT_THAT(store->getTriggersForFeature("/a/x"), IsEmpty());
  EXPECT_EQ(scheduler::JobCount(), 0u);
  // A disabled scheduled rule needs no job, so its schedule is not tried until it is enabled.
  TriggerRecT disabled = Scheduled("later", 7);
  disabled.IsEn = false;
  std::string later = MustAddTrigger(disabled);
  // Enabling writes the flag before it tries the schedule. Unlike adding, it does not undo the
  // write when the schedule is refused, so the caller gets an error although the rule is now
  // enabled.
  EXPECT_EQ(store->EnableTrigger(later).error().Text(), "Error updating trigger - Failed to schedule");
  EXPECT_TRUE(store->GetTriggerWithID(later)->IsEn) << "the stored flag stays set";
  EXPECT_THAT(store->getTriggersForFeature("/a/x"), ElementsAre(later)) << "and the tables follow it";
}

TEST_F(StoreTest, FailedSaveChangesNoTable) {
  // Inserts into this bucket fail until Heal, which stands for a database failure in the middle of
  // AddTrigger.
  Break("INSERT", "TriggerRecT");
  auto id = store->AddTrigger(Trigger("t", "[/a/x] > 1"));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "Database error: Error adding trigger");
  // The tables are filled only after the write has committed, so a failed insert must leave no
  // path entry for a rule that is not stored.
  EXPECT_THAT(store->getTriggersForFeature("/a/x"), IsEmpty());
  Heal();
  EXPECT_EQ(Stored(), 0u);
}

TEST_F(StoreTest, UpdateKeepsEmptyFieldsAndTheTablesFollowTheStoredRecord) {
  TriggerRecT t = Trigger("rule", "[/a/x] > 1");
  t.UIContext = "ui";
  t.Timer = 5;
  t.StartTime = "08:00";
  std::string id = MustAddTrigger(t);

  TriggerRecT change;  // no name, no ui_context, no slot start: those keep their stored values
  change.ID = id;
  change.Condition = "[/b/y] > 2";
  // Flags are written as given, even when false. With this one false, the incomplete condition
  // further down would compile as constantly true instead of being refused.
  change.IsConditionValid = true;
  // Also written as given: an update that leaves IsEn false disables the rule, and the path lookup
  // below would then find nothing.
  change.IsEn = true;
  ASSERT_TRUE(store->UpdateTrigger(change));
  auto stored = store->GetTriggerWithID(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Name, "rule");
  EXPECT_EQ(stored->UIContext, "ui");
  EXPECT_EQ(stored->StartTime, "08:00");
  // Timer is an exception to the rule that empty fields keep their values, since 0 is how a caller
  // removes a hold time; the stored 5 is overwritten.
  EXPECT_EQ(stored->Timer, 0) << "a zero hold time is written";
  EXPECT_EQ(store->getTrigNameFromID(id), "rule");
  // The entries of the old condition must go when the new ones come, or readings of the old path
  // would still select the rule.
  EXPECT_THAT(store->getTriggersForFeature("/a/x"), IsEmpty());
  EXPECT_THAT(store->getTriggersForFeature("/b/y"), ElementsAre(id));
  EXPECT_EQ(store->getTriggerTimer(id).Interval, 0);

  change.IsSchedule = true;
  EXPECT_EQ(store->UpdateTrigger(change).error().Text(),
            "Error invalid configuration - changing type of rule not supported");
  // Back to the stored type, so that the next call gets past the type check and fails on its
  // condition.
  change.IsSchedule = false;
  change.Condition = "[/b/y] >";
  EXPECT_EQ(store->UpdateTrigger(change).error().Text(), "Error Invalid condition");
  // The condition is still the broken one, so this error also shows that the trigger is looked up
  // before its condition is compiled.
  change.ID = "missing";
  EXPECT_EQ(store->UpdateTrigger(change).error().Text(), "Trigger not found");
}

TEST_F(StoreTest, FailedUpdateChangesNeitherRecordNorTables) {
  std::string id = MustAddTrigger(Trigger("rule", "[/a/x] > 1"));
  MustAddTrigger(Trigger("other", "[/c/z] > 1"));
  TriggerRecT change = Trigger("other", "[/b/y] > 2");  // the name is taken: the update fails
  change.ID = id;
  EXPECT_EQ(store->UpdateTrigger(change).error().Text(), "Error updating trigger");
  // Updates and inserts are both broken, so the save fails whichever of the two statements it
  // uses.
  Break("UPDATE", "TriggerRecT");
  Break("INSERT", "TriggerRecT");
  // This name is free, so unlike the first attempt only the failing write can be the cause of the
  // error.
  change.Name = "renamed";
  EXPECT_EQ(store->UpdateTrigger(change).error().Text(), "Error updating trigger");
  Heal();
  // Record, name table and path table are checked separately, because a change applied to just one
  // of them would leave the engine selecting by a condition that is not stored.
  EXPECT_EQ(store->GetTriggerWithID(id)->Condition, "[/a/x] > 1");
  EXPECT_EQ(store->getTrigNameFromID(id), "rule");
  EXPECT_THAT(store->getTriggersForFeature("/a/x"), ElementsAre(id));
  EXPECT_THAT(store->getTriggersForFeature("/b/y"), IsEmpty());
}

TEST_F(StoreTest, UpdateRestartsTheRulesActionsAndMovesItsJob) {
  std::string id = MustAddTrigger(Scheduled("sched", 1));
  std::string a = MustAddAction("notify");
  ASSERT_TRUE(store->AddActionToTrigger(a, id));
  auto old_job = store->getJob(id);
  // Take hands over the recorded calls and empties the record, so the next check sees only what
  // the update causes.
  calls.Take();
  TriggerRecT change = Scheduled("sched", 1);
  change.ID = id;
  change.SchedulerConfig = {1, "", 3, 1};
  ASSERT_TRUE(store->UpdateTrigger(change));
  // Changing a rule restarts its actions but keeps their objects: there is no Delete or Init here,
  // as there is when the action itself is updated.
  EXPECT_THAT(calls.Take(), ElementsAre("Stop notify", "Start notify"));
  // One job, not two: the old job has to leave the scheduler when the new one is registered, or
  // the rule would run on both schedules.
  EXPECT_EQ(scheduler::JobCount(), 1u);
  EXPECT_NE(store->getJob(id), old_job);
  EXPECT_EQ(store->GetTriggerWithID(id)->SchedulerConfig.Unit, 3);
}

TEST_F(StoreTest, DeletingARuleTakesItsActionsFirst) {
  std::string id = MustAddTrigger(Scheduled("sched", 1));
  std::string a = MustAddAction("notify");
  ASSERT_TRUE(store->AddActionToTrigger(a, id));
  EXPECT_EQ(store->DelTrigger(id).error().Text(), "Error while deleting trigger - actions must be deleted first");
  EXPECT_TRUE(Loaded(id));
  // Detaching is what unblocks the deletion of the rule. Deleting the action alone would not,
  // since its links are kept until they are detached.
  ASSERT_TRUE(store->DelActionFromTrigger(a, id));
  ASSERT_TRUE(store->DelAction(a));
  ASSERT_TRUE(store->DelTrigger(id));
  EXPECT_FALSE(Loaded(id));
  EXPECT_THAT(store->getTriggersForFeature("/a/x"), IsEmpty());
  EXPECT_EQ(store->getTriggerTimer(id).Interval, 0);
  EXPECT_EQ(scheduler::JobCount(), 0u);
  EXPECT_EQ(Stored(), 0u);
  EXPECT_EQ(store->DelTrigger(id).error().Text(), "Error deleting trigger");
}

TEST_F(StoreTest, ActionLifecycle) {
  std::string a = MustAddAction("mail", kRecordingKind, R"({"to":"ops"})");
  EXPECT_THAT(calls.Take(), ElementsAre("Init mail", "Start mail"));
  auto entry = store->getActionFromActions(a);
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)->Name, "mail");
  EXPECT_EQ((*entry)->Kind, kRecordingKind);

  // Empty name, kind 0 and empty options all mean "keep", so the record does not change, yet the
  // object is still made anew from it.
  ASSERT_TRUE(store->UpdateAction(a, "", 0, "", false, ""));
  EXPECT_THAT(calls.Take(), ElementsAre("Stop mail", "Delete mail", "Init mail", "Start mail"))
      << "rebuilt from the stored record: empty fields kept their values";
  EXPECT_EQ(store->GetActionWithID(a)->Options, R"({"to":"ops"})");
  ASSERT_TRUE(store->ResetAction(a));
  EXPECT_THAT(calls.Take(), ElementsAre("Reset mail"));
  ASSERT_TRUE(store->DelAction(a));
  // Deletion resets the action while it still runs, then stops it and deletes the object; the
  // exact match pins this order.
  EXPECT_THAT(calls.Take(), ElementsAre("Reset mail", "Stop mail", "Delete mail"));
  EXPECT_FALSE(store->getActionFromActions(a));
  EXPECT_EQ(store->DelAction(a).error().Text(), "Error invalid action");
  EXPECT_EQ(store->ResetAction(a).error().Text(), "Error invalid action");
  EXPECT_EQ(store->UpdateAction(a, "x", 2, "", false, "").error().Text(), "Error invalid action");
}

TEST_F(StoreTest, ActionThatCannotBeMadeOrStartedLeavesNothing) {
  // The cases fail at successive steps: no object can be made for the kind, the object refuses its
  // options, and the object is made but does not start.
  struct Case {
    int64_t kind;
    std::string options;
    std::string error;
  } cases[] = {
      {999, "{}", "Error invalid kind of action"},
      {kRecordingKind, "refuse", "options refused"},
      {kRecordingKind, "nostart", "cannot start"},
  };
  for (const auto& c : cases) {
    auto id = store->AddAction("a", c.kind, c.options, false, "");
    ASSERT_FALSE(id) << c.options;
    EXPECT_EQ(id.error().Text(), c.error);
    // The record is saved before the object is made and started, so each failure has to remove it
    // again.
    EXPECT_TRUE(store->ListActions()->empty()) << c.options;
    EXPECT_TRUE(store->ValidateActionName("a")) << c.options;
  }
  // The calls of all three cases are collected here, so the check asks only that a deletion is
  // among them.
  EXPECT_THAT(calls.Take(), ::testing::Contains("Delete a")) << "the started object is deleted again";
}

TEST_F(StoreTest, NameClashRemovesOnlyTheUnattachedHolder) {
  std::string rule = MustAddTrigger(Trigger("r", "[/a/x] > 1"));
  std::string attached = MustAddAction("kept");
  ASSERT_TRUE(store->AddActionToTrigger(attached, rule));
  std::string loose = MustAddAction("loose");
  std::string other_loose = MustAddAction("other");
  calls.Take();

  // The holder of this name is attached to a rule, so it may not be replaced and the new action is
  // refused.
  auto again = store->AddAction("kept", kRecordingKind, "{}", false, "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "Action already exists");
  std::string replaced = MustAddAction("loose");
  EXPECT_NE(replaced, loose);
  // The old holder is fully taken down before its successor is made, so two objects of one name
  // are never running together.
  EXPECT_THAT(calls.Take(), ElementsAre("Reset loose", "Stop loose", "Delete loose", "Init loose", "Start loose"));
  EXPECT_FALSE(store->getActionFromActions(loose));
  EXPECT_TRUE(store->getActionFromActions(other_loose)) << "other unattached actions stay";
  // The three are the attached action, the new holder of the replaced name and the other
  // unattached one.
  EXPECT_EQ(store->ListActions()->size(), 3u);
}

TEST_F(StoreTest, AttachingAndDetaching) {
  std::string rule = MustAddTrigger(Trigger("r", "[/a/x] > 1"));
  std::vector<std::string> actions;
  // One action more than kMaxActionsPerRule allows: ten are attached and the eleventh tests the
  // limit.
  for (int i = 0; i < 11; ++i) actions.push_back(MustAddAction("a" + std::to_string(i)));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(store->AddActionToTrigger(actions[i], rule)) << i;
  EXPECT_EQ(store->GetActionsForTrigger(rule), std::vector<std::string>(actions.begin(), actions.begin() + 10));

  auto eleventh = store->AddActionToTrigger(actions[10], rule);
  ASSERT_FALSE(eleventh);
  EXPECT_EQ(eleventh.error().Text(), "Maximum number of actions already configured for the rule");
  EXPECT_TRUE(store->getActionFromActions(actions[10])) << "the refused action is kept";
  EXPECT_TRUE(store->GetActionWithID(actions[10]));
  EXPECT_EQ(store->GetNumActionsForTrigger(rule), 10u);

  ASSERT_TRUE(store->DelActionFromTrigger(actions[3], rule));
  ASSERT_TRUE(store->DelActionFromTrigger(actions[3], rule)) << "detaching what is not attached succeeds";
  EXPECT_EQ(store->GetNumActionsForTrigger(rule), 9u);
  // With index 3 removed, the later actions move up by one, so position 3 now holds actions[4].
  EXPECT_EQ(store->GetActionsForTrigger(rule)[3], actions[4]) << "the others keep their order";
  // Only nine actions are attached at this point, so the limit cannot be what refuses this one.
  EXPECT_EQ(store->AddActionToTrigger(actions[0], rule).error().Text(), "Action to Trigger mapping already present");
  EXPECT_EQ(store->AddActionToTrigger(actions[10], "nope").error().Text(), "Trigger not found");
  EXPECT_EQ(store->AddActionToTrigger("nope", rule).error().Text(), "Error getting action");
  // Ten links less the detached one make nine; the refused attempts wrote no link record.
  EXPECT_EQ(store->ListTriggerActions()->size(), 9u);
}

TEST_F(StoreTest, CountersStayOffScheduledRules) {
  std::string sched = MustAddTrigger(Scheduled("s", 1));
  std::string plain = MustAddTrigger(Trigger("p", "[/a/x] > 1"));
  std::string counter = MustAddAction("count", kCounterKind);
  std::string notify = MustAddAction("notify");
  EXPECT_EQ(store->AddActionToTrigger(counter, sched).error().Text(),
            "Error mapping action to rule - Action not supported for scheduled rule");
  // The schedule by itself does not keep actions out, and the next line shows that a counter is
  // accepted on an ordinary rule. Only the two together are refused.
  EXPECT_TRUE(store->AddActionToTrigger(notify, sched));
  EXPECT_TRUE(store->AddActionToTrigger(counter, plain));
}

TEST_F(StoreTest, FailedLinkWritesLeaveTheTablesAsTheDatabase) {
  std::string rule = MustAddTrigger(Trigger("r", "[/a/x] > 1"));
  std::string a = MustAddAction("a");
  Break("INSERT", "TriggerActionRecT");
  EXPECT_FALSE(store->AddActionToTrigger(a, rule));
  EXPECT_THAT(store->GetActionsForTrigger(rule), IsEmpty());
  Heal();
  // Succeeds only if the failed attempt left no entry in the link tables; otherwise it would be
  // refused as already present.
  ASSERT_TRUE(store->AddActionToTrigger(a, rule));

  Break("DELETE", "TriggerActionRecT");
  EXPECT_FALSE(store->DelActionFromTrigger(a, rule)) << "a link that stays stored is not reported as detached";
  EXPECT_THAT(store->GetActionsForTrigger(rule), ElementsAre(a));
  Heal();
  // Opening again rebuilds the link tables from the database, which proves that the link was still
  // stored and not merely still in memory.
  Reopen();
  EXPECT_THAT(store->GetActionsForTrigger(rule), ElementsAre(a));
}

TEST_F(StoreTest, FailedDeletesKeepRecordsAndTables) {
  std::string rule = MustAddTrigger(Scheduled("s", 1));
  std::string a = MustAddAction("a");
  calls.Take();
  Break("DELETE", "ActionRecT");
  Break("DELETE", "TriggerRecT");
  EXPECT_EQ(store->DelAction(a).error().Text(), "Error deleting action");
  EXPECT_EQ(store->DelTrigger(rule).error().Text(), "Error deleting trigger");
  Heal();
  // The record is deleted first and the object is touched only once that has succeeded, so a
  // failed delete leaves the action running as before.
  EXPECT_THAT(calls.Take(), IsEmpty()) << "the object was neither reset nor stopped";
  EXPECT_TRUE(store->getActionFromActions(a));
  EXPECT_TRUE(Loaded(rule));
  EXPECT_NE(store->getJob(rule), nullptr);
  EXPECT_EQ(Stored(), 1u);
}

TEST_F(StoreTest, LoadingRebuildsTheTables) {
  std::string rule = MustAddTrigger(Trigger("r", "[/a/x] > 1"));
  std::string sched = MustAddTrigger(Scheduled("s", 1));
  std::string first = MustAddAction("first");
  std::string second = MustAddAction("second");
  std::string loose = MustAddAction("loose");
  // Attached in the reverse of the order in which they were created, so a load that ordered them
  // by creation would be noticed.
  ASSERT_TRUE(store->AddActionToTrigger(second, rule));
  ASSERT_TRUE(store->AddActionToTrigger(first, rule));
  std::string gone = MustAddAction("gone");
  // The attachment protects this action from the removal of unattached actions at start, so its
  // link can be checked after loading.
  ASSERT_TRUE(store->AddActionToTrigger(gone, sched));
  // A stored condition that no longer compiles, and an action whose kind is no longer served.
  ASSERT_TRUE(store->UpdateTrigger([&] {
    // IsSchedule must be repeated, because a change of type is refused. The schedule is left out
    // and keeps its stored value, from which the job is registered again after loading.
    TriggerRecT t = Trigger("s", "[/a/x] > 1");
    t.ID = sched;
    t.IsSchedule = true;
    return t;
  }()));
  std::string broken = MustAddTrigger(Trigger("broken", "[/q/q] > 1"));
  // Edits the record behind the store's back, since the store itself would refuse this condition.
  // Only the record that contains the text changes, and the cast turns the text result of replace
  // back into a blob.
  SQL("UPDATE kvdb_records SET value = CAST(replace(value, '[/q/q] > 1', '[/q/q] > (') AS BLOB) WHERE bucket = 'TriggerRecT';");
  Unserve(kCounterKind);
  // The new kind is written before the object is rebuilt, so this fails with the record already
  // changed and the old object gone.
  EXPECT_EQ(store->UpdateAction(gone, "", kCounterKind, "", false, "").error().Text(), "Error invalid kind of action");
  EXPECT_EQ(store->GetActionWithID(gone)->Kind, kCounterKind);
  EXPECT_FALSE(store->getActionFromActions(gone)) << "an action that cannot be rebuilt is not loaded";

  store->UnregisterJobs();
  calls.Take();
  Reopen();
  EXPECT_THAT(store->GetActionsForTrigger(rule), ElementsAre(second, first)) << "attach order survives";
  // Links are loaded even when their action is not, so the engine must expect ids here that
  // getActionFromActions does not find.
  EXPECT_THAT(store->GetActionsForTrigger(sched), ElementsAre(gone));
  EXPECT_FALSE(store->getActionFromActions(gone));
  EXPECT_FALSE(store->GetActionWithID(loose)) << "an unattached action is removed at start";
  EXPECT_TRUE(store->getActionFromActions(first));
  EXPECT_NE(store->getJob(sched), nullptr);
  EXPECT_TRUE(Loaded(rule));
  EXPECT_FALSE(Loaded(broken));
  EXPECT_TRUE(store->GetTriggerWithID(broken)) << "still stored, and can be deleted";
  EXPECT_TRUE(store->DelTrigger(broken));
}

TEST_F(StoreTest, OldDatabasesAreUpgradedAtLoad) {
  TriggerRecT t = Trigger("old", "[/a/x] > 1");
  // Starts out false so that the case whose upgrade sets it can be told from the others.
  t.IsConditionValid = false;
  std::string id = MustAddTrigger(t);
  std::string sched = MustAddTrigger(Scheduled("s", 1));
  // The order of the cases matters: the last one sets IsConditionValid in the stored record and
  // nothing in the loop clears it again, so run earlier it would spoil the expectations of the
  // others.
  struct Case {
    std::string version;
    bool enabled;
    bool valid;
  } cases[] = {{"2.5.0", true, false}, {"2.4", false, false}, {"2.0.9", false, true}};
  for (const auto& c : cases) {
    // An upgrade stores the disabled flag, so both rules are enabled anew before each round;
    // otherwise a later case would find them already disabled.
    ASSERT_TRUE(store->EnableTrigger(id));
    ASSERT_TRUE(store->EnableTrigger(sched));
    Reopen(c.version);
    EXPECT_EQ(store->GetTriggerWithID(id)->IsEn, c.enabled) << c.version;
    EXPECT_EQ(store->GetTriggerWithID(id)->IsConditionValid, c.valid) << c.version;
    // Both rules name this path, so the count is 2 while they are enabled and 0 once the upgrade
    // has disabled them.
    EXPECT_EQ(store->getTriggersForFeature("/a/x").size(), c.enabled ? 2u : 0u) << c.version;
    EXPECT_EQ(store->getJob(sched) != nullptr, c.enabled) << c.version;
  }
}

// A rule runs its actions on its author's behalf: the author is kept with the trigger (across a start,
// gone with it), and a rule whose author is not an administrator now may not run them.
TEST_F(StoreTest, AuthorsAreKeptAndDecideWhetherActionsMayRun) {
  auto bob = store->AddTrigger(Trigger("bob's", "[/d/x] > 1"), "bob");
  auto root = store->AddTrigger(Trigger("root's", "[/d/x] > 2"), "root");
  const std::string system = MustAddTrigger(Trigger("from a package", "[/d/x] > 3"));
  ASSERT_TRUE(bob && root);
  // After this the authors can only come from the database, not from what AddTrigger left in
  // memory.
  Reopen();
  EXPECT_EQ(store->TriggerAuthor(*bob), "bob");
  EXPECT_EQ(store->TriggerAuthor(*root), "root");
  EXPECT_EQ(store->TriggerAuthor(system), "");
  EXPECT_FALSE(store->MayRunActions(*bob));
  EXPECT_TRUE(store->MayRunActions(*root));
  // A rule without an author counts as the administrators' own, so its actions may run whatever
  // the role lookup would answer.
  EXPECT_TRUE(store->MayRunActions(system));

  SetAdministrators({"bob"});  // the roles change: asked anew each time
  EXPECT_TRUE(store->MayRunActions(*bob));
  EXPECT_FALSE(store->MayRunActions(*root));

  ASSERT_TRUE(store->DelTrigger(*bob));
  // Opened again after the deletion to show that the stored author went with the trigger and does
  // not come back on loading.
  Reopen();
  EXPECT_EQ(store->TriggerAuthor(*bob), "");
}

}  // namespace
}  // namespace vaxo::rulesengine
