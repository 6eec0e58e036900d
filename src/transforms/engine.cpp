// The engine's life and its passes: creation and load, the worker, and one pass over a message.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

#include "platform/chan/send_many.h"
#include "rlog/rlog.h"
#include "transforms/functions.h"
#include "transforms/transforms.h"

namespace vaxo::transforms {

namespace {

// Messages passed before their history writes and their output are handed on together.
constexpr size_t kHandOffRun = 64;

std::mutex g_default_mu;
std::shared_ptr<Transforms> g_default;

// The identifier of a message: DeviceIP when DeviceIPAsID is the Boolean true, else DeviceID; "unknown"
// when the chosen entry is missing or not text.
std::string getIDFromMsg(const msg::Msg& m) {
  const std::string_view key = m.GetCtxBool(msg::kCtxDeviceIPAsID, false) ? msg::kCtxDeviceIP : msg::kCtxDeviceID;
  return m.GetCtxString(key, "unknown");
}

}  // namespace

// The messages of one pass, the incoming one first.
struct Transforms::Pass {
  struct Entry {
    std::string key;  // what the message was entered under
    std::string id;   // its identifier (getIDFromMsg), which the dependency test compares
    msg::MsgPtr m;
    msg::ValueTable joined;  // the results added to it, for the device registry's ProcessMetricsFn
  };
  const msg::Msg* in = nullptr;  // held by the first entry
  std::vector<Entry> table;
  // The results of the pass, in order, for the cache: metric() and delta() see them until the end of the
  // pass writes them all.
  std::vector<internal::PendingResult> results;

  Entry* Find(std::string_view key) {
    for (auto& e : table) {
      if (e.key == key) return &e;
    }
    return nullptr;
  }
};

Transforms::Transforms(ConfigStore store) : store_(std::move(store)) {}

Transforms::~Transforms() { Close(); }

Result<std::shared_ptr<Transforms>> NewTransforms() {
  std::shared_ptr<Transforms> engine(new Transforms(ConfigStore::Open()));
  engine->load();
  Transforms* e = engine.get();
  engine->worker_ = platform::chan::Task::Start("transforms", [e](std::stop_token stop) { e->run(stop); });
  std::shared_ptr<Transforms> previous;
  {
    std::lock_guard lock(g_default_mu);
    previous = std::exchange(g_default, engine);
  }
  // A restart leaves no second worker behind; producers now hold the new engine's queue.
  if (previous != nullptr) previous->Close();
  return engine;
}

std::shared_ptr<Transforms> Default() {
  std::lock_guard lock(g_default_mu);
  return g_default;
}

void Shutdown() {
  std::shared_ptr<Transforms> engine;
  {
    std::lock_guard lock(g_default_mu);
    engine = std::exchange(g_default, nullptr);
  }
  if (engine != nullptr) engine->Close();
}

void Transforms::load() {
  std::vector<TransformConfig> records;
  if (auto st = store_.List(&records); !st) {
    rlog::Trace(5, "transforms.NewTransforms", "Failed to load transforms: {}", st.error());
    records.clear();
  }
  std::unique_lock lock(lock_);
  for (const auto& rec : records) {
    const std::string kind = KindName(rec.TransformType);
    const TransformFactory* factory = FindFactory(kind);
    if (factory == nullptr) {
      // One record of a kind this program does not know must not keep the server from starting.
      rlog::Error("transforms.NewTransforms", "Skipping stored transform {}: unknown transform type: {}", rec.ID,
                  rec.TransformType);
      continue;
    }
    auto built = factory->CreateTransformWithID(rec.ID, rec.Config, internal::MetricFunctions());
    if (!built) continue;  // stays in the store, listed and deletable
    auto info = std::make_shared<TransformInfo>();
    info->ID = rec.ID;
    info->Transform = std::move(*built);
    // Without its dependencies the transform is loaded but never runs.
    if (auto deps = ExtractDependenciesFromExpression(info->Transform->Expression()); deps) {
      info->Dependencies = std::move(*deps);
    }
    orderCache_.push_back(info);
    transforms_[rec.ID] = std::move(info);
  }
  reindexLocked();
}

void Transforms::reindexLocked() {
  byInputNode_.clear();
  for (size_t pos = 0; pos < orderCache_.size(); ++pos) {
    for (const auto& [node, metric] : orderCache_[pos]->Dependencies.Inputs()) {
      std::vector<size_t>& at = byInputNode_[node];
      if (at.empty() || at.back() != pos) at.push_back(pos);
    }
  }
}

void Transforms::Close(platform::base::Duration bound) {
  std::call_once(closed_, [this, bound] {
    // Producers' sends fail from here on; what they handed over already still gets its pass, so a reading
    // that was acknowledged reaches the cache.
    in_.Close();
    // A pass blocked on a full output queue past the bound gives up; what is left goes back to the pool.
    if (!worker_.JoinFor(bound)) worker_.RequestStop();
    worker_ = platform::chan::Task();
    while (in_.TryReceive()) {
    }
  });
}

void Transforms::run(std::stop_token stop) {
  rlog::Trace(3, "transforms.run", "Starting thread to monitor channels");
  // What is queued is taken in one go and passed in order: one look at the queue for many messages.
  std::vector<msg::MsgPtr> batch;
  batch.reserve(kInputQueueSize);
  while (!stop.stop_requested()) {
    if (in_.ReceiveMany(&batch, kInputQueueSize, stop) == 0) break;
    // The history writes of a run of messages go to the history writer together, and the messages of
    // their passes to the output queue together, once every one of them is in the cache: one hand-off
    // each per run rather than per message. A run is short enough that the rules engine and the history
    // writer work on one while the next is passed.
    for (size_t from = 0; from < batch.size(); from += kHandOffRun) {
      const size_t to = std::min(batch.size(), from + kHandOffRun);
      types::MetricReadWriter* rw = internal::MetricReadWriterRef();
      if (rw != nullptr) rw->BeginBatch();
      for (size_t i = from; i < to; ++i) processInMsg(std::move(batch[i]));
      if (rw != nullptr) rw->EndBatch();
      sendOutbox(stop);
    }
    batch.clear();
  }
  rlog::Info("transforms.run", "Shutting down transforms");
}

void Transforms::processInMsg(msg::MsgPtr m) {
  for (auto it = m->DataMap.begin(); it != m->DataMap.end();) {
    const Value& v = it->second;
    if (it->first != "timestamp") {
      if (v.IsFloat() && std::isnan(v.AsFloat())) {
        rlog::Error("transforms.execute", "Ignoring NaN value for the metric {} in the incoming data", it->first);
        it = m->DataMap.erase(it);
        continue;
      }
      if (v.IsString() && v.AsString() == "null") {
        rlog::Error("transforms.execute", "Ignoring null value for the metric {} in the incoming datac", it->first);
        it = m->DataMap.erase(it);
        continue;
      }
    }
    ++it;
  }
  std::string id = getIDFromMsg(*m);
  m->SetCtx(msg::kCtxDeviceID, Value(id));
  if (auto* rw = internal::MetricReadWriterRef(); rw != nullptr) rw->WriteData(*m);

  Pass pass;
  pass.in = m.get();
  pass.table.push_back(Pass::Entry{id, id, std::move(m), {}});
  execute(pass);
}

void Transforms::execute(Pass& pass) {
  runTransforms(pass);
  // The results reach the cache before any message of the pass reaches the rules engine.
  finishResults(pass);
  // The messages wait in the outbox until the batch is done; the sends block while the rules engine's
  // queue is full: they run without the table lock, so a change of the transforms never waits for the
  // rules engine.
  sendToOutCh(pass);
}

void Transforms::runTransforms(Pass& pass) {
  // One read lock over the transforms of the pass: a change of the table waits for them.
  std::shared_lock lock(lock_);
  // The transforms to look at, in execution order: those reading a node of the pass. A message that a
  // result adds to the pass brings its node's transforms in, from the current position on.
  std::set<size_t> due;
  auto addNode = [&](const std::string& id) {
    if (auto it = byInputNode_.find(id); it != byInputNode_.end()) due.insert(it->second.begin(), it->second.end());
  };
  for (const auto& e : pass.table) addNode(e.id);
  if (due.empty()) return;
  auto* rw = internal::MetricReadWriterRef();
  const internal::PendingScope pending(&pass.results);
  for (auto next = due.begin(); next != due.end(); next = due.upper_bound(*next)) {
    TransformInfo& info = *orderCache_[*next];
    if (!shouldExecuteAction(info, pass)) continue;
    auto out = info.Transform->Execute(env_);
    if (!out) {
      // The first failure of an entry is always written; the later ones count ErrTransform.
      const bool repeat = info.ErrNotified.exchange(true);
      rlog::Error(repeat ? "transforms.execute" : "transforms.transform.execute",
                  "Error while executing transform '{}': {}", info.Transform->Name(), out.error());
      continue;
    }
    if (out->Val.IsNull()) continue;
    if (rw != nullptr) pass.results.push_back({out->NodeID, out->Metric, internal::ToMetricValue(out->Val)});
    const size_t before = pass.table.size();
    route(pass, *out);
    for (size_t i = before; i < pass.table.size(); ++i) addNode(pass.table[i].id);
  }
}

bool Transforms::shouldExecuteAction(const TransformInfo& info, const Pass& pass) const {
  // An entry's identifier is the one its message has: a message's context does not change after it
  // is entered in the pass.
  for (const auto& [node, metric] : info.Dependencies.Inputs()) {
    for (const auto& e : pass.table) {
      if (e.id == node && e.m->DataMap.contains(metric)) return true;
    }
  }
  return false;
}

void Transforms::finishResults(Pass& pass) {
  if (auto* rw = internal::MetricReadWriterRef(); rw != nullptr && !pass.results.empty()) {
    // One write per node, its results in pass order.
    const platform::base::Time now = platform::base::Time::Now();
    std::vector<std::pair<std::string, metric::Any>> values;
    std::vector<bool> written(pass.results.size(), false);
    for (size_t i = 0; i < pass.results.size(); ++i) {
      if (written[i]) continue;
      const std::string& node = pass.results[i].node;
      values.clear();
      for (size_t j = i; j < pass.results.size(); ++j) {
        if (written[j] || pass.results[j].node != node) continue;
        values.emplace_back(std::move(pass.results[j].metric), std::move(pass.results[j].value));
        written[j] = true;
      }
      rw->WriteMetrics(node, values, now);
    }
  }
  pass.results.clear();
  // The device registry records the metrics that results added to a message: once per message.
  for (auto& e : pass.table) {
    if (e.joined.empty()) continue;
    if (devicemgr::ProcessMetricsFn) (void)devicemgr::ProcessMetricsFn(e.key, e.joined);
    e.joined.clear();
  }
}

void Transforms::route(Pass& pass, const Output& out) {
  if (Pass::Entry* existing = pass.Find(out.NodeID); existing != nullptr) {
    if (devicemgr::ProcessMetricsFn) existing->joined.insert_or_assign(out.Metric, out.Val);
    existing->m->DataMap[out.Metric] = out.Val;
    return;
  }
  msg::MsgPtr made = pass.in != nullptr ? pass.in->DeepCopy() : msg::GetMsg();
  made->SetCtx(msg::kCtxDeviceID, Value(out.NodeID));
  made->DataMap.clear();
  made->DataMap[out.Metric] = out.Val;
  if (devicemgr::ProcessMessageFn) (void)devicemgr::ProcessMessageFn(made.get());
  std::string key = made->GetCtxString(msg::kCtxDeviceID, out.NodeID);
  if (Pass::Entry* same = pass.Find(key); same != nullptr) {
    // Normalising named a device that already has a message in this pass (an alias): the result joins
    // that message, so neither message is lost.
    for (auto& [name, value] : made->DataMap) same->m->DataMap[name] = std::move(value);
    return;
  }
  std::string id = getIDFromMsg(*made);
  pass.table.push_back(Pass::Entry{std::move(key), std::move(id), std::move(made), {}});
}

void Transforms::sendToOutCh(Pass& pass) {
  for (auto& e : pass.table) {
    e.m->SetCtx(msg::kCtxIsUpdateDataToCache, Value(false));
    outbox_.push_back(std::move(e.m));
  }
  pass.table.clear();
  pass.in = nullptr;
}

void Transforms::sendOutbox(std::stop_token stop) {
  // Not sent (no queue, closed, or stopped): the messages go back to the pool.
  if (MsgChan* out = out_.load(); out != nullptr && !outbox_.empty()) {
    (void)platform::chan::SendMany(*out, std::span(outbox_), stop);
  }
  outbox_.clear();
}

}  // namespace vaxo::transforms
