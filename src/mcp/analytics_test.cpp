// The analytics tools through the MCP server over a small history held in memory, on a fixed clock:
// aggregation buckets, filters, paging, statistics, the CSV and JSON forms, the comparison, and the
// handlers' own argument checks.
#include "mcp/analytics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "mcp/test_support.h"
#include "mcp/time_expr.h"
#include "mcp/tools.h"
#include "metricapi/aggregation.h"
#include "platform/chan/clock.h"
#include "platform/json/codec.h"

namespace vaxo::mcp {
namespace {

namespace base = platform::base;
using testing_util::CallTool;

// 2026-03-31 10:00:00 UTC.
constexpr int64_t kNow = 1774951200000;
// One minute in milliseconds, the unit of the stored times. Test points are written as offsets
// back from the clock, so kNow - 50 * kMin is 09:10 UTC.
constexpr int64_t kMin = 60000;

// Stored points per path; a read returns every row between from and to (both included), one row per
// distinct time, as the data cache does.
class HistoryFake : public testing_util::FakeMetrics {
 public:
  // Outer key: the path as requested, leading slash included ("/a/t"). Inner key: milliseconds
  // since the epoch. The inner map keeps one value per time, so storing a second value at the same
  // path and time replaces the first.
  std::map<std::string, std::map<int64_t, rtypes::SeriesValue>> points;
  std::string fail;          // a read fails with this text when set
  std::string last_type;     // the query type of the last read
  // The (from, to) bounds of the reads that did not fail, in call order.
  std::vector<std::pair<int64_t, int64_t>> reads;

  // Works in two passes. The first gathers the union of the times at which the requested paths
  // have points; the second gives each path one cell per gathered time. Every series that is built
  // thus lines up with Timestamps index by index: with /a/t at 09:10 and /a/s at 09:20, both get
  // two cells, one of them empty.
  base::Result<rtypes::TimeSeriesData> ReadMetricsHistory(std::string_view type, const std::vector<std::string>& paths,
                                                          int64_t from, int64_t to, bool) override {
    // Leaves before anything is recorded, so a failed read changes neither last_type nor reads.
    if (!fail.empty()) return base::Fail(fail);
    last_type = std::string(type);
    reads.emplace_back(from, to);
    // A set both sorts the times and merges equal ones; two paths with a point at the same
    // millisecond share one row.
    std::set<int64_t> times;
    for (const std::string& p : paths) {
      if (auto it = points.find(p); it != points.end()) {
        for (const auto& [t, v] : it->second) {
          // A "memory" read ignores the bounds and returns stored points of any age.
          // HistoryFromMemoryKeepsTheParsedRange depends on this: its one point is three days
          // older than the range asked for.
          if (type == "memory" || (t >= from && t <= to)) times.insert(t);
        }
      }
    }
    rtypes::TimeSeriesData d;
    for (int64_t t : times) d.Timestamps.push_back(base::Time::UnixMilli(t).Local());
    for (const std::string& p : paths) {
      auto key = metricapi::SeriesKey(p);
      // A series needs a usable key and exactly two slashes: "/a/t" passes, while "a/t" and
      // "/a/b/t" are left out of Metrics altogether.
      if (!key || std::count(p.begin(), p.end(), '/') != 2) continue;
      // The entry is created before the points are looked up, so a well-formed path without points
      // still has a series. It holds an empty cell for each row rather than being absent.
      auto& series = d.Metrics[*key];
      auto it = points.find(p);
      for (int64_t t : times) {
        // Starts as an empty cell and stays so when the path has no point at this time.
        rtypes::SeriesValue v;
        if (it != points.end()) {
          if (auto at = it->second.find(t); at != it->second.end()) v = at->second;
        }
        series.push_back(std::move(v));
      }
    }
    return d;
  }
};

// Wires the tool handlers to the in-memory history and the fixed clock, and registers them on a
// server that tests call by tool name. The handlers hold plain pointers to fake_ and clock_, so
// the order of the members matters: destruction runs in reverse, and server_ and handlers_ go
// before the two objects pointed to.
class AnalyticsTest : public testing::Test {
 protected:
  void SetUp() override {
    handlers_ = std::make_shared<ToolHandlers>(&fake_);
    // Relative ranges are resolved against this clock: "last 1 hour" runs from 09:00 to 10:00 UTC
    // whenever the test is run.
    handlers_->clock = &clock_;
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to call
    // tools that were not registered.
    ASSERT_TRUE(RegisterMetricTools(server_, handlers_));
  }

  // A later call for the same path and time overwrites the earlier value; the order of calls is
  // otherwise irrelevant, because points are kept sorted by time.
  void Put(const std::string& path, int64_t ms, rtypes::SeriesValue v) { fake_.points[path][ms] = std::move(v); }

  // The JSON part of an answer.
  base::Value JSONPart(const std::string& text) {
    size_t at = text.find(kJSONSeparator);
    EXPECT_NE(at, std::string::npos) << text;
    // Whole numbers are kept as integers, since Get turns them back into text that is compared
    // character by character, row times in milliseconds among them.
    auto v = platform::json::Decode(text.substr(at + kJSONSeparator.size()), {.keep_integers = true});
    EXPECT_TRUE(v.has_value()) << text;
    // After a failed decode an empty value is returned, so the test records the failure and
    // carries on without reading an absent result.
    return v ? *v : base::Value();
  }

  HistoryFake fake_;
  platform::chan::FakeClock clock_{base::Time::UnixMilli(kNow)};
  std::shared_ptr<ToolHandlers> handlers_;
  platform::mcp::Server server_{"t", "1"};
};

// Follows `keys` down through nested objects and returns what it finds as compact JSON. A string
// therefore keeps its quotes, and a present null reads "null", distinct from "<missing>". Objects
// come back with keys in the map's order ("interval" before "type" in the expectations), so the
// key order a tool writes has to be checked on the raw text instead.
std::string Get(const base::Value& v, std::initializer_list<std::string> keys) {
  const base::Value* at = &v;
  for (const std::string& k : keys) {
    const base::ValueMap* m = at->IfMap();
    // Stepping into something that is not an object counts as a missing key.
    if (m == nullptr || !m->contains(k)) return "<missing>";
    at = &m->at(k);
  }
  auto s = platform::json::Encode(*at);
  return s ? *s : "<bad>";
}

// A time on the day of kNow, by UTC hour and minute: At(10, 0) is kNow itself, and At(10, 59) is
// 59 * 60 = 3540 seconds later.
base::Time At(int h, int m) { return base::Time::Unix(1774951200 + (h - 10) * 3600 + m * 60, 0); }

// Runs a table of inputs through applyAggregation, then checks that rows pass through unchanged
// when no aggregation can be made.
TEST(AggregationTest, BucketsOnAGridFromTheFirstRow) {
  // Series a.none is deliberately shorter than the rows: it has no cells at all, which tests how a
  // series that runs out early is padded.
  auto rows = [](std::vector<base::Time> times, std::vector<rtypes::SeriesValue> values) {
    rtypes::TimeSeriesData d;
    d.Timestamps = std::move(times);
    d.Metrics["a.t"] = std::move(values);
    d.Metrics["a.none"] = {};
    return d;
  };
  auto mean = [](std::string interval) { return std::optional(AggregationConfig{"mean", std::move(interval)}); };
  // The expected times settle what happens on a grid line. A row exactly one interval after the
  // open bucket's start begins a new bucket (10:08 after 10:03 at 5m). A row that lands on a later
  // line after a gap belongs to the bucket ending there: 10:10 after 10:00 at 5m gives 10:05, and
  // 11:00 at 1m gives 10:59. Off the line, 10:12 falls in the bucket of 10:10.
  struct Case {
    std::string name;
    rtypes::TimeSeriesData in;
    std::optional<AggregationConfig> agg;
    std::vector<base::Time> want_times;
    // The expected a.t column, one cell per expected time. {} is an empty cell: a bucket holding
    // only a text still emits its row, because the text is not empty, but has no number to
    // average.
    std::vector<rtypes::SeriesValue> want;
  } cases[] = {
      {"two buckets", rows({At(10, 0), At(10, 2), At(10, 12)}, {1.0, 3.0, 7.0}), mean("5m"), {At(10, 0), At(10, 10)},
       {2.0, 7.0}},
      {"a row exactly two intervals on", rows({At(10, 0), At(10, 10)}, {1.0, 5.0}), mean("5m"), {At(10, 0), At(10, 5)},
       {1.0, 5.0}},
      {"grid from the first row, not the clock", rows({At(10, 3), At(10, 7), At(10, 8)}, {1.0, 2.0, 4.0}), mean("5m"),
       {At(10, 3), At(10, 8)}, {1.5, 4.0}},
      {"empty buckets emit nothing", rows({At(10, 0), At(10, 1), At(11, 0)}, {1.0, {}, 2.0}), mean("1m"),
       {At(10, 0), At(10, 59)}, {1.0, 2.0}},
      {"count is whole", rows({At(10, 0), At(10, 1), At(10, 2)}, {1.0, std::string("x"), 2.0}),
       AggregationConfig{"count", "1h"}, {At(10, 0)}, {2.0}},
      {"min", rows({At(10, 0), At(10, 1)}, {4.0, -2.0}), AggregationConfig{"min", "1h"}, {At(10, 0)}, {-2.0}},
      {"max", rows({At(10, 0), At(10, 1)}, {4.0, -2.0}), AggregationConfig{"max", "1h"}, {At(10, 0)}, {4.0}},
      {"texts only: a row without a number", rows({At(10, 0)}, {std::string("on")}), mean("1h"), {At(10, 0)}, {{}}},
      {"unknown type: empty values", rows({At(10, 0)}, {1.0}), AggregationConfig{"median", "1h"}, {At(10, 0)}, {{}}},
      {"1.5h is one hour", rows({At(10, 0), At(10, 59), At(11, 0)}, {1.0, 3.0, 9.0}), mean("1.5h"),
       {At(10, 0), At(11, 0)}, {2.0, 9.0}},
      {"1d", rows({At(10, 0), At(11, 0)}, {1.0, 3.0}), mean("1d"), {At(10, 0)}, {2.0}},
  };
  for (const Case& c : cases) {
    auto out = applyAggregation(c.in, c.agg);
    // Must be fatal: the loop below indexes out.Timestamps by the expected count.
    ASSERT_EQ(out.Timestamps.size(), c.want_times.size()) << c.name;
    for (size_t i = 0; i < c.want_times.size(); ++i) EXPECT_TRUE(out.Timestamps[i].Equal(c.want_times[i])) << c.name;
    EXPECT_EQ(out.Metrics["a.t"], c.want) << c.name;
    // Whatever the input, a.none has to come out with one empty cell per emitted row.
    EXPECT_EQ(out.Metrics["a.none"], std::vector<rtypes::SeriesValue>(c.want.size())) << c.name;
  }
  // Unusable intervals and no settings leave the rows as read.
  auto in = rows({At(10, 0), At(10, 2)}, {1.0, 3.0});
  // The two input rows lie two minutes apart, so a usable 5m would merge them into one row of 2.0;
  // two rows in the result show that nothing was aggregated. The last entry parses as a number but
  // exceeds the largest count, 2147483647.
  for (std::string bad : {"5x", "0m", "m", "-5m", "", "99999999999999d"}) {
    auto out = applyAggregation(in, mean(bad));
    EXPECT_EQ(out.Timestamps.size(), 2u) << bad;
    EXPECT_EQ(out.Metrics["a.t"], in.Metrics["a.t"]) << bad;
  }
  EXPECT_EQ(applyAggregation(in, std::nullopt).Metrics["a.t"], in.Metrics["a.t"]);
  // Without rows there is no first row to start a grid from, yet both series keys must survive.
  EXPECT_EQ(applyAggregation(rows({}, {}), mean("5m")).Metrics.size(), 2u);
}

TEST(StatisticsTest, NumbersOnlyAndTheirTexts) {
  // Three of the six cells are numbers: 2 + 9 + 4 = 15, and 15 / 3 = 5. Latest is the last number
  // in the column, 4, not the largest, and the Boolean before it is skipped.
  std::vector<rtypes::SeriesValue> col{2.0, std::string("x"), {}, 9.0, true, 4.0};
  Statistics s = CalculateStatistics("/a/t", col);
  EXPECT_EQ(s.Count, 3);
  EXPECT_EQ(s.Min, 2);
  EXPECT_EQ(s.Max, 9);
  EXPECT_EQ(s.Avg, 5);
  EXPECT_EQ(s.Sum, 15);
  EXPECT_EQ(s.Latest, 4);
  // Two ways to end up with a minimum and maximum of 0: real zeros, which still have a count of 2,
  // and no numbers at all. The text must tell them apart, by a count line in one case and "No data
  // points" in the other.
  Statistics zeros = CalculateStatistics("/a/z", {0.0, 0.0});
  Statistics none = CalculateStatistics("/a/n", {std::string("x")});
  EXPECT_EQ(FormatStatistics({s, zeros, none}, "Today"),
            "Statistics for Today:\n\nMetric: /a/t\n  Count: 3\n  Min: 2.00\n  Max: 9.00\n  Avg: 5.00\n  Latest: 4.00\n\n"
            "Metric: /a/z\n  Count: 2\n\nMetric: /a/n\n  No data points\n\n");
  EXPECT_EQ(FormatStatistics({}, "Today"), "No statistics available.");
  // A negative minimum with a zero maximum still prints its lines.
  EXPECT_NE(FormatStatistics({CalculateStatistics("/a/m", {-1.0, 0.0})}, "x").find("  Min: -1.00\n"), std::string::npos);
}

// The format choice rests on an estimate made from the request, not on the rows found. The
// expected 28800 fits 2 metrics * 3600 seconds * 4 points per second, although ten cells are
// stored; one metric over a minute gives 60 * 4 = 240 and stays JSON.
TEST_F(AnalyticsTest, HistoryPicksCSVForLargeRangesUnlessAFormatIsNamed) {
  for (int i = 0; i < 5; ++i) {
    Put("/a/t", kNow - (50 - i * 10) * kMin, 21.5 + i);
    Put("/a/s", kNow - (50 - i * 10) * kMin, std::string("x,y"));
  }
  // These four calls replace values stored by the loop. They put a large, a tiny and a whole
  // number and a Boolean into the CSV, which pins their plain text forms: 1e+06, 2.5e-05, 100 and
  // true.
  Put("/a/t", kNow - 50 * kMin, 1e6);
  Put("/a/t", kNow - 40 * kMin, 2.5e-5);
  Put("/a/t", kNow - 30 * kMin, 100.0);
  Put("/a/s", kNow - 20 * kMin, true);

  auto r = CallTool(server_, "get_metric_history", R"({"metrics":["/a/t","/a/s"],"timeRange":"last 1 hour"})");
  ASSERT_FALSE(r.is_error) << r.text;
  const int64_t from = kNow - 60 * kMin;
  const std::string head =
      "\u2139\ufe0f  Auto-selected CSV format for large dataset\n"
      "   (Estimated 28800 data points, CSV is 60-70% more compact than JSON)\n\n"
      "Query Results\nTime Range: Last 1 hour\nFrom: " +
      FormatTimestamp(from) + "\nTo: " + FormatTimestamp(kNow) + "\n\nStatistics for Last 1 hour:\n\n";
  // Only the start and the end of the answer are compared; the statistics between them are left to
  // other tests.
  EXPECT_EQ(r.text.substr(0, head.size()), head);
  const std::string csv = "\n=== CSV Data ===\ntimestamp,/a/t,/a/s\n" + std::to_string(kNow - 50 * kMin) +
                          ",1e+06,x,y\n" + std::to_string(kNow - 40 * kMin) + ",2.5e-05,x,y\n" +
                          std::to_string(kNow - 30 * kMin) + ",100,x,y\n" + std::to_string(kNow - 20 * kMin) +
                          ",24.5,true\n" + std::to_string(kNow - 10 * kMin) + ",25.5,x,y\n";
  ASSERT_GE(r.text.size(), csv.size());
  EXPECT_EQ(r.text.substr(r.text.size() - csv.size()), csv);

  auto js = CallTool(server_, "get_metric_history",
                     R"({"metrics":["/a/t","/a/s"],"timeRange":"last 1 hour","outputFormat":"json"})");
  // Naming a format removes the notice even though the estimate is as large as before.
  EXPECT_EQ(js.text.find("Auto-selected"), std::string::npos);
  base::Value doc = JSONPart(js.text);
  EXPECT_EQ(Get(doc, {"aggregation"}), "null");
  EXPECT_EQ(Get(doc, {"pagination"}), R"({"limit":1000,"offset":0,"returned":5,"total":5})");
  EXPECT_EQ(Get(doc, {"timeRange"}), R"("Last 1 hour")");
  // One metric over a minute: 240 points, JSON.
  auto small = CallTool(server_, "get_metric_history", R"({"metrics":["/a/t"],"timeRange":"last 1 minute"})");
  // rfind with position 0 can match only at the start, so this also proves that no notice comes
  // before the results.
  EXPECT_EQ(small.text.rfind("Query Results\n", 0), 0u) << small.text;
  EXPECT_NE(small.text.find(kJSONSeparator), std::string::npos);
}

TEST_F(AnalyticsTest, HistoryFilters) {
  // Rows run from 40 to 10 minutes ago. Humidity is stored in every other row (50, then 52), so
  // two rows have an empty humidity cell.
  const double temps[] = {25, 31, 35, 29};
  for (int i = 0; i < 4; ++i) {
    Put("/sensor/temp", kNow - (40 - i * 10) * kMin, temps[i]);
    if (i % 2 == 0) Put("/sensor/hum", kNow - (40 - i * 10) * kMin, 50.0 + i);
  }
  // `total` is the number of rows left after filtering. Malformed expressions are not errors here:
  // a space inside the parentheses, an unknown operator or a missing threshold gives 0 rows, while
  // a threshold is read as far as it is numeric, so "35abc" is 35. In the last "or" case, 25 and
  // 29 pass on temperature and 52 on humidity, which makes 3.
  struct Case {
    std::string filters;
    int64_t total;
  } cases[] = {
      {R"({"expressions":["metric('/sensor/temp') > 30"]})", 2},
      {R"({"expressions":["metric('sensor/temp') > 30"]})", 2},
      {R"({"expressions":["metric( '/sensor/temp' ) > 30"]})", 0},
      {R"({"expressions":["metric('/sensor/temp') >= 35abc"]})", 1},
      {R"({"expressions":["metric('/sensor/temp') > x"]})", 4},  // threshold 0
      {R"({"expressions":["metric('/sensor/temp') => 30"]})", 0},
      {R"({"expressions":["metric('/sensor/temp') >"]})", 0},
      {R"({"expressions":["metric('/sensor/hum') <= 51"]})", 1},  // a row without a value never holds
      {R"({"operator":"or","expressions":["metric('/sensor/temp') > 30","metric('/none/x') > 0"]})", 2},
      {R"({"operator":"and","expressions":["metric('/sensor/temp') > 30","metric('/none/x') > 0"]})", 0},
      {R"({"operator":"or","expressions":["metric('/sensor/temp') < 30","metric('/sensor/hum') > 51"]})", 3},
      {R"({"expressions":[]})", 4},
  };
  for (const Case& c : cases) {
    auto r = CallTool(server_, "get_metric_history",
                      R"({"metrics":["/sensor/temp","/sensor/hum"],"timeRange":"last 1 hour","outputFormat":"json",)"
                      R"("filters":)" + c.filters + "}");
    ASSERT_FALSE(r.is_error) << c.filters << r.text;
    // Paging takes place after filtering, which is why the filtered row count can be read from the
    // pagination total.
    EXPECT_EQ(Get(JSONPart(r.text), {"pagination", "total"}), std::to_string(c.total)) << c.filters;
  }
}

TEST_F(AnalyticsTest, HistoryPagingAndStatisticsOverAllRows) {
  for (int i = 0; i < 5; ++i) Put("/a/t", kNow - (50 - i * 10) * kMin, 1.0 + i);
  // Left without its closing brace so that each case can append arguments; `extra` therefore
  // starts with a comma. The name hides the namespace alias only when used alone: base::Value
  // still resolves, since lookup before :: considers only namespaces and types.
  const std::string base = R"({"metrics":["/a/t"],"timeRange":"last 1 hour","outputFormat":"json")";
  // A limit of 0 falls back to 1000, 9000 is cut to 5000, and a negative offset becomes 0. The
  // data points line counts from 1: offset 1 with limit 2 shows rows 2-3. It is absent when the
  // page holds all the rows.
  struct Case {
    std::string extra;
    std::string pagination;
    std::string line;  // the data points line, empty when none
    std::string timestamps;
  } cases[] = {
      {R"(,"limit":0)", R"({"limit":1000,"offset":0,"returned":5,"total":5})", "", ""},
      {R"(,"limit":9000)", R"({"limit":5000,"offset":0,"returned":5,"total":5})", "", ""},
      {R"(,"limit":2,"offset":1)", R"({"limit":2,"offset":1,"returned":2,"total":5})", "Showing 2-3 of 5 total",
       "[" + std::to_string(kNow - 40 * kMin) + "," + std::to_string(kNow - 30 * kMin) + "]"},
      {R"(,"offset":4)", R"({"limit":1000,"offset":4,"returned":1,"total":5})", "Showing 5-5 of 5 total", ""},
      {R"(,"offset":10)", R"({"limit":1000,"offset":10,"returned":0,"total":5})", "Showing 11-5 of 5 total", "[]"},
      {R"(,"offset":-3)", R"({"limit":1000,"offset":0,"returned":5,"total":5})", "", ""},
  };
  for (const Case& c : cases) {
    auto r = CallTool(server_, "get_metric_history", base + c.extra + "}");
    ASSERT_FALSE(r.is_error) << c.extra << r.text;
    base::Value doc = JSONPart(r.text);
    EXPECT_EQ(Get(doc, {"pagination"}), c.pagination) << c.extra;
    if (c.line.empty()) {
      EXPECT_EQ(r.text.find("Data Points:"), std::string::npos) << c.extra;
    } else {
      EXPECT_NE(r.text.find("Data Points: " + c.line + "\n\n"), std::string::npos) << c.extra;
    }
    if (!c.timestamps.empty()) {
      EXPECT_EQ(Get(doc, {"rawData", "Timestamps"}), c.timestamps) << c.extra;
    }
    // Statistics cover every row, not the page.
    EXPECT_NE(r.text.find("  Count: 5\n  Min: 1.00\n  Max: 5.00\n  Avg: 3.00\n  Latest: 5.00\n"), std::string::npos);
  }
  auto empty = CallTool(server_, "get_metric_history", base + R"(,"offset":10})");
  // Compared as raw text because the decoded form would lose key order and indentation. For a page
  // without rows the metric stays listed, the times are an empty array, and its column is null.
  EXPECT_NE(empty.text.find("  \"rawData\": {\n    \"Metrics\": [\n      \"/a/t\"\n    ],\n    \"Timestamps\": [],\n"
                            "    \"Data\": [\n      null\n    ]\n  },"),
            std::string::npos)
      << empty.text;
  auto csv = CallTool(server_, "get_metric_history", R"({"metrics":["/a/t"],"timeRange":"last 1 hour","outputFormat":"csv","offset":10})");
  // In CSV a page without rows has no header line either, so the answer stops after the section
  // title.
  EXPECT_TRUE(csv.text.ends_with("\n=== CSV Data ===\n")) << csv.text;
}

TEST_F(AnalyticsTest, HistoryAggregationZerosAndEmptyLists) {
  // The rows are at 09:10, 09:15 and 09:50. A 1h grid starting at 09:10 holds them in one bucket,
  // hence the counts 3 and 1 below, written as whole numbers.
  Put("/a/t", kNow - 50 * kMin, 2.0);
  Put("/a/t", kNow - 45 * kMin, 4.0);
  Put("/a/t", kNow - 10 * kMin, 9.0);
  Put("/a/z", kNow - 10 * kMin, 0.0);
  auto r = CallTool(server_, "get_metric_history",
                    R"({"metrics":["/a/t","/a/z"],"timeRange":"last 1 hour","outputFormat":"json","aggregation":"count","interval":"1h"})");
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_NE(r.text.find("\n\nAggregation: count every 1h\n\n"), std::string::npos);
  base::Value doc = JSONPart(r.text);
  EXPECT_EQ(Get(doc, {"aggregation"}), R"({"interval":"1h","type":"count"})");
  EXPECT_EQ(Get(doc, {"rawData", "Data"}), "[[3],[1]]");
  // An unusable interval is still named in the answer; no interval over 24 hours suggests 15m.
  auto bad = CallTool(server_, "get_metric_history",
                      R"({"metrics":["/a/t"],"timeRange":"last 1 hour","outputFormat":"json","aggregation":"mean","interval":"5x"})");
  EXPECT_NE(bad.text.find("Aggregation: mean every 5x\n"), std::string::npos);
  // Three rows as read: the setting is reported in the text but has no effect on the data.
  EXPECT_EQ(Get(JSONPart(bad.text), {"pagination", "total"}), "3");
  auto suggested = CallTool(server_, "get_metric_history",
                            R"({"metrics":["/a/t"],"timeRange":"last 24 hours","outputFormat":"csv","aggregation":"mean"})");
  EXPECT_NE(suggested.text.find("Aggregation: mean every 15m\n"), std::string::npos);

  // All zeros: only the count, in the text and in JSON.
  auto zero = CallTool(server_, "get_metric_history", R"({"metrics":["/a/z"],"timeRange":"last 1 hour","outputFormat":"json"})");
  EXPECT_NE(zero.text.find("Metric: /a/z\n  Count: 1\n\n"), std::string::npos);
  EXPECT_NE(zero.text.find("  \"statistics\": [\n    {\n      \"metricPath\": \"/a/z\",\n      \"count\": 1\n    }\n  ],"),
            std::string::npos)
      << zero.text;

  auto none = CallTool(server_, "get_metric_history", R"({"metrics":[],"timeRange":"last 1 hour","outputFormat":"json"})");
  // An empty metrics list is accepted as long as it is a list; compare HandlerErrors, where an
  // absent one is refused.
  EXPECT_NE(none.text.find("\n\nNo statistics available.\n=== JSON Data ===\n"), std::string::npos) << none.text;
  EXPECT_EQ(Get(JSONPart(none.text), {"statistics"}), "null");
}

TEST_F(AnalyticsTest, HistoryFromMemoryKeepsTheParsedRange) {
  Put("/a/t", kNow - 3 * 24 * 60 * kMin, 7.0);  // the cache's newest value, far outside the range
  auto r = CallTool(server_, "get_metric_history",
                    R"({"metrics":["/a/t"],"timeRange":"last 15 minutes","querySource":"memory"})");
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(fake_.last_type, "memory");
  EXPECT_NE(r.text.find("From: " + FormatTimestamp(kNow - 15 * kMin) + "\nTo: " + FormatTimestamp(kNow) + "\n"),
            std::string::npos);
  EXPECT_NE(r.text.find("  Count: 1\n"), std::string::npos);
}

// Calls the handlers directly with prepared arguments, so the checks tested are their own and not
// the server's.
TEST_F(AnalyticsTest, HandlerErrors) {
  auto list = [](std::vector<std::string> items) {
    base::ValueList l;
    for (auto& i : items) l.push_back(base::Value(i));
    return base::Value(l);
  };
  auto filters = [](base::ValueMap m) { return base::Value(m); };
  const base::Value metrics = list({"/a/t"});
  // Two cases also fix the order and depth of the checks. The "xor" filter has no expressions
  // either, yet the operator is what gets reported. In the last case "x" at index 0 passes
  // although it is no usable expression, because only its being text is checked; indexes count
  // from 0.
  struct Case {
    std::string name;
    Args args;
    std::string want;
  } cases[] = {
      {"no metrics", {{"timeRange", "today"}}, "metrics array is required"},
      {"metrics not a list", {{"metrics", "/a/t"}, {"timeRange", "today"}}, "metrics array is required"},
      {"no range", {{"metrics", metrics}}, "timeRange is required"},
      {"bad range", {{"metrics", metrics}, {"timeRange", "last 3 years"}},
       "failed to parse time range: unable to parse time expression: \"last 3 years\". Supported: last X "
       "minutes/hours/days/weeks/months, previous X hour/minute window, today, yesterday, this/last week/month/year"},
      {"source", {{"metrics", metrics}, {"timeRange", "today"}, {"querySource", "disk"}},
       "querySource must be 'history' or 'memory'"},
      {"format", {{"metrics", metrics}, {"timeRange", "today"}, {"outputFormat", "xml"}},
       "outputFormat must be 'json' or 'csv'"},
      {"operator", {{"metrics", metrics}, {"timeRange", "today"}, {"filters", filters({{"operator", "xor"}})}},
       "filter operator must be 'and' or 'or'"},
      {"no expressions", {{"metrics", metrics}, {"timeRange", "today"}, {"filters", filters({})}},
       "filters must include 'expressions' array"},
      {"expression not text",
       {{"metrics", metrics}, {"timeRange", "today"},
        {"filters", filters({{"expressions", base::Value(base::ValueList{base::Value("x"), base::Value(int64_t{3})})}})}},
       "invalid filter expression at index 1"},
  };
  for (const Case& c : cases) {
    auto r = handlers_->handleQueryHistory(c.args);
    // Must be fatal: error() is read on the next line.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
  // Set after the table, so the argument checks above ran with a working store. From here on valid
  // arguments reach the read, and each handler puts its own prefix before the store's message.
  fake_.fail = "invalid query type";
  auto r = handlers_->handleQueryHistory({{"metrics", metrics}, {"timeRange", "today"}});
  EXPECT_EQ(r.error().Text(), "failed to query history: invalid query type");
  auto s = handlers_->handleGetStatistics({{"metrics", metrics}, {"timeRange", "today"}});
  EXPECT_EQ(s.error().Text(), "failed to query data: invalid query type");
  auto c = handlers_->handleComparePeriods({{"metrics", metrics}, {"current", "today"}, {"reference", "yesterday"}});
  // The prefix names the current period, which shows that its read comes before the one for the
  // reference.
  EXPECT_EQ(c.error().Text(), "failed to query current period: invalid query type");
  // The store is still failing here, so this message also shows that the range is checked before
  // any read.
  EXPECT_EQ(handlers_->handleGetStatistics({{"metrics", metrics}}).error().Text(), "timeRange is required");

  // Through the server the failure is the tool's error result.
  auto tool = CallTool(server_, "get_metric_aggregations", R"({"metrics":["/a/t"],"timeRange":"last 3 years"})");
  EXPECT_TRUE(tool.is_error);
  EXPECT_EQ(tool.text.rfind("failed to parse time range: unable to parse time expression: \"last 3 years\"", 0), 0u);
}

TEST_F(AnalyticsTest, AggregationsTool) {
  Put("/hist/temp", kNow - 30 * kMin, 2.0);
  Put("/hist/temp", kNow - 20 * kMin, 4.0);
  Put("/hist/temp", kNow - 10 * kMin, 9.0);
  // If the range were ignored, this point would show as a maximum of 100 and a count of 4.
  Put("/hist/temp", kNow - 90 * kMin, 100.0);  // outside the range
  auto r = CallTool(server_, "get_metric_aggregations", R"({"metrics":["/hist/temp","/hist/none"],"timeRange":"last 1 hour"})");
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text,
            "Statistics for Last 1 hour:\n\nMetric: /hist/temp\n  Count: 3\n  Min: 2.00\n  Max: 9.00\n  Avg: 5.00\n"
            "  Latest: 9.00\n\nMetric: /hist/none\n  No data points\n\n");
  // Both metrics are fetched in a single read, with bounds from 09:00 to 10:00.
  ASSERT_EQ(fake_.reads.size(), 1u);
  EXPECT_EQ(fake_.reads[0], std::make_pair(kNow - 60 * kMin, kNow));
}

TEST_F(AnalyticsTest, ComparePeriods) {
  // Current, the last 15 minutes in buckets of 1m: means 11 and 13, average 12. Reference, yesterday
  // (in any zone, 24 hours back from now lies in it): 10.
  const int64_t day = 24 * 60 * kMin;
  // The two current points fall in different one-minute buckets, so their means are 11 and 13.
  // Against the reference of 10 the delta is 12 - 10 = 2, and the change is 2 / 10 = 20%.
  Put("/a/up", kNow - 5 * kMin, 11.0);
  Put("/a/up", kNow - 3 * kMin, 13.0);
  Put("/a/up", kNow - day, 10.0);
  Put("/a/same", kNow - 5 * kMin, 3.0);
  Put("/a/same", kNow - day, 3.0);
  // A reference of 0 is data, unlike no reference at all: this metric keeps its entry, with the
  // change given as n/a and null, whereas /a/onlynow below has no entry.
  Put("/a/zero", kNow - 5 * kMin, 3.0);
  Put("/a/zero", kNow - day, 0.0);
  Put("/a/onlynow", kNow - 5 * kMin, 1.0);
  auto r = CallTool(server_, "compare_metric_periods",
                    R"({"metrics":["/a/up","/a/same","/a/onlynow","/a/zero"],"current":"last 15 minutes","reference":"yesterday"})");
  ASSERT_FALSE(r.is_error) << r.text;
  // The request names /a/onlynow before /a/zero, but the text gives the comparisons first, in
  // request order, and then the metrics that could not be compared. The JSON array holds only the
  // comparisons.
  EXPECT_EQ(r.text,
            "Comparison: Last 15 minutes vs Yesterday\n\n"
            "Comparison for /a/up:\n\n  Current: 12.00\n  Reference: 10.00\n  Delta: +2.00\n  Change: +20.00%\n"
            "  Trend: increasing\n\n"
            "Comparison for /a/same:\n\n  Current: 3.00\n  Reference: 3.00\n  Delta: +0.00\n  Change: +0.00%\n"
            "  Trend: stable\n\n"
            "Comparison for /a/zero:\n\n  Current: 3.00\n  Reference: 0.00\n  Delta: +3.00\n  Change: n/a\n"
            "  Trend: increasing\n\n"
            "No data to compare for /a/onlynow: the reference period (Yesterday) has none\n"
            "\n=== JSON Data ===\n[\n  {\n    \"metricPath\": \"/a/up\",\n    \"current\": 12,\n    \"reference\": 10,\n"
            "    \"delta\": 2,\n    \"percentChange\": 20,\n    \"trend\": \"increasing\"\n  },\n  {\n"
            "    \"metricPath\": \"/a/same\",\n    \"current\": 3,\n    \"reference\": 3,\n    \"delta\": 0,\n"
            "    \"percentChange\": 0,\n    \"trend\": \"stable\"\n  },\n  {\n    \"metricPath\": \"/a/zero\",\n"
            "    \"current\": 3,\n    \"reference\": 0,\n    \"delta\": 3,\n    \"percentChange\": null,\n"
            "    \"trend\": \"increasing\"\n  }\n]");
  // Nothing comparable gives null, and the text says which period lacks the data.
  auto none = CallTool(server_, "compare_metric_periods",
                       R"({"metrics":["/a/onlynow","/a/never"],"current":"yesterday","reference":"today"})");
  // With the periods swapped, /a/onlynow lacks the current side instead of the reference, and a
  // metric without any points gets its own wording.
  EXPECT_EQ(none.text,
            "Comparison: Yesterday vs Today\n\n"
            "No data to compare for /a/onlynow: the current period (Yesterday) has none\n"
            "No data to compare for /a/never: neither period has any\n"
            "\n=== JSON Data ===\nnull");

  auto bad = CallTool(server_, "compare_metric_periods", R"({"metrics":["/a/up"],"current":"today","reference":"last 2 fortnights"})");
  EXPECT_TRUE(bad.is_error);
  EXPECT_EQ(bad.text.rfind("failed to parse reference period: unable to parse time expression: \"last 2 fortnights\"", 0), 0u);
  // The current period is checked before the reference is looked at.
  auto order = handlers_->handleComparePeriods({{"metrics", base::Value(base::ValueList{})}, {"current", "soon"}});
  EXPECT_EQ(order.error().Text().rfind("failed to parse current period: ", 0), 0u);
  // The metrics list is empty in these calls, yet the message concerns the missing period.
  EXPECT_EQ(handlers_->handleComparePeriods({{"metrics", base::Value(base::ValueList{})}, {"current", "today"}}).error().Text(),
            "reference period is required");
  // With both periods absent, the current one is reported.
  EXPECT_EQ(handlers_->handleComparePeriods({{"metrics", base::Value(base::ValueList{})}}).error().Text(),
            "current period is required");
}

}  // namespace
}  // namespace vaxo::mcp
