// The whole road of one reading into history: readings of 100 registered devices with five metrics each
// go through PublishNormalized into the transform engine, which caches every message in the live data
// cache; the cache writes each value through the storage adapter into the hour files. One run publishes
// kReadings readings, waits until the engine has handed on the last one, and stops the cache, which
// flushes the store's files; all of it is timed. items_per_second counts readings. A first argument 0 runs
// the cache without a history store (its folder cannot be made), to show what the store costs; the second
// is the number of Compute transforms per device; the third the number of publishing threads, each with
// devices of its own (the server's producers are its HTTP workers and collectors: the normaliser runs on
// them); the fourth the number of transform workers (0: as the server sizes it from the cores, see
// Transforms::WorkersForCores). With history, "missing" counts the values that did not reach an hour file
// (0 when nothing was dropped). cpu_us_per_reading is the CPU time of every thread of the process over the
// run, per reading; the other *_us_per_reading counters split it by stage.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "datacache/datacache.h"
#include "datacache/history/queue.h"
#include "datacollectors/processor/processor.h"
#include "db/db.h"
#include "bench_datapath.h"
#include "devicemgr/handlers.h"
#include "devicemgr/registry.h"
#include "flags/flags.h"
#include "transforms/transforms.h"

namespace {

namespace msg = vaxo::msg;
namespace transforms = vaxo::transforms;

constexpr int kDevices = 100;
constexpr int64_t kReadings = 500000;

// Under $TMPDIR when set (TMPDIR=/dev/shm measures the path without the disk), else /tmp; removed at exit.
std::string dir;

void removeDir() {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// CPU seconds used so far by this process's threads named `name` (user + system time).
double threadCPUSeconds(const std::string& name) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string c;
    std::getline(comm, c);
    if (c != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the ")" that ends the name: state is field 3, utime 14, stime 15.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    total += static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return total;
}

// CPU seconds used so far by the calling thread.
double ownCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds used so far by the whole process, every thread included.
double processCPUSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

void setUp() {
  static bool done = false;
  if (done) return;
  done = true;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/datapath_bench.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  dir = pattern;
  std::atexit(removeDir);
  vaxo::flags::Get().AppDir = dir;
  vaxo::flags::Get().DataDir = dir;
  if (!vaxo::db::Open(dir + "/bench.dat")) std::abort();
  vaxo::bench::DataPath& path = vaxo::bench::OpenDataPath();
  for (int i = 0; i < kDevices; ++i) {
    auto r = vaxo::devicemgr::HandleAddDevice(
        path.registry,
        R"({"deviceId":"dev-)" + std::to_string(i) +
        R"(","isEnabled":true,"metrics":{"temp":{"type":"number","setPrecision":true,"precision":2},)"
        R"("hum":{"type":"number"},"on":{"type":"bool"},"state":{"type":"string"},"pressure":{"alias":"p","type":"number"}}})");
    if (r.status != 201) std::abort();
  }
}

msg::MsgPtr reading(int device, int n) {
  msg::MsgPtr m = msg::GetMsg();
  m->Opcode = msg::kOpData;
  m->CtxMap["DeviceID"] = "dev-" + std::to_string(device);
  m->DataMap["temp"] = 21.4567 + (n % 10);
  m->DataMap["hum"] = "48.5";
  m->DataMap["on"] = int64_t{1};
  m->DataMap["state"] = 3.0;
  m->DataMap["pressure"] = 1013.25;
  return m;
}

// Lines of the hour files below `root`, headers left out.
int64_t hourFileLines(const std::string& root) {
  int64_t lines = 0;
  std::error_code ec;
  for (const auto& f : std::filesystem::recursive_directory_iterator(root, ec)) {
    if (!f.is_regular_file() || f.path().extension() != ".csv") continue;
    std::ifstream in(f.path());
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("timestamp,")) ++lines;
    }
  }
  return lines;
}

void BM_ReadingsIntoHourFiles(benchmark::State& state) {
  setUp();
  const bool history = state.range(0) != 0;
  vaxo::flags::Get().DataDir = history ? dir : "/proc/no-such-folder";
  int64_t missing = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    std::filesystem::remove_all(dir + "/metrics", ec);
    state.ResumeTiming();
    const double cpuAtStart = processCPUSeconds();
    const auto& values = vaxo::flags::Get();
    auto owned = std::make_shared<vaxo::datacache::DataCache>(
        vaxo::datacache::history::Open(values.DataDir + "/metrics", values.Storage));
    auto* cache = owned.get();
    transforms::MsgChan rules(64);
    auto made = transforms::NewTransforms({.cache = cache,
                                           .out = &rules,
                                           .process_message = [](msg::Msg* m) {
                                             return vaxo::bench::OpenDataPath().normaliser.Process(m);
                                           },
                                           .process_metrics = [](std::string_view node, msg::ValueTable& data) {
                                             return vaxo::bench::OpenDataPath().normaliser.ProcessMetrics(node, data);
                                           }},
                                          static_cast<size_t>(state.range(3)));
    if (!made) std::abort();
    auto engine = *made;
    // The second argument: Compute transforms per device (0 or 2); their results go the same way.
    std::vector<transforms::TransformConfig> stored;
    (void)engine->GetTransformsConfig(&stored);
    for (const auto& tc : stored) (void)engine->Delete(tc.ID);
    for (int i = 0; i < kDevices && state.range(1) > 0; ++i) {
      const std::string dev = "dev-" + std::to_string(i);
      const std::string exprs[2] = {"(metric('" + dev + "', 'temp') - 32) / 1.8",
                                    "metric('" + dev + "', 'temp_c') - (100 - metric('" + dev + "', 'hum')) / 5"};
      const char* names[2] = {"temp_c", "dew"};
      for (int k = 0; k < state.range(1) && k < 2; ++k) {
        auto id = engine->AddTransform("", "compute",
                                       R"({"name":"b","expression":")" + exprs[k] + R"(","nodeID":")" + dev +
                                           R"(","metric":")" + names[k] + R"("})");
        if (!id) std::abort();
      }
    }
    std::atomic<int64_t> received{0};
    std::atomic<int64_t> consumeNanos{0};
    std::jthread consumer([&] {
      const double start = ownCPUSeconds();
      // Takes what is queued in one go, as the rules engine does, and lets the messages go.
      std::vector<msg::MsgPtr> got;
      while (rules.ReceiveMany(&got, 64) > 0) {
        const auto n = static_cast<int64_t>(got.size());
        got.clear();
        if (received.fetch_add(n) + n == kReadings) consumeNanos = static_cast<int64_t>((ownCPUSeconds() - start) * 1e9);
      }
    });
    const int producers = static_cast<int>(state.range(2));
    auto publisher = vaxo::bench::OpenDataPath().On(&engine->InCh());
    std::atomic<bool> refused{false};
    std::atomic<int64_t> publishNanos{0};
    std::vector<std::jthread> publishing;
    for (int p = 0; p < producers; ++p) {
      publishing.emplace_back([&, p] {
        const double start = ownCPUSeconds();
        // Publisher p sends the readings of the devices d with d % producers == p, in the one-thread order.
        for (int64_t i = p; i < kReadings; i += producers) {
          msg::MsgPtr m = reading(static_cast<int>(i % kDevices), static_cast<int>(i));
          if (!publisher->PublishNormalized(std::move(m), false)) {
            refused = true;
            break;
          }
        }
        publishNanos.fetch_add(static_cast<int64_t>((ownCPUSeconds() - start) * 1e9));
      });
    }
    publishing.clear();
    if (refused) state.SkipWithError("refused");
    // Looks now and then rather than spinning: the waiting thread must not take a core from the data path.
    while (!refused && received.load() < kReadings) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // CPU time per reading of the transform workers (all of them together), of the task that feeds them,
    // of the cache's history task and of the disk writer.
    state.counters["worker_us_per_reading"] = threadCPUSeconds("transforms") * 1e6 / kReadings;
    // With several workers, the task that hands the messages to them.
    state.counters["dispatch_us_per_reading"] = threadCPUSeconds("transforms-in") * 1e6 / kReadings;
    state.counters["writer_us_per_reading"] = threadCPUSeconds("tsmem-writer") * 1e6 / kReadings;
    state.counters["history_us_per_reading"] = threadCPUSeconds("history") * 1e6 / kReadings;
    // The publishing threads: making each reading and normalising it (PublishNormalized) on the producer.
    state.counters["publish_us_per_reading"] = static_cast<double>(publishNanos.load()) * 1e-3 / kReadings;
    // The reader of the engine's output (the rules engine's place), up to the last reading.
    state.counters["consume_us_per_reading"] = static_cast<double>(consumeNanos.load()) * 1e-3 / kReadings;
    cache->Stop();
    engine->Close();
    rules.Close();
    // Every thread of the process, from the cache's start to its stop (which writes out the hour files).
    state.counters["cpu_us_per_reading"] = (processCPUSeconds() - cpuAtStart) * 1e6 / kReadings;
    if (history) {
      // Every reading carries five values, and each transform adds one: each is a line of an hour file.
      state.PauseTiming();
      missing += kReadings * (5 + state.range(1)) - hourFileLines(dir + "/metrics");
      state.ResumeTiming();
    }
  }
  if (history) state.counters["missing"] = static_cast<double>(missing);
  state.counters["workers"] = static_cast<double>(state.range(3) > 0 ? static_cast<size_t>(state.range(3))
                                                                      : transforms::Transforms::WorkersForCores());
  state.SetItemsProcessed(state.iterations() * kReadings);
}
BENCHMARK(BM_ReadingsIntoHourFiles)
    ->Args({1, 0, 1, 0})
    ->Args({1, 0, 4, 0})
    ->Args({1, 2, 1, 0})
    ->Args({1, 2, 4, 0})
    ->Args({0, 0, 4, 0})
    ->Args({1, 2, 1, 1})
    ->Args({1, 2, 4, 1})
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
