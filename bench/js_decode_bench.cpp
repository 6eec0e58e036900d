// Calls per second of a five-line decoder through ExecuteScript, as the JavaScript-decoded route makes
// them (a context of two entries, the body as text, a 90-second limit with its watchdog), and the
// memory one loaded decoder holds (its interpreter's heap, reported as the counter heap_bytes).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "datacollectors/javascriptmanager/javascriptmanager.h"

namespace base = vaxo::platform::base;
namespace jsm = vaxo::datacollectors::javascriptmanager;

namespace {

void BM_ExecuteScript(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("js-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "csvtemp.js") << R"(function decode(context, msg) {
  var p = msg.split(",");
  var t = parseFloat(p[1]);
  return {nodeID: p[0], timestamp: context.timestamp, metrics: {t: {value: t, ptype: "float64", precision: 1}}};
})";
  auto decoders = std::make_shared<jsm::JSManager>(dir.string());
  decoders->Init();
  const base::ValueMap context{{"timestamp", base::Value(int64_t{1714567500})},
                               {"source_ip", base::Value("192.168.1.20")}};
  const base::Value body("room1,21.57");
  auto ctx = vaxo::platform::chan::Context::Background();
  if (auto first = jsm::ExecuteScript(decoders.get(), ctx, "csvtemp", context, body, 90); !first) {
    state.SkipWithError(first.error().what());
    return;
  }
  for (auto _ : state) {
    auto out = jsm::ExecuteScript(decoders.get(), ctx, "csvtemp", context, body, 90);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["heap_bytes"] = static_cast<double>(decoders->Get("csvtemp")->vm->MemoryUsed());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ExecuteScript);

}  // namespace
