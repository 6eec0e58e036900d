/*
 * Turns time series into the tables, summaries and text that answer metric queries.
 * applyAggregation thins rows into time buckets, convertToColumns lines the series up with the
 * requested paths, and takePage cuts a window of rows from the result, which FormatDataAsCSV or
 * WriteJSON can then render. CalculateStatistics reduces one column to a few figures for
 * FormatStatistics or JSON. The functions share no state and leave their inputs unchanged. Values
 * may be empty, and columns may be shorter than the list of timestamps, so the row loops check
 * both.
 */
#include "mcp/analytics.h"

#include <fmt/format.h>

#include <algorithm>

#include "metricapi/aggregation.h"
#include "platform/json/writer.h"
#include "platform/text/number.h"

namespace vaxo::mcp {

namespace base = platform::base;
namespace json = platform::json;
namespace text = platform::text;

namespace {

const double* Number(const rtypes::SeriesValue& v) { return std::get_if<double>(&v); }

bool Empty(const rtypes::SeriesValue& v) { return std::holds_alternative<std::monostate>(v); }

// Only numbers take part; text, booleans and raw JSON are passed over. Without a number the result
// is empty, even for "count", which therefore never gives 0. An unknown type gives an empty value
// as well.
rtypes::SeriesValue Aggregate(std::string_view type, const std::vector<rtypes::SeriesValue>& values) {
  std::vector<double> numbers;
  numbers.reserve(values.size());
  for (const rtypes::SeriesValue& v : values) {
    if (const double* d = Number(v)) numbers.push_back(*d);
  }
  if (numbers.empty()) return {};
  if (type == "min") return *std::min_element(numbers.begin(), numbers.end());
  if (type == "max") return *std::max_element(numbers.begin(), numbers.end());
  if (type == "count") return static_cast<double>(numbers.size());
  if (type == "mean") {
    double sum = 0;
    for (double d : numbers) sum += d;
    return sum / static_cast<double>(numbers.size());
  }
  return {};
}

// One bucket being filled: per series (in the order of the result's keys), its non-empty values.
struct Bucket {
  std::vector<std::vector<rtypes::SeriesValue>> values;
  bool any = false;

  // Clears the inner lists only: the outer one must keep one entry per series, because Emit
  // indexes it without a check.
  void Clear() {
    for (auto& v : values) v.clear();
    any = false;
  }
};

// Adds one value to each series along with the timestamp, so the output series stay as long as the
// list of timestamps. Values are matched to keys by position, which needs out.Metrics to iterate
// in the order in which the inputs were collected.
void Emit(const Bucket& b, const base::Time& start, std::string_view type, rtypes::TimeSeriesData& out) {
  out.Timestamps.push_back(start);
  size_t i = 0;
  for (auto& [key, series] : out.Metrics) series.push_back(Aggregate(type, b.values[i++]));
}

}  // namespace

// Gives one column per path, in the order asked for and each exactly as long as the timestamps. A
// path that yields no key or has no series becomes a column of empty values, so Data[i] still
// belongs to Metrics[i]. A shorter series is padded with empty values at its end, a longer one
// cut.
ColumnsResponse convertToColumns(const std::vector<std::string>& paths, const rtypes::TimeSeriesData& data) {
  ColumnsResponse c;
  c.Metrics = paths;
  c.Timestamps.reserve(data.Timestamps.size());
  for (const base::Time& t : data.Timestamps) c.Timestamps.push_back(t.UnixMilliseconds());
  const size_t rows = data.Timestamps.size();
  c.Data.reserve(paths.size());
  for (const std::string& path : paths) {
    std::vector<rtypes::SeriesValue> column(rows);
    if (auto key = metricapi::SeriesKey(path)) {
      if (auto it = data.Metrics.find(*key); it != data.Metrics.end()) {
        std::copy_n(it->second.begin(), std::min(rows, it->second.size()), column.begin());
      }
    }
    c.Data.push_back(std::move(column));
  }
  return c;
}

std::optional<int64_t> aggregationIntervalSeconds(std::string_view s) {
  // The metric API's reading of an interval: a count of 1 up to 2^31 - 1 and a unit; "1.5h" is 1h.
  auto ns = metricapi::parseInterval(s);
  if (!ns) return std::nullopt;
  // Nanoseconds to whole seconds: 90000000000 gives 90.
  return *ns / 1000000000;
}

// Without an aggregation, or with an interval that cannot be read, the data comes back unchanged.
// Otherwise one pass fills a single bucket at a time, which relies on the timestamps being in
// ascending order.
rtypes::TimeSeriesData applyAggregation(const rtypes::TimeSeriesData& data,
                                        const std::optional<AggregationConfig>& aggregation) {
  if (!aggregation) return data;
  const std::optional<int64_t> seconds = aggregationIntervalSeconds(aggregation->Interval);
  if (!seconds) return data;
  const base::Duration interval = base::Duration::Seconds(*seconds);

  rtypes::TimeSeriesData out;
  std::vector<const std::vector<rtypes::SeriesValue>*> inputs;
  for (const auto& [key, series] : data.Metrics) {
    // Creates the key with an empty series, so a series without values still appears in the
    // result.
    out.Metrics[key];
    inputs.push_back(&series);
  }
  if (data.Timestamps.empty()) return out;

  Bucket bucket;
  bucket.values.resize(inputs.size());
  // Buckets are counted from the first row and not from round clock times: with a first row at
  // 10:07 and an interval of 5 minutes, the second bucket starts at 10:12.
  base::Time start = data.Timestamps.front();
  for (size_t row = 0; row < data.Timestamps.size(); ++row) {
    const base::Time& t = data.Timestamps[row];
    const base::Duration since = t.Sub(start);
    if (since >= interval) {
      // A bucket without values is dropped, so a gap in the data leaves no rows in the output.
      if (bucket.any) Emit(bucket, start, aggregation->Type, out);
      // Move on by one interval, then on while the next bucket still ends strictly before the row: the
      // smallest k >= 1 with start + (k + 1) * interval >= t.
      int64_t whole = since.ns / interval.ns + (since.ns % interval.ns != 0 ? 1 : 0);
      // With an interval of 60 s, a row 140 s after the start gives whole = 3 and k = 2: the new
      // bucket starts at 120 s. At 60 s, whole is 1 and the lower bound lifts k from 0 to 1. At
      // exactly 120 s, whole is 2 and k is 1, so the row joins the bucket that starts at 60 s.
      int64_t k = std::max<int64_t>(1, whole - 1);
      start = start.Add(base::Duration::Nanoseconds(k * interval.ns));
      bucket.Clear();
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
      // A text or boolean value also marks the bucket as used; it is then emitted with an empty
      // aggregate for that series.
      if (row < inputs[i]->size() && !Empty((*inputs[i])[row])) {
        bucket.values[i].push_back((*inputs[i])[row]);
        bucket.any = true;
      }
    }
  }
  // The loop emits a bucket only when a later row passes its end, so the last one is left for
  // here.
  if (bucket.any) Emit(bucket, start, aggregation->Type, out);
  return out;
}

// Cuts the rows from offset up to offset + limit; neither may be negative. A page past the end has
// no rows but keeps its metrics and one empty column for each column of the input.
ColumnsResponse takePage(const ColumnsResponse& columns, int64_t offset, int64_t limit) {
  ColumnsResponse page;
  page.Metrics = columns.Metrics;
  const int64_t total = static_cast<int64_t>(columns.Timestamps.size());
  page.Data.resize(columns.Data.size());
  if (offset >= total) return page;
  // Comparing with total - offset avoids the sum offset + limit, which could overflow for a huge
  // limit. With 10 rows, offset 8 and limit 5, 5 >= 2 holds and the end is 10.
  const int64_t end = limit >= total - offset ? total : offset + limit;
  page.Timestamps.assign(columns.Timestamps.begin() + offset, columns.Timestamps.begin() + end);
  for (size_t i = 0; i < columns.Data.size(); ++i) {
    const auto& col = columns.Data[i];
    const int64_t size = static_cast<int64_t>(col.size());
    // A column that ends before the page stays empty; one that ends inside it is cut at its own
    // size.
    if (offset >= size) continue;
    page.Data[i].assign(col.begin() + offset, col.begin() + std::min(end, size));
  }
  return page;
}

// Expects the values in time order, since Latest is simply the last number met. Values that are
// not numbers are skipped and not counted.
Statistics CalculateStatistics(const std::string& path, const std::vector<rtypes::SeriesValue>& values) {
  Statistics s;
  s.MetricPath = path;
  for (const rtypes::SeriesValue& v : values) {
    const double* d = Number(v);
    if (d == nullptr) continue;
    // The test for Count == 0 lets the first number set both bounds; otherwise a series of only
    // positive numbers could keep a minimum of 0.
    if (s.Count == 0 || *d < s.Min) s.Min = *d;
    if (s.Count == 0 || *d > s.Max) s.Max = *d;
    s.Sum += *d;
    s.Latest = *d;
    ++s.Count;
  }
  if (s.Count > 0) s.Avg = s.Sum / static_cast<double>(s.Count);
  return s;
}

std::string FormatStatistics(const std::vector<Statistics>& stats, std::string_view description) {
  if (stats.empty()) return "No statistics available.";
  std::string out = fmt::format("Statistics for {}:\n\n", description);
  for (const Statistics& s : stats) {
    out += fmt::format("Metric: {}\n", s.MetricPath);
    if (s.Count > 0) {
      out += fmt::format("  Count: {}\n", s.Count);
      // When both bounds are 0, the numbers are left out and only the count is shown.
      if (s.Min != 0 || s.Max != 0) {
        out += "  Min: " + text::FormatFixed(s.Min, 2) + "\n";
        out += "  Max: " + text::FormatFixed(s.Max, 2) + "\n";
        out += "  Avg: " + text::FormatFixed(s.Avg, 2) + "\n";
        out += "  Latest: " + text::FormatFixed(s.Latest, 2) + "\n";
      }
    } else {
      out += "  No data points\n";
    }
    out += "\n";
  }
  return out;
}

std::string FormatDataAsCSV(const ColumnsResponse& page) {
  // A page without rows gives an empty text, without even the header line.
  if (page.Timestamps.empty()) return "";
  std::string out = "timestamp";
  for (const std::string& path : page.Metrics) out += "," + path;
  out += "\n";
  for (size_t row = 0; row < page.Timestamps.size(); ++row) {
    out += std::to_string(page.Timestamps[row]);
    for (const auto& column : page.Data) {
      out += ",";
      // The comma is already written, so a column that is too short leaves an empty field and the
      // later ones keep their place.
      if (row >= column.size()) continue;
      std::visit(
          [&out](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            // An empty value matches none of the branches and also leaves its field empty.
            if constexpr (std::is_same_v<T, bool>) out += x ? "true" : "false";
            else if constexpr (std::is_same_v<T, double>) text::AppendFloat(out, x);
            else if constexpr (std::is_same_v<T, std::string>) out += x;
            else if constexpr (std::is_same_v<T, rtypes::RawJSON>) out += x.text;
          },
          column[row]);
    }
    out += "\n";
  }
  return out;
}

// Only lays out figures worked out by the caller; delta, change and trend are not checked against
// each other. A missing percentage is shown as "n/a".
std::string FormatComparison(const std::string& path, double current, double reference, double delta,
                             std::optional<double> percent_change, const std::string& trend) {
  std::string out = fmt::format("Comparison for {}:\n\n", path);
  out += "  Current: " + text::FormatFixed(current, 2) + "\n";
  out += "  Reference: " + text::FormatFixed(reference, 2) + "\n";
  out += "  Delta: " + text::FormatFixed(delta, 2, true) + "\n";
  out += "  Change: " + (percent_change ? text::FormatFixed(*percent_change, 2, true) + "%" : std::string("n/a")) + "\n";
  out += fmt::format("  Trend: {}\n", trend);
  return out;
}

void WriteJSON(json::Writer& w, const rtypes::SeriesValue& v) {
  std::visit(
      [&w](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) w.Null();
        else if constexpr (std::is_same_v<T, bool>) w.Bool(x);
        else if constexpr (std::is_same_v<T, double>) w.Float(x);
        else if constexpr (std::is_same_v<T, std::string>) w.String(x);
        else w.Raw(x.text);
      },
      v);
}

// Data is written column by column: Data[i][j] belongs to Metrics[i] and Timestamps[j]. For a page
// that takePage cut past the end, two metrics give "Data":[null,null].
void WriteJSON(json::Writer& w, const ColumnsResponse& c) {
  w.BeginObject().Key("Metrics").BeginArray();
  for (const std::string& m : c.Metrics) w.String(m);
  w.EndArray().Key("Timestamps").BeginArray();
  for (int64_t t : c.Timestamps) w.Int(t);
  w.EndArray().Key("Data").BeginArray();
  for (const auto& column : c.Data) {
    // A page without rows holds no column at all.
    if (c.Timestamps.empty()) {
      w.Null();
      continue;
    }
    w.BeginArray();
    for (const rtypes::SeriesValue& v : column) WriteJSON(w, v);
    w.EndArray();
  }
  w.EndArray().EndObject();
}

void WriteJSON(json::Writer& w, const Statistics& s) {
  w.BeginObject().Member("metricPath", s.MetricPath);
  w.MemberOmitEmpty("min", s.Min).MemberOmitEmpty("max", s.Max).MemberOmitEmpty("avg", s.Avg);
  w.MemberOmitEmpty("sum", s.Sum).Member("count", s.Count).MemberOmitEmpty("latest", s.Latest);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const CompareResult& r) {
  w.BeginObject().Member("metricPath", r.MetricPath).Member("current", r.Current);
  w.Member("reference", r.Reference).Member("delta", r.Delta).Key("percentChange");
  // The key is already written, so a value must follow in either case; a missing percentage
  // becomes null.
  if (r.PercentChange) w.Float(*r.PercentChange);
  else w.Null();
  w.Member("trend", r.Trend).EndObject();
}

}  // namespace vaxo::mcp
