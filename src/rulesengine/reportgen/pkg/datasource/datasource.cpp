/*
 * Guards the process-wide database slot with one mutex and turns a report's metric list into a
 * single unlimited, oldest-first history query.
 */
#include "rulesengine/reportgen/pkg/datasource/datasource.h"

#include <mutex>

namespace vaxo::rulesengine::reportgen::pkg::datasource {

namespace {
std::mutex slotMu;
std::shared_ptr<TimeSeriesDB> slot;
}  // namespace

// Returns a shared owner, so a database taken from here stays alive for its holder after the slot
// is set to another.
std::shared_ptr<TimeSeriesDB> DefaultTimeSeriesDB() {
  std::lock_guard lock(slotMu);
  return slot;
}

void SetDefaultTimeSeriesDB(std::shared_ptr<TimeSeriesDB> db) {
  std::lock_guard lock(slotMu);
  slot = std::move(db);
}

base::Result<rtypes::TimeSeriesData> DataSource::FetchData(const Context& ctx,
                                                           const std::vector<rtypes::MetricAggregateConfig>& metrics,
                                                           const rtypes::TimeRange& range) {
  rtypes::QueryConfig cfg;
  cfg.TimeRange = range;
  cfg.Metrics.reserve(metrics.size());
  for (const auto& m : metrics) cfg.Metrics.push_back(m.Identifier());
  cfg.Limit = 0;
  cfg.SortDesc = false;
  // A null database becomes an ordinary error and gets the same prefix as a failed query: "failed
  // to fetch data: no time-series source".
  base::Result<rtypes::TimeSeriesData> data =
      db_ ? db_->Query(ctx, cfg) : base::Result<rtypes::TimeSeriesData>(base::Fail("no time-series source"));
  if (!data) return base::Fail(base::Error::Wrap("failed to fetch data", data.error()));
  return data;
}

}  // namespace vaxo::rulesengine::reportgen::pkg::datasource
