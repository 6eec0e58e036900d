// Hold timers on the fake clock: the gate on each result, the condition-timer scan, the sweep, and rules
// changed while their timer runs.
#include <gtest/gtest.h>

#include "rulesengine/engine.h"
#include "rulesengine/engine_test_support.h"

namespace vaxo::rulesengine {
namespace {

using testing::EngineFixture;

class HoldTimerTest : public EngineFixture {
 protected:
  // A rule "<name>" on [/pump7/flow] > 10 held for `seconds`.
  std::string Held(const std::string& name, int64_t seconds, bool reset = false, const std::string& options = "") {
    return Rule(
        name, "[/pump7/flow] > 10",
        [&](TriggerRecT& t) {
          t.Timer = seconds;
          t.ResetTimer = reset;
        },
        options);
  }
  void Flow(double v) { Evaluate(Reading("pump7", {{"flow", v}})); }
  void Later(int64_t seconds) { clock_.Advance(base::Duration::Seconds(seconds)); }
  void Scan() {
    engine->ScanConditionTimers();
    Settle();
  }
  void Sweep() {
    engine->SweepTriggerTimers();
    Settle();
  }
};

TEST_F(HoldTimerTest, FiresOnlyOnceTheConditionHeldForTheHoldTime) {
  Held("pump", 2);
  Flow(12);  // arms
  Later(1);
  Flow(12);
  EXPECT_EQ(runs.Count("pump"), 0);
  Later(1);
  Flow(12);  // two seconds of holding
  EXPECT_EQ(runs.Count("pump"), 1);
  Flow(12);  // without ResetTimer every further true result fires
  EXPECT_EQ(runs.Count("pump"), 2);
  Flow(5);  // a false result disarms
  Flow(12);
  Later(1);
  Flow(12);
  EXPECT_EQ(runs.Count("pump"), 2);
}

TEST_F(HoldTimerTest, MinutesAreSixtySeconds) {
  Rule("slow", "[/pump7/flow] > 10", [](TriggerRecT& t) {
    t.TUnits = 1;
    t.Timer = 2;
  });
  Flow(12);
  Later(119);
  Flow(12);
  EXPECT_EQ(runs.Count("slow"), 0);
  Later(1);
  Flow(12);
  EXPECT_EQ(runs.Count("slow"), 1);
}

TEST_F(HoldTimerTest, ScanFiresWithoutANewReadingUnlessAFalseResultCame) {
  Held("kept", 10);
  Rule("cancelled", "[/pump7/flow] > 10 && [/pump7/ok] == true", [](TriggerRecT& t) { t.Timer = 10; });
  Evaluate(Reading("pump7", {{"flow", 12.0}, {"ok", true}}));
  Later(5);
  Evaluate(Reading("pump7", {{"flow", 12.0}, {"ok", true}}));
  Later(2);
  Evaluate(Reading("pump7", {{"flow", 12.0}, {"ok", false}}));  // at 7 s: cancels "cancelled" only
  Later(2);
  Scan();
  EXPECT_EQ(runs.Count("kept"), 0);
  Later(1);
  Scan();  // at 10 s
  EXPECT_EQ(runs.Count("kept"), 1);
  EXPECT_EQ(runs.Count("cancelled"), 0);
  Later(1);
  Scan();  // the entry is gone once it fired
  EXPECT_EQ(runs.Count("kept"), 1);
}

TEST_F(HoldTimerTest, ResetTimerFiresOncePerHoldPeriod) {
  std::string id = Held("once", 2, /*reset=*/true);
  Flow(12);  // arms, expiry at 2 s
  Later(2);
  Flow(12);  // fires and disarms before the scan came
  EXPECT_EQ(runs.Count("once"), 1);
  Scan();  // finds the entry of an arming that already fired
  EXPECT_EQ(runs.Count("once"), 1);
  Flow(12);  // a new period: armed, expiry at 4 s
  EXPECT_EQ(store->getTriggerTimer(id).Timestamp, clock_.Now().UnixSec() + 2);
  Later(2);
  Scan();  // fires at the end of the period, without a reading, and disarms
  EXPECT_EQ(runs.Count("once"), 2);
  EXPECT_EQ(store->getTriggerTimer(id).Timestamp, 0);
  Later(30);
  Scan();
  Sweep();
  EXPECT_EQ(runs.Count("once"), 2);
}

TEST_F(HoldTimerTest, ARuleChangedWhileHeldDoesNotFireAfterwards) {
  struct Case {
    const char* what;
    std::function<void(const std::string& id)> change;
  } cases[] = {
      {"disabled", [&](const std::string& id) { ASSERT_TRUE(store->DisableTrigger(id)); }},
      {"updated",
       [&](const std::string& id) {
         TriggerRecT t = store->GetTriggerWithID(id).value();
         t.Condition = "[/pump7/flow] > 11";
         ASSERT_TRUE(store->UpdateTrigger(t));
       }},
      {"reset", [&](const std::string& id) { store->resetTriggerTimer(id); }},
      {"re-enabled", [&](const std::string& id) {
         ASSERT_TRUE(store->DisableTrigger(id));
         ASSERT_TRUE(store->EnableTrigger(id));
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "changed" + std::to_string(n);
    std::string control = "control" + std::to_string(n++);
    std::string id = Held(name, 2);
    Held(control, 2, /*reset=*/true);  // fires once, at the scan
    Flow(12);  // both armed, both snapshots stored
    c.change(id);
    Later(3);
    Scan();
    Sweep();
    EXPECT_EQ(runs.Count(control), 1) << c.what;
    EXPECT_EQ(runs.Count(name), 0) << c.what;
    // Out of the way of the next case.
    for (const auto& rule : {name, control}) {
      ASSERT_TRUE(store->DisableTrigger(store->GetTriggerWithName(rule).value().ID));
    }
  }
}

TEST_F(HoldTimerTest, SweepFiresExpiredRulesEveryPassUntilAFalseResult) {
  Held("again", 2);
  Held("wild", 2, false, "wildcard");  // its action reads /*/flow, so its snapshot is a wildcard one
  std::string once = Held("once", 2, true);
  Flow(12);
  Later(2);
  Flow(12);  // all three fire; "once" disarms
  EXPECT_EQ(runs.Count("again"), 1);
  EXPECT_EQ(runs.Count("wild"), 1);
  EXPECT_EQ(runs.Count("once"), 1);
  Sweep();
  Sweep();
  EXPECT_EQ(runs.Count("again"), 3);
  EXPECT_EQ(runs.Count("wild"), 1);
  EXPECT_EQ(runs.Count("once"), 1);
  Flow(5);
  Sweep();
  EXPECT_EQ(runs.Count("again"), 3);
  // A rule whose timer ran out with no snapshot (no action ever ran) is skipped.
  std::string bare = MustAddTrigger(Trigger("bare", "[/pump7/flow] > 10"));
  TriggerRecT t = store->GetTriggerWithID(bare).value();
  t.Timer = 2;
  ASSERT_TRUE(store->UpdateTrigger(t));
  Flow(12);
  Later(3);
  Sweep();
  EXPECT_EQ(store->getSnapshot(bare), nullptr);
  EXPECT_NE(store->getTriggerTimer(bare).Timestamp, 0);  // stays armed
}

TEST_F(HoldTimerTest, TimerTaskFiresAfterTwoSecondsOfHolding) {
  engine->Close();
  engine = Engine::New(store, queues, Options(/*timer_task=*/true));
  const size_t sleepers = clock_.Waiters();
  engine->Start();
  Held("pump", 2, true);
  Flow(12);
  const base::Time armed = clock_.Now();
  ASSERT_TRUE(clock_.AwaitWaiters(sleepers + 1, base::Duration::Seconds(5)));
  Later(1);
  EXPECT_FALSE(runs.AwaitCount("pump", 1, base::Duration::Milliseconds(50)));
  // The task scans once a second; keep the clock going until it has fired.
  for (int i = 0; i < 5 && !runs.AwaitCount("pump", 1, base::Duration::Milliseconds(200)); ++i) Later(1);
  EXPECT_EQ(runs.Count("pump"), 1);
  EXPECT_GE(clock_.Now().Sub(armed), base::Duration::Seconds(2));
}

}  // namespace
}  // namespace vaxo::rulesengine
