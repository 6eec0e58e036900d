/*
 * Filters the rows of a query result by threshold conditions and condenses rows into fixed time
 * buckets. applyFilters parses the expressions once, looks up their series, collects the indexes
 * of the rows to keep and then copies those rows. applyAggregation parses the interval, has
 * aggregationBuckets size the grid, and sorts each series' numbers into buckets before computing
 * one statistic per bucket. Both line up the value lists with Timestamps by index, filling gaps
 * with null, so a change to one list must be matched in the others.
 */
#include "metricapi/aggregation.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/base/time.h"
#include "platform/text/scan.h"

namespace vaxo::metricapi {

namespace text = platform::text;

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// One parsed filter expression: the series key it names (empty when the expression is malformed), its
// operator and threshold.
struct condition {
  std::string key;
  std::string op;
  double threshold = 0;
};

// Every early return leaves the key empty, which marks the expression as malformed. A successful
// SeriesKey result contains at least the dot, so the two cases cannot be confused.
condition parseExpression(std::string_view expression) {
  constexpr std::string_view kOpen = "metric('";
  constexpr std::string_view kClose = "')";
  condition c;
  std::vector<std::string_view> fields = text::Fields(expression);
  if (fields.size() < 3) return c;
  std::string_view ref = fields[0];
  // The length test must come first: metric(') has nine characters and passes both the prefix and
  // the suffix test by sharing its quote, and the length computed below would then wrap below
  // zero.
  if (ref.size() < kOpen.size() + kClose.size() || !ref.starts_with(kOpen) || !ref.ends_with(kClose)) return c;
  std::optional<std::string> key = SeriesKey(ref.substr(kOpen.size(), ref.size() - kOpen.size() - kClose.size()));
  if (!key) return c;
  c.key = std::move(*key);
  // The operator is not checked here; evaluateCondition answers false for one it does not know.
  c.op = std::string(fields[1]);
  c.threshold = parseNumericThreshold(fields[2]);
  return c;
}

std::optional<double> number(const rtypes::SeriesValue& v) {
  if (const double* d = std::get_if<double>(&v)) return *d;
  return std::nullopt;
}

// Seconds (whole and nanoseconds) from `from` to `to`, floored to whole seconds.
int64_t floorSecondsBetween(const base::Time& from, const base::Time& to) {
  int64_t sec = to.UnixSec() - from.UnixSec();
  // Borrows a second when the fraction runs backwards. From 10.7 s to 12.2 s the whole seconds
  // differ by 2, but 0.2 is less than 0.7, giving 1; in the opposite direction the result is -2,
  // the floor of -1.5.
  if (to.Nanosecond() < from.Nanosecond()) --sec;
  return sec;
}

// The statistic of one bucket's values (never empty).
double statistic(std::string_view type, const std::vector<double>& values) {
  if (type == "min" || type == "max") {
    double best = values.front();
    for (double v : values) {
      if (type == "min" ? v < best : v > best) best = v;
    }
    return best;
  }
  if (type == "first") return values.front();
  if (type == "last") return values.back();
  if (type == "count") return static_cast<double>(values.size());
  double sum = 0;
  // The conditional binds as a whole to the addition. For the values 3 and 4, sum gives 7, sumsq
  // 25 and mean 3.5.
  for (double v : values) sum += type == "sumsq" ? v * v : v;
  if (type == "mean") return sum / static_cast<double>(values.size());
  return sum;  // "sum" and "sumsq"; validation lets no other type through
}

// The span of the rows: the earlier and the later of the first and the last row's time.
std::pair<base::Time, base::Time> span(const rtypes::TimeSeriesData& in) {
  // Needs at least one row; both callers return early without any. Only the two ends are read,
  // which covers the data when rows are in ascending or descending time order.
  const base::Time& a = in.Timestamps.front();
  const base::Time& b = in.Timestamps.back();
  return b.Before(a) ? std::pair{b, a} : std::pair{a, b};
}

}  // namespace

std::optional<std::string> SeriesKey(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  size_t slash = path.find('/');
  if (slash == std::string_view::npos || path.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  return std::string(path.substr(0, slash)) + "." + std::string(path.substr(slash + 1));
}

rtypes::TimeSeriesData applyFilters(const rtypes::TimeSeriesData& in, const std::optional<FilterConfig>& filters) {
  if (!filters || filters->Expressions.empty()) return in;
  std::vector<condition> conditions;
  conditions.reserve(filters->Expressions.size());
  // A malformed expression keeps its place in the list. It can never hold, so with "and" one such
  // expression drops every row, while with "or" the others still decide.
  for (const std::string& e : filters->Expressions) conditions.push_back(parseExpression(e));

  // The series each condition reads (none for a malformed one or an absent series), looked up once.
  std::vector<const std::vector<rtypes::SeriesValue>*> reads;
  reads.reserve(conditions.size());
  for (const condition& c : conditions) {
    auto it = c.key.empty() ? in.Metrics.end() : in.Metrics.find(c.key);
    // Points into the input's own map, which stays unchanged during the call, so no series is
    // copied.
    reads.push_back(it == in.Metrics.end() ? nullptr : &it->second);
  }

  // The rows kept, then copied into lists of their final size.
  const bool all = filters->Operator == "and";
  // For an unknown operator both flags are false and no row passes the test below.
  const bool any = filters->Operator == "or" || filters->Operator.empty();
  std::vector<size_t> kept;
  for (size_t i = 0; i < in.Timestamps.size(); ++i) {
    size_t held = 0;
    for (size_t k = 0; k < conditions.size(); ++k) {
      const auto* series = reads[k];
      if (series == nullptr || i >= series->size()) continue;
      if (evaluateCondition((*series)[i], conditions[k].op, conditions[k].threshold)) ++held;
    }
    // The list of conditions is never empty here, so "and" cannot succeed by holding zero out of
    // zero.
    if ((all && held == conditions.size()) || (any && held > 0)) kept.push_back(i);
  }

  rtypes::TimeSeriesData out;
  out.Timestamps.reserve(kept.size());
  for (size_t i : kept) out.Timestamps.push_back(in.Timestamps[i]);
  for (const auto& [key, series] : in.Metrics) {
    // Creates the entry even when no row is kept, so the result has the same series keys as the
    // input.
    std::vector<rtypes::SeriesValue>& to = out.Metrics[key];
    to.reserve(kept.size());
    for (size_t i : kept) to.push_back(i < series.size() ? series[i] : rtypes::SeriesValue());
  }
  return out;
}

bool evaluateCondition(const rtypes::SeriesValue& value, std::string_view op, double threshold) {
  std::optional<double> v = number(value);
  if (!v) return false;
  if (op == "<") return *v < threshold;
  if (op == ">") return *v > threshold;
  if (op == "<=") return *v <= threshold;
  if (op == ">=") return *v >= threshold;
  // Compares exactly, with no tolerance: a computed 0.30000000000000004 is not equal to a
  // threshold of 0.3.
  if (op == "==") return *v == threshold;
  if (op == "!=") return *v != threshold;
  return false;
}

double parseNumericThreshold(std::string_view s) { return text::ScanFloat(s).value_or(0); }

base::Result<int64_t> parseInterval(std::string_view s) {
  if (s.size() < 2) return base::Fail(fmt::format("invalid interval format: {}", s));
  std::string_view count_text = s.substr(0, s.size() - 1);
  std::optional<int64_t> count = text::ScanInt(count_text, 32);
  if (!count) return base::Fail(fmt::format("invalid interval value: {}", count_text));
  // Runs before the unit is looked at, so 0x is reported as not positive and not as having an
  // invalid unit.
  if (*count < 1) return base::Fail(fmt::format("interval must be positive: {}", s));
  int64_t unit_seconds = 0;
  switch (s.back()) {
    case 's': unit_seconds = 1; break;
    case 'm': unit_seconds = 60; break;
    case 'h': unit_seconds = 3600; break;
    case 'd': unit_seconds = 86400; break;
    default: return base::Fail(fmt::format("invalid interval unit: {}", s.substr(s.size() - 1)));
  }
  const int64_t unit = unit_seconds * kNanosPerSecond;
  // Nanoseconds in a signed 64-bit count reach a little over 292 years.
  if (*count > std::numeric_limits<int64_t>::max() / unit) {
    return base::Fail(fmt::format("interval must be positive: {}", s));
  }
  return *count * unit;
}

base::Result<int64_t> aggregationBuckets(const rtypes::TimeSeriesData& in, int64_t interval_ns) {
  if (in.Timestamps.empty()) return 0;
  const int64_t interval_s = interval_ns / kNanosPerSecond;
  // Also keeps the division below from dividing by zero.
  if (interval_s < 1) return base::Fail(fmt::format("interval of {} ns is not a whole number of seconds", interval_ns));
  auto [start, end] = span(in);
  base::Time first = start.Truncate(base::Duration{interval_ns});
  // The extra one counts the bucket that holds the last row. With 15m and rows from 10:07 to 11:02
  // the grid begins at 10:00; 3720 s divided by 900 s gives 4, so there are 5 buckets, the last
  // starting at 11:00.
  int64_t buckets = floorSecondsBetween(first, end) / interval_s + 1;
  // Checked before applyAggregation allocates anything. One-second buckets over a day stay below
  // the limit; over two days they exceed it.
  if (buckets > kMaxAggregationBuckets) {
    return base::Fail(
        fmt::format("{} buckets over the span of the data, at most {} allowed", buckets, kMaxAggregationBuckets));
  }
  return buckets;
}

rtypes::TimeSeriesData applyAggregation(const rtypes::TimeSeriesData& in,
                                        const std::optional<AggregationConfig>& aggregation, bool descending) {
  if (!aggregation || in.Timestamps.empty()) return in;
  auto interval_ns = parseInterval(aggregation->Interval);
  // The error text is dropped here and the rows are returned as they came, as they are when the
  // grid is too large.
  if (!interval_ns) return in;
  auto count = aggregationBuckets(in, *interval_ns);
  if (!count) return in;
  const auto buckets = static_cast<size_t>(*count);
  const int64_t interval_s = *interval_ns / kNanosPerSecond;
  // Intervals are whole seconds, so the first bucket begins on a whole second and every bucket number
  // is a division of whole seconds: no nanosecond count since year 1, which would overflow 64 bits.
  const base::Time first = span(in).first.Truncate(base::Duration{*interval_ns});

  rtypes::TimeSeriesData out;
  out.Timestamps.reserve(buckets);
  for (size_t b = 0; b < buckets; ++b) {
    out.Timestamps.push_back(base::Time::Unix(first.UnixSec() + static_cast<int64_t>(b) * interval_s, 0));
  }
  // Shared by all series and emptied for each one, which reuses the memory already allocated.
  std::vector<std::vector<double>> values(buckets);
  for (const auto& [key, series] : in.Metrics) {
    for (auto& v : values) v.clear();
    for (size_t i = 0; i < in.Timestamps.size() && i < series.size(); ++i) {
      std::optional<double> v = number(series[i]);
      if (!v) continue;
      const base::Time& t = in.Timestamps[i];
      // Must precede the division, which rounds toward zero: a row 5 s before the grid would give
      // -5 / 900 = 0 and land in the first bucket.
      if (t.Before(first)) continue;
      int64_t bucket = floorSecondsBetween(first, t) / interval_s;
      // A row later than both end rows would fall beyond the grid, as the span looks only at those
      // two.
      if (bucket < 0 || bucket >= static_cast<int64_t>(buckets)) continue;
      // Appending in row order is what gives "first" and "last" their meaning. With a grid from
      // 10:00 and 15m, a row at 10:47 lands in bucket 2820 / 900 = 3.
      values[static_cast<size_t>(bucket)].push_back(*v);
    }
    std::vector<rtypes::SeriesValue>& cells = out.Metrics[key];
    cells.reserve(buckets);
    for (const auto& v : values) {
      // An empty bucket becomes null without calling statistic, which reads the first element and
      // divides by the count.
      cells.push_back(v.empty() ? rtypes::SeriesValue() : rtypes::SeriesValue(statistic(aggregation->Type, v)));
    }
  }
  // Times and cells are reversed together so that index b still means the same bucket. The
  // statistics are already computed, so this changes only the listing order.
  if (descending) {
    std::reverse(out.Timestamps.begin(), out.Timestamps.end());
    for (auto& [key, cells] : out.Metrics) std::reverse(cells.begin(), cells.end());
  }
  return out;
}

}  // namespace vaxo::metricapi
