#include "rulesengine/executor.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>

#include "rlog/rlog.h"

namespace vaxo::rulesengine {

namespace {

platform::chan::WorkerPool::Options PoolOptions(size_t workers) {
  return {.name = "rule-worker",
          .threads = static_cast<int>(std::min<size_t>(std::max(workers, kMaxWorkers), std::numeric_limits<int>::max())),
          // A rule has at most one job queued, so the rule table bounds the queue.
          .max_queued = std::numeric_limits<size_t>::max(),
          .stack_bytes = platform::chan::kDeepStack,  // actions may run scripts
          // No worker until the first rule becomes ready, so a server without rules, or whose rules have
          // not fired, keeps no idle worker thread.
          .lazy = true,
          .idle_exit = std::chrono::seconds(30)};
}

}  // namespace

SequentialExecution::SequentialExecution(std::shared_ptr<RuleStore> store, platform::chan::Clock& clock,
                                         size_t workers)
    : store_(std::move(store)), clock_(clock), pool_(PoolOptions(workers)) {}

SequentialExecution::~SequentialExecution() { Stop(); }

void SequentialExecution::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& [id, rule] : rules_) {
      if (rule.waiting) {
        rule.waiting.reset();
        --busy_;
      }
      rule.ready = false;
    }
  }
  place_cv_.notify_all();
  stop_.request_stop();
  // The queued jobs are dropped unrun (their events are gone already); the running ones finish.
  pool_.Close(/*drop_queued=*/true);
  pool_.Join();
  idle_cv_.notify_all();
}

bool SequentialExecution::WaitIdle(base::Duration bound) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, bound.Chrono(), [this] { return busy_ == 0; });
}

void SequentialExecution::scheduleLocked(const std::string& id, Rule& rule) {
  if (stopped_ || !rule.waiting || rule.running || rule.ready) return;
  rule.ready = true;
  if (pool_.TrySubmit([this, id] { runRule(id); })) return;
  // Only a closed pool refuses a job, and Stop closes it after dropping the waiting events.
  rule.ready = false;
  rule.waiting.reset();
  if (--busy_ == 0) idle_cv_.notify_all();
}

void SequentialExecution::ProcessActions(std::string_view trig_id, bool async, bool cond, bool timer,
                                         bool in_slot, const dcParameters& ctx) {
  rlog::Trace(5, "rulesengine.processActions", "Called function with args {}", trig_id);
  Event ev;
  ev.trigID = std::string(trig_id);
  ev.trigName = store_->getTrigNameFromID(trig_id);
  ev.async = async;
  ev.condStatus = cond;
  ev.timerStatus = timer;
  ev.isValidTimeSlot = in_slot;
  ev.dcparams = ctx.Snapshot();

  std::unique_lock lock(mu_);
  if (stopped_) return;
  Rule& rule = rules_[ev.trigID];  // entries are never removed, so the reference stays valid
  if (rule.waiting) {
    // The place is taken: wait for the worker to take that event, at most kOfferWait on the clock.
    std::stop_source expired;
    platform::chan::Timer timer_handle = clock_.AfterFunc(kOfferWait, [expired]() mutable { expired.request_stop(); });
    bool freed = place_cv_.wait(lock, expired.get_token(), [&] { return stopped_ || !rule.waiting; });
    // The timer's function only requests the stop, which takes none of our locks.
    timer_handle.Stop();
    if (stopped_) return;
    if (!freed) {
      lock.unlock();
      // Tied to the action-processing statistic: every dropped event counts.
      const std::string& rule = ev.trigName.empty() ? ev.trigID : ev.trigName;
      rlog::Trace(6, "rulesengine.processActions.action", "processing actions of trigger {} already in progress",
                  rule);
      rlog::Error("rulesengine.processActions.action",
                  "Error in processing trigger {}. processing actions already in progress", rule);
      return;
    }
  }
  rule.waiting = std::move(ev);
  ++busy_;
  scheduleLocked(rule.waiting->trigID, rule);
}

void SequentialExecution::runRule(const std::string& id) {
  ActionStopScope actionStop(stop_.get_token());  // actions that wait give way when the executor stops
  std::unique_lock lock(mu_);
  Rule& rule = rules_[id];
  rule.ready = false;
  while (!stopped_ && rule.waiting) {  // Stop drops the waiting event
    Event ev = std::move(*rule.waiting);
    rule.waiting.reset();
    rule.running = true;
    place_cv_.notify_all();

    lock.unlock();
    executeActions(ev);
    ev = Event{};  // the snapshot goes before the lock is taken again
    lock.lock();

    rule.running = false;
    if (--busy_ == 0) idle_cv_.notify_all();
    if (pool_.Queued() > 0) {
      // Other rules wait for a worker: the next event goes behind them.
      scheduleLocked(id, rule);
      return;
    }
  }
}

void SequentialExecution::executeActions(const Event& ev) {
  for (const auto& action_id : store_->GetActionsForTrigger(ev.trigID)) {
    auto entry = store_->getActionFromActions(action_id);
    if (!entry) {
      rlog::Error("rulesengine.processActions", "Error in getting actions for trigger {}, action id {}", ev.trigName,
                  action_id);
      continue;
    }
    store_->setSnapshot(ev.trigID, ev.dcparams);
    if (!(ev.condStatus && ev.timerStatus && ev.isValidTimeSlot)) continue;
    // Asked at each firing, not only when the action was attached: the author may have lost the right.
    // Traced, not logged as an error: the author's readings must not fill the error list.
    if (!store_->MayRunActions(ev.trigID)) {
      rlog::Trace(4, "rulesengine.processActions", "actions of trigger {} not run: its author {} may not run actions",
                  ev.trigName, store_->TriggerAuthor(ev.trigID));
      break;
    }
    base::Status st = base::Ok();
    try {
      st = (*entry)->Action->Run(ev.trigID, **entry, *ev.dcparams);
    } catch (const std::exception& e) {
      // An action kind must not throw; a worker that let it through would end the process.
      rlog::Error("rulesengine.processActions", "action {} of trigger {} failed: {}", (*entry)->Name, ev.trigName,
                  e.what());
      st = base::Fail(e.what());
    }
    // A failing action ends this event's chain; each kind logs its own failures.
    if (!st) break;
  }
}

}  // namespace vaxo::rulesengine
