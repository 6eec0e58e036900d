#include "rulesengine/executor.h"

#include <algorithm>
#include <exception>
#include <stop_token>

#include <fmt/format.h>

#include "rlog/rlog.h"

namespace vaxo::rulesengine {

SequentialExecution::SequentialExecution(std::shared_ptr<RuleStore> store, platform::chan::Clock& clock,
                                         size_t workers)
    : store_(std::move(store)), clock_(clock) {
  if (workers == 0) workers = 1;
  maxWorkers_ = std::max(workers, kMaxWorkers);
  // No worker yet: the first rule that becomes ready starts one (scheduleLocked), so a server without
  // rules, or whose rules have not fired, keeps no idle worker thread.
}

void SequentialExecution::addWorkerLocked() {
  workers_.push_back(platform::chan::Task::Start(fmt::format("rule-worker-{}", workers_.size()),
                                                 [this](std::stop_token stop) { work(stop); }));
  ++idle_;  // until it takes a rule, so one free place adds one worker
}

SequentialExecution::~SequentialExecution() { Stop(); }

void SequentialExecution::Stop() {
  std::vector<platform::chan::Task> workers;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    workers = std::move(workers_);
    workers_.clear();
    stopped_ = true;
    for (auto& [id, rule] : rules_) {
      if (rule.waiting) {
        rule.waiting.reset();
        --busy_;
      }
      rule.ready = false;
    }
    ready_.clear();
  }
  work_cv_.notify_all();
  place_cv_.notify_all();
  for (auto& w : workers) w.RequestStop();
  workers.clear();  // joins
  idle_cv_.notify_all();
}

bool SequentialExecution::WaitIdle(base::Duration bound) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, bound.Chrono(), [this] { return busy_ == 0; });
}

void SequentialExecution::scheduleLocked(const std::string& id, Rule& rule) {
  if (!rule.waiting || rule.running || rule.ready) return;
  rule.ready = true;
  ready_.push_back(id);
  work_cv_.notify_one();
  if (ready_.size() > idle_ && workers_.size() < maxWorkers_ && !stopped_) {
    rlog::Trace(4, "rulesengine.processActions", "every rule worker is busy: adding worker {}", workers_.size());
    addWorkerLocked();
  }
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
      rlog::Trace(6, "rulesengine.processActions.action", "processing actions of trigger {} already in progress",
                  ev.trigName);
      rlog::Error("rulesengine.processActions.action",
                  "Error in processing trigger {}. processing actions already in progress", ev.trigName);
      return;
    }
  }
  rule.waiting = std::move(ev);
  ++busy_;
  scheduleLocked(rule.waiting->trigID, rule);
}

void SequentialExecution::work(std::stop_token stop) {
  ActionStopScope actionStop(stop);  // actions that wait give way when the executor stops
  std::unique_lock lock(mu_);
  // Counted idle from its start (addWorkerLocked) and again before it looks for the next rule.
  for (;;) {
    const bool woken = work_cv_.wait(lock, stop, [this] { return stopped_ || !ready_.empty(); });
    --idle_;
    if (!woken || stopped_) return;
    std::string id = std::move(ready_.front());
    ready_.pop_front();
    Rule& rule = rules_[id];
    rule.ready = false;
    Event ev = std::move(*rule.waiting);
    rule.waiting.reset();
    rule.running = true;
    place_cv_.notify_all();

    lock.unlock();
    executeActions(ev);
    ev = Event{};  // the snapshot goes before the lock is taken again
    lock.lock();

    rule.running = false;
    ++idle_;
    if (--busy_ == 0) idle_cv_.notify_all();
    if (!stopped_) scheduleLocked(id, rule);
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
