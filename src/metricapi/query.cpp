/*
 * Turns a JSON query body into metric values. The text is first bound to a MetricQueryRequest,
 * then validated, and only then read, because the reads rely on the rules checked before them.
 * Time-series reads pass from the store through filters, aggregation and a page cut, while latest
 * values are looked up one metric at a time. The functions share no state; a request and the store
 * are handed to each call.
 */
#include "metricapi/query.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/json/bind.h"

namespace vaxo::metricapi {

namespace json = platform::json;

namespace {

// Used when a cursor asks for paging but the limit is below 1.
constexpr int32_t kDefaultPageLimit = 1000;
constexpr int32_t kMaxPageLimit = 10000;

bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// A zero time maps to 0, the same number a missing metric gets, instead of whatever the zero time
// converts to.
int64_t toMillis(const metric::Metric& m) { return m.Time().IsZero() ? 0 : m.Time().UnixMilliseconds(); }

}  // namespace

base::Result<MetricQueryRequest> ParseQueryRequest(std::string_view body) {
  MetricQueryRequest req;
  auto bound = json::Bind(body, [&](json::Binder& b) {
    b.Field("metrics", &req.Metrics)
        .Field("queryType", &req.QueryType)
        .Field("dataFormat", &req.DataFormat)
        .Object("timeRange", [&](json::Binder& o) {
          // The optional is filled only when the object is present, so validateRequest can tell an
          // absent range from one whose timestamps are both 0. A null timeRange also leaves it
          // empty.
          req.TimeRange.emplace();
          o.Field("startTimestamp", &req.TimeRange->StartTimestamp).Field("endTimestamp", &req.TimeRange->EndTimestamp);
        })
        .Object("filters", [&](json::Binder& o) {
          req.Filters.emplace();
          o.Field("operator", &req.Filters->Operator).Field("expressions", &req.Filters->Expressions);
        })
        .Object("aggregation", [&](json::Binder& o) {
          req.Aggregation.emplace();
          o.Field("type", &req.Aggregation->Type).Field("interval", &req.Aggregation->Interval);
        })
        .Field("limit", &req.Limit)
        .Field("sort", &req.Sort)
        .Field("nodes", &req.Nodes)
        .Field("devices", &req.Devices)
        .Field("metricNames", &req.MetricNames)
        .Field("offset", &req.Offset);
    // A cursor of null is no cursor, as an absent one.
    if (const nlohmann::json* c = b.Find("cursor"); c != nullptr && !c->is_null()) {
      // Bound through a local because the optional must stay empty unless a cursor was sent: a
      // cursor of 0 still turns paging on. A quoted cursor fails the bind, so the value assigned
      // here is never returned.
      int64_t cursor = 0;
      b.Field("cursor", &cursor);
      req.Cursor = cursor;
    }
  });
  if (!bound) return base::Fail(bound.error().ToError());
  return req;
}

// Returns at the first broken rule, so the order of the checks decides which message a client with
// several mistakes sees. Tables take their own branch and return before the rules for metrics,
// ranges, filters and aggregation.
base::Status validateRequest(const MetricQueryRequest& req) {
  if (req.DataFormat == "table") {
    if (req.Nodes.empty() && req.Devices.empty()) return base::Fail("nodes array required for table format");
    if (req.MetricNames.empty()) return base::Fail("metricNames array required for table format");
    if (req.QueryType != "latest") return base::Fail("table format only supports 'latest' queryType");
    return base::Ok();
  }
  if (req.Metrics.empty()) return base::Fail("no metrics specified");
  if (!oneOf(req.QueryType, {"history", "memory", "latest"})) {
    return base::Fail(fmt::format("invalid query type: {}", req.QueryType));
  }
  if (!oneOf(req.DataFormat, {"rows", "columns", "datapoint"})) {
    return base::Fail(fmt::format("invalid data format: {}", req.DataFormat));
  }
  if (req.QueryType == "history" && !req.TimeRange) return base::Fail("time range required for history queries");
  // Applies to any query type that carries a range, even "latest". Equal ends are refused too: 5
  // to 5 fails, 5 to 6 passes.
  if (req.TimeRange && req.TimeRange->StartTimestamp >= req.TimeRange->EndTimestamp) {
    return base::Fail("start timestamp must be before end timestamp");
  }
  // With a single expression there is nothing to combine, so its operator may be empty or unknown.
  if (req.Filters && req.Filters->Operator != "and" && req.Filters->Operator != "or" &&
      req.Filters->Expressions.size() > 1) {
    return base::Fail("invalid filter operator: operator must be 'or' or 'and'");
  }
  if (req.Aggregation) {
    const AggregationConfig& a = *req.Aggregation;
    if (!oneOf(a.Type, {"min", "max", "mean", "count", "sum", "sumsq", "first", "last"})) {
      return base::Fail(fmt::format("invalid aggregation type: {}", a.Type));
    }
    // The empty test must come first: size() - 1 would wrap on an empty string and substr would
    // throw. "5w" stops here, while "0h" has a valid unit and is refused by parseInterval below.
    if (a.Interval.empty() || !oneOf(a.Interval.substr(a.Interval.size() - 1), {"s", "m", "h", "d"})) {
      return base::Fail(fmt::format("invalid aggregation interval: {}", a.Interval));
    }
    if (auto ns = parseInterval(a.Interval); !ns) {
      return base::Fail(fmt::format("invalid aggregation interval: {}", ns.error().Text()));
    }
  }
  return base::Ok();
}

Paging PagingOf(const MetricQueryRequest& req) {
  Paging p;
  p.Paged = req.Limit >= 1 || req.Cursor.has_value();
  p.Limit = req.Limit;
  // A limit of 20000 becomes 10000, and a limit of 0 with a cursor becomes 1000. Without a cursor,
  // a limit of -5 stays -5 and the query is unpaged.
  if (p.Paged) p.Limit = req.Limit < 1 ? kDefaultPageLimit : std::min(req.Limit, kMaxPageLimit);
  p.Descending = req.Sort == "desc";
  return p;
}

rtypes::TimeSeriesData applyPaginationToResults(rtypes::TimeSeriesData result, int32_t limit) {
  if (limit <= 0 || static_cast<size_t>(limit) >= result.Timestamps.size()) {
    result.NextCursor.reset();
    return result;
  }
  const auto n = static_cast<size_t>(limit);
  // Must be read before the resize drops that row. The early return above guarantees that index n
  // exists: times 10, 20 and 30 with a limit of 2 give a cursor of 30.
  result.NextCursor = result.Timestamps[n].UnixMilliseconds();
  result.Timestamps.resize(n);
  for (auto& [key, series] : result.Metrics) {
    // Only longer series are cut; resizing a shorter one would pad it with values that were never
    // read.
    if (series.size() > n) series.resize(n);
  }
  return result;
}

std::expected<rtypes::TimeSeriesData, QueryFailure> ReadSeries(types::MetricReadWriter& rw,
                                                                const MetricQueryRequest& req, int64_t now_ms) {
  const Paging paging = PagingOf(req);
  // Validation demands a range for history, so these defaults serve the other query types: from
  // the epoch up to now_ms.
  int64_t from = 0;
  int64_t to = now_ms;
  if (req.TimeRange) {
    from = req.TimeRange->StartTimestamp;
    to = req.TimeRange->EndTimestamp;
  }
  auto read = paging.Paged ? rw.ReadMetricsHistoryPaginated(req.QueryType, req.Metrics, from, to, paging.Limit,
                                                            req.Cursor, paging.Descending)
                           : rw.ReadMetricsHistory(req.QueryType, req.Metrics, from, to, paging.Descending);
  if (!read) return std::unexpected(QueryFailure{500, fmt::format("Failed to fetch metrics: {}", read.error().Text())});
  // An untouched read is already limited by the store when paged, so it goes back whole with its
  // own cursor and needs no second cut.
  if (!req.Filters && !req.Aggregation) return std::move(*read);

  // The read's cursor says whether the store holds further rows; the transformations drop it.
  const std::optional<int64_t> read_cursor = read->NextCursor;
  // From here on *read may be moved from, which is why its cursor was copied first.
  rtypes::TimeSeriesData result = req.Filters ? applyFilters(*read, req.Filters) : std::move(*read);
  if (req.Aggregation) {
    if (auto ns = parseInterval(req.Aggregation->Interval)) {
      // Counted before the aggregation runs, so a fine interval over a long span is refused with
      // 400 instead of building a huge grid.
      if (auto buckets = aggregationBuckets(result, *ns); !buckets) {
        return std::unexpected(QueryFailure{
            400, fmt::format("invalid aggregation interval: {}: {}", req.Aggregation->Interval, buckets.error().Text())});
      }
    }
    result = applyAggregation(result, req.Aggregation, paging.Descending);
  }
  if (paging.Paged) {
    result = applyPaginationToResults(std::move(result), paging.Limit);
    // The read's cursor replaces the one from the cut. If a filter removes all five rows of a
    // page, the cut sets no cursor, and this line is what tells the client to go on.
    if (read_cursor) result.NextCursor = read_cursor;
  }
  return result;
}

std::vector<LatestValue> ReadLatest(types::MetricReadWriter& rw, const std::vector<std::string>& paths) {
  std::vector<LatestValue> out;
  for (const std::string& path : paths) {
    // "/node/metric" splits into "", node and metric.
    size_t a = path.find('/');
    // For "/boiler/temp" a is 0 and b is 7, giving "boiler" and "temp". When no slash is found the
    // second search is skipped, since a + 1 would wrap to 0. The next line drops paths with too
    // few or too many slashes.
    size_t b = a == std::string::npos ? a : path.find('/', a + 1);
    if (b == std::string::npos || path.find('/', b + 1) != std::string::npos) continue;
    LatestValue v{.Metric = path};
    if (auto m = rw.ReadMetric(std::string_view(path).substr(a + 1, b - a - 1), std::string_view(path).substr(b + 1))) {
      v.Timestamp = toMillis(*m);
      v.Value = m->Data();
    }
    // Reached even when the read gave nothing, so a well-formed path always has an entry, with the
    // defaults of LatestValue.
    out.push_back(std::move(v));
  }
  return out;
}

LatestTable ReadLatestTable(types::MetricReadWriter& rw, const std::vector<std::string>& nodes,
                            const std::vector<std::string>& metric_names, int32_t limit, int32_t offset) {
  LatestTable t;
  // Clamping to the list's size keeps end - begin below from wrapping when the offset lies past
  // the last node.
  size_t begin = offset <= 0 ? 0 : std::min(static_cast<size_t>(offset), nodes.size());
  size_t end = nodes.size();
  // Compares the limit with what remains: with 10 nodes, offset 8 and limit 5, two remain and end
  // stays 10.
  if (limit > 0 && static_cast<size_t>(limit) < end - begin) end = begin + static_cast<size_t>(limit);
  for (size_t i = begin; i < end; ++i) {
    const std::string& node = nodes[i];
    std::vector<metric::Any> values;
    std::vector<int64_t> times;
    for (const std::string& name : metric_names) {
      auto m = rw.ReadMetric(node, name);
      // A missing metric still fills its cell, so column k of each row belongs to metric_names[k].
      // The time pushed next keeps the same position.
      values.push_back(m ? m->Data() : metric::Any());
      times.push_back(m ? toMillis(*m) : 0);
    }
    t.Nodes.push_back(node);
    t.Values.push_back(std::move(values));
    t.Times.push_back(std::move(times));
  }
  return t;
}

}  // namespace vaxo::metricapi
