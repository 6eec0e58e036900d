// The in-memory side of history reads: a day of one-second values through a stream calculation, and a
// data table filled, paged and written out as JSON and CSV.
#include <benchmark/benchmark.h>

#include <sstream>
#include <vector>

#include "datatable/datatable.h"
#include "streamcalc/streamcalc.h"

namespace {

using vaxo::platform::base::Duration;
using vaxo::platform::base::Time;

constexpr int64_t kDayStartMs = 1714521600000;  // 2024-05-01T00:00:00Z

// Counts results, the cheapest possible downstream stage.
class Sink : public vaxo::streamcalc::Writer {
 public:
  // One Sink serves all iterations of a benchmark and StartSession does not reset it, so the count
  // runs on from one iteration to the next.
  int64_t results = 0;
  void StartSession() override {}
  void NewData(const vaxo::metric::Metric&) override { ++results; }
  void EndSession() override {}
  // Ignored, as this stage ends the chain and passes nothing on.
  void SetWriter(Writer*) override {}
  std::string Str() const override { return {}; }
};

// Makes 86400 samples one second apart, the last at 23:59:59 UTC. The values climb from 0 to 96
// and start again, so sample 100 holds 3. With `local` set the instants stay the same and only the
// zone attached to them changes.
std::vector<vaxo::metric::Metric> DayOfSeconds(bool local) {
  std::vector<vaxo::metric::Metric> values;
  values.reserve(86400);
  for (int64_t i = 0; i < 86400; ++i) {
    Time t = Time::UnixMilli(kDayStartMs + i * 1000);
    // emplace_back returns the new element, which the chained setters then fill in place.
    values.emplace_back().SetTime(local ? t.Local() : t).SetVal(static_cast<double>(i % 97));
  }
  return values;
}

// Values per second through a calculator; arguments: window in minutes, function code, local zone.
void BM_StreamCalc(benchmark::State& state) {
  // Built before the loop, so making the samples is not part of the timing.
  const auto values = DayOfSeconds(state.range(2) != 0);
  Sink sink;
  for (auto _ : state) {
    // A new calculator for each iteration, so no window is carried over from the previous day; the
    // cost of making it is timed too.
    auto calc = vaxo::streamcalc::NewStreamCalc(
        {vaxo::streamcalc::WithIntervalDuration(Duration::Minutes(state.range(0))),
         vaxo::streamcalc::WithFnType(static_cast<vaxo::streamcalc::CalcFnType>(state.range(1)))});
    // The calculator is handed a plain pointer. The sink is declared outside the loop and so
    // outlives each calculator that writes to it.
    calc->SetWriter(&sink);
    calc->StartSession();
    for (const auto& m : values) calc->NewData(m);
    calc->EndSession();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}
// A window of 1 minute spans 60 samples and one of 60 minutes spans 3600. The 1440-minute run is
// the one with local times: the samples cover a UTC day, which in another zone falls on two local
// dates.
BENCHMARK(BM_StreamCalc)->Args({1, 3, 0})->Args({60, 7, 0})->Args({1440, 3, 1})->Unit(benchmark::kMillisecond);

// A table of three columns with a day of one-minute rows.
void Fill(vaxo::datatable::DataTable& table) {
  // The three values of a row share one timestamp. Temperatures step by a quarter from 20.0 to
  // 22.25 and repeat every ten rows (row 7 has 21.75), while the boolean flips on every row.
  for (int64_t i = 0; i < 1440; ++i) {
    const int64_t t = kDayStartMs + i * 60000;
    (void)table.AddValue(t, "/boiler/temp", 20.0 + static_cast<double>(i % 10) / 4);
    (void)table.AddValue(t, "/boiler/on", i % 2 == 0);
    (void)table.AddValue(t, "/pump/state", std::string("running"));
  }
}

void BM_DataTableFill(benchmark::State& state) {
  for (auto _ : state) {
    // Must be a new table each time, or later iterations would add to rows that are already there.
    // Its construction and destruction are therefore timed along with the filling.
    vaxo::datatable::DataTable table({"/boiler/temp", "/boiler/on", "/pump/state"});
    Fill(table);
    benchmark::DoNotOptimize(&table);
  }
  // 1440 rows of three values, so 4320 items per iteration.
  state.SetItemsProcessed(state.iterations() * 1440 * 3);
}
BENCHMARK(BM_DataTableFill)->Unit(benchmark::kMicrosecond);

void BM_DataTableQueryPage(benchmark::State& state) {
  vaxo::datatable::DataTable table({"/boiler/temp", "/boiler/on", "/pump/state"});
  Fill(table);
  vaxo::rulesengine::reportgen::pkg::types::QueryConfig q;
  q.TimeRange.Duration = Duration::Hours(24);
  // Two of the three columns, given as node and metric pairs rather than by the "/node/metric"
  // names the table was built with.
  q.Metrics = {{"boiler", "temp"}, {"pump", "state"}};
  q.Limit = 100;
  q.SortDesc = true;
  // 720 minutes after the first row, which is 12:00 UTC, the middle of the stored rows.
  q.Cursor = kDayStartMs + 720 * 60000;
  for (auto _ : state) {
    auto page = table.Query(vaxo::platform::chan::Context::Background(), q);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_DataTableQueryPage)->Unit(benchmark::kMicrosecond);

void BM_DataTableWrite(benchmark::State& state) {
  vaxo::datatable::DataTable table({"/boiler/temp", "/boiler/on", "/pump/state"});
  Fill(table);
  int64_t size = 0;
  for (auto _ : state) {
    std::ostringstream out;
    auto st = state.range(0) == 0 ? table.WriteJSON(out) : table.WriteCSV(out);
    benchmark::DoNotOptimize(st);
    // The stream is new in each iteration, so its write position is the length of one output. The
    // table does not change between iterations, which is why the last size can be multiplied by
    // their number below.
    size = static_cast<int64_t>(out.tellp());
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_DataTableWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
