// History queries of the metric interface: the time-series store through the data table, and the
// memory form over the rings.
#include <algorithm>
#include <map>

#include "datacache/datacache.h"
#include "datacache/values.h"
#include "datatable/datatable.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::datacache {

namespace {

constexpr std::string_view kMinuteLayout = "2006-01-02:15:04";

base::Status checkQueryType(std::string_view t) {
  if (t != "history" && t != "memory") return base::Fail("invalid query type");
  return {};
}

// Identifiers of the paths that split into exactly three parts.
std::vector<rtypes::MetricIdentifier> identifiers(const std::vector<std::string>& paths) {
  std::vector<rtypes::MetricIdentifier> out;
  for (const auto& p : paths) {
    if (std::count(p.begin(), p.end(), '/') != 2) continue;
    PathParts parts;
    if (SplitPath(p, &parts)) out.push_back({parts.node, parts.metric});
  }
  return out;
}

struct StoreRead {
  std::vector<std::string> paths;
  std::string from, to;
};

base::Result<StoreRead> prepare(const rtypes::QueryConfig& cfg) {
  if (!cfg.TimeRange.StartTime || !cfg.TimeRange.EndTime) return base::Fail("start and end time must be specified");
  StoreRead r;
  for (const auto& id : cfg.Metrics) r.paths.push_back("/" + id.NodeID + "/" + id.MetricName);
  r.from = platform::timefmt::Format(cfg.TimeRange.StartTime->UTC(), kMinuteLayout);
  // The store reads up to 59 s past the start of the to minute: a value in that minute's last second
  // is read only when the to text names the minute one second later.
  r.to = platform::timefmt::Format(cfg.TimeRange.EndTime->Add(base::Duration::Seconds(1)).UTC(), kMinuteLayout);
  return r;
}

}  // namespace

base::Result<rtypes::TimeSeriesData> DataCache::Query(const platform::chan::Context& ctx,
                                                      const rtypes::QueryConfig& cfg) {
  auto r = prepare(cfg);
  if (!r) return std::unexpected(r.error());
  auto* history = cache_.History();
  if (history == nullptr) return base::Fail("history store not available");
  auto table = history->ReadTable(kLoggerType, r->paths, r->from, r->to, 0, 0);
  if (!table) return base::Fail("history store not available");
  return table->Query(ctx, cfg);
}

base::Result<rtypes::TimeSeriesData> DataCache::QueryPaginated(const platform::chan::Context& ctx,
                                                               const rtypes::QueryConfig& cfg) {
  auto r = prepare(cfg);
  if (!r) return std::unexpected(r.error());
  auto* history = cache_.History();
  if (history == nullptr) return base::Fail("history store not available");
  // The store is read by whole minutes. The near end of the exact range goes to the store as its cursor,
  // so that the page's rows start where the caller's range (or cursor) does; one row more than the limit
  // is read, and the table's query, trimming the far end to the millisecond, tells whether a row within
  // the range follows the page.
  const int64_t start = cfg.TimeRange.StartTime->UnixMilliseconds();
  const int64_t end = cfg.TimeRange.EndTime->UnixMilliseconds();
  int64_t after = cfg.SortDesc ? end + 1 : start - 1;
  if (cfg.Cursor) after = cfg.SortDesc ? std::min(after, *cfg.Cursor) : std::max(after, *cfg.Cursor);
  const int64_t read_limit = cfg.Limit >= 1 ? int64_t{cfg.Limit} + 1 : 0;
  auto page = history->ReadTablePaginated(kLoggerType, r->paths, r->from, r->to, 0, 0, read_limit, after,
                                          cfg.SortDesc);
  if (!page.table) return base::Fail("history store not available");
  rtypes::QueryConfig rows = cfg;
  rows.Cursor.reset();
  return page.table->Query(ctx, rows);
}

rtypes::TimeSeriesData DataCache::ReadLatestBufferAsTimeSeriesData(const std::vector<std::string>& paths,
                                                                   const rtypes::QueryConfig& cfg) const {
  rtypes::TimeSeriesData out;
  struct Source {
    std::shared_ptr<Metric> metric;
    std::string key;
  };
  std::vector<Source> sources;
  int64_t newest = 0;
  for (const auto& path : paths) {
    PathParts p;
    if (!SplitPath(path, &p)) continue;
    auto m = cache_.findMetric(p.node, p.metric);
    if (!m) continue;
    newest = std::max(newest, m->LastTS());
    sources.push_back({std::move(m), p.node + "." + p.metric});
  }
  if (sources.empty() || newest <= 0) return out;

  std::map<int64_t, std::vector<metric::Any>> rows;
  for (size_t i = 0; i < sources.size(); ++i) {
    for (const auto& s : sources[i].metric->RdDataSince(newest - kWindowMillis)) {
      auto [it, added] = rows.try_emplace(SampleMillis(s));
      if (added) it->second.resize(sources.size());
      it->second[i] = s.Data();
    }
  }
  for (const auto& s : sources) out.Metrics[s.key];  // one (possibly empty) series per source

  std::vector<std::pair<int64_t, const std::vector<metric::Any>*>> order;
  order.reserve(rows.size());
  for (const auto& [ms, cells] : rows) {
    if (cfg.Cursor && (cfg.SortDesc ? ms >= *cfg.Cursor : ms <= *cfg.Cursor)) continue;
    order.emplace_back(ms, &cells);
  }
  if (cfg.SortDesc) std::reverse(order.begin(), order.end());
  size_t take = order.size();
  if (cfg.Limit >= 1 && static_cast<size_t>(cfg.Limit) < take) take = static_cast<size_t>(cfg.Limit);
  for (size_t r = 0; r < take; ++r) {
    out.Timestamps.push_back(base::Time::UnixMilli(order[r].first).Local());
    for (size_t i = 0; i < sources.size(); ++i) {
      // Two paths naming the same metric share one series; the cell of the later path stands.
      auto& series = out.Metrics[sources[i].key];
      series.push_back(AnyToSeries((*order[r].second)[i]));
    }
  }
  if (take < order.size() && take > 0) out.NextCursor = order[take - 1].first;
  return out;
}

base::Result<rtypes::TimeSeriesData> DataCache::ReadMetricsHistory(std::string_view query_type,
                                                                   const std::vector<std::string>& paths,
                                                                   int64_t from, int64_t to, bool descending) {
  if (auto st = checkQueryType(query_type); !st) return std::unexpected(st.error());
  rtypes::QueryConfig cfg;
  cfg.Metrics = identifiers(paths);
  cfg.SortDesc = descending;
  if (query_type == "memory") return ReadLatestBufferAsTimeSeriesData(paths, cfg);
  cfg.TimeRange.StartTime = base::Time::UnixMilli(from).Local();
  cfg.TimeRange.EndTime = base::Time::UnixMilli(to).Local();
  return Query(platform::chan::Context::Background(), cfg);
}

base::Result<rtypes::TimeSeriesData> DataCache::ReadMetricsHistoryPaginated(
    std::string_view query_type, const std::vector<std::string>& paths, int64_t from, int64_t to, int64_t limit,
    std::optional<int64_t> cursor, bool descending) {
  if (auto st = checkQueryType(query_type); !st) return std::unexpected(st.error());
  if (cursor) {
    if (descending) {
      to = *cursor - 1;
    } else {
      from = *cursor + 1;
    }
  }
  if (limit < 1) limit = 1000;
  if (limit > 10000) limit = 10000;
  rtypes::QueryConfig cfg;
  cfg.Metrics = identifiers(paths);
  cfg.SortDesc = descending;
  cfg.Limit = static_cast<int>(limit);
  if (query_type == "memory") {
    cfg.Cursor = cursor;
    return ReadLatestBufferAsTimeSeriesData(paths, cfg);
  }
  cfg.TimeRange.StartTime = base::Time::UnixMilli(from).Local();
  cfg.TimeRange.EndTime = base::Time::UnixMilli(to).Local();
  return QueryPaginated(platform::chan::Context::Background(), cfg);
}

}  // namespace vaxo::datacache
