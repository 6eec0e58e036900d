// Helpers of the engine's tests: an action kind that counts its runs and can be held inside Run, a data
// cache that records the messages written into it, and an engine on the store fixture's fake clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <thread>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "msg/msg.h"
#include "platform/testing/eventually.h"
#include "rulesengine/engine.h"
#include "rulesengine/test_support.h"

namespace vaxo::rulesengine::testing {

using platform::testing::Eventually;

// Runs per action name, and a gate that holds runs of actions made with the options "gate".
class Runs {
 public:
  void Add(const std::string& name) {
    std::lock_guard lock(mu_);
    ++counts_[name];
    cv_.notify_all();
  }
  int Count(const std::string& name) {
    std::lock_guard lock(mu_);
    return counts_[name];
  }
  // Waits (real time, `bound` at most) until `name` ran at least `n` times.
  bool AwaitCount(const std::string& name, int n,
                  base::Duration bound = base::Duration::From(platform::testing::kEventuallyLimit)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound.Chrono(), [&] { return counts_[name] >= n; });
  }
  // Held runs wait here until Open (or 5 s).
  void Hold() {
    std::unique_lock lock(mu_);
    ++held_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return open_; });
    --held_;
  }
  bool AwaitHeld(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, platform::testing::kEventuallyLimit, [&] { return held_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> counts_;
  int held_ = 0;
  bool open_ = false;
};

// Options: "gate" holds each run until Runs::Open; "fail" fails the run; "wildcard" reads /*/flow through
// GetValue, as actions that name any device do; "stoppable" waits for the executor's stop.
class CountingAction : public ActionFunc {
 public:
  explicit CountingAction(Runs* runs) : runs_(runs) {}
  base::Status Delete() override { return base::Ok(); }
  TriggerActionChan* InCh() override { return nullptr; }
  base::Status Init(std::string_view options, ActionCacheEntry& entry) override {
    name_ = entry.Name;
    options_ = std::string(options);
    return base::Ok();
  }
  base::Status Reset() override { return base::Ok(); }
  base::Status Run(std::string_view, ActionCacheEntry&, dcParameters& params) override {
    runs_->Add(name_);
    if (options_ == "wildcard") (void)params.GetValue("/*/flow");
    if (options_ == "gate") runs_->Hold();
    if (options_ == "stoppable") {
      // Waits, as an action waiting on a device does, until the executor stops (5 s at most), and
      // counts a run under "<name>:stopped" when it saw the stop.
      runs_->Add(name_ + ":waiting");
      std::stop_token stop = ActionStopToken();
      if (Eventually([&] { return stop.stop_requested(); })) runs_->Add(name_ + ":stopped");
    }
    if (options_ == "fail") return base::Fail("refused");
    return base::Ok();
  }
  base::Status Start() override { return base::Ok(); }
  base::Status Stop() override { return base::Ok(); }

 private:
  Runs* runs_;
  std::string name_;
  std::string options_;
};

inline constexpr int64_t kCountingKind = 10;

// A FakeCache that also keeps what WriteData gets: node, time and values of each message.
class RecordingCache : public FakeCache {
 public:
  struct Written {
    std::string node;
    base::Time time;
    msg::ValueTable data;
  };
  void WriteData(const msg::Msg& m) override {
    std::lock_guard lock(mu_);
    written_.push_back({m.GetCtxString(msg::kCtxDeviceID, "unknown"),
                        m.GetCtxTimestamp(msg::kCtxTimestamp, base::Time{}), m.DataMap});
  }
  std::vector<Written> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(written_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Written> written_;
};

// The store fixture with the counting kind, a recording cache and an engine on the fake clock whose
// scan and sweep the tests call themselves (no timer task); the receive loop is not started.
class EngineFixture : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    if (HasFatalFailure()) return;
    engine = Engine::New(store, queues, Options());
  }
  void TearDown() override {
    runs.Open();
    if (engine) engine->Close();
    engine.reset();
    while (in.TryReceive()) {
    }
    StoreFixture::TearDown();
  }

  void AddKinds() override {
    deps.cache = &cache;
    const ActionKind counting{kCountingKind, "counting",
                              [this](const ActionDeps&) { return std::make_shared<CountingAction>(&runs); }};
    UseKinds({&counting, 1});
  }

  EngineOptions Options(bool timer_task = false) {
    EngineOptions o;
    o.clock = &clock_;
    o.workers = 2;
    o.timerTask = timer_task;
    o.uses.cache = &cache;
    return o;
  }

  // An enabled rule with `condition`, changed by `edit`, with one counting action of the same name
  // (made with `options`) attached. Returns the rule's id.
  std::string Rule(const std::string& name, const std::string& condition,
                   const std::function<void(TriggerRecT&)>& edit = nullptr, const std::string& options = "") {
    TriggerRecT t = Trigger(name, condition);
    if (edit) edit(t);
    std::string id = MustAddTrigger(t);
    Attach(id, name, options);
    return id;
  }
  std::string Attach(const std::string& rule_id, const std::string& action_name, const std::string& options = "") {
    auto action = store->AddAction(action_name, kCountingKind, options, false, "");
    EXPECT_TRUE(action) << action.error().Text();
    auto link = store->AddActionToTrigger(action.value_or(""), rule_id);
    EXPECT_TRUE(link) << link.error().Text();
    return action.value_or("");
  }

  // A data message of `node` with `values`; no time unless `at` is given.
  static msg::MsgPtr Reading(const std::string& node, std::initializer_list<std::pair<const char*, base::Value>> values,
                             std::optional<base::Time> at = std::nullopt) {
    msg::MsgPtr m = msg::GetMsg();
    m->Opcode = msg::kOpData;
    m->SetCtx(msg::kCtxDeviceID, base::Value(node));
    if (at) m->SetCtx(msg::kCtxTimestamp, base::Value(*at));
    for (const auto& [name, value] : values) m->DataMap[name] = value;
    return m;
  }

  // Evaluates a reading on this thread and waits until the workers have run what it fired.
  void Evaluate(msg::MsgPtr m) {
    engine->processDataMsg(std::move(m));
    ASSERT_TRUE(engine->Executor().WaitIdle(base::Duration::Seconds(5)));
  }
  void Settle() { ASSERT_TRUE(engine->Executor().WaitIdle(base::Duration::Seconds(5))); }

  Runs runs;
  RecordingCache cache;
  MsgChan& in = queues.Input();
  std::shared_ptr<Engine> engine;
};

}  // namespace vaxo::rulesengine::testing
