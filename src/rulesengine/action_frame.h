// What every action kind shares: the base of an action object, the reading of its options, the
// action-output table, and the data-result message through which an action hands a value on as a
// reading.
//
// Action objects have no thread of their own. The rule workers call Run directly and nothing else
// writes to an object's input queue, so an idle task per object would only cost a board memory; Start
// and Stop do the kind's own extra steps and nothing else.
//
// Data results (set-metric, the counters and the device actions) leave through the hand-off task of the
// Queues the action was made with (ActionDeps): Run builds the message, writes it into the data cache and
// puts it in a bounded queue (kHandOffCapacity, part of those Queues), and the task sends it on the rules engine's input queue, waiting as long as that
// queue is full. So Run never waits on the input queue, even while the engine's receive loop itself waits
// for a busy rule worker. A message that finds the hand-off queue full (or no Queues) is dropped: its value
// is cached and stored, but no rule sees it. Every such drop counts in the error statistic of the rules
// engine's data processing ("ErrRulesEngineDataProcessing"), and the first one after the statistics were
// cleared goes to the error list, naming the rule. The running engine starts the task of its Queues
// (Engine::Start) and joins it (Engine::Close); a message it was holding when it stopped is sent first by
// the next one, so a restart of the engine loses nothing and leaves one task. Its value is in the data cache already; dropping the Queues drops what they hold.
//
// Thread safety: everything here may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "msg/msg.h"
#include "platform/base/error.h"
#include "platform/base/value.h"
#include "platform/json/bind.h"
#include "rulesengine/action.h"
#include "types/metric_read_writer.h"

namespace vaxo::rulesengine {

// The base of every action kind: an input queue of capacity 2 behind InCh, and Delete, Reset, Start and
// Stop that do nothing. Kinds override what they need.
class ActionFrame : public ActionFunc {
 public:
  static constexpr size_t kInputQueueCapacity = 2;

  base::Status Delete() override { return base::Ok(); }
  TriggerActionChan* InCh() override { return &in_; }
  base::Status Reset() override { return base::Ok(); }
  base::Status Start() override { return base::Ok(); }
  base::Status Stop() override { return base::Ok(); }

 private:
  TriggerActionChan in_{kInputQueueCapacity};
};

// Decodes an action's options text into a record. Keys match the record's keys exactly, else without
// regard to letter case; unknown keys are ignored; a missing key leaves its field as it is. A value of
// the wrong JSON type fails the decoding, but every field that could be decoded is filled. Errors:
// the decoder's text (not JSON, a wrong type).
base::Status DecodeOptions(std::string_view options, const std::function<void(platform::json::Binder&)>& bind);

// One entry of an options list `data`.
struct DataSource {
  std::string source;
  std::string property;
};

// Binds the list of data sources under `key` ({"source": ..., "property": ...} records).
void BindDataSources(platform::json::Binder& b, std::string_view key, std::vector<DataSource>* out);

// "/" + source + "/" + property for each entry, in the list's order.
std::vector<std::string> MetricPaths(const std::vector<DataSource>& data);

// ---- What the running engine and its actions use -------------------------------------------------
//
// Handed to the engine with its options (EngineOptions::uses): the data cache its evaluation reads and
// writes (the engine's own; the actions and the routes are handed theirs when they are made), and what
// the engine makes the process's while it runs, so that the actions reach them: the output queues of the
// kinds that send to the notification block (GetActionOutput: key 2 the block's command queue, key 3 its
// report queue, looked up each time they send).

inline constexpr int kOutputNotification = 2;
inline constexpr int kOutputReport = 3;

struct Uses {
  types::MetricReadWriter* cache = nullptr;  // not owned; the engine's; nullptr: nothing is found or written
  MsgChan* notifications = nullptr;          // not owned; output 2
  MsgChan* reports = nullptr;                // not owned; output 3
};

// Makes `uses` (but its cache) the process's, for `owner` (the engine); a later call replaces it.
void PublishUses(Uses uses, const void* owner);
// Withdraws what `owner` published; nothing when another owner published since.
void WithdrawUses(const void* owner);

struct actionFunc {
  int64_t id = 0;
  MsgChan* OutCh = nullptr;  // not owned
};

// Output `key`; an entry without a queue for keys other than 2 and 3 or while nothing is published.
actionFunc GetActionOutput(int key);

// ---- Data results -------------------------------------------------------------------------------------

inline constexpr size_t kHandOffCapacity = 1024;
inline constexpr std::string_view kInternalCollector = "internal";

// The value an action hands on as the reading `metric` of `node`.
struct DataResult {
  std::string node;
  std::string metric;
  base::Value value;
  // Counters: the value is in the data map when the normaliser runs, and the normaliser always runs.
  // Set-metric: the normaliser runs only when the device registry knows no device whose id or alias is
  // `node`, and the value is added after it.
  bool counter = false;
  // The key of the kind's trace lines.
  std::string_view traceKey;
  // The rule whose action computed the value, for the error line of a drop.
  std::string rule;
};

// The name of rule `trig_id` in the rule store, or the id itself when the store has no name for it.
std::string RuleName(std::string_view trig_id);

// Builds the data-result message (data, from 10 to 10, context Length 0, IsValidRespCh false,
// DataCollectorName "internal", Timestamp now in UTC, DeviceID the node, IsUpdateDataToCache false),
// runs the device normaliser of `deps` (its result is not looked at) and takes the DeviceID it
// leaves as the node, writes the message into the data cache of `deps` (processData), and hands it to the
// hand-off task of its Queues. Returns once the message is cached and queued (or dropped); never waits on
// the input queue.
void SendDataResult(const ActionDeps& deps, const DataResult& result);

// Gives a built message to the hand-off task of `queues`; when its queue is full (or `queues` is null)
// the message is dropped, counted and reported as computed by `rule` (see above), and returned to the
// pool.
void HandOffData(Queues* queues, msg::MsgPtr m, std::string_view rule = {});

// Starts the hand-off task of `queues` that sends into `out` (stopping one that runs). `owner` marks who
// started it, so that only the same owner's StopHandOff stops it.
void StartHandOff(Queues& queues, MsgChan& out, const void* owner);
// Stops and joins the task of `queues` started by `owner`; nothing otherwise. Messages not yet sent stay
// queued for the next StartHandOff.
void StopHandOff(Queues& queues, const void* owner);
// Messages waiting for the hand-off task of `queues` (for tests).
size_t HandOffPending(Queues& queues);

}  // namespace vaxo::rulesengine
