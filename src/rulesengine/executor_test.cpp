// The actions executor: one event waits while a rule's actions run, a further one waits 100 ms on the
// clock and is dropped; the chain of actions; restarts leave no worker behind.
#include "rulesengine/executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "rlog/test_lines.h"
#include "rulesengine/engine_test_support.h"

namespace vaxo::rulesengine {
namespace {

using testing::EngineFixture;

class ExecutorTest : public EngineFixture {};

TEST_F(ExecutorTest, BusyRuleKeepsOneEventAndDropsTheNextAfter100ms) {
  rlog::testing::ErrorLines errors;
  Rule("slow", "[/d1/temp] > 10", nullptr, "gate");
  Rule("quick", "[/d1/hum] > 10");
  engine->processDataMsg(Reading("d1", {{"temp", 12.0}}));  // runs and is held
  ASSERT_TRUE(runs.AwaitHeld(1));
  engine->processDataMsg(Reading("d1", {{"temp", 12.0}}));  // waits in the rule's place

  // The third and fourth wait for the place, on the clock, and are dropped: each is counted, the first
  // is in the error list with the rule's name.
  for (uint32_t dropped = 1; dropped <= 2; ++dropped) {
    const size_t sleepers = clock_.Waiters();
    std::atomic<bool> returned{false};
    std::jthread third([&] {
      engine->processDataMsg(Reading("d1", {{"temp", 12.0}}));
      returned = true;
    });
    ASSERT_TRUE(clock_.AwaitWaiters(sleepers + 1, base::Duration::Seconds(5)));
    clock_.Advance(base::Duration::Milliseconds(99));
    EXPECT_FALSE(returned.load());
    clock_.Advance(base::Duration::Milliseconds(1));
    third.join();
    EXPECT_EQ(errors.Stat("ErrRulesEngineActionProcessing"), dropped);
  }
  EXPECT_EQ(errors.Count("Error:Error in processing trigger slow. processing actions already in progress"), 1u);

  // Other rules are not held up by the busy one.
  engine->processDataMsg(Reading("d1", {{"hum", 20.0}}));
  EXPECT_TRUE(runs.AwaitCount("quick", 1));

  runs.Open();
  Settle();
  EXPECT_EQ(runs.Count("slow"), 2);  // the held event and the one that waited; the others were dropped
}

TEST_F(ExecutorTest, SlowRulesBeyondThePoolDoNotHoldUpOthers) {
  // Three rules whose actions hang, on a pool of two workers, then a fourth rule.
  for (const char* name : {"slow1", "slow2", "slow3"}) Rule(name, "[/d1/temp] > 10", nullptr, "gate");
  Rule("quick", "[/d1/hum] > 10");
  engine->processDataMsg(Reading("d1", {{"temp", 12.0}}));
  ASSERT_TRUE(runs.AwaitHeld(3));
  engine->processDataMsg(Reading("d1", {{"hum", 20.0}}));
  // Well before the held runs give up waiting (5 s).
  EXPECT_TRUE(runs.AwaitCount("quick", 1, base::Duration::Seconds(2)));
  runs.Open();
  Settle();
  for (const char* name : {"slow1", "slow2", "slow3"}) EXPECT_EQ(runs.Count(name), 1) << name;
}

TEST_F(ExecutorTest, WaitingEventTakesThePlaceOnceItFrees) {
  Rule("slow", "[/d1/temp] > 10", nullptr, "gate");
  engine->processDataMsg(Reading("d1", {{"temp", 12.0}}));
  ASSERT_TRUE(runs.AwaitHeld(1));
  engine->processDataMsg(Reading("d1", {{"temp", 12.0}}));
  const size_t sleepers = clock_.Waiters();
  std::jthread third([&] { engine->processDataMsg(Reading("d1", {{"temp", 12.0}})); });
  ASSERT_TRUE(clock_.AwaitWaiters(sleepers + 1, base::Duration::Seconds(5)));
  runs.Open();  // the worker takes the waiting event, which frees the place within the 100 ms
  third.join();
  Settle();
  EXPECT_EQ(runs.Count("slow"), 3);
}

TEST_F(ExecutorTest, StopDropsWaitingEventsAndRunningActionsGiveWay) {
  Rule("waits", "[/d1/temp] > 10", nullptr, "stoppable");
  engine->processDataMsg(Reading("d1", {{"temp", 12.0}}));  // runs and waits for the stop
  ASSERT_TRUE(runs.AwaitCount("waits:waiting", 1));
  engine->processDataMsg(Reading("d1", {{"temp", 12.0}}));  // waits in the rule's place
  const auto began = std::chrono::steady_clock::now();
  engine->Executor().Stop();  // returns once the running action has given way
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
  EXPECT_EQ(runs.Count("waits:stopped"), 1);
  EXPECT_EQ(runs.Count("waits"), 1) << "the waiting event is dropped";
  EXPECT_TRUE(engine->Executor().WaitIdle(base::Duration::Milliseconds(10)));
  engine->processDataMsg(Reading("d1", {{"temp", 12.0}}));  // dropped without a word
  EXPECT_EQ(runs.Count("waits"), 1);
}

TEST_F(ExecutorTest, ChainRunsInLinkOrderAndStopsAtAFailure) {
  std::string id = Rule("first", "[/d1/temp] > 10");
  Attach(id, "second", "fail");
  Attach(id, "third");
  std::string gone = Attach(id, "gone");
  Attach(id, "fourth");
  // An action removed from the cache while still linked is skipped; here behind the failure anyway, so
  // a rule of its own shows it.
  std::string other = Rule("before", "[/d1/hum] > 10");
  std::string missing = Attach(other, "missing");
  Attach(other, "after");
  ASSERT_TRUE(store->DelAction(missing));
  ASSERT_TRUE(store->DelAction(gone));
  Evaluate(Reading("d1", {{"temp", 12.0}, {"hum", 12.0}}));
  for (auto [name, want] : {std::pair{"first", 1}, {"second", 1}, {"third", 0}, {"fourth", 0}, {"before", 1},
                            {"missing", 0}, {"after", 1}}) {
    EXPECT_EQ(runs.Count(name), want) << name;
  }
}

TEST_F(ExecutorTest, SnapshotOfTheLastEventButNotOfRulesWithoutActions) {
  std::string with = Rule("with", "[/d1/temp] > 10");
  std::string without = MustAddTrigger(Trigger("without", "[/d1/temp] > 10"));
  Evaluate(Reading("d1", {{"temp", 12.0}}));
  ASSERT_NE(store->getSnapshot(with), nullptr);
  EXPECT_EQ(store->getSnapshot(with)->GetContextKey("/d1/temp"), base::Value(12.0));
  Evaluate(Reading("d1", {{"temp", 13.0}}));
  EXPECT_EQ(store->getSnapshot(with)->GetContextKey("/d1/temp"), base::Value(13.0));
  EXPECT_EQ(store->getSnapshot(without), nullptr);
}

// The names of this process's threads.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

size_t countThreads(std::string_view prefix) {
  auto names = threadNames();
  return std::count_if(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(prefix); });
}

TEST_F(ExecutorTest, RestartsLeaveOneEngineRunning) {
  engine->Close();
  engine.reset();
  // A joined thread can still be listed for a moment while the kernel reaps it.
  ASSERT_TRUE(testing::Eventually([] { return countThreads("rule") == 0; }));
  EngineOptions o = Options(true);
  for (int i = 0; i < 3; ++i) {
    Reopen();  // what Initialize does at each start
    ASSERT_TRUE(Start(queues, o));
  }
  // Threads name themselves once they run. Rule workers start with the first event; the hold timers tick
  // on the clock's timer thread.
  EXPECT_TRUE(testing::Eventually([&] { return countThreads("rules-loop") == 1 && countThreads("rules-handoff") == 1; }));
  EXPECT_EQ(countThreads("rule"), 2u);
  Rule("hot", "[/d1/temp] > 10");
  msg::MsgPtr m = Reading("d1", {{"temp", 12.0}});
  ASSERT_TRUE(in.Send(std::move(m)));
  EXPECT_TRUE(runs.AwaitCount("hot", 1));
  EXPECT_EQ(countThreads("rule-worker"), 1u) << "one event, one worker";
  Close();
  EXPECT_TRUE(testing::Eventually([] { return countThreads("rule") == 0; }));
  EXPECT_EQ(Current(), nullptr);
}

}  // namespace
}  // namespace vaxo::rulesengine
