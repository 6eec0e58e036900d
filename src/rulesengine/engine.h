// The running rules engine: the receive loop on the input queue, the evaluation of the rules that a
// reading selects, scheduled runs, hold timers and time slots, and the hand-off of every result to the
// actions executor (executor.h).
//
// Start-up and stop:
//
//   auto queues = std::make_unique<rulesengine::Queues>();       // before any producer
//   rulesengine::Initialize(new_db, {.actions = {queues.get(), cache}});  // the rule store (rulesengine.h)
//   rulesengine::Start(*queues, {.uses = {.cache = cache}});      // the engine over that store
//   transforms::NewTransforms({.out = &queues->Input()});        // producers send into the input queue
//   ...
//   rulesengine::Close();                                        // the stop sequence's signal
//   queues.reset();                                              // once no producer runs
//
// The input queue (capacity kInputQueueSize, 512) belongs to the Queues the engine is handed, which start-up
// makes before the first producer and drops after the last one has stopped; while the engine is closed,
// messages wait in it (and producers block once it is full) until the next Start takes them or Close drains
// them.
//
// A reading (a message with operation code 3) is evaluated in the engine's own context (Context):
// its target, time and values are set there, every enabled rule whose condition names one of its metric
// paths ("/node/metric" or "/*/metric") and that is not scheduled is evaluated once, each Boolean result
// goes through the rule's hold timer and time slot to the executor, the message is written into the data
// cache (EngineOptions::uses) unless it is marked as already cached (IsUpdateDataToCache false), the
// context is cleared and the message goes back to the pool. A reading none of whose paths an enabled
// rule names (the store's FeatureIndex, looked up without a lock) skips the context and the evaluation:
// it only goes to the data cache, under the same conditions. Messages of other kinds go back to the pool
// unread. A scheduled rule is evaluated only by its scheduler job, in a context of its own, which starts
// empty; it has no message time, so its time slot is not tested.
//
// Time slots are times of day stored in UTC; a reading's time is turned into UTC before its hour and
// minute are compared with them.
//
// Hold timers: a rule with a hold time fires only once its condition has stayed true for that long. Its
// first true result arms the timer; a later true result fires it once the time has passed; a false
// result disarms it. Without a new reading, a once-a-second scan fires a rule whose armed time has run
// out, and a sweep every 30 seconds fires every enabled, unscheduled rule whose time has run out, each
// with the rule's last snapshot (none, or one taken by a wildcard read, for the sweep: no firing).
// With ResetTimer set a firing disarms the rule, so it fires once per hold period. Disabling, changing,
// deleting or resetting a rule disarms it, and a disarmed rule is never fired by the scan or the sweep.
//
// Tasks of a running engine: the receive loop, the timer tick (on the clock's timer thread, handing a
// scan or sweep to the background pool when one is due), the executor's workers
// and the hand-off task of the actions' data results (action_frame.h), which sends into the input queue.
// Close stops all of them and removes the scheduler jobs; after Close nothing of the engine runs, so a
// restart (Close, Initialize, Start) leaves one copy of each.
//
// Thread safety: every function here may be called from any thread. Lock order: the package's start/stop
// lock, then an Engine's life lock (Start and Close, held while they wait for the tasks), then any of the
// rest, each taken alone: the store's table locks, the engine's condition-timer lock, its pass lock and
// the executor's lock. None is held while actions run.
#pragma once

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "msg/msg.h"
#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/chan/chan.h"
#include "platform/chan/clock.h"
#include "platform/chan/periodic.h"
#include "platform/chan/task.h"
#include "rulesengine/action.h"
#include "rulesengine/action_frame.h"
#include "rulesengine/dcparams.h"
#include "rulesengine/executor.h"
#include "rulesengine/store.h"

namespace vaxo::rulesengine {

// Room for several runs of the transform workers (they hand on up to 64 messages at a time): with room
// for only one, the workers took turns waiting on the receive loop and bulk ingest stalled below the
// cores' capacity.
inline constexpr size_t kInputQueueSize = 512;
inline constexpr size_t kDefaultWorkers = 4;
inline constexpr base::Duration kTimerScanInterval = base::Duration::Seconds(1);
inline constexpr base::Duration kTimerSweepInterval = base::Duration::Seconds(30);

struct EngineOptions {
  // Tells the time of readings without one and of hold timers, and paces the timer tick and the wait
  // for a busy rule. The system clock when null; must outlive the engine.
  platform::chan::Clock* clock = nullptr;
  // Threads that run actions: started as events need them, up to at least this many (executor.h).
  size_t workers = kDefaultWorkers;
  // False leaves the scan and the sweep to calls of ScanConditionTimers and SweepTriggerTimers.
  bool timerTask = true;
  // What the engine's evaluation and its actions use (action_frame.h): the engine reads and writes the
  // cache; Start makes the rest the process's, and it stays so until the engine is let go (or
  // rulesengine::Close has drained the input queue).
  Uses uses;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // An engine over `store` reading the input queue of `queues` and running their hand-off task; nothing
  // runs until Start. `queues` must outlive the engine.
  static std::shared_ptr<Engine> New(std::shared_ptr<RuleStore> store, Queues& queues, EngineOptions options = {});
  ~Engine();  // Close()
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the receive loop and the timer tick and hands the store's scheduled runs to this engine.
  // Once only; a closed engine does not start again.
  void Start();

  // Stops the workers (running actions finish, waiting events are dropped), the receive loop (a message
  // being evaluated is finished, but its results reach no worker; messages still queued stay in the
  // queue) and the timer tick (and a pass it handed on), removes the store's scheduler jobs and logs
  // "Shutting down rulesengine". Waits for all of it. Safe to call more than once.
  void Close();

  // Evaluates one data message and returns it to the pool (whatever happens). Ownership passes here.
  void processDataMsg(msg::MsgPtr m);
  // The same, leaving the message to the caller (the receive loop gives a batch back at once).
  void processDataMsg(msg::Msg& m);

  // Evaluates each listed rule once (a repeated id is skipped once it evaluated without error) against
  // `ctx`, and hands each Boolean result on (processTrigger). Rules without a name or a compiled
  // condition are skipped.
  void processTriggers(const std::vector<std::string>& ids, dcParameters& ctx);

  // Applies the hold timer to one result and hands it to the executor; a false result disarms the timer
  // and drops the rule's snapshot.
  void processTrigger(std::string_view id, bool result, bool in_slot, dcParameters& ctx);

  // Whether `t` lies in the rule's daily time slot (true for a rule without one).
  bool isTrigInTimeSlot(std::string_view id, base::Time t) const;

  // One pass of the condition-timer scan: fires the rules whose armed hold time has run out (run every
  // second by the timer tick when an armed time has run out).
  void ScanConditionTimers();

  // One pass of the sweep (run every 30 seconds by the timer tick when a timer has run out).
  void SweepTriggerTimers();

  // After Close: writes the data of the messages still queued on the input queue into the engine's cache
  // (unless a message asks not to be cached) and returns them to the pool.
  void CacheQueued();

  SequentialExecution& Executor() { return *executor_; }
  // The context readings are evaluated in, over the engine's cache; cleared after each reading.
  dcParameters& Context() { return shared_; }

 private:
  Engine(std::shared_ptr<RuleStore> store, Queues& queues, EngineOptions options);

  void run(std::stop_token stop);
  // The timer tick: hands a scan (something is due) or a sweep (every kTimerSweepInterval, when a timer
  // ran out) to the background pool, one pass at a time. stopTimers ends the tick and waits for a pass.
  void timerTick();
  void stopTimers();
  // The timer gate of one result: true when the actions may run now. Arms an unarmed timer.
  bool isValidTimerExpired(std::string_view id, const Timer& timer);
  void evictTimerTrigger(const std::string& id, int64_t stamp);
  int64_t nowSec() const;

  std::shared_ptr<RuleStore> store_;
  Queues& queues_;
  MsgChan& in_;
  EngineOptions options_;
  dcParameters shared_;
  platform::chan::Clock& clock_;
  std::unique_ptr<SequentialExecution> executor_;

  // The condition-timer cache: rule id -> the expiry (seconds since the Unix epoch) of the arming
  // that made the entry.
  std::mutex ctMu_;
  std::unordered_map<std::string, int64_t> conditionTimer_;

  std::mutex lifeMu_;
  bool started_ = false;
  bool closed_ = false;
  platform::chan::Task loop_;
  platform::chan::Periodic timers_;  // on the clock's timer thread
  base::Duration nextSweep_;         // only the tick reads and sets it
  std::mutex passMu_;
  std::condition_variable passDone_;
  bool passRunning_ = false;  // a scan or sweep handed to the background pool; under passMu_
};

struct HandOff;  // action_frame.cpp

// The rules engine's two queues: the input queue (capacity kInputQueueSize, 512), on which the transform
// engine, the device registry's time-outs and the data route send readings for evaluation, and the hand-off
// queue of the actions' data results (action_frame.h). Start-up owns them (Server::rules): it makes them
// before any producer starts, hands them to each producer, to the engine, to the rule store for its actions
// and to the rules' routes, and drops them after every producer and the engine have stopped. Dropping them
// stops the hand-off task, and the messages still queued go back to the pool.
class Queues {
 public:
  Queues();
  ~Queues();
  Queues(const Queues&) = delete;
  Queues& operator=(const Queues&) = delete;

  MsgChan& Input() { return input_; }
  HandOff& Results();

 private:
  MsgChan input_{kInputQueueSize};
  std::unique_ptr<HandOff> handOff_;
};

// Starts the engine of the process over Store() and `queues`, after closing one that runs. Error "rules
// engine not initialized" before Initialize.
base::Status Start(Queues& queues, EngineOptions options = {});

// Closes the engine of the process (Engine::Close; nothing when none runs), then writes the data of the
// messages still queued on its input queue into its data cache (CacheQueued): a reading that was
// acknowledged is kept, though no rule sees it.
void Close();

// The engine of the process, or nullptr.
std::shared_ptr<Engine> Current();

// Writes a message into `cache` (nothing when it is null) under its node and time. Used for readings not
// yet cached and by actions whose results are data. The caller keeps `m`.
void processData(types::MetricReadWriter* cache, const msg::Msg& m);

}  // namespace vaxo::rulesengine
