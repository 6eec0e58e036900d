// The data path from the normaliser through the transform engine to the rules engine's queue: readings of
// 100 registered devices with five metrics each go through PublishNormalized into the engine's input
// queue; a consumer drains the output queue. The argument is the number of Compute transforms per device
// (0: the engine only cleans, caches and forwards). The data cache is an in-memory stand-in that keeps the
// newest two values of each metric. items_per_second counts readings that came out of the engine.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "datacollectors/processor/processor.h"
#include "db/db.h"
#include "bench_datapath.h"
#include "devicemgr/handlers.h"
#include "devicemgr/registry.h"
#include "flags/flags.h"
#include "transforms/transforms.h"

namespace {

namespace base = vaxo::platform::base;
namespace msg = vaxo::msg;
namespace metric = vaxo::metric;
namespace transforms = vaxo::transforms;

// setUp registers dev-0 to dev-99, and the benchmark takes its device numbers modulo this count,
// so readings go only to registered devices.
constexpr int kDevices = 100;

// Keeps a pair per metric, newest value first and the one before it second. The mutex guards the
// map because readers and writers may be on different threads; values are handed out as copies
// made under the lock.
class LatestCache : public vaxo::types::MetricReadWriter {
 public:
  base::Result<std::vector<base::ValueMap>> ListMetrics(std::string_view, std::string_view, int64_t,
                                                        const std::vector<std::string>&) override {
    return std::vector<base::ValueMap>{};
  }
  base::Result<vaxo::types::NodeList> ListNodes(bool) override { return vaxo::types::NodeList{}; }
  base::Result<metric::Metric> ReadMetric(std::string_view node, std::string_view name) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(key(node, name));
    if (it == values_.end()) return base::Fail("metric not found");
    metric::Metric m;
    m.SetVal(it->second.first);
    return m;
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
  // Fails only for a metric that was never written. After a single write the entry exists but its
  // second half is still a default Any, and that is what is returned.
  base::Result<metric::Any> ReadPreviousMetric(std::string_view node, std::string_view name) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(key(node, name));
    if (it == values_.end()) return base::Fail("metric not found");
    return it->second.second;
  }
  void WriteData(const msg::Msg& m) override {
    const std::string node = m.GetCtxString(msg::kCtxDeviceID, "unknown");
    // put locks once per metric, not once per message, so a reader may see some of a reading's new
    // values beside older ones. Values are normalised here, while WriteMetric stores what it is
    // given.
    for (const auto& [name, v] : m.DataMap) put(node, name, metric::Normalize(metric::Any(v)));
  }
  base::Status WriteMetric(std::string_view node, std::string_view name, metric::Any v) override {
    put(node, name, std::move(v));
    return base::Ok();
  }
  base::Status WriteMetricWithTimestamp(std::string_view node, std::string_view name, metric::Any v,
                                        base::Time) override {
    return WriteMetric(node, name, std::move(v));
  }

 private:
  static std::string key(std::string_view node, std::string_view name) {
    std::string k;
    // The 2 is for the two slashes: node "dev-3" and name "temp" give "/dev-3/temp".
    k.reserve(node.size() + name.size() + 2);
    return k.append("/").append(node).append("/").append(name);
  }
  void put(std::string_view node, std::string_view name, metric::Any v) {
    std::lock_guard lock(mu_);
    auto& slot = values_[key(node, name)];
    // The old newest value must move to second before first is overwritten. Writing 21 and then 22
    // leaves first = 22 and second = 21.
    slot.second = std::move(slot.first);
    slot.first = std::move(v);
  }
  std::mutex mu_;
  std::unordered_map<std::string, std::pair<metric::Any, metric::Any>> values_;
};

// Lives for the whole process, so values written in one benchmark run are still there when the
// next one starts.
LatestCache cache;

void setUp() {
  // The initialiser of a function-local static runs once, so the database is opened and the
  // devices are added a single time however often the benchmark is called.
  static bool done = [] {
    static char dir[] = "/tmp/transforms_bench.XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    vaxo::flags::Get().AppDir = dir;
    if (!vaxo::db::Open(std::string(dir) + "/bench.dat")) std::abort();
    vaxo::bench::DataPath& path = vaxo::bench::OpenDataPath();
    for (int i = 0; i < kDevices; ++i) {
      // For the raw temp of 21.4567 the expression gives 70.62206, or 70.62 at two decimals.
      // temp_c and dew never arrive in a reading; they are declared for the results of the Compute
      // transforms.
      auto r = vaxo::devicemgr::HandleAddDevice(
          path.registry,
          R"({"deviceId":"dev-)" + std::to_string(i) +
          R"(","isEnabled":true,"metrics":{"temp":{"type":"number","expression":"value * 1.8 + 32","setPrecision":true,"precision":2},)"
          R"("hum":{"type":"number"},"on":{"type":"bool"},"state":{"type":"string"},"pressure":{"alias":"p","type":"number"},)"
          R"("temp_c":{"type":"number"},"dew":{"type":"number","setPrecision":true,"precision":1}}})");
      if (r.status != 201) std::abort();
    }
    return true;
  }();
  (void)done;
}

// Several values deliberately differ from their registered type: hum is text for a number, on is
// an integer for a bool and state is a number for a string. The normaliser therefore has
// conversions to do on each reading.
msg::MsgPtr reading(int device) {
  msg::MsgPtr m = msg::GetMsg();
  m->Opcode = msg::kOpData;
  m->CtxMap["DeviceID"] = "dev-" + std::to_string(device);
  m->DataMap["temp"] = 21.4567;
  m->DataMap["hum"] = "48.5";
  m->DataMap["on"] = int64_t{1};
  m->DataMap["state"] = 3.0;
  m->DataMap["pressure"] = 1013.25;
  return m;
}

void BM_ReadingsThroughTransforms(benchmark::State& state) {
  setUp();
  // The engine gets a plain pointer to this queue, so it is declared before the engine and
  // outlives it.
  transforms::MsgChan rules(64);
  auto made = transforms::NewTransforms({.cache = &cache,
                                         .out = &rules,
                                         .process_message = [](msg::Msg* m) {
                                           return vaxo::bench::OpenDataPath().normaliser.Process(m);
                                         },
                                         .process_metrics = [](std::string_view node, msg::ValueTable& data) {
                                           return vaxo::bench::OpenDataPath().normaliser.ProcessMetrics(node, data);
                                         }});
  if (!made) std::abort();
  auto engine = *made;
  std::vector<transforms::TransformConfig> stored;
  (void)engine->GetTransformsConfig(&stored);
  // The benchmark function runs more than once against the same database, so transforms left by an
  // earlier call are removed first; otherwise the run with argument 0 could start with some.
  for (const auto& tc : stored) (void)engine->Delete(tc.ID);
  const int per_device = static_cast<int>(state.range(0));
  for (int i = 0; i < kDevices && per_device > 0; ++i) {
    const std::string dev = "dev-" + std::to_string(i);
    // With temp at 70.62 and hum at 48.5, temp_c is (70.62 - 32) / 1.8, about 21.46, and dew is
    // that minus (100 - 48.5) / 5 = 10.3, about 11.16. The second expression reads the metric the
    // first one writes, so the two form a chain.
    const std::string exprs[2] = {"(metric('" + dev + "', 'temp') - 32) / 1.8",
                                  "metric('" + dev + "', 'temp_c') - (100 - metric('" + dev + "', 'hum')) / 5"};
    const char* names[2] = {"temp_c", "dew"};
    // The bound of 2 keeps k inside exprs and names, so a larger argument adds no further
    // transforms.
    for (int k = 0; k < per_device && k < 2; ++k) {
      auto id = engine->AddTransform("", "compute",
                                     R"({"name":"b","expression":")" + exprs[k] + R"(","nodeID":")" + dev +
                                         R"(","metric":")" + names[k] + R"("})");
      if (!id) std::abort();
    }
  }
  std::atomic<int64_t> received{0};
  std::jthread consumer([&] {
    // Receive yields nothing once the queue is closed and empty, which ends the thread. Without
    // the Close at the end, the jthread destructor would wait in its join for ever.
    while (rules.Receive()) {
      received.fetch_add(1);
    }
  });
  // Publishes into the engine's own input queue, so a reading passes the normaliser first and the
  // transforms after it.
  auto publisher = vaxo::bench::OpenDataPath().On(&engine->InCh());
  int i = 0;
  for (auto _ : state) {
    // Devices take turns: reading 0 goes to dev-0, reading 99 to dev-99 and reading 100 to dev-0
    // again.
    msg::MsgPtr m = reading(i++ % kDevices);
    if (!publisher->PublishNormalized(std::move(m), false)) {
      state.SkipWithError("refused");
      break;
    }
  }
  // The readings still queued belong to the measured run.
  while (received.load() < state.iterations()) std::this_thread::yield();
  // The engine is closed before its output queue because it is the one that sends into it; closing
  // the queue afterwards releases the consumer.
  engine->Close();
  rules.Close();
  state.SetItemsProcessed(state.iterations());
}
// Argument 0 is the baseline and 2 adds 200 transforms over the 100 devices, so the gap between
// the two is their cost. Real time is used because much of the work happens off this thread.
BENCHMARK(BM_ReadingsThroughTransforms)->Arg(0)->Arg(2)->UseRealTime();

}  // namespace
