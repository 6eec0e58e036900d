// The engine's life and its passes: creation and load, the worker, and one pass over a message.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <numeric>

#include "platform/chan/gather.h"
#include "platform/chan/pool.h"
#include "platform/chan/send_many.h"
#include "rlog/rlog.h"
#include "transforms/functions.h"
#include "transforms/transforms.h"

namespace vaxo::transforms {

namespace {

// Messages passed before their history writes and their output are handed on together.
constexpr size_t kHandOffRun = 64;

// Each worker's own queue, when a dispatcher feeds it.
constexpr size_t kWorkerQueueSize = 256;

// The text of a message's identifying context entry; "unknown" when it is missing or not text.
std::string_view idText(const msg::Msg& m, msg::ValueTable::const_iterator it) {
  if (it == m.CtxMap.end() || !it->second.IsString()) return "unknown";
  return it->second.AsString();
}

// The identifier of a message: DeviceIP when DeviceIPAsID is the Boolean true, else DeviceID (see
// idText). Valid while the message's context is unchanged.
std::string_view idOf(const msg::Msg& m) {
  const std::string_view key = m.GetCtxBool(msg::kCtxDeviceIPAsID, false) ? msg::kCtxDeviceIP : msg::kCtxDeviceID;
  return idText(m, m.CtxMap.find(key));
}

std::string getIDFromMsg(const msg::Msg& m) { return std::string(idOf(m)); }

// Asks for the memory that a run of at most kHandOffRun messages is read by first to be brought into
// this thread's cache: each message, its context's buckets and entries and, for a pass (kPass), its
// data's entries too, with write access, since a pass also clears them when the messages go back to the
// pool. The messages were filled on another thread: read one after another, every entry would be a miss
// of its own, one after the other along each table's chain. Here the chains of the whole run are
// followed side by side, one entry of every message a round, so that the misses of a round overlap.
// Changes nothing.
template <bool kPass>
void prefetchRun(std::span<const msg::MsgPtr> run) noexcept {
  constexpr size_t kLine = 64;
  constexpr int kWrite = kPass ? 1 : 0;
  constexpr size_t kTables = kPass ? 2 : 1;
  const size_t n = std::min(run.size(), kHandOffRun);
  for (size_t i = 0; i < n; ++i) {
    const char* at = reinterpret_cast<const char*>(run[i].get());
    for (size_t off = 0; off < sizeof(msg::Msg); off += kLine) __builtin_prefetch(at + off, kWrite);
  }
  // An entry and what follows it in its table's node (the hash code kept for it), which clearing reads.
  auto prefetchEntry = [](const msg::ValueTable::value_type* e) {
    __builtin_prefetch(e, kWrite);
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(e) + sizeof(*e) + sizeof(size_t) - 1),
                       kWrite);
  };
  // The first entry of each table, and the buckets of the context, which its lookups read.
  std::array<msg::ValueTable::const_iterator, kTables * kHandOffRun> at;
  auto table = [&](size_t i) -> const msg::ValueTable& {
    return i % kTables == 0 ? run[i / kTables]->CtxMap : run[i / kTables]->DataMap;
  };
  size_t touched = 0;
  for (size_t i = 0; i < kTables * n; ++i) {
    const msg::ValueTable& t = table(i);
    at[i] = t.begin();
    if (at[i] != t.end()) prefetchEntry(&*at[i]);
    if (i % kTables == 0) {
      for (size_t b = 0; b < t.bucket_count(); b += 8) touched += t.begin(b) == t.end(b) ? 1 : 0;
    }
  }
  // Then, round by round, the entry after each one asked for in the round before.
  for (bool more = true; more;) {
    more = false;
    for (size_t i = 0; i < kTables * n; ++i) {
      const msg::ValueTable& t = table(i);
      if (at[i] == t.end() || ++at[i] == t.end()) continue;
      prefetchEntry(&*at[i]);
      more = true;
    }
  }
  asm volatile("" : : "r"(touched));
}

}  // namespace

// Which worker passes the messages of a node.
struct Transforms::Routes {
  size_t workers = 1;
  // The nodes that a transform ties to other nodes, and the worker of their group; every other node goes
  // by the hash of its own name.
  std::unordered_map<std::string, size_t, msg::KeyHash, std::equal_to<>> grouped;

  size_t WorkerOf(std::string_view node) const {
    if (!grouped.empty()) {
      if (auto it = grouped.find(node); it != grouped.end()) return it->second;
    }
    return msg::KeyHash{}(node) % workers;
  }
};

// The messages of one pass, the incoming one first.
struct Transforms::Pass {
  struct Entry {
    std::string key;  // what the message was entered under
    std::string id;   // its identifier (getIDFromMsg), which the dependency test compares
    msg::MsgPtr m;
    msg::ValueTable joined;  // the results added to it, for the normaliser's process_metrics
  };
  const msg::Msg* in = nullptr;  // held by the first entry
  std::vector<msg::MsgPtr>* outbox = nullptr;  // the worker's
  std::vector<Entry> table;
  // The results of the pass, in order, for the cache: metric() and delta() see them until the end of the
  // pass writes them all.
  std::vector<internal::PendingResult> results;
  // Scratch of runTransforms and finishResults. A worker keeps one Pass for all its messages, so these and
  // the vectors above allocate only while they grow.
  std::vector<size_t> due;
  std::vector<std::pair<std::string, metric::Any>> values;
  std::vector<bool> written;

  Entry* Find(std::string_view key) {
    for (auto& e : table) {
      if (e.key == key) return &e;
    }
    return nullptr;
  }
};

void Transforms::PassDeleter::operator()(Pass* p) const { delete p; }

Transforms::Transforms(Deps deps, ConfigStore store, size_t workers)
    : deps_(std::move(deps)), store_(std::move(store)) {
  workers_.resize(std::max<size_t>(workers, 1));
  for (auto& w : workers_) {
    w = std::make_unique<Worker>();
    w->pass.reset(new Pass);
    if (workers_.size() == 1) {
      w->in = &in_;
    } else {
      w->own = std::make_unique<MsgChan>(kWorkerQueueSize);
      w->in = w->own.get();
    }
  }
  auto routes = std::make_shared<Routes>();
  routes->workers = workers_.size();
  routes_ = std::move(routes);
}

Transforms::~Transforms() { Close(); }

size_t Transforms::WorkersForCores() { return platform::chan::LanesForCores(); }

void Transforms::start() {
  rlog::Trace(3, "transforms.run", "Starting thread to monitor channels");
  // With one worker it reads the input queue itself. With more, the dispatcher starts each worker when it
  // hands it its first message: an idle server (or one whose devices all go to one worker) keeps no
  // thread waiting on an empty queue.
  if (workers_.size() == 1) {
    startWorker(*workers_[0]);
  } else {
    dispatcher_ = platform::chan::Task::Start(
        "transforms-in", [this](std::stop_token stop) { dispatch(stop); }, platform::chan::kSmallStack);
  }
}

Result<std::shared_ptr<Transforms>> NewTransforms(Deps deps, size_t workers) {
  std::shared_ptr<Transforms> engine(new Transforms(std::move(deps), ConfigStore::Open(),
                                                    workers == 0 ? Transforms::WorkersForCores() : workers));
  engine->load();
  engine->start();
  return engine;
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
  anyInputs_.store(!byInputNode_.empty(), std::memory_order_release);
  if (workers_.size() < 2) return;

  // The groups of nodes tied by a transform (union-find over the node names): a transform's input nodes
  // and the node of its result. A transform without inputs never runs and ties nothing.
  std::unordered_map<std::string, size_t, msg::KeyHash, std::equal_to<>> index;
  std::vector<std::string_view> names;
  std::vector<size_t> parent;
  auto indexOf = [&](const std::string& node) {
    auto [it, added] = index.try_emplace(node, parent.size());
    if (added) {
      names.push_back(it->first);
      parent.push_back(parent.size());
    }
    return it->second;
  };
  auto root = [&](size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  for (const auto& info : orderCache_) {
    const auto& inputs = info->Dependencies.Inputs();
    if (inputs.empty()) continue;
    const size_t first = root(indexOf(info->Transform->NodeID()));
    for (const auto& [node, metric] : inputs) {
      const size_t r = root(indexOf(node));
      if (r != first) parent[r] = first;
    }
  }
  // A group goes to the worker of its first name in sorting order, so the choice does not depend on the
  // order the transforms were made in; a node alone keeps the worker of its own name.
  std::vector<size_t> size(parent.size(), 0);
  std::vector<size_t> lead(parent.size());
  std::iota(lead.begin(), lead.end(), size_t{0});
  for (size_t i = 0; i < parent.size(); ++i) {
    const size_t r = root(i);
    ++size[r];
    if (names[i] < names[lead[r]]) lead[r] = i;
  }
  auto routes = std::make_shared<Routes>();
  routes->workers = workers_.size();
  for (size_t i = 0; i < parent.size(); ++i) {
    const size_t r = root(i);
    if (size[r] > 1) routes->grouped.emplace(names[i], msg::KeyHash{}(names[lead[r]]) % workers_.size());
  }
  std::lock_guard lock(routesMu_);
  if (routes_->grouped == routes->grouped) return;  // nobody moves: the dispatcher need not wait
  routes_ = std::move(routes);
  routesGen_.fetch_add(1);
}

void Transforms::Close(platform::base::Duration bound) {
  std::call_once(closed_, [this, bound] {
    // Producers' sends fail from here on; what they handed over already still gets its pass, so a reading
    // that was acknowledged reaches the cache. The dispatcher, once the input queue is empty, closes the
    // workers' queues, and each worker ends when its queue is.
    in_.Close();
    // A pass blocked on a full output queue past the bound gives up; what is left goes back to the pool.
    const auto until = std::chrono::steady_clock::now() + bound.Chrono();
    auto left = [&] {
      return platform::base::Duration::From(
          std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
    };
    // The dispatcher goes first: it starts the workers, so none starts once it has ended.
    bool ended = dispatcher_.JoinFor(left());
    if (!ended) dispatcher_.RequestStop();
    dispatcher_ = platform::chan::Task();
    for (auto& w : workers_) ended = w->task.JoinFor(left()) && ended;
    if (!ended) {
      for (auto& w : workers_) w->task.RequestStop();
    }
    for (auto& w : workers_) w->task = platform::chan::Task();
    rlog::Info("transforms.run", "Shutting down transforms");
    while (in_.TryReceive()) {
    }
    for (auto& w : workers_) {
      while (w->own != nullptr && w->own->TryReceive()) {
      }
    }
  });
}

void Transforms::startWorker(Worker& w) {
  w.task = platform::chan::Task::Start("transforms", [this, worker = &w](std::stop_token stop) { run(*worker, stop); });
  w.started = true;
}

void Transforms::dispatch(std::stop_token stop) {
  std::vector<msg::MsgPtr> batch;
  batch.reserve(kInputQueueSize);
  std::vector<std::vector<msg::MsgPtr>> per(workers_.size());
  std::shared_ptr<const Routes> routes;
  uint64_t gen = 0;
  while (!stop.stop_requested()) {
    if (in_.ReceiveMany(&batch, kInputQueueSize, stop) == 0) break;
    if (routes == nullptr || routesGen_.load() != gen) {
      // Everything handed over under the old grouping is passed before anything under the new one: a
      // node that moves to another worker keeps its order.
      if (routes != nullptr && !waitWorkersIdle(stop)) break;
      std::lock_guard lock(routesMu_);
      routes = routes_;
      gen = routesGen_.load();
    }
    const bool awaited = platform::chan::AnyAwaited(batch);
    // Each message's identifier is read here first: a run at a time, the run's memory asked for first.
    for (size_t from = 0; from < batch.size(); from += kHandOffRun) {
      const size_t to = std::min(batch.size(), from + kHandOffRun);
      prefetchRun<false>(std::span(batch).subspan(from, to - from));
      for (size_t i = from; i < to; ++i) per[routes->WorkerOf(idOf(*batch[i]))].push_back(std::move(batch[i]));
    }
    const size_t taken = batch.size();
    batch.clear();
    for (size_t i = 0; i < per.size(); ++i) {
      if (per[i].empty()) continue;
      Worker& w = *workers_[i];
      if (!w.started) startWorker(w);
      w.dispatched += platform::chan::SendMany(*w.own, std::span(per[i]), stop);
      per[i].clear();  // not sent (stopped): back to the pool
    }
    // Ahead of the producers: one hand-off to each worker for what comes meanwhile, not one each message.
    platform::chan::GatherAfter(taken, kHandOffRun, stop, awaited);
  }
  for (auto& w : workers_) w->own->Close();
}

bool Transforms::waitWorkersIdle(std::stop_token stop) {
  auto idle = [&] {
    return std::all_of(workers_.begin(), workers_.end(), [](const auto& w) { return w->done.load() == w->dispatched; });
  };
  if (idle()) return true;
  std::unique_lock lock(idleMu_);
  draining_.store(true);
  const bool ok = idleCv_.wait(lock, stop, idle);
  draining_.store(false);
  return ok;
}

void Transforms::run(Worker& w, std::stop_token stop) {
  // What is queued is taken in one go and passed in order: one look at the queue for many messages.
  std::vector<msg::MsgPtr> batch;
  batch.reserve(kInputQueueSize);
  while (!stop.stop_requested()) {
    if (w.in->ReceiveMany(&batch, kInputQueueSize, stop) == 0) break;
    const bool awaited = platform::chan::AnyAwaited(batch);
    // The history writes of a run of messages go to the history writer together, and the messages of
    // their passes to the output queue together, once every one of them is in the cache: one hand-off
    // each per run rather than per message. A run is short enough that the rules engine and the history
    // writer work on one while the next is passed.
    for (size_t from = 0; from < batch.size(); from += kHandOffRun) {
      const size_t to = std::min(batch.size(), from + kHandOffRun);
      types::MetricReadWriter* rw = deps_.cache;
      prefetchRun<true>(std::span(batch).subspan(from, to - from));
      if (rw != nullptr) rw->BeginBatch();
      for (size_t i = from; i < to; ++i) processInMsg(w, std::move(batch[i]));
      if (rw != nullptr) rw->EndBatch();
      sendOutbox(w, stop);
      w.done.fetch_add(to - from);
      if (draining_.load()) {
        // The dispatcher waits for the workers to catch up (see dispatch).
        std::lock_guard lock(idleMu_);
        idleCv_.notify_all();
      }
    }
    const size_t taken = batch.size();
    batch.clear();
    // Ahead of the producers (or the dispatcher): the next look takes a run of what came meanwhile.
    platform::chan::GatherAfter(taken, kHandOffRun, stop, awaited);
  }
}

void Transforms::processInMsg(Worker& w, msg::MsgPtr m) {
  constexpr std::string_view kTimestampEntry = "timestamp";
  for (auto it = m->DataMap.begin(); it != m->DataMap.end();) {
    const Value& v = it->second;
    if (std::string_view(it->first) != kTimestampEntry) {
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
  // The identifier (see idOf) becomes the message's DeviceID; mostly it is that already, and then it is
  // looked up once and neither compared nor copied.
  auto device = m->CtxMap.find(msg::kCtxDeviceID);
  auto chosen = m->GetCtxBool(msg::kCtxDeviceIPAsID, false) ? m->CtxMap.find(msg::kCtxDeviceIP) : device;
  std::string_view id = idText(*m, chosen);
  if (chosen != device || device == m->CtxMap.end() || !device->second.IsString()) {
    if (device == m->CtxMap.end() || !device->second.IsString() || device->second.AsString() != id) {
      m->SetCtx(msg::kCtxDeviceID, Value(id));
      id = m->CtxMap.find(msg::kCtxDeviceID)->second.AsString();
    }
  }
  if (deps_.cache != nullptr) deps_.cache->WriteDataAs(id, *m);

  // No transform reads any node (see runTransforms): the pass is the message alone, sent as it is.
  if (!anyInputs_.load(std::memory_order_acquire)) {
    w.outbox.push_back(std::move(m));
    return;
  }
  Pass& pass = *w.pass;
  pass.in = m.get();
  pass.outbox = &w.outbox;
  std::string key(id);
  pass.table.push_back(Pass::Entry{key, std::move(key), std::move(m), {}});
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
  // No transform reads any node: the pass is as if it came before the first is added (the adding thread
  // sets the flag before it returns, so a message sent after that sees it).
  if (!anyInputs_.load(std::memory_order_acquire)) return;
  // One read lock over the transforms of the pass: a change of the table waits for them.
  std::shared_lock lock(lock_);
  // The transforms to look at, in execution order: those reading a node of the pass. A message that a
  // result adds to the pass brings its node's transforms in, from the current position on.
  std::vector<size_t>& due = pass.due;
  due.clear();
  auto addNode = [&](const std::string& id, size_t from) {
    auto it = byInputNode_.find(id);
    if (it == byInputNode_.end()) return;
    for (size_t pos : it->second) {
      if (pos >= from) due.push_back(pos);
    }
  };
  for (const auto& e : pass.table) addNode(e.id, 0);
  if (due.empty()) return;
  std::sort(due.begin(), due.end());
  due.erase(std::unique(due.begin(), due.end()), due.end());
  auto* rw = deps_.cache;
  const internal::PassScope scope(rw, &pass.results);
  for (size_t at = 0; at < due.size(); ++at) {
    const size_t current = due[at];
    TransformInfo& info = *orderCache_[current];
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
    if (pass.table.size() == before) continue;
    const size_t done = due.size();
    for (size_t i = before; i < pass.table.size(); ++i) addNode(pass.table[i].id, current + 1);
    if (due.size() == done) continue;
    // Those not yet due join the rest in order.
    std::sort(due.begin() + static_cast<std::ptrdiff_t>(at) + 1, due.end());
    due.erase(std::unique(due.begin() + static_cast<std::ptrdiff_t>(at) + 1, due.end()), due.end());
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
  if (auto* rw = deps_.cache; rw != nullptr && !pass.results.empty()) {
    // One write per node, its results in pass order.
    const platform::base::Time now = platform::base::Time::Now();
    auto& values = pass.values;
    auto& written = pass.written;
    written.assign(pass.results.size(), false);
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
    if (deps_.process_metrics) (void)deps_.process_metrics(e.key, e.joined);
    e.joined.clear();
  }
}

void Transforms::route(Pass& pass, const Output& out) {
  if (Pass::Entry* existing = pass.Find(out.NodeID); existing != nullptr) {
    if (deps_.process_metrics) existing->joined.insert_or_assign(out.Metric, out.Val);
    existing->m->DataMap[out.Metric] = out.Val;
    return;
  }
  msg::MsgPtr made = pass.in != nullptr ? pass.in->DeepCopy() : msg::GetMsg();
  made->SetCtx(msg::kCtxDeviceID, Value(out.NodeID));
  made->DataMap.clear();
  made->DataMap[out.Metric] = out.Val;
  if (deps_.process_message) (void)deps_.process_message(made.get());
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
  for (auto& e : pass.table) pass.outbox->push_back(std::move(e.m));
  pass.table.clear();
  pass.in = nullptr;
}

void Transforms::sendOutbox(Worker& w, std::stop_token stop) {
  MsgChan* out = deps_.out;
  if (out != nullptr && deps_.rules_may_select) {
    // Those no rule may select skip the rules engine; the rest keep their order.
    size_t kept = 0;
    for (auto& m : w.outbox) {
      if (!deps_.rules_may_select(*m)) {
        w.unselected.push_back(std::move(m));
      } else {
        if (&w.outbox[kept] != &m) w.outbox[kept] = std::move(m);
        ++kept;
      }
    }
    w.outbox.resize(kept);
    msg::PutMsgs(w.unselected);
  }
  // Not sent (no queue, closed, or stopped): the messages go back to the pool.
  if (out != nullptr && !w.outbox.empty()) {
    // Their values are in the cache already: the rules engine must not write them again.
    for (auto& m : w.outbox) m->SetCtx(msg::kCtxIsUpdateDataToCache, Value(false));
    (void)platform::chan::SendMany(*out, std::span(w.outbox), stop);
  }
  msg::PutMsgs(w.outbox);
}

}  // namespace vaxo::transforms
