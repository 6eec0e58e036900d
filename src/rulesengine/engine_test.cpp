// Evaluation of readings: which rules a reading selects, what reaches the workers and the data cache,
// time slots, scheduled runs and the receive loop.
#include "rulesengine/engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "platform/timefmt/timefmt.h"
#include "rulesengine/engine_test_support.h"

namespace vaxo::rulesengine {
namespace {

namespace timefmt = platform::timefmt;
using testing::EngineFixture;

class EngineTest : public EngineFixture {};

TEST_F(EngineTest, ReadingSelectsEachRuleOfItsPathsOnce) {
  Rule("node", "[/d1/temp] > 20");
  Rule("any", "[/*/temp] > 20");
  Rule("both", "[/d1/temp] > 20 && [/d1/hum] > 30");  // selected by two paths, run once
  Rule("other", "[/d2/temp] > 20");
  Rule("off", "[/d1/temp] > 20", [](TriggerRecT& t) { t.IsEn = false; });
  Rule("sched", "[/d1/temp] > 20", [](TriggerRecT& t) {
    t.IsSchedule = true;
    t.SchedulerConfig = {1, "", 3, 1};
  });
  Evaluate(Reading("d1", {{"temp", 25.0}, {"hum", 40.0}}));
  for (auto [name, want] : {std::pair{"node", 1}, {"any", 1}, {"both", 1}, {"other", 0}, {"off", 0}, {"sched", 0}}) {
    EXPECT_EQ(runs.Count(name), want) << name;
  }
  // The context is cleared after the reading.
  EXPECT_FALSE(engine->Context().GetContextKey("/d1/temp"));
}

TEST_F(EngineTest, PumpRuleFiresOncePerTrueReading) {
  Rule("pump", "[/pump7/flow] > 10");
  for (double flow : {12.5, 11.0, 9.0, 13.0}) Evaluate(Reading("pump7", {{"flow", flow}}));
  EXPECT_EQ(runs.Count("pump"), 3);
}

TEST_F(EngineTest, WildcardRulesResolveTheReadingsDevice) {
  Rule("hot", "[/*/temp] > 20 && [/*/hum] < 50");
  cache.Put("d1", "hum", 40.0);
  cache.Put("d2", "hum", 60.0);
  Evaluate(Reading("d1", {{"temp", 25.0}}));  // hum from the cache of d1
  EXPECT_EQ(runs.Count("hot"), 1);
  Evaluate(Reading("d2", {{"temp", 25.0}}));  // d2 is too humid
  Evaluate(Reading("d3", {{"temp", 25.0}}));  // nothing cached for d3: not evaluated
  Evaluate(Reading("d2", {{"temp", 25.0}, {"hum", 45.0}}));
  EXPECT_EQ(runs.Count("hot"), 2);
}

TEST_F(EngineTest, TargetTimeAndCacheWriteOfAReading) {
  Rule("unknown", "[/unknown/temp] > 0");
  Rule("byip", "[/10.0.0.5/temp] > 0");
  Rule("d1", "[/d1/temp] > 0");
  const base::Time stamped = timefmt::DateUTC(2024, 5, 1, 10, 0, 0, 0);
  struct Case {
    const char* what;
    std::function<void(msg::Msg*)> edit;
    const char* fires;
    bool cached;
    bool stamped;  // cached with the message's time, else with the engine clock's
  } cases[] = {
      {"plain", [](msg::Msg*) {}, "d1", true, false},
      {"no DeviceID", [](msg::Msg* m) { m->CtxMap.erase("DeviceID"); }, "unknown", true, false},
      {"IP as ID without an IP", [](msg::Msg* m) { m->CtxMap["DeviceIPAsID"] = true; }, "unknown", true, false},
      {"IP as ID",
       [](msg::Msg* m) {
         m->CtxMap["DeviceIPAsID"] = true;
         m->CtxMap["DeviceIP"] = "10.0.0.5";
       },
       "byip", true, false},
      {"stamped", [&](msg::Msg* m) { m->CtxMap["Timestamp"] = stamped; }, "d1", true, true},
      {"time of another kind", [](msg::Msg* m) { m->CtxMap["Timestamp"] = "10:00"; }, "d1", true, false},
      {"already cached", [](msg::Msg* m) { m->CtxMap["IsUpdateDataToCache"] = false; }, "d1", false, false},
      {"to be cached", [](msg::Msg* m) { m->CtxMap["IsUpdateDataToCache"] = true; }, "d1", true, false},
  };
  std::map<std::string, int> want;
  for (const auto& c : cases) {
    msg::MsgPtr m = Reading("d1", {{"temp", 5.0}});
    c.edit(m.get());
    Evaluate(std::move(m));
    ++want[c.fires];
    for (const char* rule : {"unknown", "byip", "d1"}) EXPECT_EQ(runs.Count(rule), want[rule]) << c.what << ": " << rule;
    auto written = cache.Take();
    ASSERT_EQ(written.size(), c.cached ? 1u : 0u) << c.what;
    if (!c.cached) continue;
    EXPECT_EQ(written[0].data.at("temp"), base::Value(5.0)) << c.what;
    EXPECT_EQ(written[0].time, c.stamped ? stamped : clock_.Now()) << c.what;
  }
}

// Readings that select no rule skip the evaluation; what selects a rule is kept per thread between
// readings, so every change of the rules must reach the very next reading, and every reading is cached
// either way.
TEST_F(EngineTest, EveryRuleChangeReachesTheNextReading) {
  std::string id;
  struct Step {
    const char* what;
    std::function<void()> change;
    int temp_fires;  // runs of "r" by a reading of /d1/temp
    int hum_fires;   // by a reading of /d1/hum
  } steps[] = {
      {"no rules", [] {}, 0, 0},
      {"added", [&] { id = Rule("r", "[/d1/temp] > 0"); }, 1, 0},
      {"disabled", [&] { ASSERT_TRUE(store->DisableTrigger(id)); }, 0, 0},
      {"enabled", [&] { ASSERT_TRUE(store->EnableTrigger(id)); }, 1, 0},
      {"moved to another path",
       [&] {
         TriggerRecT t = store->GetTriggerWithID(id).value();
         t.Condition = "[/*/hum] > 0";
         ASSERT_TRUE(store->UpdateTrigger(t));
       },
       0, 1},
      {"detached and deleted",
       [&] {
         for (const auto& action : store->GetActionsForTrigger(id)) ASSERT_TRUE(store->DelActionFromTrigger(action, id));
         ASSERT_TRUE(store->DelTrigger(id));
       },
       0, 0},
  };
  for (const auto& step : steps) {
    step.change();
    const int before = runs.Count("r");
    Evaluate(Reading("d1", {{"temp", 5.0}}));
    EXPECT_EQ(runs.Count("r") - before, step.temp_fires) << step.what;
    Evaluate(Reading("d1", {{"hum", 5.0}}));
    EXPECT_EQ(runs.Count("r") - before - step.temp_fires, step.hum_fires) << step.what;
    auto written = cache.Take();
    ASSERT_EQ(written.size(), 2u) << step.what;
    EXPECT_EQ(written[0].time, clock_.Now()) << step.what;  // unstamped: the engine's time
    EXPECT_EQ(written[1].data.at("hum"), base::Value(5.0)) << step.what;
  }
  // A reading already cached is not cached again, with or without rules to evaluate.
  msg::MsgPtr cached = Reading("d2", {{"temp", 5.0}});
  cached->SetCtx(msg::kCtxIsUpdateDataToCache, base::Value(false));
  Evaluate(std::move(cached));
  EXPECT_TRUE(cache.Take().empty());
}

TEST_F(EngineTest, OnlyBooleanResultsFireAndSetThePreviousResult) {
  std::string id = Rule("mixed", "[/d1/mode] == 'on' ? true : 5");
  Evaluate(Reading("d1", {{"mode", "on"}}));
  EXPECT_EQ(runs.Count("mixed"), 1);
  EXPECT_TRUE(store->getPreviousResultFromConditions(id));
  Evaluate(Reading("d1", {{"mode", "off"}}));  // gives 5: nothing fires, nothing changes
  EXPECT_EQ(runs.Count("mixed"), 1);
  EXPECT_TRUE(store->getPreviousResultFromConditions(id));
  // A condition whose data is missing is not evaluated at all.
  Rule("partial", "[/d1/mode] == 'on' && [/d1/absent] > 1");
  Evaluate(Reading("d1", {{"mode", "on"}}));
  EXPECT_EQ(runs.Count("partial"), 0);
}

TEST_F(EngineTest, TimeSlots) {
  struct Slot {
    const char* start;
    const char* end;
  };
  struct Case {
    Slot slot;
    base::Time at;
    bool inside;
  } cases[] = {
      {{"08:00", "17:00"}, timefmt::DateUTC(2024, 5, 1, 8, 0, 0, 0), true},
      {{"08:00", "17:00"}, timefmt::DateUTC(2024, 5, 1, 17, 0, 59, 0), true},
      {{"08:00", "17:00"}, timefmt::DateUTC(2024, 5, 1, 17, 1, 0, 0), false},
      {{"08:00", "17:00"}, timefmt::DateUTC(2024, 5, 1, 7, 59, 59, 0), false},
      // Across midnight.
      {{"22:00", "06:00"}, timefmt::DateUTC(2024, 5, 1, 23, 30, 0, 0), true},
      {{"22:00", "06:00"}, timefmt::DateUTC(2024, 5, 2, 5, 59, 0, 0), true},
      {{"22:00", "06:00"}, timefmt::DateUTC(2024, 5, 2, 6, 0, 30, 0), true},
      {{"22:00", "06:00"}, timefmt::DateUTC(2024, 5, 2, 6, 1, 0, 0), false},
      {{"22:00", "06:00"}, timefmt::DateUTC(2024, 5, 1, 12, 0, 0, 0), false},
      {{"22:00", "06:00"}, timefmt::DateUTC(2024, 5, 1, 21, 59, 0, 0), false},
      // The slot is a UTC time of day: a reading stamped in another zone is compared in UTC.
      {{"22:00", "06:00"}, timefmt::Date(2024, 5, 2, 0, 30, 0, 0, 7200, "CEST"), true},   // 22:30 UTC
      {{"22:00", "06:00"}, timefmt::Date(2024, 5, 1, 23, 30, 0, 0, 7200, "CEST"), false},  // 21:30 UTC
      {{"08:00", "17:00"}, timefmt::Date(2024, 5, 1, 7, 30, 0, 0, -3600, ""), true},        // 08:30 UTC
      // Start equal to end: that minute only.
      {{"10:00", "10:00"}, timefmt::DateUTC(2024, 5, 1, 10, 0, 30, 0), true},
      {{"10:00", "10:00"}, timefmt::DateUTC(2024, 5, 1, 10, 1, 0, 0), false},
      // An unset end is later than every time of day, an unset start too.
      {{"08:00", ""}, timefmt::DateUTC(2024, 5, 1, 23, 59, 0, 0), true},
      {{"08:00", ""}, timefmt::DateUTC(2024, 5, 1, 7, 59, 0, 0), false},
      {{"", "17:00"}, timefmt::DateUTC(2024, 5, 1, 0, 0, 0, 0), true},
      {{"", "17:00"}, timefmt::DateUTC(2024, 5, 1, 17, 1, 0, 0), false},
      {{"", ""}, timefmt::DateUTC(2024, 5, 1, 12, 0, 0, 0), false},
      {{"7:5", "17:00"}, timefmt::DateUTC(2024, 5, 1, 12, 0, 0, 0), true},  // unreadable: as unset
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "slot" + std::to_string(n++);
    std::string id = Rule(name, "[/d1/temp] > 0", [&](TriggerRecT& t) {
      t.IsTimeSlot = true;
      t.StartTime = c.slot.start;
      t.EndTime = c.slot.end;
    });
    std::string label = std::string(c.slot.start) + "-" + c.slot.end + " at " + timefmt::FormatDefault(c.at);
    EXPECT_EQ(engine->isTrigInTimeSlot(id, c.at), c.inside) << label;
    Evaluate(Reading("d1", {{"temp", 1.0}}, c.at));
    EXPECT_EQ(runs.Count(name), c.inside ? 1 : 0) << label;
    ASSERT_TRUE(store->DisableTrigger(id));
  }
  // Without the slot flag the times do not matter.
  std::string free = Rule("free", "[/d1/temp] > 0", [](TriggerRecT& t) {
    t.StartTime = "08:00";
    t.EndTime = "09:00";
  });
  EXPECT_TRUE(engine->isTrigInTimeSlot(free, timefmt::DateUTC(2024, 5, 1, 12, 0, 0, 0)));
}

TEST_F(EngineTest, ScheduledRuleRunsOnItsJobInAContextOfItsOwn) {
  engine->Start();
  Rule("every second", "changed('[/d1/temp]') && [/d1/temp] > 20", [](TriggerRecT& t) {
    t.IsSchedule = true;
    t.SchedulerConfig = {1, "", 1, 1};
  });
  cache.Put("d1", "temp", 18.0);
  cache.Put("d1", "temp", 25.0);
  Evaluate(Reading("d1", {{"temp", 30.0}}));  // readings never evaluate a scheduled rule
  EXPECT_EQ(runs.Count("every second"), 0);
  for (int i = 0; i < 5 && runs.Count("every second") == 0; ++i) {
    ASSERT_TRUE(clock_.AwaitWaiters(1, base::Duration::Seconds(5)));
    clock_.Advance(base::Duration::Seconds(1));
    runs.AwaitCount("every second", 1, base::Duration::Milliseconds(200));
  }
  EXPECT_GE(runs.Count("every second"), 1);
  // What the run read stayed in its own context.
  EXPECT_FALSE(engine->Context().GetContextKey("/d1/temp"));
  engine->Close();
  EXPECT_EQ(scheduler::JobCount(), 0u);
}

TEST_F(EngineTest, LoopEvaluatesDataAndReturnsEveryMessageToThePool) {
  Rule("hot", "[/d1/temp] > 20");
  engine->Start();
  msg::MsgPtr command = Reading("d1", {{"temp", 25.0}});
  command->Opcode = msg::kOpCommand;
  msg::MsgPtr empty = Reading("d1", {});
  msg::MsgPtr data = Reading("d1", {{"temp", 25.0}});
  const size_t idle = msg::PoolIdle();
  for (msg::MsgPtr* m : {&command, &empty, &data}) ASSERT_TRUE(in.Send(std::move(*m)));
  ASSERT_TRUE(runs.AwaitCount("hot", 1));
  Settle();
  EXPECT_TRUE(testing::Eventually([&] { return msg::PoolIdle() == idle + 3; }));
  EXPECT_EQ(runs.Count("hot"), 1);  // the command was not evaluated
  auto written = cache.Take();
  ASSERT_EQ(written.size(), 1u);  // neither the command nor the empty message was cached

  // After Close the loop takes nothing more; the message waits in the queue.
  engine->Close();
  msg::MsgPtr late = Reading("d1", {{"temp", 25.0}});
  ASSERT_TRUE(in.Send(std::move(late)));
  EXPECT_EQ(in.Len(), 1u);
}

}  // namespace
}  // namespace vaxo::rulesengine
