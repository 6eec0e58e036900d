// Filters and aggregation as pure functions on small results.
#include "metricapi/aggregation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/time.h"

namespace vaxo::metricapi {
namespace {

using rtypes::SeriesValue;
using Series = std::vector<SeriesValue>;
using base::Time;

// Checks filtering, interval parsing and bucketing by calling the functions directly on hand-built
// results, with no store or request in between. Data builds a result from whole seconds and named
// series, the functions turn it into a new result, and Seconds reads the timestamps back as plain
// numbers for comparison. Inputs carry the cursor 42: an answer that still shows 42 is the input
// handed back, while a filtered or bucketed one has no cursor. The tests share these helpers but
// no changing state, so their order does not matter.
constexpr int64_t k10h = 1714557600;  // 2024-05-01 10:00:00 UTC, a Wednesday; a multiple of 420 s

// The parameter type turns an integer literal such as 3 into a double before the cell's
// alternative is chosen.
SeriesValue N(double d) { return d; }
// The text is made a std::string first, since a bare character pointer can also convert to bool.
SeriesValue S(const char* s) { return std::string(s); }
const SeriesValue null;

// Series lengths are not checked against the timestamps, so a test can pass a series that is too
// short or empty on purpose.
rtypes::TimeSeriesData Data(const std::vector<int64_t>& seconds, std::map<std::string, Series> series) {
  rtypes::TimeSeriesData d;
  for (int64_t s : seconds) d.Timestamps.push_back(Time::Unix(s, 0));
  d.Metrics = std::move(series);
  d.NextCursor = 42;
  return d;
}

std::vector<int64_t> Seconds(const rtypes::TimeSeriesData& d) {
  std::vector<int64_t> out;
  for (const auto& t : d.Timestamps) out.push_back(t.UnixSec());
  return out;
}

TEST(ApplyFilters, Table) {
  // Row 2 holds the text 25 rather than a number; the series a.s is one row short.
  const auto in = Data({1, 2, 3, 4}, {{"a.t", {N(10), N(30), S("25"), null}}, {"a.s", {S("x"), S("y"), S("z")}}});
  // An expression is read as fields split at white space: reference, comparison, threshold. Fields
  // after the third are ignored, so ">= 10 and more" compares with 10, while fewer than three
  // fields match no row.
  const struct {
    const char* name;
    std::string op;
    std::vector<std::string> expressions;
    std::vector<int64_t> kept;
  } cases[] = {
      {"greater than", "", {"metric('/a/t') > 20"}, {2}},
      {"without leading slash", "", {"metric('a/t') > 20"}, {2}},
      {"runs of white space, extra fields", "or", {"  metric('/a/t')\t>=   10 and more"}, {1, 2}},
      {"no spaces: one field", "", {"metric('/a/t')>20"}, {}},
      {"threshold not a number compares with 0", "", {"metric('/a/t') > abc"}, {1, 2}},
      {"threshold with trailing text", "", {"metric('/a/t') == 30degrees"}, {2}},
      {"text value never holds", "", {"metric('/a/t') != 0"}, {1, 2}},
      {"other operator keeps nothing", "xor", {"metric('/a/t') > 0"}, {}},
      {"unknown comparison", "", {"metric('/a/t') => 0"}, {}},
      {"and", "and", {"metric('/a/t') > 5", "metric('/a/t') < 20"}, {1}},
      {"or", "or", {"metric('/a/t') > 20", "metric('/a/t') < 20"}, {1, 2}},
      {"and with a series that is missing", "and", {"metric('/a/t') > 5", "metric('/b/t') > 5"}, {}},
      {"path of three parts", "", {"metric('/a/t/x') > 5"}, {}},
      {"reference too short to hold a path", "", {"metric(') > 5", "metric('') > 5"}, {}},
      {"two fields", "", {"metric('/a/t') >"}, {}},
  };
  for (const auto& c : cases) {
    auto out = applyFilters(in, FilterConfig{c.op, c.expressions});
    EXPECT_EQ(Seconds(out), c.kept) << c.name;
    EXPECT_FALSE(out.NextCursor) << c.name;
    // Both series stay in the answer even when no row is kept. The assertion stops the test here,
    // because at() below throws on a missing name.
    ASSERT_EQ(out.Metrics.size(), 2u) << c.name;
    // Series must shrink in step with the timestamps, or cells would slide to other rows.
    EXPECT_EQ(out.Metrics.at("a.t").size(), c.kept.size()) << c.name;
  }
  // A kept row copies every series, null where a series is shorter.
  auto out = applyFilters(in, FilterConfig{"", {"metric('/a/t') != 30"}});
  // Of the four cells, 10 is the one number other than 30. The text and the null fail even "!=",
  // so they are dropped and not counted as different.
  EXPECT_EQ(Seconds(out), (std::vector<int64_t>{1}));
  EXPECT_EQ(out.Metrics.at("a.s"), (Series{S("x")}));
  // Nothing to filter: the input itself, cursor included.
  EXPECT_EQ(applyFilters(in, std::nullopt).NextCursor, 42);
  // A filter with no expressions keeps all four rows; it does not count as a condition that fails.
  EXPECT_EQ(applyFilters(in, FilterConfig{"and", {}}).Timestamps.size(), 4u);
}

// A cell that is not a number fails whatever the operator. The text "5" is not converted, although
// a threshold, which arrives as text, is parsed from its leading number: " -2.5e1x" gives -25.
TEST(EvaluateCondition, NumbersOnly) {
  EXPECT_TRUE(evaluateCondition(N(1), "<=", 1));
  EXPECT_TRUE(evaluateCondition(N(1), "==", 1));
  EXPECT_FALSE(evaluateCondition(N(1), "<", 1));
  EXPECT_FALSE(evaluateCondition(true, ">", 0));
  EXPECT_FALSE(evaluateCondition(S("5"), ">", 0));
  EXPECT_FALSE(evaluateCondition(rtypes::RawJSON{"[1,2]"}, ">", 0));
  EXPECT_FALSE(evaluateCondition(null, "!=", 0));
  EXPECT_DOUBLE_EQ(parseNumericThreshold("abc"), 0);
  EXPECT_DOUBLE_EQ(parseNumericThreshold(" -2.5e1x"), -25);
}

// The largest day count that fits is 106751: times 86400 s it is about 9.22329e18 ns, just below
// the int64 limit of about 9.22337e18. One day more passes the limit and gets the same message as
// zero or a negative count. The count itself has to fit 32 bits, so 2147483648 is refused as a
// value.
TEST(ParseInterval, ValuesAndMessages) {
  const struct {
    const char* in;
    int64_t want_ns;
    const char* error;
  } cases[] = {
      {"30s", 30'000'000'000, ""},
      {"1m", 60'000'000'000, ""},
      {"2h", 7'200'000'000'000, ""},
      {"1d", 86'400'000'000'000, ""},
      {"1.5h", 3'600'000'000'000, ""},  // the count's whole part
      {" +5m", 300'000'000'000, ""},
      {"106751d", 106751LL * 86'400'000'000'000, ""},
      {"s", 0, "invalid interval format: s"},
      {"", 0, "invalid interval format: "},
      {"xm", 0, "invalid interval value: x"},
      {"2147483648s", 0, "invalid interval value: 2147483648"},
      {"0m", 0, "interval must be positive: 0m"},
      {"-1h", 0, "interval must be positive: -1h"},
      {"106752d", 0, "interval must be positive: 106752d"},  // past the int64 range of nanoseconds
      {"5w", 0, "invalid interval unit: w"},
  };
  for (const auto& c : cases) {
    auto got = parseInterval(c.in);
    if (*c.error == '\0') {
      // The streamed error is evaluated when the assertion fails, so error() is not read on a
      // result that holds a value.
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want_ns) << c.in;
    } else {
      // This has to stop the case on failure, since the next line reads the error, which exists
      // only when there is no value.
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Text(), c.error) << c.in;
    }
  }
}

// Rows of value 1 keep the attention on bucket starts. Rows at +30 s and +190 s fall in the
// minutes starting at +0 and +180, and the two empty minutes between them are still listed. The
// 7-day and 7-minute cases show that the grid is not counted from 1970, a Thursday; a start at
// year 1, a Monday, fits both. The row at -1800 goes down to -3600, not up to 0.
TEST(ApplyAggregation, GridAndAlignment) {
  const struct {
    const char* name;
    const char* interval;
    std::vector<int64_t> rows;
    std::vector<int64_t> buckets;
  } cases[] = {
      {"10:00:30 and 10:03:10 at 1m", "1m", {k10h + 30, k10h + 190}, {k10h, k10h + 60, k10h + 120, k10h + 180}},
      {"one row", "15m", {k10h + 1000}, {k10h + 900}},
      {"days align with UTC midnight", "1d", {k10h}, {k10h - 36000}},
      {"7 days begin on Mondays", "7d", {k10h}, {1714348800}},  // Monday 2024-04-29
      {"7 minutes begin 60 s before a multiple of 420 s", "7m", {k10h, k10h + 400},
       {k10h - 60, k10h + 360}},
      {"rows in descending order span the same grid", "1m", {k10h + 190, k10h + 30},
       {k10h, k10h + 60, k10h + 120, k10h + 180}},
      {"before 1970", "1h", {-1800}, {-3600}},
  };
  for (const auto& c : cases) {
    Series values(c.rows.size(), N(1));
    auto out = applyAggregation(Data(c.rows, {{"a.t", values}}), AggregationConfig{"count", c.interval}, false);
    EXPECT_EQ(Seconds(out), c.buckets) << c.name;
    EXPECT_FALSE(out.NextCursor) << c.name;
  }
  auto out = applyAggregation(Data({k10h + 30, k10h + 190}, {{"a.t", {N(1), N(2)}}, {"a.s", {}}}),
                              AggregationConfig{"sum", "1m"}, false);
  // Values 1 and 2 land in buckets 0 and 3 of the four.
  EXPECT_EQ(out.Metrics.at("a.t"), (Series{N(1), null, null, N(2)}));
  EXPECT_EQ(out.Metrics.at("a.s"), (Series{null, null, null, null}));  // empty buckets are null, even count
}

// The numbers 3, 1 and 2 are what counts: count is 3 rather than 6, mean is 6 / 3 = 2, and sumsq
// is 9 + 1 + 4 = 14. "first" and "last" follow row order, giving 3 and 2, and pass over the
// Boolean and null at the end.
TEST(ApplyAggregation, Statistics) {
  // One bucket holding 3, 1, a text, 2, a Boolean and null, in that row order.
  const auto in = Data({k10h, k10h + 1, k10h + 2, k10h + 3, k10h + 4, k10h + 5},
                       {{"a.t", {N(3), N(1), S("9"), N(2), true, null}}});
  const struct {
    const char* type;
    double want;
  } cases[] = {{"min", 1}, {"max", 3}, {"mean", 2}, {"count", 3}, {"sum", 6}, {"sumsq", 14}, {"first", 3}, {"last", 2}};
  for (const auto& c : cases) {
    auto out = applyAggregation(in, AggregationConfig{c.type, "1m"}, false);
    EXPECT_EQ(out.Metrics.at("a.t"), (Series{N(c.want)})) << c.type;
  }
}

TEST(ApplyAggregation, DescendingFirstIsTheNewestOfEachBucket) {
  // A descending read: newest row first.
  const auto in = Data({k10h + 70, k10h + 65, k10h + 10, k10h + 5}, {{"a.t", {N(4), N(3), N(2), N(1)}}});
  // The last argument says that rows run newest first; the buckets then come out in that order
  // too. "first" takes the earliest row in the input, here +70 s for one minute and +10 s for the
  // other.
  auto out = applyAggregation(in, AggregationConfig{"first", "1m"}, true);
  EXPECT_EQ(Seconds(out), (std::vector<int64_t>{k10h + 60, k10h}));
  EXPECT_EQ(out.Metrics.at("a.t"), (Series{N(4), N(2)}));
  out = applyAggregation(in, AggregationConfig{"last", "1m"}, true);
  EXPECT_EQ(out.Metrics.at("a.t"), (Series{N(3), N(1)}));
}

TEST(ApplyAggregation, LeavesTheInputWhenItCannotAct) {
  const auto in = Data({k10h, k10h + 86400 * 2}, {{"a.t", {N(1), N(2)}}});
  EXPECT_EQ(applyAggregation(in, std::nullopt, false).NextCursor, 42);
  // An interval that does not parse gives back the two rows unchanged instead of an error.
  EXPECT_EQ(applyAggregation(in, AggregationConfig{"sum", "5w"}, false).Timestamps.size(), 2u);
  // With no rows there is no span to lay a grid over.
  EXPECT_EQ(applyAggregation(Data({}, {{"a.t", {}}}), AggregationConfig{"sum", "1s"}, false).Timestamps.size(), 0u);

  // Two days in seconds is over the bound: refused with the reason, and the input left as it is.
  auto n = aggregationBuckets(in, 1'000'000'000);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Text(), "172801 buckets over the span of the data, at most 100000 allowed");
  EXPECT_EQ(applyAggregation(in, AggregationConfig{"sum", "1s"}, false).Timestamps.size(), 2u);
  EXPECT_EQ(aggregationBuckets(in, 60'000'000'000), 2881);

  // The longest interval over rows 2000 years apart: counted in seconds, nothing overflows.
  const auto far = Data({-62000000000, 4000000000}, {{"a.t", {N(1), N(2)}}});
  auto out = applyAggregation(far, AggregationConfig{"count", "106751d"}, false);
  // The rows are 66,000,000,000 s apart, which as nanoseconds would not fit int64. One bucket is
  // 9,223,286,400 s, so the span is a little over 7 buckets and touches 8.
  ASSERT_EQ(out.Timestamps.size(), 8u);
  EXPECT_EQ(out.Metrics.at("a.t").front(), N(1));
  EXPECT_EQ(out.Metrics.at("a.t").back(), N(1));
}

}  // namespace
}  // namespace vaxo::metricapi
