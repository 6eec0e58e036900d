// The shared parts of the action kinds: options, the action-output table, data results and their
// hand-off task.
#include "rulesengine/action_frame.h"

#include <mutex>
#include <shared_mutex>

#include "devicemgr/registry.h"
#include "platform/chan/task.h"
#include "platform/text/value.h"
#include "rlog/rlog.h"
#include "rulesengine/engine.h"
#include "rulesengine/rulesengine.h"
#include "rulesengine/store.h"

namespace vaxo::rulesengine {

namespace json = platform::json;
namespace chan = platform::chan;

base::Status DecodeOptions(std::string_view options, const std::function<void(json::Binder&)>& bind) {
  auto st = json::Bind(options, bind);
  if (!st) return base::Fail(st.error().Text());
  return base::Ok();
}

void BindDataSources(json::Binder& b, std::string_view key, std::vector<DataSource>* out) {
  b.Records<DataSource>(key, out, [](json::Binder& r, DataSource& d) {
    r.Field("source", &d.source).Field("property", &d.property);
  });
}

std::vector<std::string> MetricPaths(const std::vector<DataSource>& data) {
  std::vector<std::string> out;
  out.reserve(data.size());
  for (const auto& d : data) out.push_back("/" + d.source + "/" + d.property);
  return out;
}

// ---- What the running engine and its actions use ----

namespace {

struct Published {
  std::shared_mutex mu;
  Uses uses;
  const void* owner = nullptr;
};

Published& published() {
  static Published p;
  return p;
}

}  // namespace

void PublishUses(Uses uses, const void* owner) {
  auto& p = published();
  std::unique_lock lock(p.mu);
  uses.cache = nullptr;  // the engine's own
  p.uses = std::move(uses);
  p.owner = owner;
}

void WithdrawUses(const void* owner) {
  auto& p = published();
  std::unique_lock lock(p.mu);
  if (p.owner != owner) return;
  p.uses = Uses{};
  p.owner = nullptr;
}

actionFunc GetActionOutput(int key) {
  auto& p = published();
  std::shared_lock lock(p.mu);
  if (key == kOutputNotification) return {key, p.uses.notifications};
  if (key == kOutputReport) return {key, p.uses.reports};
  return {key, nullptr};
}

// ---- Data results ----

// The hand-off task of the engine's Queues and its queue.
struct HandOff {
  std::mutex mu;  // guards task, owner and held between runs of the task
  chan::Chan<msg::MsgPtr> queue{kHandOffCapacity};
  msg::MsgPtr held;  // taken from the queue by a task that stopped before sending it
  const void* owner = nullptr;
  chan::Task task;  // last: stopped and joined first
};

namespace {

std::string describe(const msg::Msg& m) {
  std::string data;
  for (const auto& [k, v] : m.DataMap) {
    if (!data.empty()) data += " ";
    data += k + ":" + platform::text::FormatValue(v);
  }
  return fmt::format("&{{Opcode:{} SrcID:{} DstID:{} DeviceID:{} DataMap:map[{}]}}", m.Opcode, m.SrcID, m.DstID,
                     m.GetCtxString(msg::kCtxDeviceID, ""), data);
}

}  // namespace

std::string RuleName(std::string_view trig_id) {
  auto store = Store();
  std::string name = store ? store->getTrigNameFromID(trig_id) : std::string();
  return name.empty() ? std::string(trig_id) : name;
}

void SendDataResult(const ActionDeps& deps, const DataResult& r) {
  msg::MsgPtr m = msg::GetMsg();
  m->Opcode = msg::kOpData;
  m->SrcID = msg::kSrcRuleAction;
  m->DstID = msg::kDstDataPath;
  rlog::Trace(2, r.traceKey, "Setting the message context");
  // Length is the size of the data map as the context is filled: the value is not in it yet.
  m->SetCtx(msg::kCtxLength, base::Value(static_cast<int64_t>(m->DataMap.size())));
  m->SetCtx(msg::kCtxIsValidRespCh, base::Value(false));
  m->SetCtx(msg::kCtxDataCollectorName, base::Value(kInternalCollector));
  const base::Time ts = base::Time::Now().UTC();
  m->SetCtx(msg::kCtxTimestamp, base::Value(ts));
  m->SetCtx(msg::kCtxDeviceID, base::Value(r.node));
  m->SetCtx(msg::kCtxIsUpdateDataToCache, base::Value(false));

  if (r.counter) m->DataMap[r.metric] = r.value;
  const bool normalise =
      r.counter || deps.devices == nullptr || deps.devices->GetDeviceByIDOrAlias(r.node) == nullptr;
  if (normalise) {
    // A refusal (a disabled device) is not looked at: the value is written all the same.
    if (deps.normalise) (void)deps.normalise(m.get());
  }
  if (!r.counter) m->DataMap[r.metric] = r.value;
  // The normaliser leaves the device's alias in DeviceID; any other kind of value keeps the node.
  if (auto it = m->CtxMap.find(msg::kCtxDeviceID); it == m->CtxMap.end() || !it->second.IsString()) {
    m->SetCtx(msg::kCtxDeviceID, base::Value(r.node));
  }
  processData(deps.cache, *m);
  rlog::Trace(2, r.traceKey, "Sending data to rulesengine input channel, {}", describe(*m));
  HandOffData(deps.queues, std::move(m), r.rule);
}

Queues::Queues() : handOff_(std::make_unique<HandOff>()) {}

Queues::~Queues() {
  std::lock_guard lock(handOff_->mu);
  handOff_->task = chan::Task();
}

HandOff& Queues::Results() { return *handOff_; }

void HandOffData(Queues* queues, msg::MsgPtr m, std::string_view rule) {
  if (m == nullptr) return;
  if (queues != nullptr && queues->Results().queue.TrySend(std::move(m))) return;
  std::string metrics;
  for (const auto& [name, value] : m->DataMap) metrics += (metrics.empty() ? "" : ",") + name;
  // Tied to the data-processing statistic: every drop counts.
  rlog::Error("rulesengine.processData",
              "Dropping data result {} of {} computed by rule {}: the rules engine's hand-off queue is full",
              metrics, m->GetCtxString(msg::kCtxDeviceID, "unknown"), rule.empty() ? "unknown" : rule);
}

void StartHandOff(Queues& queues, MsgChan& out, const void* owner) {
  HandOff& h = queues.Results();
  std::lock_guard lock(h.mu);
  h.task = chan::Task();  // stops and joins a running task first
  h.owner = owner;
  h.task = chan::Task::Start("rules-handoff", [&h, &out](std::stop_token stop) {
    // Only this task touches `held` while it runs; Start and Stop join it before they read it.
    while (!stop.stop_requested()) {
      msg::MsgPtr m = std::move(h.held);
      if (m == nullptr) {
        auto next = h.queue.Receive(stop);
        if (!next) return;
        m = std::move(*next);
      }
      if (!out.Send(std::move(m), stop)) {
        h.held = std::move(m);
        return;
      }
    }
  }, chan::kSmallStack);  // only moves messages from one queue to the other
}

void StopHandOff(Queues& queues, const void* owner) {
  HandOff& h = queues.Results();
  std::lock_guard lock(h.mu);
  if (h.owner != owner) return;
  h.task = chan::Task();
  h.owner = nullptr;
}

size_t HandOffPending(Queues& queues) { return queues.Results().queue.Len(); }

}  // namespace vaxo::rulesengine
