// The metric query handler and the answers of its data formats.

#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <variant>

#include "metric/metric.h"
#include "metricapi/internal.h"
#include "metricapi/metricapi.h"
#include "metricapi/query.h"
#include "platform/json/writer.h"
#include "rlog/rlog.h"

namespace vaxo::metricapi {

namespace http = platform::http;
namespace json = platform::json;

namespace {

// Answers a metric query in the format the client asked for. GetData checks the content type,
// parses and validates the body, and makes sure a store is present; a "latest" query then goes to
// the table or data-point answer, and other types are read as series and written as rows or
// columns. The series writers share seriesOf and writeCellAt, which fill gaps with null so that
// cells stay in line with the requested paths. Failures leave early through errorAnswer.
constexpr std::string_view kGetDataTag = "metricapi.GetData";

// The branch is picked at compile time from the exact type held, so a bool is not taken for a
// number. The last branch copies the cell's text into the output unquoted, so that text has to be
// valid JSON already.
void writeCell(json::Writer& w, const rtypes::SeriesValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Float(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(x);
        } else {
          w.Raw(x.text);
        }
      },
      v);
}

// Latest values are of another type than series cells and pass through metric::ToValue first; a
// position such as 1.5, -2 comes out as [1.5,-2].
void writeValue(json::Writer& w, const metric::Any& v) { w.Any(metric::ToValue(v)); }

void writeStrings(json::Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

// The series of each requested path, or null where the path names none in the result.
std::vector<const std::vector<rtypes::SeriesValue>*> seriesOf(const std::vector<std::string>& paths,
                                                              const rtypes::TimeSeriesData& result) {
  // One entry per path, in the order and with the repeats of the request, because the writers
  // match cells to paths by position. The pointers lead into result, which must outlive them and
  // stay unchanged.
  std::vector<const std::vector<rtypes::SeriesValue>*> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    const std::vector<rtypes::SeriesValue>* series = nullptr;
    // A path that gives no key is treated like one without data. "/m1/t" finds the series "m1.t",
    // while "m1/s" without its slash finds none.
    if (auto key = SeriesKey(p)) {
      if (auto it = result.Metrics.find(*key); it != result.Metrics.end()) series = &it->second;
    }
    out.push_back(series);
  }
  return out;
}

// Covers both a missing series and one shorter than the timestamps, so rows keep equal width and
// columns equal length.
void writeCellAt(json::Writer& w, const std::vector<rtypes::SeriesValue>* series, size_t i) {
  if (series == nullptr || i >= series->size()) {
    w.Null();
  } else {
    writeCell(w, (*series)[i]);
  }
}

// Writes members into an object the caller has opened, so the paged answer can add its own members
// after them.
void writeRows(json::Writer& w, const std::vector<std::string>& paths, const rtypes::TimeSeriesData& result) {
  auto series = seriesOf(paths, result);
  w.Key("metrics");
  writeStrings(w, paths);
  w.Key("data").BeginArray();
  for (size_t i = 0; i < result.Timestamps.size(); ++i) {
    // The time comes first in a row and is not named in "metrics": the cell for metrics[k] is at
    // index k + 1. With "/m1/t" alone, a row reads [1000,10].
    w.BeginArray().Int(result.Timestamps[i].UnixMilliseconds());
    for (const auto* s : series) writeCellAt(w, s, i);
    w.EndArray();
  }
  w.EndArray();
}

// The same cells turned round: data[k][i] belongs to metrics[k] at timestamps[i]. With no
// timestamps each path still gets its empty array.
void writeColumns(json::Writer& w, const std::vector<std::string>& paths, const rtypes::TimeSeriesData& result) {
  auto series = seriesOf(paths, result);
  w.Key("metrics");
  writeStrings(w, paths);
  w.Key("timestamps").BeginArray();
  for (const auto& t : result.Timestamps) w.Int(t.UnixMilliseconds());
  w.EndArray();
  w.Key("data").BeginArray();
  for (const auto* s : series) {
    w.BeginArray();
    for (size_t i = 0; i < result.Timestamps.size(); ++i) writeCellAt(w, s, i);
    w.EndArray();
  }
  w.EndArray();
}

void writePageEnd(json::Writer& w, const rtypes::TimeSeriesData& result) {
  // The key is left out when there is no cursor, which is how a client sees that no further page
  // is offered.
  if (result.NextCursor) w.Member("cursor", *result.NextCursor);
  // The rows of this page, not of the whole range.
  w.Member("count", static_cast<int64_t>(result.Timestamps.size()));
}

}  // namespace

http::Response formatRowsResponse(const std::vector<std::string>& paths, const rtypes::TimeSeriesData& result) {
  return http::JSON(200, [&](json::Writer& w) {
    w.BeginObject();
    writeRows(w, paths, result);
    w.EndObject();
  });
}

http::Response formatColumnsResponse(const std::vector<std::string>& paths, const rtypes::TimeSeriesData& result) {
  return http::JSON(200, [&](json::Writer& w) {
    w.BeginObject();
    writeColumns(w, paths, result);
    w.EndObject();
  });
}

http::Response formatPaginatedRowsResponse(const std::vector<std::string>& paths,
                                           const rtypes::TimeSeriesData& result) {
  return http::JSON(200, [&](json::Writer& w) {
    w.BeginObject();
    writeRows(w, paths, result);
    writePageEnd(w, result);
    w.EndObject();
  });
}

http::Response formatPaginatedColumnsResponse(const std::vector<std::string>& paths,
                                              const rtypes::TimeSeriesData& result) {
  return http::JSON(200, [&](json::Writer& w) {
    w.BeginObject();
    writeColumns(w, paths, result);
    writePageEnd(w, result);
    w.EndObject();
  });
}

http::Response formatDataPointResponse(types::MetricReadWriter& rw, const std::vector<std::string>& paths) {
  // The answer may hold fewer points than paths, as repeated and unreadable paths are expected to
  // be gone, so each point repeats its metric's name instead of relying on position.
  std::vector<LatestValue> points = ReadLatest(rw, paths);
  // The callback refers to the local points, so it has to run before this function returns. The
  // same holds for the table below.
  return http::JSON(200, [&](json::Writer& w) {
    w.BeginObject().Key("data").BeginArray();
    for (const LatestValue& p : points) {
      w.BeginObject().Member("metric", p.Metric).Member("timestamp", p.Timestamp).Key("value");
      writeValue(w, p.Value);
      w.EndObject();
    }
    w.EndArray().EndObject();
  });
}

http::Response formatTableResponse(types::MetricReadWriter& rw, const std::vector<std::string>& nodes,
                                   const std::vector<std::string>& metric_names, int32_t limit, int32_t offset) {
  // Limit and offset page over the nodes; the metric names are the columns and are not paged.
  LatestTable table = ReadLatestTable(rw, nodes, metric_names, limit, offset);
  return http::JSON(200, [&](json::Writer& w) {
    w.BeginObject().Key("header").BeginArray().String("Device");
    for (const std::string& name : metric_names) w.String(name);
    w.EndArray();
    w.Key("data").BeginArray();
    for (size_t r = 0; r < table.Nodes.size(); ++r) {
      w.BeginArray().String(table.Nodes[r]);
      // Values and Times run parallel to Nodes, one inner list per node on the page.
      for (const metric::Any& v : table.Values[r]) writeValue(w, v);
      w.EndArray();
    }
    w.EndArray();
    w.Key("metadata").BeginArray().BeginObject().Key("timestamps").BeginArray();
    for (const auto& times : table.Times) {
      // This string stands where "data" has the device name, so a time has the same row and column
      // as its value: ["m1",30,"x"] goes with ["",2000,1500].
      w.BeginArray().String("");
      for (int64_t t : times) w.Int(t);
      w.EndArray();
    }
    w.EndArray().EndObject().EndArray();
    // The total counts the requested nodes before paging: three nodes with limit 1 give one row
    // and total 3.
    w.Member("total", static_cast<int64_t>(nodes.size())).Member("limit", limit).Member("offset", offset);
    w.EndObject();
  });
}

// The order of the checks decides the answer: a malformed or invalid request gets 400 even when
// there is no store, and the store is not read before the checks pass.
http::Response MetricHandler::GetData(http::Request& req) const {
  // Comparing the start of the header lets "application/json; charset=utf-8" through.
  if (!req.Header("Content-Type").starts_with("application/json")) return errorAnswer(400, "Invalid request format");
  auto parsed = ParseQueryRequest(req.body);
  if (!parsed) {
    // The parser's reason goes to the trace alone; the client gets the general message.
    rlog::Trace(5, kGetDataTag, "Error in request data: {}", parsed.error().Text());
    return errorAnswer(400, "Invalid request format");
  }
  MetricQueryRequest& q = *parsed;
  if (auto st = validateRequest(q); !st) return errorAnswer(400, st.error().Text());
  // Devices serve as nodes when no nodes are given. If both are present, nodes win and devices are
  // ignored.
  if (q.Nodes.empty() && !q.Devices.empty()) q.Nodes = q.Devices;
  if (readWriter == nullptr) return errorAnswer(500, "Failed to fetch metrics: no metric store");
  const Paging paging = PagingOf(q);

  // Formats other than "table" get data points here, even "rows". Sort and limit do not reach that
  // answer.
  if (q.QueryType == "latest") {
    if (q.DataFormat == "table") return formatTableResponse(*readWriter, q.Nodes, q.MetricNames, paging.Limit, q.Offset);
    return formatDataPointResponse(*readWriter, q.Metrics);
  }
  // The current time is passed in as UTC milliseconds, so the reader does not have to take it from
  // a clock of its own.
  auto result = ReadSeries(*readWriter, q, base::Time::NowUTC().UnixMilliseconds());
  if (!result) return errorAnswer(result.error().Status, result.error().Message);
  if (q.DataFormat == "rows") {
    // Paging adds the cursor and count; an unpaged answer leaves them out even if the result has a
    // cursor.
    return paging.Paged ? formatPaginatedRowsResponse(q.Metrics, *result) : formatRowsResponse(q.Metrics, *result);
  }
  if (q.DataFormat == "columns") {
    return paging.Paged ? formatPaginatedColumnsResponse(q.Metrics, *result) : formatColumnsResponse(q.Metrics, *result);
  }
  // Reached after a successful read, for example with "datapoint" on a query that is not "latest".
  return errorAnswer(400, "Unsupported data format");
}

}  // namespace vaxo::metricapi
