// The receive loop, the evaluation of rules and the package's engine.
#include "rulesengine/engine.h"

#include <shared_mutex>
#include <unordered_set>

#include "platform/chan/gather.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/rlog.h"
#include "rulesengine/action_frame.h"
#include "rulesengine/functions.h"
#include "rulesengine/rulesengine.h"

namespace vaxo::rulesengine {

namespace chan = platform::chan;

namespace {

// Messages taken from the input queue at once.
constexpr size_t kReceiveBatch = 64;

// A data reading the rules will not see, since they stop: it was acknowledged to its producer, so its
// values still go into the data cache, unless it asks not to be cached.
void cacheOnly(types::MetricReadWriter* cache, const msg::Msg& m) {
  if (m.Opcode == msg::kOpData && m.GetCtxBool(msg::kCtxIsUpdateDataToCache, true)) processData(cache, m);
}

// A text of the message's context, "unknown" when it is missing or no text; a view into the message.
std::string_view ctxText(const msg::Msg& m, std::string_view key) {
  auto it = m.CtxMap.find(key);
  return it != m.CtxMap.end() && it->second.IsString() ? std::string_view(it->second.AsString())
                                                        : std::string_view("unknown");
}

// A time's hour and minute as the slot record holds times of day: a time in year 0, UTC.
base::Time timeOfDay(base::Time t) {
  auto f = platform::timefmt::FieldsOf(t.UTC());
  return platform::timefmt::DateUTC(0, 1, 1, f.hour, f.minute, 0, 0);
}

}  // namespace

std::shared_ptr<Engine> Engine::New(std::shared_ptr<RuleStore> store, Queues& queues, EngineOptions options) {
  return std::shared_ptr<Engine>(new Engine(std::move(store), queues, options));
}

Engine::Engine(std::shared_ptr<RuleStore> store, Queues& queues, EngineOptions options)
    : store_(std::move(store)),
      queues_(queues),
      in_(queues.Input()),
      options_(options),
      shared_(options.uses.cache),
      clock_(options.clock != nullptr ? *options.clock : chan::SystemClock()),
      executor_(std::make_unique<SequentialExecution>(store_, clock_, options.workers)) {}

Engine::~Engine() {
  Close();
  WithdrawUses(this);
}

int64_t Engine::nowSec() const { return clock_.Now().UnixSec(); }

void Engine::Start() {
  std::lock_guard lock(lifeMu_);
  if (started_ || closed_) return;
  started_ = true;
  std::weak_ptr<Engine> weak = weak_from_this();
  store_->SetScheduledRun([weak](const std::vector<std::string>& ids) {
    auto engine = weak.lock();
    if (engine == nullptr) return;
    dcParameters own(engine->options_.uses.cache);
    engine->processTriggers(ids, own);
  });
  PublishUses(options_.uses, this);
  StartHandOff(queues_, in_, this);
  loop_ = chan::Task::Start("rules-loop", [this](std::stop_token stop) { run(stop); });
  if (options_.timerTask) {
    // One wake-up a second, with no rule too: hold timers count in seconds, and a rule added later
    // arms its timers without waking anybody.
    nextSweep_ = clock_.Steady() + kTimerSweepInterval;
    timers_ = chan::Periodic::Start(clock_, kTimerScanInterval, kTimerScanInterval,
                                    [this](std::stop_token) { timerTick(); });
  }
}

void Engine::Close() {
  std::lock_guard lock(lifeMu_);
  if (closed_) return;
  closed_ = true;
  // The executor first: a hand-off waiting for a busy rule gives up at once instead of holding up the
  // loop or the timer task; what they hand on from here on is dropped.
  executor_->Stop();
  loop_ = chan::Task();    // stops the loop and waits for it
  stopTimers();            // likewise the tick and a scan or sweep in progress
  StopHandOff(queues_, this);  // data results not yet sent wait for the next engine
  if (started_) {
    store_->SetScheduledRun(nullptr);
    store_->UnregisterJobs();
  }
  if (started_) rlog::Info("Rulesengine.run", "Shutting down rulesengine");
}

void Engine::run(std::stop_token stop) {
  rlog::Trace(3, "rulesengine.run", "Starting thread to monitor channels");
  // What is queued is taken in one go and processed in order: one wake-up for many messages.
  std::vector<msg::MsgPtr> batch;
  while (!stop.stop_requested()) {
    if (in_.ReceiveMany(&batch, kReceiveBatch, stop) == 0) return;  // stopped (the queue is never closed)
    for (auto& m : batch) {
      // The last consumer: the message goes back to the pool once it is processed, or at once when it is
      // no data.
      if (m == nullptr || m->Opcode != msg::kOpData) continue;
      if (stop.stop_requested()) {
        cacheOnly(options_.uses.cache, *m);  // taken before the stop, like the readings Close finds still queued
        continue;
      }
      processDataMsg(*m);
    }
    const size_t taken = batch.size();
    msg::PutMsgs(batch);  // back to the pool together
    // Ahead of the transform workers: the next look takes what came meanwhile, with one wake-up.
    platform::chan::GatherAfter(taken, kReceiveBatch, stop);
  }
}

void Engine::processDataMsg(msg::MsgPtr m) { processDataMsg(*m); }

void Engine::processDataMsg(msg::Msg& message) {
  msg::Msg* const m = &message;
  rlog::Trace(1, "rulesengine.processDataMsg", "Received message to rulesengine {} values of {}", m->DataMap.size(),
              ctxText(*m, msg::kCtxDeviceID));
  if (m->DataMap.empty()) return;

  const bool as_ip = m->GetCtxBool(msg::kCtxDeviceIPAsID, false);
  const std::string_view target = ctxText(*m, as_ip ? msg::kCtxDeviceIP : msg::kCtxDeviceID);
  const bool update_cache = m->GetCtxBool(msg::kCtxIsUpdateDataToCache, true);
  // The evaluation's time is also the time the cache gets.
  auto stamp = [&] {
    if (auto it = m->CtxMap.find(msg::kCtxTimestamp); it != m->CtxMap.end() && it->second.IsTime()) {
      return it->second.AsTime();
    }
    const base::Time now = clock_.Now();
    m->SetCtx(msg::kCtxTimestamp, base::Value(now));
    return now;
  };

  if (!store_->MaySelect(target, m->DataMap)) {
    // No enabled rule names any of its paths: nothing to evaluate.
    if (update_cache) {
      (void)stamp();
      processData(options_.uses.cache, *m);
    }
    return;
  }

  const base::Time ts = stamp();
  rlog::Trace(5, "rulesengine.processDataMsg", "Processing data, {}", target);
  dcParameters& ctx = shared_;
  ctx.SetContext(kKeyTargetID, base::Value(std::string(target)));
  ctx.SetContext(kKeyTimestamp, base::Value(ts));

  std::vector<std::string> candidates;
  std::string path;
  for (const auto& [name, value] : m->DataMap) {
    path.assign("/").append(target).append("/").append(name);
    ctx.SetContext(path, value);
    ctx.SetContext(name, value);
    for (auto&& id : store_->getTriggersForFeature(path)) candidates.push_back(std::move(id));
    path.assign("/*/").append(name);
    ctx.SetContext(path, value);
    for (auto&& id : store_->getTriggersForFeature(path)) candidates.push_back(std::move(id));
  }

  // Scheduled rules run only from their jobs.
  std::erase_if(candidates, [this](const std::string& id) { return store_->isScheduledTrigger(id); });
  // Cached already: later messages of its run may be cached too by now (see dcParameters::GetDelta).
  if (!update_cache) ctx.SetCachedMessage(&m->DataMap, ts);
  processTriggers(candidates, ctx);
  if (update_cache) processData(options_.uses.cache, *m);
  ctx.Clear();
}

void Engine::processTriggers(const std::vector<std::string>& ids, dcParameters& ctx) {
  if (store_ == nullptr) return;
  EvaluationScope scope(ctx);
  std::unordered_set<std::string> done;
  for (const auto& id : ids) {
    if (done.contains(id)) continue;
    if (store_->getTrigNameFromID(id).empty()) continue;
    bool in_slot = true;
    if (auto ts = ctx.GetContextKey(kKeyTimestamp); ts && ts->IsTime()) in_slot = isTrigInTimeSlot(id, ts->AsTime());
    auto condition = store_->getCompCondFromCompConditions(id);
    if (!condition) continue;

    auto result = condition->Evaluate(ctx);
    ctx.SetContext(kKeyPrevResult, base::Value(store_->getPreviousResultFromConditions(id)));
    ctx.SetContext(kKeyCurrentResult, result ? *result : base::Value());
    if (!result) {
      if (result.error().Is(ErrDataNotFound)) {
        rlog::Trace(7, "rulesengine.processData", "Complete data is not available to execute the condition, {}",
                    result.error());
      } else {
        rlog::Trace(7, "rulesengine.processData", "Error in condition evaluation while processing data, {}",
                    result.error());
        rlog::Warning("rulesengine.processData", "Error in condition evaluation while processing data");
      }
      continue;
    }
    if (result->IsBool()) {
      processTrigger(id, result->AsBool(), in_slot, ctx);
      store_->setPreviousResultToConditions(id, result->AsBool());
    }
    done.insert(id);
  }
}

void Engine::processTrigger(std::string_view id, bool result, bool in_slot, dcParameters& ctx) {
  const bool timer_ok = isValidTimerExpired(id, store_->getTriggerTimer(id));
  executor_->ProcessActions(id, false, result, timer_ok, in_slot, ctx);
  if (result) return;
  rlog::Trace(5, "rulesengine.processTrigger", "Status of the rule is false.. reset the the trigger {} timer", id);
  store_->resetTriggerTimer(id);
  store_->delSnapshot(id);
}

bool Engine::isTrigInTimeSlot(std::string_view id, base::Time t) const {
  const Timer timer = store_->getTriggerTimer(id);
  if (!timer.IsTimeSlot) return true;
  const base::Time at = timeOfDay(t);
  switch (timer.StartEndComp) {
    case 1:
      return !at.Before(timer.StartTime) && !timer.EndTime.Before(at);
    case 2:
      return at.Equal(timer.StartTime);
    case 3:
      return !at.Before(timer.StartTime) || !timer.EndTime.Before(at);
    default:
      return true;
  }
}

void Engine::CacheQueued() {
  while (auto m = in_.TryReceive()) {
    if (*m != nullptr) cacheOnly(options_.uses.cache, **m);
  }
}

void processData(types::MetricReadWriter* cache, const msg::Msg& m) {
  rlog::Trace(2, "rulesengine.processData", "Called function with args {} values of {}", m.DataMap.size(),
              ctxText(m, msg::kCtxDeviceID));
  if (cache != nullptr) cache->WriteData(m);
}

// ---- The engine of the process ----

namespace {

std::mutex g_engine_mu;  // held across Start and Close, so they never interleave
std::shared_mutex g_current_mu;
std::shared_ptr<Engine> g_engine;

}  // namespace

std::shared_ptr<Engine> Current() {
  std::shared_lock lock(g_current_mu);
  return g_engine;
}

base::Status Start(Queues& queues, EngineOptions options) {
  std::lock_guard seq(g_engine_mu);
  auto store = Store();
  if (store == nullptr) return base::Fail("rules engine not initialized");
  std::shared_ptr<Engine> old;
  {
    std::unique_lock lock(g_current_mu);
    old = std::exchange(g_engine, nullptr);
  }
  if (old != nullptr) old->Close();
  auto engine = Engine::New(std::move(store), queues, options);
  engine->Start();
  std::unique_lock lock(g_current_mu);
  g_engine = std::move(engine);
  return base::Ok();
}

void Close() {
  std::lock_guard seq(g_engine_mu);
  std::shared_ptr<Engine> engine;
  {
    std::unique_lock lock(g_current_mu);
    engine = std::exchange(g_engine, nullptr);
  }
  if (engine != nullptr) {
    engine->Close();
    // Readings still queued go into the data cache (which the stop sequence flushes to history next).
    engine->CacheQueued();
  }
  // Nothing of the engine's reaches its cache or its outputs any more.
  WithdrawUses(engine.get());
}

}  // namespace vaxo::rulesengine
