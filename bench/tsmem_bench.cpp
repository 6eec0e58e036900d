// The time-series write path end to end: values handed to the disk writer's Write until they are in
// closed hour files (Close included), on one source and spread over 1,000 sources, with the settings the
// server's storage gives the writer: the default queue of 10,000, flush every 100 ms, sync every 500 ms or
// 500 lines per file, a writer lane for every two cores (1 to 4), and a 10 s wait for room in the queue
// (the library's own default, 10 ms, drops a value whenever a sync holds the writer up that long).
// Counters: values per second, values refused for a full queue, and the process's peak resident memory.
// Pin to one core (taskset -c 0) to see what one core of the board sustains.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/chan/pool.h"
#include "tsmem/internal/disk/logger.h"

namespace disk = vaxo::tsmem::internal::disk;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAttribute = "temperature";
constexpr std::string_view kUnits = "C";

int64_t NowMilli() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Peak resident set of the process so far, in kB (VmHWM).
double PeakRSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmHWM:") {
      double kb = 0;
      in >> kb;
      return kb;
    }
    std::getline(in, key);
  }
  return 0;
}

void WriteToClosedFiles(benchmark::State& state) {
  const int sources = static_cast<int>(state.range(0));
  const int values = static_cast<int>(state.range(1));
  std::vector<std::string> names;
  for (int i = 0; i < sources; ++i) names.push_back("sensor-" + std::to_string(i));

  uint64_t dropped = 0, written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = (fs::temp_directory_path() / "tsmem-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
      state.SkipWithError("mkdtemp failed");
      return;
    }
    auto logger = disk::New({disk::WithBaseDir(dir), disk::WithErrorLogger(std::make_shared<vaxo::tsmem::StderrLog>()),
                             disk::WithWriterLanes(static_cast<int>(vaxo::platform::chan::LanesForCores())),
                             disk::WithWriteTimeout(vaxo::platform::base::Duration::Seconds(10))});
    if (!logger) {
      state.SkipWithError(logger.error().Text().c_str());
      return;
    }
    state.ResumeTiming();

    int64_t ts = NowMilli();
    for (int i = 0; i < values; ++i) {
      if ((i & 1023) == 0) ts = NowMilli();
      disk::RecordPtr r = (*logger)->AcquireRecord();
      r->Timestamp = ts;
      r->Source = names[static_cast<size_t>(i % sources)];
      r->Attribute.append(kAttribute);  // a pooled record comes back empty
      r->Units.append(kUnits);
      r->SetFloat64(20.0 + (i % 1000) * 0.01);
      if (!(*logger)->Write(std::move(r))) ++dropped;
    }
    (*logger)->Close();

    state.PauseTiming();
    written += (*logger)->GetMetrics().Snapshot().RecordsWritten;
    logger->reset();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["values_per_s"] = benchmark::Counter(static_cast<double>(written), benchmark::Counter::kIsRate);
  state.counters["dropped"] = static_cast<double>(dropped);
  state.counters["peak_rss_kB"] = PeakRSSKiB();
}

BENCHMARK(WriteToClosedFiles)
    ->ArgNames({"sources", "values"})
    ->Args({1, 1000000})
    ->Args({1000, 1000000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
