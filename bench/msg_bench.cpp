// Taking messages from the pool and returning them, alone and from several threads at once.
#include <benchmark/benchmark.h>

#include "msg/msg.h"

namespace {

void BM_GetPutMsg(benchmark::State& state) {
  for (auto _ : state) {
    vaxo::msg::MsgPtr m = vaxo::msg::GetMsg();
    benchmark::DoNotOptimize(m);
    vaxo::msg::PutMsg(std::move(m));
  }
}
BENCHMARK(BM_GetPutMsg)->ThreadRange(1, 4);

// A typical reading: a device, a timestamp and three metrics, then back to the pool.
void BM_FillAndReturnMsg(benchmark::State& state) {
  auto ts = vaxo::platform::base::Time::Now();
  for (auto _ : state) {
    vaxo::msg::MsgPtr m = vaxo::msg::GetMsg();
    m->Opcode = vaxo::msg::kOpData;
    m->CtxMap["DeviceID"] = "boiler1";
    m->CtxMap["Timestamp"] = ts;
    m->DataMap["temperature"] = 21.5;
    m->DataMap["pressure"] = 1.013;
    m->DataMap["on"] = true;
    vaxo::msg::PutMsg(std::move(m));
  }
}
BENCHMARK(BM_FillAndReturnMsg);

}  // namespace
