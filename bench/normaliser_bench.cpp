// The normaliser: readings of 100 registered devices with five metrics each (an alias, type conversions,
// an expression with precision), normalised in place and through PublishNormalized into a queue that a
// consumer drains. items_per_second counts readings (one message of five metrics each).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <thread>

#include "datacollectors/processor/processor.h"
#include "db/db.h"
#include "bench_datapath.h"
#include "devicemgr/handlers.h"
#include "devicemgr/registry.h"
#include "flags/flags.h"
#include "platform/chan/chan.h"

namespace {

namespace processor = vaxo::datacollectors::processor;
namespace msg = vaxo::msg;

constexpr int kDevices = 100;

// One database and registry for the whole run, in a temporary folder.
void setUp() {
  static bool done = [] {
    static char dir[] = "/tmp/normaliser_bench.XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    vaxo::flags::Get().AppDir = dir;
    if (!vaxo::db::Open(std::string(dir) + "/bench.dat")) std::abort();
    vaxo::bench::DataPath& path = vaxo::bench::OpenDataPath();
    for (int i = 0; i < kDevices; ++i) {
      auto r = vaxo::devicemgr::HandleAddDevice(
          path.registry,
          R"({"deviceId":"dev-)" + std::to_string(i) +
          R"(","isEnabled":true,"metrics":{"temp":{"type":"number","expression":"value * 1.8 + 32","setPrecision":true,"precision":2},)"
          R"("hum":{"type":"number"},"on":{"type":"bool"},"state":{"type":"string"},"pressure":{"alias":"p","type":"number"}}})");
      if (r.status != 201) std::abort();
    }
    return true;
  }();
  (void)done;
}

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

void BM_Process(benchmark::State& state) {
  setUp();
  const processor::Normaliser& normaliser = vaxo::bench::OpenDataPath().normaliser;
  int i = static_cast<int>(state.thread_index()) * 7;
  for (auto _ : state) {
    msg::MsgPtr m = reading(i++ % kDevices);
    if (!normaliser.Process(m.get())) state.SkipWithError("refused");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Process)->ThreadRange(1, 4)->UseRealTime();

void BM_PublishNormalized(benchmark::State& state) {
  setUp();
  vaxo::platform::chan::Chan<msg::MsgPtr> queue(64);
  std::jthread consumer([&queue] {
    while (queue.Receive()) {
    }
  });
  auto publisher = vaxo::bench::OpenDataPath().On(&queue);
  int i = 0;
  for (auto _ : state) {
    msg::MsgPtr m = reading(i++ % kDevices);
    if (!publisher->PublishNormalized(std::move(m), false)) {
      state.SkipWithError("refused");
    }
  }
  queue.Close();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishNormalized)->UseRealTime();

}  // namespace
