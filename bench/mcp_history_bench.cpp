// The history tool's handler over two days of one-second rows for two metrics (345,600 values), read
// from a metric store in memory: filtered, averaged every 15 minutes and written as CSV, as an assistant's
// "last 2 days" query would be. The read hands over a copy of the rows, as the data cache builds new ones
// for every call. Reports the peak resident memory of the process.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "mcp/tools.h"
#include "platform/chan/clock.h"

namespace {

namespace base = vaxo::platform::base;
namespace rtypes = vaxo::rulesengine::reportgen::pkg::types;

// End of the data and the benchmark's idea of now. Rows run from kNowSec - 172800 up to kNowSec -
// 1, one per second, so the last row lies one second before now.
constexpr int64_t kNowSec = 1714521600 + 2 * 86400;  // 2024-05-03T00:00:00Z
constexpr int64_t kRows = 2 * 86400;

class Store : public vaxo::types::MetricReadWriter {
 public:
  // Fills the rows once, before the timed loop starts. The three columns are parallel: index i in
  // Timestamps and in both metrics is the same second, so each pass must append to all of them.
  Store() {
    rows_.Timestamps.reserve(kRows);
    auto& temp = rows_.Metrics["boiler.temp"];
    auto& flow = rows_.Metrics["boiler.flow"];
    temp.reserve(kRows);
    flow.reserve(kRows);
    for (int64_t i = 0; i < kRows; ++i) {
      rows_.Timestamps.push_back(base::Time::Unix(kNowSec - kRows + i, 0).Local());
      // Cycles through 0 to 60, so the filter "> 10" matches 50 of every 61 rows and has real work
      // to do on both outcomes.
      temp.emplace_back(static_cast<double>(i % 61));
      flow.emplace_back(static_cast<double>(i % 7) * 0.5);
    }
  }
  base::Result<rtypes::TimeSeriesData> ReadMetricsHistory(std::string_view, const std::vector<std::string>&, int64_t,
                                                          int64_t, bool) override {
    // Names and time range are ignored: every call copies all rows, which leaves rows_ intact for
    // the next iteration and puts the copy inside the measured time.
    return rows_;
  }
  base::Result<std::vector<base::ValueMap>> ListMetrics(std::string_view, std::string_view, int64_t,
                                                        const std::vector<std::string>&) override {
    return std::vector<base::ValueMap>{};
  }
  base::Result<vaxo::types::NodeList> ListNodes(bool) override { return vaxo::types::NodeList{}; }
  base::Result<vaxo::metric::Metric> ReadMetric(std::string_view, std::string_view) override {
    return base::Fail("metric not found");
  }
  base::Result<rtypes::TimeSeriesData> ReadMetricsHistoryPaginated(std::string_view, const std::vector<std::string>&,
                                                                   int64_t, int64_t, int64_t, std::optional<int64_t>,
                                                                   bool) override {
    return rows_;
  }
  base::Result<vaxo::metric::Any> ReadPreviousMetric(std::string_view, std::string_view) override {
    return base::Fail("metric not found");
  }
  void WriteData(const vaxo::msg::Msg&) override {}
  base::Status WriteMetric(std::string_view, std::string_view, vaxo::metric::Any) override { return {}; }
  base::Status WriteMetricWithTimestamp(std::string_view, std::string_view, vaxo::metric::Any, base::Time) override {
    return {};
  }

 private:
  rtypes::TimeSeriesData rows_;
};

void BM_HistoryFilterMeanCSV(benchmark::State& state) {
  Store store;
  // Pins now to kNowSec, so that "last 2 days" reaches back to the first row whatever the date of
  // the run.
  vaxo::platform::chan::FakeClock clock(base::Time::Unix(kNowSec, 0));
  vaxo::mcp::ToolHandlers handlers(&store);
  handlers.clock = &clock;
  base::ValueMap filters{{"operator", "and"},
                         {"expressions", base::Value(base::ValueList{base::Value("metric('/boiler/temp') > 10")})}};
  vaxo::mcp::Args args{{"metrics", base::Value(base::ValueList{base::Value("/boiler/temp"), base::Value("/boiler/flow")})},
                       {"timeRange", "last 2 days"},
                       {"aggregation", "mean"},
                       {"interval", "15m"},
                       {"outputFormat", "csv"},
                       {"filters", base::Value(filters)}};
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = handlers.handleQueryHistory(args);
    if (!r) {
      // SkipWithError does not leave the loop by itself, hence the return; no counters are set
      // then.
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    bytes = r->content[0].text.size();
    benchmark::DoNotOptimize(bytes);
  }
  struct rusage usage {};
  // ru_maxrss is a high-water mark for the whole process, so it includes building the store and
  // never falls between runs. Linux gives it in kilobytes, hence the division by 1024.
  getrusage(RUSAGE_SELF, &usage);
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}
BENCHMARK(BM_HistoryFilterMeanCSV)->Unit(benchmark::kMillisecond);

}  // namespace
