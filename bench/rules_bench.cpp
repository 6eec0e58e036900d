// Readings through the rules engine: 100 rules over ten devices, so each reading selects and evaluates 10
// of them, each true and with one action. Readings go into the engine's input queue from this thread and
// the real receive loop evaluates them; the actions do nothing but count. items_per_second counts readings;
// the counter "runs_per_reading" shows how many of the 10 actions per reading ran (the rest were dropped
// because a rule's worker was still busy). The data cache is a stand-in that keeps nothing.
//
// BM_SetMetricFirings runs a set-metric action whose value is an expression once per iteration on this
// one thread, as a rule worker does on every firing: evaluate over the firing's snapshot, build the data
// message, cache it (the stand-in) and hand it to the engine, whose receive loop takes it. The counter
// "peak_rss_kb" is the process's peak resident memory.
//
// Closing note (release build on a shared 8-core x86-64 machine under a load of about 30; the engine's
// receive loop and the hand-off task take the results): BM_SetMetricFirings ran 167,000 firings/s with
// the whole process pinned to one core (taskset -c 0) and 200,000/s unpinned, against the aim of 10,000/s
// on one core; peak resident memory 11 MB.
//
// BM_ReadingsThatSelectNoRule (five metrics per reading, pinned to one core, load about 5): 3.5 us per
// reading while every reading went through the context and a locked lookup per path; 0.83 us once the
// loop checks the reading's paths against the store's index of rule paths first.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "db/db.h"
#include "msg/msg.h"
#include "rulesengine/action.h"
#include "rulesengine/action_frame.h"
#include "rulesengine/actions/kinds.h"
#include "rulesengine/dcparams.h"
#include "rulesengine/engine.h"
#include "rulesengine/rulesengine.h"
#include "scheduler/scheduler.h"

namespace {

namespace base = vaxo::platform::base;
namespace msg = vaxo::msg;
namespace metric = vaxo::metric;
namespace re = vaxo::rulesengine;

constexpr int kDevices = 10;
constexpr int kRules = 100;
constexpr int64_t kKind = 2;

std::atomic<int64_t> g_runs{0};

class CountAction : public re::ActionFunc {
 public:
  base::Status Delete() override { return base::Ok(); }
  re::TriggerActionChan* InCh() override { return nullptr; }
  base::Status Init(std::string_view, re::ActionCacheEntry&) override { return base::Ok(); }
  base::Status Reset() override { return base::Ok(); }
  base::Status Run(std::string_view, re::ActionCacheEntry&, re::dcParameters&) override {
    g_runs.fetch_add(1, std::memory_order_relaxed);
    return base::Ok();
  }
  base::Status Start() override { return base::Ok(); }
  base::Status Stop() override { return base::Ok(); }
};

class NoCache : public vaxo::types::MetricReadWriter {
 public:
  base::Result<std::vector<base::ValueMap>> ListMetrics(std::string_view, std::string_view, int64_t,
                                                        const std::vector<std::string>&) override {
    return std::vector<base::ValueMap>{};
  }
  base::Result<vaxo::types::NodeList> ListNodes(bool) override { return vaxo::types::NodeList{}; }
  base::Result<metric::Metric> ReadMetric(std::string_view, std::string_view) override {
    return base::Fail("metric not found");
  }
  base::Result<vaxo::rulesengine::reportgen::pkg::types::TimeSeriesData> ReadMetricsHistory(
      std::string_view, const std::vector<std::string>&, int64_t, int64_t, bool) override {
    return base::Fail("none");
  }
  base::Result<vaxo::rulesengine::reportgen::pkg::types::TimeSeriesData> ReadMetricsHistoryPaginated(
      std::string_view, const std::vector<std::string>&, int64_t, int64_t, int64_t, std::optional<int64_t>,
      bool) override {
    return base::Fail("none");
  }
  base::Result<metric::Any> ReadPreviousMetric(std::string_view, std::string_view) override {
    return base::Fail("metric not found");
  }
  void WriteData(const msg::Msg&) override {}
  base::Status WriteMetric(std::string_view, std::string_view, metric::Any) override { return base::Ok(); }
  base::Status WriteMetricWithTimestamp(std::string_view, std::string_view, metric::Any, base::Time) override {
    return base::Ok();
  }
};

NoCache cache;
// The engine's queues, as start-up makes them before any producer; kept to the end of the process.
re::Queues* queues = nullptr;

void setUp() {
  static bool done = [] {
    static char dir[] = "/tmp/rules_bench.XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    if (!vaxo::db::Open(std::string(dir) + "/bench.dat")) std::abort();
    vaxo::scheduler::Init();
    queues = new re::Queues();
    static const re::ActionKind kinds[] = {
        {kKind, "count", [](const re::ActionDeps&) { return std::make_shared<CountAction>(); }}};
    re::RuleStoreOptions o;
    o.kinds = kinds;
    o.actions = {.queues = queues, .cache = &cache};
    o.recordedVersion = "4.0.1";
    o.cleanupPause = base::Duration{};
    if (!re::Initialize(false, o)) std::abort();
    auto store = re::Store();
    for (int i = 0; i < kRules; ++i) {
      re::TriggerRecT t;
      t.Name = "rule-" + std::to_string(i);
      // Rule i watches device i % 10; the conditions differ so that each is its own work.
      t.Condition = "[/dev-" + std::to_string(i % kDevices) + "/v] > " + std::to_string(-i) + " && [/dev-" +
                    std::to_string(i % kDevices) + "/state] == 'on'";
      t.IsEn = true;
      t.IsConditionValid = true;
      auto id = store->AddTrigger(t);
      if (!id) std::abort();
      auto action = store->AddAction("action-" + std::to_string(i), kKind, "{}", false, "");
      if (!action || !store->AddActionToTrigger(*action, *id)) std::abort();
    }
    if (!re::Start(*queues, {.uses = {.cache = &cache}})) std::abort();
    return true;
  }();
  (void)done;
}

void BM_ReadingsThroughTheEngine(benchmark::State& state) {
  setUp();
  const int64_t runs_before = g_runs.load();
  int64_t sent = 0;
  for (auto _ : state) {
    msg::MsgPtr m = msg::GetMsg();
    m->Opcode = msg::kOpData;
    m->CtxMap["DeviceID"] = base::Value("dev-" + std::to_string(sent % kDevices));
    m->CtxMap["IsUpdateDataToCache"] = base::Value(false);
    m->DataMap["v"] = base::Value(static_cast<double>(sent));
    m->DataMap["state"] = base::Value("on");
    if (!queues->Input().Send(std::move(m))) std::abort();
    ++sent;
  }
  // Let the engine finish what is queued before the figures are read.
  while (queues->Input().Len() > 0) std::this_thread::yield();
  int64_t last = -1;
  while (g_runs.load() != last) {
    last = g_runs.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  state.SetItemsProcessed(sent);
  state.counters["runs_per_reading"] =
      sent > 0 ? static_cast<double>(g_runs.load() - runs_before) / static_cast<double>(sent) : 0;
}
BENCHMARK(BM_ReadingsThroughTheEngine)->UseRealTime()->MinTime(2.0);

// The same 100 rules, but readings of devices and metrics that none of them names, as when a server
// with a few rules takes in the readings of many other devices. Each reading is made, evaluated on this
// thread as the receive loop evaluates it, and returned to the pool: the time is what one reading that
// selects no rule costs the loop, plus making it.
void BM_ReadingsThatSelectNoRule(benchmark::State& state) {
  setUp();
  auto engine = re::Current();
  int64_t sent = 0;
  for (auto _ : state) {
    msg::MsgPtr m = msg::GetMsg();
    m->Opcode = msg::kOpData;
    m->CtxMap["DeviceID"] = base::Value("meter-" + std::to_string(sent % 100));
    m->CtxMap["IsUpdateDataToCache"] = base::Value(false);
    for (const char* name : {"temperature", "humidity", "pressure", "voltage", "current"}) {
      m->DataMap[name] = base::Value(static_cast<double>(sent));
    }
    engine->processDataMsg(std::move(m));
    ++sent;
  }
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_ReadingsThatSelectNoRule)->UseRealTime()->MinTime(2.0);

void BM_SetMetricFirings(benchmark::State& state) {
  setUp();
  re::ActionCacheEntry entry;
  entry.Name = "double";
  auto action = re::NewAction(re::actions::Kinds(), {.queues = queues, .cache = &cache},
                              re::actions::kKindSetMetric,
                              R"({"nodeID":"out","metricName":"double","datatype":"number","rhs":"expr://v * 2"})",
                              entry);
  if (!action) std::abort();
  re::dcParameters params(&cache);
  params.SetContext(re::kKeyTargetID, base::Value("dev-0"));
  params.SetContext(re::kKeyCurrentResult, base::Value(true));
  params.SetContext("/dev-0/v", base::Value(21.0));
  params.SetContext("v", base::Value(21.0));
  params.SetContext("/*/v", base::Value(21.0));
  int64_t fired = 0;
  for (auto _ : state) {
    if (!(*action)->Run("rule", entry, params)) std::abort();
    ++fired;
    // Keep the hand-off queue from overflowing (a full queue drops results, which is not the path measured).
    while (re::HandOffPending(*queues) > re::kHandOffCapacity / 2) std::this_thread::yield();
  }
  while (re::HandOffPending(*queues) > 0 || queues->Input().Len() > 0) std::this_thread::yield();
  state.SetItemsProcessed(fired);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_kb"] = static_cast<double>(usage.ru_maxrss);
}
BENCHMARK(BM_SetMetricFirings)->UseRealTime()->MinTime(2.0);

}  // namespace
