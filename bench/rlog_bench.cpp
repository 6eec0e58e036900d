// Cost of the logging calls on the paths the server takes most: a Trace below the debug level (called on
// nearly every path), a written error, and a repeated error under a tag tied to a statistic.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/base/error.h"
#include "rlog/rlog.h"

namespace rlog = vaxo::rlog;

namespace {

// Destinations that take the line and drop it, so only the facility's own work is measured.
void Setup(bool debug) {
  rlog::Initialize({.console = false});
  auto drop = [](std::string_view line) -> vaxo::platform::base::Status {
    benchmark::DoNotOptimize(line.data());
    return {};
  };
  rlog::SetTraceRecordWriter(drop);
  rlog::SetEventStoreWriter(drop);
  rlog::SetNotificationWriter(drop);
  rlog::SetErrorLogWriter(drop);
  rlog::SetDebug(debug);
  rlog::SetDebugLevel(7);
}

void BM_TraceSkipped(benchmark::State& state) {
  if (state.thread_index() == 0) Setup(false);
  std::string node = "boiler1";
  for (auto _ : state) rlog::Trace(3, "processor.Process", "node {} value {}", node, 21.5);
}
BENCHMARK(BM_TraceSkipped)->Threads(1)->Threads(4);

void BM_TraceWritten(benchmark::State& state) {
  if (state.thread_index() == 0) Setup(true);
  std::string node = "boiler1";
  for (auto _ : state) rlog::Trace(7, "processor.Process", "node {} value {}", node, 21.5);
}
BENCHMARK(BM_TraceWritten)->Threads(1)->Threads(4);

void BM_ErrorWritten(benchmark::State& state) {
  if (state.thread_index() == 0) Setup(false);
  vaxo::platform::base::Error err("connection refused");
  for (auto _ : state) rlog::Error("webm.Start", "listen failed: {}", err);
}
BENCHMARK(BM_ErrorWritten)->Threads(1)->Threads(4);

void BM_ErrorRepeatedUnderStatistic(benchmark::State& state) {
  if (state.thread_index() == 0) Setup(false);
  for (auto _ : state) rlog::Error("codec.execute", "codec failed for {}", "dev1");
}
BENCHMARK(BM_ErrorRepeatedUnderStatistic)->Threads(1)->Threads(4);

}  // namespace
