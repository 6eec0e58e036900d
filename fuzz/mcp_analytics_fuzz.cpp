// The analytics tools' outside input: after a first byte that picks the clock, a time phrase (first line), a filter expression (second line), a
// filter operator (third line) and an aggregation interval (the rest). The phrase is parsed on one of a
// few fixed clocks (some on daylight-saving days) in UTC and in Berlin; the
// expression and interval run over a small result. A parsed range never ends before it starts, a
// suggested interval is one of the six, and the filtered, aggregated and paged results stay well formed.
#include <cstdlib>
#include <ctime>
#include <string>

#include "fuzz_input.h"
#include "mcp/analytics.h"
#include "mcp/time_expr.h"
#include "metricapi/aggregation.h"
#include "platform/chan/clock.h"

using namespace vaxo;
using vaxo::fuzz::Require;
namespace base = vaxo::platform::base;
namespace rtypes = vaxo::rulesengine::reportgen::pkg::types;

namespace {

void wellFormed(const rtypes::TimeSeriesData& d) {
  for (const auto& [key, series] : d.Metrics) Require(series.size() <= d.Timestamps.size(), "series longer than rows");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int64_t kNows[] = {1774951200, 1774771200, 1774746000, 1792026000, 1711846800, 0, 4102444799};
  const int64_t now = kNows[size > 0 ? data[0] % (sizeof kNows / sizeof kNows[0]) : 0];
  std::string_view all = size > 0 ? fuzz::AsText(data + 1, size - 1) : std::string_view();
  auto [phrase, rest1] = fuzz::SplitOnce(all, "\n");
  auto [expression, rest2] = fuzz::SplitOnce(rest1, "\n");
  auto [op, interval] = fuzz::SplitOnce(rest2, "\n");

  for (const char* tz : {"UTC", "Europe/Berlin"}) {
    setenv("TZ", tz, 1);
    tzset();
    platform::chan::FakeClock clock(base::Time::Unix(now, 0));
    for (std::string_view p : {phrase, all}) {
      auto parsed = mcp::ParseTimeExpression(p, clock);
      if (!parsed) continue;
      Require(!parsed->End.Before(parsed->Start), "a range ends before it starts");
      std::string s = mcp::SuggestInterval(parsed->Start, parsed->End);
      Require(s == "1m" || s == "5m" || s == "15m" || s == "1h" || s == "6h" || s == "1d", "an unknown interval");
    }
  }

  rtypes::TimeSeriesData in;
  in.Timestamps = {base::Time::Unix(now, 0), base::Time::Unix(now + 7, 0), base::Time::Unix(now + 400, 0),
                   base::Time::Unix(now + 90000, 0)};
  in.Metrics["a.t"] = {1.5, std::string("x,y"), -3.0, 2.0};
  in.Metrics["a.b"] = {true, {}};
  metricapi::FilterConfig filters{std::string(op), {std::string(expression), std::string(all)}};
  auto filtered = metricapi::applyFilters(in, filters);
  wellFormed(filtered);
  for (std::string type : {"mean", "count", "min", "max", "other"}) {
    auto aggregated = mcp::applyAggregation(filtered, mcp::AggregationConfig{type, std::string(interval)});
    wellFormed(aggregated);
    for (size_t i = 1; i < aggregated.Timestamps.size(); ++i) {
      Require(aggregated.Timestamps[i - 1].Before(aggregated.Timestamps[i]), "buckets out of order");
    }
    auto columns = mcp::convertToColumns({"/a/t", "a/b", "/x", std::string(expression)}, aggregated);
    for (const auto& col : columns.Data) Require(col.size() == columns.Timestamps.size(), "a column of another length");
    auto page = mcp::takePage(columns, size % 5, 1 + size % 3);
    (void)mcp::FormatDataAsCSV(page);
    std::vector<mcp::Statistics> stats;
    for (size_t i = 0; i < columns.Metrics.size(); ++i) {
      stats.push_back(mcp::CalculateStatistics(columns.Metrics[i], columns.Data[i]));
    }
    (void)mcp::FormatStatistics(stats, phrase);
  }
  return 0;
}
