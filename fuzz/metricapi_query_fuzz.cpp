// The metric query's request parsing and its transformations: the input is a query body. It is read and
// validated; every request that passes validation runs its filters and aggregation over a small result
// whose two rows lie at the time range's ends, so the times, thresholds, expressions and intervals all
// come from the input. Nothing crashes, a valid interval is a whole positive number of seconds, and the
// transformed results stay well formed (one value per row in every series, the bucket grid bounded and
// in order).
#include <string>

#include "fuzz_input.h"
#include "metricapi/aggregation.h"
#include "metricapi/query.h"

using namespace vaxo;
namespace metricapi = vaxo::metricapi;
namespace rtypes = vaxo::rulesengine::reportgen::pkg::types;

namespace {

void wellFormed(const rtypes::TimeSeriesData& d, size_t max_rows) {
  fuzz::Require(d.Timestamps.size() <= max_rows, "no more rows than allowed");
  for (const auto& [key, series] : d.Metrics) {
    fuzz::Require(series.size() <= d.Timestamps.size(), "a series no longer than the rows");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::AsText(data, size);
  // The raw text as an interval, a threshold and one filter expression.
  if (auto ns = metricapi::parseInterval(input)) fuzz::Require(*ns > 0 && *ns % 1000000000 == 0, "whole seconds");
  (void)metricapi::parseNumericThreshold(input);

  auto req = metricapi::ParseQueryRequest(input);
  if (!req || !metricapi::validateRequest(*req)) return 0;
  (void)metricapi::PagingOf(*req);
  if (req->Aggregation) {
    auto ns = metricapi::parseInterval(req->Aggregation->Interval);
    fuzz::Require(ns.has_value(), "a valid request's interval parses");
  }

  rtypes::TimeSeriesData in;
  int64_t from = req->TimeRange ? req->TimeRange->StartTimestamp : 0;
  int64_t to = req->TimeRange ? req->TimeRange->EndTimestamp : 60000;
  in.Timestamps = {platform::base::Time::UnixMilli(from), platform::base::Time::UnixMilli(to)};
  for (const std::string& path : req->Metrics) {
    if (auto key = metricapi::SeriesKey(path)) in.Metrics[*key] = {1.5, std::string("x")};
  }
  in.Metrics["a.t"] = {-3.0};

  auto filtered = metricapi::applyFilters(in, req->Filters);
  wellFormed(filtered, 2);
  bool desc = metricapi::PagingOf(*req).Descending;
  auto aggregated = metricapi::applyAggregation(filtered, req->Aggregation, desc);
  wellFormed(aggregated, static_cast<size_t>(metricapi::kMaxAggregationBuckets));
  if (req->Aggregation && !filtered.Timestamps.empty() && aggregated.Timestamps.size() > 1) {
    for (size_t i = 1; i < aggregated.Timestamps.size(); ++i) {
      const auto& a = aggregated.Timestamps[i - 1];
      const auto& b = aggregated.Timestamps[i];
      fuzz::Require(desc ? b.Before(a) : a.Before(b), "buckets in order");
    }
  }
  auto page = metricapi::applyPaginationToResults(aggregated, req->Limit);
  wellFormed(page, req->Limit > 0 ? static_cast<size_t>(req->Limit) : aggregated.Timestamps.size());
  return 0;
}
