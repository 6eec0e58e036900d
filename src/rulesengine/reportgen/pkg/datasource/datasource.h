// Where reports read history: the time-series query interface (TimeSeriesDB), the process-wide slot
// that start-up fills with the data cache, and the data source that fetches the series of a report's
// metrics over a time range.
//
// The slot may be read and set from any thread. A DataSource holds its TimeSeriesDB and no other state;
// it is as thread-safe as that database.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/base/error.h"
#include "platform/chan/context.h"
#include "rulesengine/reportgen/pkg/types/report.h"
#include "rulesengine/reportgen/pkg/types/types.h"

namespace vaxo::rulesengine::reportgen::pkg::datasource {

namespace base = platform::base;
namespace rtypes = rulesengine::reportgen::pkg::types;
using platform::chan::Context;

// A history query. The data cache's Query needs the range's StartTime and EndTime; it answers one series
// per requested metric, keyed by "node.metric", each as long as the ascending timestamp list.
class TimeSeriesDB {
 public:
  virtual ~TimeSeriesDB() = default;
  virtual base::Result<rtypes::TimeSeriesData> Query(const Context& ctx, const rtypes::QueryConfig& cfg) = 0;
};

// A TimeSeriesDB made of a function (start-up wraps the data cache with it; tests wrap fakes).
class FuncTimeSeriesDB final : public TimeSeriesDB {
 public:
  using Fn = std::function<base::Result<rtypes::TimeSeriesData>(const Context&, const rtypes::QueryConfig&)>;
  explicit FuncTimeSeriesDB(Fn fn) : fn_(std::move(fn)) {}
  base::Result<rtypes::TimeSeriesData> Query(const Context& ctx, const rtypes::QueryConfig& cfg) override {
    return fn_(ctx, cfg);
  }

 private:
  Fn fn_;
};

// The slot DefaultTimeSeriesDB: what report actions read through. Null until start-up fills it.
std::shared_ptr<TimeSeriesDB> DefaultTimeSeriesDB();
void SetDefaultTimeSeriesDB(std::shared_ptr<TimeSeriesDB> db);

// The data source of one report.
class DataSourceInterface {
 public:
  virtual ~DataSourceInterface() = default;
  virtual base::Result<rtypes::TimeSeriesData> FetchData(const Context& ctx,
                                                         const std::vector<rtypes::MetricAggregateConfig>& metrics,
                                                         const rtypes::TimeRange& range) = 0;
};

// The data source over one TimeSeriesDB (which may be null: every fetch then fails).
class DataSource final : public DataSourceInterface {
 public:
  explicit DataSource(std::shared_ptr<TimeSeriesDB> db) : db_(std::move(db)) {}
  // Queries the range unchanged for the metrics' identifiers, in order, all rows, oldest first. Fails
  // with "failed to fetch data: <the query's error>".
  base::Result<rtypes::TimeSeriesData> FetchData(const Context& ctx,
                                                 const std::vector<rtypes::MetricAggregateConfig>& metrics,
                                                 const rtypes::TimeRange& range) override;

 private:
  std::shared_ptr<TimeSeriesDB> db_;
};

}  // namespace vaxo::rulesengine::reportgen::pkg::datasource
