// The actions executor: every evaluated result of a rule, and every firing at the end of a hold time, is
// handed to it, and it runs the rule's actions in their link order through ActionFunc::Run.
//
// Each rule behaves as if it had a worker of its own fed by a queue of one: its events run one after
// another in arrival order, one event may wait while the previous one runs, and an event that finds
// that place taken waits at most 100 ms (on the executor's clock) for it to free and is otherwise dropped
// with the error "Error in processing trigger <name>. processing actions already in progress".
//
// It does not start a thread per rule. The rules share one bounded chan::WorkerPool ("rule-worker-N"): a
// rule hands the pool one job when its waiting place fills while no worker runs it; once its event has
// run, the job runs the next waiting one itself, or, when other rules wait for a worker, hands the pool a
// new job behind them. So a rule is never run by two workers at once. Actions may wait a long time (a Bot
// API that does not answer, a plug-in running to its time-out): when a job arrives while no worker is
// free, the pool grows by one worker, up to kMaxWorkers, so rules held up by slow actions do not hold up
// the others. The pool starts empty and gives back workers left idle; the number of threads stays
// bounded whatever the number of rules. Its own pool, not the web server's: slow actions must never
// take the workers that answer /isalive.
// Stop ends the pool: events still waiting are dropped, actions running finish first.
//
// Thread safety: ProcessActions may be called from any thread (the receive loop, scheduled runs, the
// timer task). The rule table has one lock, never held while actions run or while the store is called.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <unordered_map>

#include "platform/base/time.h"
#include "platform/chan/clock.h"
#include "platform/chan/pool.h"
#include "rulesengine/dcparams.h"
#include "rulesengine/store.h"

namespace vaxo::rulesengine {

// How long an event waits for its rule's waiting place.
inline constexpr base::Duration kOfferWait = base::Duration::Milliseconds(100);
// The most workers the pool grows to (or the number it starts with, when that is more).
inline constexpr size_t kMaxWorkers = 16;

class ActionsExecutor {
 public:
  virtual ~ActionsExecutor() = default;
  // Hands one result of rule `trig_id` to the rule's worker with a snapshot (copy) of `ctx`. The actions
  // run only when `cond`, `timer` and `in_slot` are all true; every event, whatever its flags, stores its
  // snapshot as the rule's snapshot once an action of the rule is found. Returns within kOfferWait.
  virtual void ProcessActions(std::string_view trig_id, bool async, bool cond, bool timer, bool in_slot,
                              const dcParameters& ctx) = 0;
};

// One hand-off to a rule's worker.
struct Event {
  std::string trigID;
  std::string trigName;  // empty when the rule is not in the name table
  bool async = false;
  bool condStatus = false;
  bool timerStatus = false;
  bool isValidTimeSlot = false;
  std::shared_ptr<dcParameters> dcparams;  // the snapshot
};

class SequentialExecution final : public ActionsExecutor {
 public:
  // Runs the actions of `store`'s rules on up to max(`workers`, kMaxWorkers) threads, started as events
  // need them. `clock` times the wait for a rule's place and must outlive the executor.
  SequentialExecution(std::shared_ptr<RuleStore> store, platform::chan::Clock& clock, size_t workers);
  ~SequentialExecution() override;  // Stop()
  SequentialExecution(const SequentialExecution&) = delete;
  SequentialExecution& operator=(const SequentialExecution&) = delete;

  void ProcessActions(std::string_view trig_id, bool async, bool cond, bool timer, bool in_slot,
                      const dcParameters& ctx) override;

  // Drops the waiting events, lets running actions finish and ends the workers. Later events are
  // dropped without a word. Safe to call more than once.
  void Stop();

  // Waits (real time, up to `bound`) until no event waits or runs. True when that happened.
  bool WaitIdle(base::Duration bound);

 private:
  struct Rule {
    std::optional<Event> waiting;  // the queue of one
    bool running = false;
    bool ready = false;  // a job for it is in the pool's queue
  };

  // A pool job: runs the waiting event of rule `id`.
  void runRule(const std::string& id);
  void executeActions(const Event& ev);
  // Under mu_: hands the pool a job for the rule when an event waits and nobody runs it or has a job
  // for it.
  void scheduleLocked(const std::string& id, Rule& rule);

  std::shared_ptr<RuleStore> store_;
  platform::chan::Clock& clock_;

  std::mutex mu_;
  std::condition_variable_any place_cv_;  // a waiting place was freed, or stop
  std::condition_variable_any idle_cv_;   // busy_ fell to zero
  std::unordered_map<std::string, Rule> rules_;
  size_t busy_ = 0;  // events waiting or running
  bool stopped_ = false;

  std::stop_source stop_;  // requested by Stop: the running actions' ActionStopToken
  platform::chan::WorkerPool pool_;  // last: closed and joined first
};

}  // namespace vaxo::rulesengine
