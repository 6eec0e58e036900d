// The transform engine: the second stage of every reading's road, between the normaliser and the rules
// engine.
//
// Every producer of data sends its normalised message on the engine's one input queue (capacity
// kInputQueueSize). The engine's transform workers (one on a single core, a few on a board with more:
// see WorkersForCores) take what is queued in one go and run a pass over each message in turn:
//   1. data entries (other than "timestamp") that are NaN floats or the text "null" are logged and
//      dropped;
//   2. the message's identifier (DeviceIP when DeviceIPAsID is true, else DeviceID, else "unknown") is
//      written into its DeviceID;
//   3. the message is written into the data cache under that identifier (MetricReadWriter::WriteDataAs);
//   4. the transforms run in execution order, each only when some message of the pass comes from a node
//      and carries a metric that the transform's expression reads (its dependencies); each result is
//      added to the pass: to the message of its node, or to a new message copied from the incoming one
//      and normalised. A later transform of the pass reads it through metric() and delta() as if it
//      were cached;
//   5. the results are written into the cache, one write per node (MetricReadWriter::WriteMetrics), and
//      the results added to a message go through the normaliser's process_metrics together;
//   6. every message of the pass that is sent on is marked IsUpdateDataToCache false, since its values are
//      in the cache already.
// A worker passes what it took in runs of up to 64 messages: once every message of a run has had its
// pass, the history writes of them all are handed over together (MetricReadWriter::BeginBatch/EndBatch),
// and then the messages of all the run's passes, in order, go blocking to the output queue (the rules
// engine's input queue): a rule sees a message only after its values are in the cache. A message that no
// rule may select (Deps::rules_may_select) goes back to the pool there instead.
// A transform that fails is logged (the first failure of each under "transforms.transform.execute",
// later ones under "transforms.execute", which counts the ErrTransform statistic) and skipped; the rest
// of the pass runs and is sent.
//
// With more than one worker, a dispatcher task takes the input queue and hands each message to the
// worker of its identifier, so the messages of one device are passed by one worker, in the order they
// came, and reach the cache, the history store and the rules engine in that order. Nodes that a
// transform ties together (its input nodes and the node of its result) form a group that one worker
// passes: a transform reading several devices sees their values as a single worker would leave them,
// between passes, never halfway through another worker's pass. When a change of the transforms moves a
// node to another worker, the dispatcher first waits until the workers have passed everything it handed
// them under the old grouping, so no device's messages overtake each other (meanwhile a transform the
// change added may read a node that another worker is passing).
//
// Expressions read metrics through two functions: metric(node, name), the newest cached value, and
// delta(node, name), the newest minus the one before it.
//
// Start-up makes the server's engine with NewTransforms and hands it to the producers (its input queue),
// the REST routes and the profile importer; its stop sequence closes it. Thread safety: every public
// function may be called from any thread. The engine's reader-writer lock guards the transform table and
// the execution order; a worker holds it for reading while the transforms of a pass run, and releases
// it before the pass's blocking sends, so adding, updating or deleting a transform waits for the
// transforms in progress but never for the rules engine. Lock order: the engine's lock, then the
// grouping's lock (routesMu_), then the database.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_map>
#include <vector>

#include "devicemgr/registry.h"
#include "msg/msg.h"
#include "platform/base/error.h"
#include "platform/chan/chan.h"
#include "platform/chan/task.h"
#include "transforms/kinds.h"
#include "transforms/store.h"
#include "types/metric_read_writer.h"

namespace vaxo::transforms {

// Capacity of the input queue, the only buffer between every producer and the engine.
inline constexpr size_t kInputQueueSize = 512;

using MsgChan = platform::chan::Chan<msg::MsgPtr>;

// ---- What the engine uses -----------------------------------------------------------------------------

// What an engine uses, handed to it when it is made (NewTransforms); the engine keeps it to its end.
struct Deps {
  // The data cache the engine writes passes and results into and that metric() and delta() read. Without
  // one nothing is cached and both functions fail. Must outlive the engine.
  types::MetricReadWriter* cache = nullptr;
  // The output queue (the rules engine's input). Without one the messages of a pass go back to the pool
  // instead of being sent. Must outlive the engine.
  MsgChan* out = nullptr;
  // The device normaliser. A result for a node without a message in the pass goes through
  // process_message (the device is registered and its metric settings applied); the results added to a
  // message already in the pass go through process_metrics (the device records the metrics). Either one
  // left empty is skipped.
  devicemgr::ProcessMessageFunc process_message;
  devicemgr::ProcessMetricsFunc process_metrics;
  // Whether a rule may select a message of a pass (the rules engine's feature index names one of its
  // paths). A message it answers false for goes back to the pool instead of to `out`, since the rules
  // engine would only let it go: with no rule that could match, the rules engine does no work for the
  // pass. Called on the worker, once per message, after the run's values are in the cache. Left empty,
  // every message goes to `out`.
  std::function<bool(const msg::Msg&)> rules_may_select;
};

// ---- The engine --------------------------------------------------------------------------------------------

// The metric keys ("/node/metric") a transform's expression reads: the metric() and delta() calls that a
// run reaches when every such call answers 1. Complete before its entry is published; read-only after.
class DependencySet {
 public:
  void Add(std::string_view node, std::string_view metric);
  const std::set<std::string>& Keys() const { return deps_; }
  // The keys split into node and metric; a key whose node or metric holds a "/" has none, so it never
  // matches (see ParseMetricKey).
  const std::vector<std::pair<std::string, std::string>>& Inputs() const { return inputs_; }

 private:
  std::set<std::string> deps_;
  std::vector<std::pair<std::string, std::string>> inputs_;
};

// One entry of the transform table.
struct TransformInfo {
  std::string ID;
  std::shared_ptr<transforms::Transform> Transform;
  DependencySet Dependencies;
  // Set by the worker once the entry's first failure has been logged.
  std::atomic<bool> ErrNotified{false};
};

// Splits "/node/metric" (one leading "/" optional) into exactly two parts; otherwise
// "invalid metric key format: <key>".
Result<std::pair<std::string, std::string>> ParseMetricKey(std::string_view key);

// The dependencies of an expression. Compiles it with only metric() and delta() known (any other name
// fails: "failed to compile expression: <why>") and runs it once with both answering 1 ("failed to
// execute expression: <why>", also for a call without exactly two text arguments).
Result<DependencySet> ExtractDependenciesFromExpression(std::string_view expression);

class Transforms {
 public:
  ~Transforms();  // Close()
  Transforms(const Transforms&) = delete;
  Transforms& operator=(const Transforms&) = delete;

  // The input queue. A producer that sends a message hands it over; a send fails once the engine is
  // closed (the producer then still owns the message).
  MsgChan& InCh() { return in_; }

  // The number of transform workers this engine runs.
  size_t Workers() const { return workers_.size(); }

  // The worker count for the cores this process may run on: half of them, at least 1 and at most 4 (one
  // core and two cores: 1; the 4-core board: 2). The producers, the history writer and the rules engine
  // need the other half.
  static size_t WorkersForCores();

  // Builds a transform of kind `transform_type` (first letter upper-cased: "compute" names Compute)
  // from `config`, registers it at the end of the execution order under a new identifier (`id` is not
  // used) and stores it; returns the new identifier. Errors: "unknown transform type: <kind>", the
  // kind's configuration errors, "failed to extract dependencies: <why>" (nothing registered), or a
  // store error (the transform is registered and runs anyway, until the next start).
  Result<std::string> AddTransform(std::string_view id, std::string_view transform_type, std::string_view config);

  // The table entry of `id`; "transform not found".
  Result<std::shared_ptr<const TransformInfo>> GetTransform(std::string_view id) const;

  // Every stored record in key order, read under the engine's read lock. On a store error *out holds what
  // was read.
  Status GetTransformsConfig(std::vector<TransformConfig>* out) const;

  // Rebuilds transform `id` from `config`, keeping its identifier and its place in the execution order
  // (`body_id` is not used), and stores it. Errors: "transform not found", "unknown transform type: ...",
  // the kind's errors and "failed to extract dependencies: ..." (the old transform stays), or a store
  // error (the new transform runs anyway).
  Status UpdateTransform(std::string_view id, std::string_view body_id, std::string_view transform_type,
                         std::string_view config);

  // Removes transform `id` from the engine and the store. A stored record that is not in the engine
  // (it failed to build at start) is removed from the store all the same. Errors: "transform not found"
  // when neither has it; a store error (the transform is out of the engine but still stored).
  Status Delete(std::string_view id);

  // The engine's store (the handlers look records up in it).
  const ConfigStore& Store() const { return store_; }

  // Ends the workers: closes the input queue (producers' sends fail from now on) and lets the workers run
  // the passes of the messages queued already. When that takes longer than `bound` in all (the output
  // queue is full and nobody reads it) the blocked sends give up and the messages left go back to the
  // pool. Idempotent.
  void Close(platform::base::Duration bound = platform::base::Duration::Seconds(5));

 private:
  friend Result<std::shared_ptr<Transforms>> NewTransforms(Deps deps, size_t workers);
  struct Pass;
  struct PassDeleter {
    void operator()(Pass* p) const;
  };
  struct Routes;

  // One transform worker: what it takes messages from (the input queue itself when it is the only one,
  // else its own queue, which the dispatcher fills) and the messages of its batch's passes.
  struct Worker {
    MsgChan* in = nullptr;
    std::unique_ptr<MsgChan> own;
    std::vector<msg::MsgPtr> outbox;  // the messages of the batch's passes, in order
    std::vector<msg::MsgPtr> unselected;  // those of them no rule may select, back to the pool together
    std::unique_ptr<Pass, PassDeleter> pass;  // the pass in progress, kept for its buffers
    std::atomic<uint64_t> done{0};    // messages passed and handed on, for the dispatcher's wait
    uint64_t dispatched = 0;          // dispatcher only: messages handed to this worker
    bool started = false;             // its task runs (set by start() or the dispatcher)
    platform::chan::Task task;
  };
  void startWorker(Worker& w);

  Transforms(Deps deps, ConfigStore store, size_t workers);
  void load();
  void start();
  void run(Worker& w, std::stop_token stop);
  void dispatch(std::stop_token stop);
  bool waitWorkersIdle(std::stop_token stop);
  void processInMsg(Worker& w, msg::MsgPtr m);
  void execute(Pass& pass);
  void runTransforms(Pass& pass);
  bool shouldExecuteAction(const TransformInfo& info, const Pass& pass) const;
  void route(Pass& pass, const Output& out);
  void finishResults(Pass& pass);
  void sendToOutCh(Pass& pass);
  void sendOutbox(Worker& w, std::stop_token stop);

  mutable std::shared_mutex lock_;  // over transforms_ and orderCache_
  std::map<std::string, std::shared_ptr<TransformInfo>, std::less<>> transforms_;
  // The execution order: the entries themselves, so a pass walks them without a lookup; an update
  // replaces the entry in both places.
  std::vector<std::shared_ptr<TransformInfo>> orderCache_;
  // For each input node, the positions in orderCache_ of the transforms that read it, ascending: a pass
  // looks only at the transforms of the nodes it carries. Rebuilt (reindexLocked) whenever the order
  // changes.
  std::unordered_map<std::string, std::vector<size_t>> byInputNode_;
  // Whether byInputNode_ holds any node (set under lock_ by reindexLocked): without it a pass has nothing
  // to look at and takes no lock.
  std::atomic<bool> anyInputs_{false};
  void reindexLocked();
  const ValueMap env_;  // empty: expressions see only constants, built-ins and the metric functions
  const Deps deps_;
  MsgChan in_{kInputQueueSize};
  const ConfigStore store_;
  std::once_flag closed_;

  // Which worker passes which node: made by reindexLocked (under lock_) and taken by the dispatcher.
  std::mutex routesMu_;
  std::shared_ptr<const Routes> routes_;  // under routesMu_
  std::atomic<uint64_t> routesGen_{0};    // bumped, under routesMu_, when routes_ changes
  // The dispatcher's wait for the workers to pass what it handed them.
  std::mutex idleMu_;
  std::condition_variable_any idleCv_;
  std::atomic<bool> draining_{false};

  std::vector<std::unique_ptr<Worker>> workers_;
  platform::chan::Task dispatcher_;  // none with a single worker
};

// Creates an engine, with what it uses (`deps`), over the store in the database node "datacollectors",
// loads the stored transforms in key order and starts the workers. The caller owns it and closes it (Close,
// or its destruction) when the server stops; a restart makes a new one. A stored record of an unknown
// kind is logged and skipped; one that fails to build is skipped and stays stored; one whose dependencies
// cannot be found never runs. Never fails today; the Result leaves room for a store that cannot be opened.
// `workers`: the number of transform workers; 0 sizes it from the cores (WorkersForCores).
Result<std::shared_ptr<Transforms>> NewTransforms(Deps deps, size_t workers = 0);

}  // namespace vaxo::transforms
