// Reports over a week of one-minute readings of one metric (10080 rows): the CSV report (raw rows plus
// the summary) and an HTML report of three sections (a text, a table with summary, a chart with
// summary), each generated whole from a history source held in memory. The peak resident size of the
// process after the runs is reported as the counter peak_rss_MiB.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "rulesengine/reportgen/internal/generator/generator.h"

namespace {

namespace rg = vaxo::rulesengine::reportgen;
namespace rtypes = rg::pkg::types;
using vaxo::platform::base::Duration;
using vaxo::platform::base::Time;

constexpr int64_t kWeekStartMs = 1714521600000;  // 2024-05-01T00:00:00Z
constexpr int kRows = 7 * 24 * 60;

std::shared_ptr<rg::pkg::datasource::TimeSeriesDB> Week() {
  auto data = std::make_shared<rtypes::TimeSeriesData>();
  auto& series = data->Metrics["boiler.temp"];
  for (int i = 0; i < kRows; ++i) {
    data->Timestamps.push_back(Time::UnixMilli(kWeekStartMs + int64_t{i} * 60000));
    series.emplace_back(20.0 + (i % 600) / 100.0);
  }
  return std::make_shared<rg::pkg::datasource::FuncTimeSeriesDB>(
      [data](const auto&, const auto&) -> vaxo::platform::base::Result<rtypes::TimeSeriesData> { return *data; });
}

rtypes::TimeRange WeekRange() {
  rtypes::TimeRange r;
  r.Type = "range";
  r.StartTime = Time::UnixMilli(kWeekStartMs);
  r.EndTime = Time::UnixMilli(kWeekStartMs + int64_t{kRows} * 60000);
  r.Window = Duration{};
  return r;
}

double PeakMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

std::unique_ptr<rg::internal::generator::Generator> NewGenerator() {
  auto ds = std::make_shared<rg::pkg::datasource::DataSource>(Week());
  return std::move(*rg::internal::generator::Generator::New({rg::internal::generator::WithDataSource(ds)}));
}

const std::vector<rtypes::MetricAggregateConfig> kMetrics = {{"boiler", "temp", "none"}};

void BM_CSVReport(benchmark::State& state) {
  auto gen = NewGenerator();
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<rtypes::CSVReportConfig> csv(1);
    csv[0].Attachmentname = "boiler.csv";
    csv[0].Section.Content = rtypes::TableSection{WeekRange(), kMetrics, false};
    auto g = gen->GenerateReport({}, "csv", nullptr, csv);
    bytes = g.Report ? g.Report->Content.size() : 0;
    benchmark::DoNotOptimize(g);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["peak_rss_MiB"] = PeakMiB();
}
BENCHMARK(BM_CSVReport)->Unit(benchmark::kMillisecond);

void BM_HTMLReport(benchmark::State& state) {
  auto gen = NewGenerator();
  rtypes::TemplateConfig tmpl;
  tmpl.Title = "Boiler week";
  tmpl.AttachmentName = "boiler.html";
  rtypes::ChartSection chart;
  chart.ChartType = "line";
  chart.TimeRange = WeekRange();
  chart.Metrics = kMetrics;
  chart.Height = 400;
  chart.Summary = true;
  tmpl.Sections = {{"text", "Notes", std::string("A week of boiler readings."), nullptr},
                   {"table", "Readings", rtypes::TableSection{WeekRange(), kMetrics, true}, nullptr},
                   {"chart", "Trend", chart, nullptr}};
  std::vector<rtypes::CSVReportConfig> none;
  size_t bytes = 0;
  for (auto _ : state) {
    auto g = gen->GenerateReport({}, "html", &tmpl, none);
    bytes = g.Report ? g.Report->Content.size() : 0;
    benchmark::DoNotOptimize(g);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["peak_rss_MiB"] = PeakMiB();
}
BENCHMARK(BM_HTMLReport)->Unit(benchmark::kMillisecond);

}  // namespace
