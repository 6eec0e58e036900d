// The time-series read path and the compression of closed hours.
//
//   QueryOneSource      one day of one source at one value per second (86,400 values), read back with the
//                       store's Query (typed, sorted); from plain hour files and from compressed ones.
//   StreamOneSource     the same day through the store's Stream (typed, file order).
//   QueryEachOf100      one day of 100 sources, compressed, read back with one Query per source, as the
//                       history reads do (8,640,000 values).
//   StreamAll100        the same 100 sources through one Stream.
//   CompressHour        one hour file of one source at one value per second (3,600 lines) compressed by a
//                       compression pass; counters: the compressed size over the original, bytes per second.
// Counters: values per second read back, and the process's peak resident memory (kB).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tsmem/internal/disk/compression.h"
#include "tsmem/internal/disk/fs.h"
#include "tsmem/internal/disk/gzip.h"
#include "tsmem/internal/disk/layout.h"
#include "tsmem/store.h"

namespace disk = vaxo::tsmem::internal::disk;
namespace tsmem = vaxo::tsmem;
namespace fs = std::filesystem;
namespace base = vaxo::platform::base;
namespace chan = vaxo::platform::chan;

namespace {

// Yesterday's midnight UTC: a closed day that the retention keeps.
const int64_t kDay = [] {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  return (now / 86400000 - 1) * 86400000;
}();
constexpr std::string_view kHead = "timestamp,source,attribute,value,datatype,semantic_type,units,metadata\n";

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

std::string MakeTemp() {
  std::string dir = (fs::temp_directory_path() / "tsmem-query-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return {};
  return dir;
}

// One hour of one source at one value per second, as the writer lays it out.
std::string HourBody(std::string_view source, int64_t hour_start) {
  std::string body(kHead);
  body.reserve(3600 * 48);
  for (int s = 0; s < 3600; ++s) {
    const double v = 20.0 + static_cast<double>((s * 37) % 500) / 100.0;
    body += fmt::format("{},{},temperature,{},float64,,,\n", hour_start + s * 1000LL, source, v);
  }
  return body;
}

// Writes one day of `sources` sources below `dir`, plain or compressed.
void MakeDay(const std::string& dir, int sources, bool compressed) {
  for (int i = 0; i < sources; ++i) {
    const std::string source = fmt::format("sensor-{:03}", i);
    const std::string folder = disk::buildDayDir(dir, kDay) + "/" + source;
    fs::create_directories(folder);
    for (int h = 0; h < 24; ++h) {
      const std::string body = HourBody(source, kDay + h * 3600000LL);
      const std::string path = fmt::format("{}/{:02}.csv{}", folder, h, compressed ? ".gz" : "");
      auto f = disk::OSFileSystem()->Create(path, 0644);
      if (!f) continue;
      if (compressed) {
        auto gz = disk::gzipWriter::New(**f, 1);
        (void)(*gz)->Write(body);
        (void)(*gz)->Finish();
      } else {
        (void)(*f)->Write(body);
      }
      (void)(*f)->Close();
    }
  }
}

// A day fixture made once per process and kept for every benchmark that reads it.
struct DayFixture {
  std::string dir;
  std::unique_ptr<tsmem::Store> store;
  DayFixture(int sources, bool compressed) {
    dir = MakeTemp();
    MakeDay(dir + "/metrics", sources, compressed);
    auto s = tsmem::Open({tsmem::WithDataDir(dir + "/metrics"), tsmem::WithCompressionEnabled(false)});
    if (s) store = std::move(*s);
  }
  ~DayFixture() {
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

DayFixture& OneSource(bool compressed) {
  static DayFixture plain(1, false);
  static DayFixture gz(1, true);
  return compressed ? gz : plain;
}

DayFixture& HundredSources() {
  static DayFixture f(100, true);
  return f;
}

const std::vector<tsmem::QueryOption> kWholeDay = {
    tsmem::WithQueryTimeRange(base::Time::UnixMilli(kDay), base::Time::UnixMilli(kDay + 86400000LL))};

void QueryOneSource(benchmark::State& state) {
  auto& f = OneSource(state.range(0) != 0);
  if (!f.store) return state.SkipWithError("open failed");
  size_t values = 0;
  for (auto _ : state) {
    auto rows = f.store->Query(chan::Context::Background(), kWholeDay);
    if (!rows || rows->size() != 86400) return state.SkipWithError("wrong answer");
    values += rows->size();
  }
  state.counters["values/s"] = benchmark::Counter(static_cast<double>(values), benchmark::Counter::kIsRate);
  state.counters["peakRSS_kB"] = PeakRSSKiB();
  state.SetLabel(state.range(0) ? "compressed" : "plain");
}
BENCHMARK(QueryOneSource)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void StreamOneSource(benchmark::State& state) {
  auto& f = OneSource(state.range(0) != 0);
  if (!f.store) return state.SkipWithError("open failed");
  size_t values = 0;
  for (auto _ : state) {
    auto it = f.store->Stream(chan::Context::Background(), kWholeDay);
    if (!it) return state.SkipWithError("stream failed");
    size_t n = 0;
    while ((*it)->Next()) ++n;
    if (n != 86400) return state.SkipWithError("wrong answer");
    values += n;
  }
  state.counters["values/s"] = benchmark::Counter(static_cast<double>(values), benchmark::Counter::kIsRate);
  state.counters["peakRSS_kB"] = PeakRSSKiB();
  state.SetLabel(state.range(0) ? "compressed" : "plain");
}
BENCHMARK(StreamOneSource)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void QueryEachOf100(benchmark::State& state) {
  auto& f = HundredSources();
  if (!f.store) return state.SkipWithError("open failed");
  size_t values = 0;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      auto rows = f.store->Query(chan::Context::Background(),
                                 {tsmem::WithQuerySources({fmt::format("sensor-{:03}", i)}), kWholeDay[0]});
      if (!rows || rows->size() != 86400) return state.SkipWithError("wrong answer");
      values += rows->size();
    }
  }
  state.counters["values/s"] = benchmark::Counter(static_cast<double>(values), benchmark::Counter::kIsRate);
  state.counters["peakRSS_kB"] = PeakRSSKiB();
}
BENCHMARK(QueryEachOf100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void StreamAll100(benchmark::State& state) {
  auto& f = HundredSources();
  if (!f.store) return state.SkipWithError("open failed");
  size_t values = 0;
  for (auto _ : state) {
    auto it = f.store->Stream(chan::Context::Background(), kWholeDay);
    if (!it) return state.SkipWithError("stream failed");
    size_t n = 0;
    while ((*it)->Next()) ++n;
    if (n != 8640000) return state.SkipWithError("wrong answer");
    values += n;
  }
  state.counters["values/s"] = benchmark::Counter(static_cast<double>(values), benchmark::Counter::kIsRate);
  state.counters["peakRSS_kB"] = PeakRSSKiB();
}
BENCHMARK(StreamAll100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

class NoLog final : public vaxo::tsmem::Log {
 public:
  void Write(vaxo::tsmem::LogLevel, std::string_view, std::span<const vaxo::tsmem::LogAttr>) override {}
};

void CompressHour(benchmark::State& state) {
  const std::string dir = MakeTemp();
  const std::string body = HourBody("sensor-000", kDay + 10 * 3600000LL);
  const std::string path = disk::buildPath(dir, "sensor-000", kDay + 10 * 3600000LL);
  auto config = std::make_shared<disk::DynamicConfig>();
  disk::CompressionManager m(dir, config, std::make_shared<NoLog>(), nullptr);
  fs::create_directories(fs::path(path).parent_path());
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(path + ".gz");
    {
      std::ofstream out(path, std::ios::binary);
      out << body;
    }
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(3));
    state.ResumeTiming();
    (void)m.RunOnce();
  }
  const auto st = m.Stats();
  state.counters["ratio"] = st.CompressionRatio;
  state.counters["original_B"] = static_cast<double>(body.size());
  state.counters["bytes/s"] =
      benchmark::Counter(static_cast<double>(st.BytesOriginal), benchmark::Counter::kIsRate);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(CompressHour)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
