// Throughput of a channel between one producer and one consumer thread, by capacity (0 is the
// rendezvous channel, for comparison).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <thread>

#include "platform/chan/chan.h"

namespace {

using vaxo::platform::chan::Chan;

template <typename T, typename Make>
void OneToOne(benchmark::State& state, Make make) {
  Chan<T> ch(static_cast<size_t>(state.range(0)));
  std::jthread producer([&](std::stop_token stop) {
    while (ch.Send(make(), stop)) {
    }
  });
  for (auto _ : state) {
    auto v = ch.Receive();
    benchmark::DoNotOptimize(v);
  }
  producer.request_stop();
  ch.Close();
  state.SetItemsProcessed(state.iterations());
}

void BM_OneToOneInt(benchmark::State& state) {
  int64_t i = 0;
  OneToOne<int64_t>(state, [&] { return i++; });
}

// A pointer-sized owned message, as the data path passes pooled messages.
void BM_OneToOneOwnedPointer(benchmark::State& state) {
  OneToOne<std::unique_ptr<int64_t>>(state, [] { return std::make_unique<int64_t>(1); });
}

}  // namespace

BENCHMARK(BM_OneToOneInt)->Arg(0)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();
BENCHMARK(BM_OneToOneOwnedPointer)->Arg(64)->UseRealTime();
