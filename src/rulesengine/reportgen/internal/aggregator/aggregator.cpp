/*
 * Reduces series of dynamic values to single results and builds a summary per metric, a table with
 * one row per time window, and CSV text from them. AggregateMetric is the common core: it picks a
 * function by the operation and by the kind of the first non-null value, and both the summary and
 * the window table call it. A table report runs from the range check through windows, cells and
 * rows to the CSV. A single aggregation that fails leaves a gap and the run goes on. Values belong
 * to timestamps by index alone, so series and timestamps have to stay aligned.
 */
#include "rulesengine/reportgen/internal/aggregator/aggregator.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <numeric>

#include "platform/csv/csv.h"
#include "platform/text/text.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/rlog.h"

namespace vaxo::rulesengine::reportgen::internal::aggregator {

namespace text = platform::text;
using base::Value;

namespace {

constexpr std::string_view kTag = "reports.Execute";

// Falls back to a fixed text when a finished context carries no error, so callers can return the
// result as it is.
std::optional<base::Error> cancelled(const Context& ctx) {
  if (ctx.Done()) return ctx.Err().value_or(base::Error("context canceled"));
  return std::nullopt;
}

// One aggregation function over the non-null values; fails when a value has another kind than the
// sample.
using Fn = std::function<base::Result<Value>(const std::vector<Value>&)>;

base::Error kindError(const Value& v, std::string_view want) {
  return base::Error(fmt::format("value of type {} in a series of {}", text::TypeName(v), want));
}

// Starts from the first non-null value itself, not from zero, so min and max need no artificial
// start. With min, the values 7, null, 4 start as 7, skip the null and end as 4. Without a
// non-null value the result is null.
template <typename T, typename Step>
base::Result<Value> fold(const std::vector<Value>& values, std::string_view kind, Step step) {
  std::optional<T> acc;
  for (const Value& v : values) {
    if (v.IsNull()) continue;
    const T* x = nullptr;
    // The accessors give a pointer only for a value that already holds the kind, so an integer in
    // a float series ends the fold with an error instead of being converted.
    if constexpr (std::is_same_v<T, double>) {
      x = v.IfFloat();
    } else {
      x = v.IfInt();
    }
    if (x == nullptr) return base::Fail(kindError(v, kind));
    acc = acc ? step(*acc, *x) : *x;
  }
  if (!acc) return Value();
  return Value(*acc);
}

// The name must have been checked by chooseFn: whatever is not min, max, sum or avg falls through
// to the sum of squares.
Fn floatFn(std::string_view type) {
  if (type == "min") return [](const auto& v) { return fold<double>(v, "float64", [](double a, double b) { return std::min(a, b); }); };
  if (type == "max") return [](const auto& v) { return fold<double>(v, "float64", [](double a, double b) { return std::max(a, b); }); };
  if (type == "sum") return [](const auto& v) { return fold<double>(v, "float64", std::plus<double>()); };
  if (type == "avg")
    return [](const std::vector<Value>& values) -> base::Result<Value> {
      // Nulls enter neither the sum nor the divisor: 1, null, 4 gives 5 / 2 = 2.5.
      double sum = 0;
      int64_t n = 0;
      for (const Value& v : values) {
        if (v.IsNull()) continue;
        if (!v.IsFloat()) return base::Fail(kindError(v, "float64"));
        sum += v.AsFloat();
        ++n;
      }
      if (n == 0) return Value();
      return Value(sum / static_cast<double>(n));
    };
  // sumsq
  return [](const std::vector<Value>& values) -> base::Result<Value> {
    // The optional tells "no values" from a sum of 0, so a list without values gives null.
    std::optional<double> sum;
    for (const Value& v : values) {
      if (v.IsNull()) continue;
      if (!v.IsFloat()) return base::Fail(kindError(v, "float64"));
      sum = sum.value_or(0) + v.AsFloat() * v.AsFloat();
    }
    return sum ? Value(*sum) : Value();
  };
}

// Here min, max and sum stay integers while avg and sumsq give floats, so the kind of a result
// depends on the operation as well as on the series. As in floatFn, the last case takes any other
// name.
Fn intFn(std::string_view type) {
  if (type == "min") return [](const auto& v) { return fold<int64_t>(v, "int64", [](int64_t a, int64_t b) { return std::min(a, b); }); };
  if (type == "max") return [](const auto& v) { return fold<int64_t>(v, "int64", [](int64_t a, int64_t b) { return std::max(a, b); }); };
  if (type == "sum")
    return [](const auto& v) {
      // Wraps on overflow, as 64-bit integer sums do on the board.
      return fold<int64_t>(v, "int64", [](int64_t a, int64_t b) {
        // Signed overflow is undefined in C++, unsigned arithmetic wraps; hence the addition is
        // done unsigned and cast back.
        return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
      });
    };
  if (type == "avg")
    return [](const std::vector<Value>& values) -> base::Result<Value> {
      // Negative values are added in their unsigned form, and the cast back to signed before the
      // division restores the total: -6 and 2 give -4, and -4 / 2 = -2.0.
      uint64_t sum = 0;
      int64_t n = 0;
      for (const Value& v : values) {
        if (v.IsNull()) continue;
        if (!v.IsInt()) return base::Fail(kindError(v, "int64"));
        sum += static_cast<uint64_t>(v.AsInt());
        ++n;
      }
      if (n == 0) return Value();
      return Value(static_cast<double>(static_cast<int64_t>(sum)) / static_cast<double>(n));
    };
  return [](const std::vector<Value>& values) -> base::Result<Value> {
    std::optional<double> sum;
    for (const Value& v : values) {
      if (v.IsNull()) continue;
      if (!v.IsInt()) return base::Fail(kindError(v, "int64"));
      // Converted before squaring, so the square is not bound to the 64-bit integer range.
      const double x = static_cast<double>(v.AsInt());
      sum = sum.value_or(0) + x * x;
    }
    return sum ? Value(*sum) : Value();
  };
}

// The sample's kind matters for the five numeric operations alone. An unknown operation is refused
// here, which is what lets intFn and floatFn treat their last case as sumsq.
base::Result<Fn> chooseFn(const Value& sample, std::string_view type) {
  if (type == "avg" || type == "sum" || type == "max" || type == "min" || type == "sumsq") {
    if (sample.IsInt()) return intFn(type);
    if (sample.IsFloat()) return floatFn(type);
    return base::Fail(fmt::format("unsupported type {} for operation {}", text::TypeName(sample), type));
  }
  if (type == "first" || type == "last") {
    // Captured as a bool because type is just a view; the returned function then does not depend
    // on the lifetime of the text behind it.
    const bool first = type == "first";
    return Fn([first](const std::vector<Value>& values) -> base::Result<Value> {
      std::optional<Value> found;
      for (const Value& v : values) {
        if (v.IsNull()) continue;
        found = v;
        if (first) break;
      }
      return found.value_or(Value());
    });
  }
  if (type == "count") {
    return Fn([](const std::vector<Value>& values) -> base::Result<Value> {
      int64_t n = 0;
      for (const Value& v : values) n += v.IsNull() ? 0 : 1;
      return Value(n);
    });
  }
  return base::Fail(fmt::format("unsupported aggregation operation: {}", type));
}

std::string cellText(const Value& v) {
  if (const double* f = v.IfFloat()) return text::FormatFloat(*f);
  return text::FormatValue(v);
}

}  // namespace

ValueTable FromSeriesData(const rtypes::TimeSeriesData& data) {
  ValueTable out;
  out.Timestamps = data.Timestamps;
  for (const auto& [key, series] : data.Metrics) {
    // Creates the column even when the series is empty, so its key is kept.
    auto& col = out.Metrics[key];
    col.reserve(series.size());
    for (const auto& sv : series) {
      std::visit(
          [&col](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            // A missing value must still add a null entry. Dropping it would move the later values
            // of the series to earlier timestamps.
            if constexpr (std::is_same_v<T, std::monostate>) {
              col.emplace_back();
            } else if constexpr (std::is_same_v<T, rtypes::RawJSON>) {
              col.emplace_back(x.text);
            } else {
              col.emplace_back(x);
            }
          },
          sv);
    }
  }
  return out;
}

// AggregateData uses this name both to store a window's cell and to find it again when it builds
// the rows, so the two uses must agree.
std::string ColumnName(const rtypes::MetricAggregateConfig& m) {
  return fmt::format("{}({})", m.Identifier().String(), m.AggregationType);
}

// The context is not looked at here: AggregateMetrics and AggregateData test it before they call,
// and an aggregation that has begun runs to its end.
base::Result<std::optional<rtypes::AggregatedValue>> Aggregator::AggregateMetric(
    const Context&, const std::vector<Value>& values, const rtypes::AggregationType& type) const {
  if (values.empty()) return std::optional<rtypes::AggregatedValue>();
  auto sample = std::find_if(values.begin(), values.end(), [](const Value& v) { return !v.IsNull(); });
  // Returns before a function is chosen, so a list of nulls gives no error even for an unknown
  // operation.
  if (sample == values.end()) return std::optional<rtypes::AggregatedValue>(rtypes::AggregatedValue{});
  auto fn = chooseFn(*sample, type);
  if (!fn) return base::Fail(base::Error::Wrap("failed to get aggregator", fn.error()));
  auto v = (*fn)(values);
  if (!v) return base::Fail(base::Error::Wrap("aggregation failed", v.error()));
  rtypes::AggregatedValue out;
  out.Value = std::move(*v);
  // Counts the non-null values of the whole list whatever the operation, so "first" over three
  // texts still reports 3.
  out.Count = std::count_if(values.begin(), values.end(), [](const Value& x) { return !x.IsNull(); });
  return std::optional<rtypes::AggregatedValue>(std::move(out));
}

// Walks the series of the data, not the configured metrics, and ignores the configured
// AggregationType: the operations follow from the kind of the series' first value.
base::Result<rtypes::Summary> Aggregator::AggregateMetrics(
    const Context& ctx, const ValueTable& data, const std::vector<rtypes::MetricAggregateConfig>& metrics) const {
  rtypes::Summary summary;
  for (const auto& [key, series] : data.Metrics) {
    // The pair is found by the whole key, so a node or metric holding "." is attributed correctly.
    auto pair = std::find_if(metrics.begin(), metrics.end(),
                             [&key](const auto& m) { return m.Identifier().String() == key; });
    if (pair == metrics.end() || series.empty()) continue;
    const Value& first = series.front();
    static const std::vector<std::string> kNumeric = {"min", "max", "avg", "count"};
    static const std::vector<std::string> kCountOnly = {"count"};
    const auto& types = first.IsString() || first.IsBool() ? kCountOnly : kNumeric;
    // The entry is created before anything is computed, so a metric appears in the summary even if
    // its aggregations fail.
    auto& results = summary[pair->Identifier()];
    for (const auto& type : types) {
      if (auto err = cancelled(ctx)) return base::Fail(*err);
      auto r = AggregateMetric(ctx, series, type);
      if (!r) {
        rlog::Trace(7, kTag, "failed to aggregate metric {} with type {}: {}", key, type, r.error().Text());
        // Stored as an explicit empty entry, so a reader finds the operation's key and can see
        // that it gave no result.
        results[type] = std::nullopt;
        continue;
      }
      results[type] = std::move(*r);
    }
  }
  return summary;
}

// Works in three passes: it cuts the range into windows that refer to slices of row numbers, fills
// the windows' cells metric by metric, and turns the windows that received a result into rows.
base::Result<ValueTable> TableAggregator::AggregateData(const Context& ctx, const ValueTable& data,
                                                        const rtypes::TableSection& section) const {
  rtypes::TimeRange range = section.TimeRange;
  if (auto st = range.Validate(); !st) return base::Fail(st.error());
  // Leaves before any cutting by time, so the returned copy also keeps rows outside the range.
  if (!range.Window || range.Window->ns == 0) return data;
  const base::Duration window = *range.Window;

  // The rows in time order (the query gives them so; a stable sort keeps equal times as given).
  std::vector<size_t> order(data.Timestamps.size());
  // Row numbers are sorted instead of rows, so the data stays untouched and one order serves all
  // metrics.
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&data](size_t a, size_t b) { return data.Timestamps[a].Before(data.Timestamps[b]); });

  struct Window {
    base::Time start, end;
    size_t first = 0, last = 0;  // rows [first, last) of `order`
    std::map<std::string, Value> cells;
    // Set by any result, even a null one: a window whose rows are all null still makes a row, a
    // window without rows does not.
    bool received = false;
  };
  std::vector<Window> windows;
  // If either end is absent no windows are built, and the result has columns but no rows.
  if (range.StartTime && range.EndTime) {
    // Carried over from window to window: both the windows and the sorted rows ascend, so no row
    // has to be looked at from the start again.
    size_t row = 0;
    for (base::Time s = *range.StartTime; s.Before(*range.EndTime); s = s.Add(window)) {
      base::Time e = s.Add(window);
      // With 15-minute windows from 10:00 to 10:40 the last one becomes 10:30 to 10:40.
      if (e.After(*range.EndTime)) e = *range.EndTime;
      Window w{s, e};
      while (row < order.size() && data.Timestamps[order[row]].Before(s)) ++row;
      w.first = row;
      while (row < order.size() && data.Timestamps[order[row]].Before(e)) ++row;
      w.last = row;
      windows.push_back(std::move(w));
      if (!e.After(s)) break;  // no progress (a window too small for the clock)
    }
  }

  Aggregator agg;
  for (const auto& m : section.Metrics) {
    const std::string key = m.Identifier().String();
    const std::string column = ColumnName(m);
    auto it = data.Metrics.find(key);
    if (it == data.Metrics.end() || it->second.empty()) continue;
    const auto& series = it->second;
    std::vector<Value> values;
    for (auto& w : windows) {
      if (auto err = cancelled(ctx)) return base::Fail(*err);
      values.clear();
      for (size_t i = w.first; i < w.last; ++i) {
        // A series may be shorter than the timestamps; the check keeps the index in range and
        // treats the tail as absent.
        if (order[i] < series.size()) values.push_back(series[order[i]]);
      }
      if (values.empty()) continue;
      auto r = agg.AggregateMetric(ctx, values, m.AggregationType);
      if (!r) {
        rlog::Error(kTag, "failed to calculate {} aggregation for metric {}: {}", m.AggregationType, key,
                    r.error().Text());
        continue;
      }
      // Guards the dereference below; AggregateMetric gives nothing just for an empty list, which
      // was skipped above.
      if (!*r) continue;
      w.cells[column] = (*r)->Value;
      w.received = true;
    }
  }

  ValueTable out;
  // Columns are made up front, so a metric without data still shows, and a metric listed twice
  // with the same operation gives one column.
  for (const auto& m : section.Metrics) out.Metrics[ColumnName(m)];
  for (const auto& w : windows) {
    if (!w.received) continue;
    out.Timestamps.push_back(w.start);
    for (auto& [column, series] : out.Metrics) {
      auto cell = w.cells.find(column);
      // Each column gets an entry for each row, null if need be, which keeps the series as long as
      // the timestamps.
      series.push_back(cell == w.cells.end() ? Value() : cell->second);
    }
  }
  return out;
}

TableReport TableAggregator::AggregateDataToReport(const Context& ctx, const ValueTable& data,
                                                   const rtypes::TableSection& section) const {
  TableReport out;
  auto aggregated = AggregateData(ctx, data, section);
  if (!aggregated) {
    out.Err = aggregated.error();
    return out;
  }
  out.Data = std::move(*aggregated);
  auto [bytes, st] = TimeSeriesDataToCSV(out.Data);
  // A CSV failure does not return: the header is still wrapped into a report below, next to the
  // error. A cancellation found here returns Data without a report.
  if (!st) {
    out.Err = base::Error("failed to read data for the report " + st.error().Text(), st.error());
  } else if (auto err = cancelled(ctx)) {
    out.Err = *err;
    return out;
  }
  out.Report = rtypes::Report{.FileName = "", .Content = std::move(bytes), .Images = {}, .ContentType = "text/csv"};
  return out;
}

std::pair<std::string, base::Status> TableAggregator::TimeSeriesDataToCSV(const ValueTable& data) {
  constexpr auto kQuoting = platform::csv::Quoting::kBackslashDot;
  std::string out;
  std::vector<std::string> fields;
  fields.reserve(data.Metrics.size() + 1);
  fields.emplace_back("Timestamp");
  for (const auto& [key, series] : data.Metrics) fields.push_back(key);  // std::map: byte order
  platform::csv::AppendRecord(&out, fields, kQuoting);
  if (data.Timestamps.empty()) return {std::move(out), base::Fail("no data to export")};

  for (size_t row = 0; row < data.Timestamps.size(); ++row) {
    fields.clear();
    fields.push_back(platform::timefmt::Format(data.Timestamps[row], platform::timefmt::kOffsetTime));
    bool any = false;
    for (const auto& [key, series] : data.Metrics) {
      if (row >= series.size() || series[row].IsNull()) {
        // The empty field holds the column's place, so later values stay under their headings.
        fields.emplace_back();
        continue;
      }
      any = true;
      fields.push_back(cellText(series[row]));
    }
    // The record is built first and dropped if the row held nothing but nulls.
    if (any) platform::csv::AppendRecord(&out, fields, kQuoting);
  }
  return {std::move(out), base::Ok()};
}

}  // namespace vaxo::rulesengine::reportgen::internal::aggregator
