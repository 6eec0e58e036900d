// The interface of rule actions and the table of action kinds.
//
// An action object is made by NewAction from its kind and its options and lives in the rule store's
// action table (ActionCacheEntry). The store starts it after making it, stops and deletes it when the
// action is removed or rebuilt, stops and starts it when its rule changes, and resets it on request; the
// rule's worker calls Run when the rule fires. The kinds that exist are a table of ActionKind that the
// rule store is given when it is opened (start-up gives it rulesengine/actions' table); making an action
// of a kind the table lacks fails with "Error invalid kind of action". The rule core knows no kind by its
// number: what it needs to know of one (its secret options, whether it counts) is in its row.
//
// A table is read-only and safe to read from any thread. An ActionFunc is shared between the store, the
// workers and the kind's own tasks: each kind makes its objects safe for that.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "msg/msg.h"
#include "platform/base/error.h"
#include "platform/chan/chan.h"
#include "rulesengine/dcparams.h"

namespace vaxo::devicemgr {
class Registry;
}

namespace vaxo::datacollectors::processor {
class Publisher;
}

namespace vaxo::rulesengine {

struct ActionCacheEntry;

// One firing handed to an action's own queue.
struct TriggerActionEntry {
  std::string TrigID;
  std::shared_ptr<ActionCacheEntry> Action;
  std::shared_ptr<dcParameters> DCParams;
};

using TriggerActionChan = platform::chan::Chan<TriggerActionEntry>;
using MsgChan = platform::chan::Chan<msg::MsgPtr>;

// The operations of an action object. Errors are returned only where stated; the store ignores the
// errors of Stop, Delete and Reset.
class ActionFunc {
 public:
  virtual ~ActionFunc() = default;
  // Removes what the action keeps outside itself (a counter's data stream).
  virtual base::Status Delete() = 0;
  // The action's own queue of firings; nullptr when the kind has none.
  virtual TriggerActionChan* InCh() = 0;
  // Reads the options (JSON text); may fill the entry's Identifier, ErrorNotified and OutCh. An error
  // refuses the options.
  virtual base::Status Init(std::string_view options, ActionCacheEntry& entry) = 0;
  // Resets what the action counts.
  virtual base::Status Reset() = 0;
  // Runs the action for a firing of rule `trig_id` with the rule's context snapshot. An error ends the
  // rule's chain of actions for this firing.
  virtual base::Status Run(std::string_view trig_id, ActionCacheEntry& entry, dcParameters& params) = 0;
  // Starts the action's own task.
  virtual base::Status Start() = 0;
  // Stops it; returns once the task has taken the signal.
  virtual base::Status Stop() = 0;
};

// The rule store's record of a loaded action. The store fills ID, Name, Kind, IsNext, NextID and Action;
// Identifier, ErrorNotified and OutCh belong to the kinds and the workers.
struct ActionCacheEntry {
  std::string ID;
  std::string Name;
  std::string Identifier;
  int64_t Kind = 0;
  bool IsNext = false;
  std::string NextID;
  std::shared_ptr<ActionFunc> Action;
  std::atomic<bool> ErrorNotified{false};
  MsgChan* OutCh = nullptr;  // not owned
};

// "Error invalid kind of action".
extern const base::Error ErrInvalidKind;

class Queues;  // engine.h

// What an action object is handed when it is made: the server's rules engine queues (where data results
// go), its data cache (what counters read and write), its device registry, the device normaliser of the
// data results and the publisher of the plug-in readings (the normaliser and the queues' input). The rule store is given them when it is opened
// (RuleStoreOptions::actions) and hands them to every factory. None of them is owned; start-up drops them
// only after the engine, the web server and the scheduler have stopped, so nothing runs an action after
// that.
struct ActionDeps {
  Queues* queues = nullptr;                  // nullptr: data results are dropped (counted)
  types::MetricReadWriter* cache = nullptr;  // nullptr: nothing is read from or written to a cache
  // Whether set-metric's node is a known device (nullptr: none is known).
  const devicemgr::Registry* devices = nullptr;
  std::function<base::Status(msg::Msg*)> normalise;  // empty: data results are not normalised
  // Where the plug-in action's readings go, normalised, onto the rules engine's input queue (null: they
  // are dropped).
  std::shared_ptr<datacollectors::processor::Publisher> plugin_readings;
};

// Makes a new object of its kind over `deps`.
using ActionFactory = std::function<std::shared_ptr<ActionFunc>(const ActionDeps& deps)>;

// One kind of action: a row of the table of kinds.
struct ActionKind {
  int64_t kind = 0;        // the number stored in the action record
  std::string_view name;   // the kind's name, for logs
  ActionFactory factory;   // empty: the kind is not served (making one fails as for an unknown kind)
  // The paths of the options that hold secrets: masked in every answer, kept when sent back masked.
  std::span<const std::string_view> secrets = {};
  // The kind counts the firings of the conditions it is attached to, so it is refused on a scheduled
  // rule, which has no condition.
  bool counter = false;
};

// A table of kinds, sorted by number, each number once. Who holds one keeps it alive for its users.
using ActionKinds = std::span<const ActionKind>;

// The row of `kind`; nullptr when the table has none.
const ActionKind* FindActionKind(ActionKinds kinds, int64_t kind);

// The stop signal of the rule worker running on the calling thread: requested when the rules engine
// stops, while the worker's actions may still be running. Outside a worker, a token that never stops.
// Actions that wait on a device give way to it, so a stop or restart is never held by a slow device.
std::stop_token ActionStopToken();

// Makes the calling thread's ActionStopToken `stop` until the scope ends (the rule workers hold one).
class ActionStopScope {
 public:
  explicit ActionStopScope(std::stop_token stop);
  ~ActionStopScope();
  ActionStopScope(const ActionStopScope&) = delete;
  ActionStopScope& operator=(const ActionStopScope&) = delete;

 private:
  std::stop_token previous_;
};

// Makes the object of `kind` by its row of `kinds` over `deps` and calls its Init with `options` and
// `entry`. Returns the object, or ErrInvalidKind for a kind without a row or a factory, or Init's error.
base::Result<std::shared_ptr<ActionFunc>> NewAction(ActionKinds kinds, const ActionDeps& deps, int64_t kind,
                                                    std::string_view options, ActionCacheEntry& entry);

}  // namespace vaxo::rulesengine
