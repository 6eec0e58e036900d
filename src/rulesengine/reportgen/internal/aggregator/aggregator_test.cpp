/*
 * Checks the aggregations, the summary, the window table and the CSV text against small hand-made
 * tables. The cases go from single lists of values through whole summaries to windows and CSV
 * output, so a fault in a basic operation shows in the first tests before it disturbs the later
 * ones. Results are mostly compared as text that also carries kind and count. The tests share no
 * state beyond the small helpers for times, sections and result texts.
 */
#include "rulesengine/reportgen/internal/aggregator/aggregator.h"

#include <gtest/gtest.h>

#include "platform/text/text.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::rulesengine::reportgen::internal::aggregator {
namespace {

namespace timefmt = platform::timefmt;
using base::Duration;
using base::Time;
using base::Value;

// Puts the times on one fixed day, so tests state just the clock time and the expected stamps stay
// constant.
Time UTC(int h, int mi, int s = 0) { return timefmt::DateUTC(2024, 5, 1, h, mi, s, 0); }

// Joins kind, text and count, so a right number of the wrong kind also fails: 2 reads
// "float64:2/3" as a float average and "int64:2/3" as an integer. An absent result reads "none",
// which keeps it apart from a null value with count 0.
std::string Text(const std::optional<rtypes::AggregatedValue>& v) {
  if (!v) return "none";
  return std::string(platform::text::TypeName(v->Value)) + ":" + platform::text::FormatValue(v->Value) + "/" +
         std::to_string(v->Count);
}

TEST(AggregateMetricTest, KindsAndTypes) {
  struct Case {
    const char* type;
    std::vector<Value> values;
    const char* want;  // the result's kind:text/count, or the error
  };
  // The null in the middle shows up wrong counting: the sum is 2.5 - 1 + 4 = 5.5, and 5.5 / 3 is
  // expected where counting the null would give 5.5 / 4 = 1.375. The squares are 6.25 + 1 + 16 =
  // 23.25.
  const std::vector<Value> floats = {Value(2.5), Value(), Value(-1.0), Value(4.0)};
  // The sum is 3 - 2 + 5 = 6 and stays an integer; the average 6 / 3 and the squares 9 + 4 + 25 =
  // 38 come back as floats.
  const std::vector<Value> ints = {Value(int64_t{3}), Value(), Value(int64_t{-2}), Value(int64_t{5})};
  const std::vector<Case> cases = {
      {"min", floats, "float64:-1/3"},
      {"max", floats, "float64:4/3"},
      {"sum", floats, "float64:5.5/3"},
      {"avg", floats, "float64:1.8333333333333333/3"},
      {"sumsq", floats, "float64:23.25/3"},
      {"count", floats, "int64:3/3"},
      {"first", floats, "float64:2.5/3"},
      {"last", floats, "float64:4/3"},
      {"min", ints, "int64:-2/3"},
      {"max", ints, "int64:5/3"},
      {"sum", ints, "int64:6/3"},
      {"avg", ints, "float64:2/3"},
      {"sumsq", ints, "float64:38/3"},
      {"count", ints, "int64:3/3"},
      {"first", ints, "int64:3/3"},
      {"last", ints, "int64:5/3"},
      // "first", "last" and "count" take any kind; the numeric functions refuse texts and Booleans.
      {"first", {Value(), Value("on"), Value("off")}, "string:on/2"},
      {"last", {Value(true), Value(false)}, "bool:false/2"},
      {"count", {Value("a"), Value(), Value("b")}, "int64:2/2"},
      {"avg", {Value("a")}, "failed to get aggregator: unsupported type string for operation avg"},
      {"max", {Value(true)}, "failed to get aggregator: unsupported type bool for operation max"},
      {"min", {Value(uint64_t{3})}, "failed to get aggregator: unsupported type uint64 for operation min"},
      {"stddev", floats, "failed to get aggregator: unsupported aggregation operation: stddev"},
      // A text among numbers fails the numeric functions; counting still works.
      {"avg", {Value(1.0), Value("x"), Value(2.0)}, "aggregation failed"},
      {"count", {Value(1.0), Value("x"), Value(2.0)}, "int64:3/3"},
      // An integer among floats is another kind.
      {"sum", {Value(1.0), Value(int64_t{2})}, "aggregation failed"},
      // All empty: a result with no value and count 0; an empty list: no result.
      {"avg", {Value(), Value()}, "nil:<nil>/0"},
      {"avg", {}, "none"},
  };
  Aggregator agg;
  for (const auto& c : cases) {
    auto r = agg.AggregateMetric(Context(), c.values, c.type);
    std::string got = r ? Text(*r) : r.error().Text();
    // For these cases just the start of the message is compared, since the rest names the kinds
    // involved; other errors are compared in full.
    if (!r && std::string_view(c.want) == "aggregation failed") got = got.substr(0, std::string_view(c.want).size());
    EXPECT_EQ(got, c.want) << c.type;
  }
}

TEST(AggregateMetricTest, IntegerSumWraps) {
  Aggregator agg;
  // One step past the largest value is enough to wrap round to the smallest.
  auto r = agg.AggregateMetric(Context(), {Value(INT64_MAX), Value(int64_t{1})}, "sum");
  // Tests both layers, the result and the optional inside it, because the next line dereferences
  // both.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Value.AsInt(), INT64_MIN);
}

TEST(AggregateMetricsTest, Summary) {
  ValueTable data;
  data.Timestamps = {UTC(10, 0), UTC(10, 1), UTC(10, 2)};
  data.Metrics["boiler.temp"] = {Value(12.0), Value(30.0), Value()};
  data.Metrics["boiler.state"] = {Value("on"), Value("off"), Value("on")};
  // The node itself holds dots, so splitting this key at its first dot would give the wrong node.
  data.Metrics["192.168.1.20.temp"] = {Value(1.0), Value(2.0), Value(3.0)};
  // Starts with a number, so the numeric operations are tried and then fail at the text.
  data.Metrics["mixed.v"] = {Value(1.0), Value("x"), Value(2.0)};
  // "none" is no operation that chooseFn knows; it does no harm here because the summary ignores
  // the configured type.
  const std::vector<rtypes::MetricAggregateConfig> metrics = {
      {"boiler", "temp", "none"}, {"boiler", "state", "none"}, {"192.168.1.20", "temp", "none"}, {"mixed", "v", "none"}};
  auto s = Aggregator().AggregateMetrics(Context(), data, metrics);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(s->size(), 4u);
  const auto& temp = s->at({"boiler", "temp"});
  EXPECT_EQ(Text(temp.at("min")), "float64:12/2");
  // The null of the third row is left out: (12 + 30) / 2 = 21 with count 2.
  EXPECT_EQ(Text(temp.at("avg")), "float64:21/2");
  EXPECT_EQ(Text(temp.at("count")), "int64:2/2");
  // A text series has only its count.
  const auto& state = s->at({"boiler", "state"});
  EXPECT_EQ(state.size(), 1u);
  EXPECT_EQ(Text(state.at("count")), "int64:3/3");
  // A node with dots is attributed by the whole key.
  EXPECT_EQ(Text(s->at({"192.168.1.20", "temp"}).at("max")), "float64:3/3");
  // A text among numbers: the failed aggregations stay empty, the count is there.
  const auto& mixed = s->at({"mixed", "v"});
  // The call of at() succeeds, so this also shows that a failed operation keeps its key with an
  // empty entry.
  EXPECT_FALSE(mixed.at("avg").has_value());
  EXPECT_EQ(Text(mixed.at("count")), "int64:3/3");

  // No rows: an empty summary. A cancelled context: its error.
  ValueTable empty;
  // The key exists and matches a configured metric, but a series without values is skipped before
  // its summary entry is made.
  empty.Metrics["boiler.temp"] = {};
  EXPECT_TRUE(Aggregator().AggregateMetrics(Context(), empty, metrics)->empty());
  auto ctx = Context::WithCancel(Context());
  ctx.Cancel();
  // This needs the filled table: the context is tested just before an aggregation, so with the
  // empty table the call would succeed despite the cancellation.
  EXPECT_FALSE(Aggregator().AggregateMetrics(ctx, data, metrics));
}

// Sets both ends of the range, without which AggregateData builds no windows.
rtypes::TableSection Section(Time start, Time end, Duration window, std::vector<rtypes::MetricAggregateConfig> m) {
  rtypes::TableSection s;
  s.TimeRange.Type = "range";
  s.TimeRange.StartTime = start;
  s.TimeRange.EndTime = end;
  s.TimeRange.Window = window;
  s.Metrics = std::move(m);
  return s;
}

TEST(TableAggregatorTest, WindowsIncludeStartExcludeEnd) {
  ValueTable data;
  // The times probe the borders: 10:15 is the end of the first window and the start of the second
  // and must count in the second alone.
  data.Timestamps = {UTC(10, 0), UTC(10, 10), UTC(10, 15), UTC(10, 40), UTC(11, 0)};
  // The text is the one value in its window and so becomes the sample there; avg is refused for
  // its kind, not for a mismatch with the numbers of other windows.
  data.Metrics["boiler.temp"] = {Value(1.0), Value(3.0), Value(10.0), Value("x"), Value(99.0)};
  // Not among the section's metrics, so it must add no column.
  data.Metrics["boiler.count"] = {Value(), Value(), Value(), Value(), Value()};
  auto section = Section(UTC(10, 0), UTC(11, 0), Duration::Minutes(15),
                         {{"boiler", "temp", "avg"}, {"boiler", "temp", "count"}, {"pump", "speed", "max"}});
  auto out = TableAggregator().AggregateData(Context(), data, section);
  ASSERT_TRUE(out) << out.error().Text();
  // Windows 10:00 and 10:15 have numbers, 10:30 a text (avg fails, count works), 10:45 nothing; the value
  // at 11:00, the range's end, is in no window.
  ASSERT_EQ(out->Timestamps.size(), 3u);
  EXPECT_EQ(timefmt::Format(out->Timestamps[1], timefmt::kOffsetTime), "2024-05-01T10:15:00+0000");
  const auto& avg = out->Metrics.at("boiler.temp(avg)");
  // The first window holds 1 and 3, and (1 + 3) / 2 = 2.
  EXPECT_EQ(avg[0].AsFloat(), 2.0);
  EXPECT_EQ(avg[1].AsFloat(), 10.0);
  EXPECT_TRUE(avg[2].IsNull());
  // Index 2 is the 10:30 window; the 10:45 window gave no row at all.
  EXPECT_EQ(out->Metrics.at("boiler.temp(count)")[2].AsInt(), 1);
  // A metric without data still has its column, empty in every row.
  EXPECT_EQ(out->Metrics.at("pump.speed(max)").size(), 3u);
  EXPECT_TRUE(out->Metrics.at("pump.speed(max)")[0].IsNull());

  auto csv = TableAggregator::TimeSeriesDataToCSV(*out);
  ASSERT_TRUE(csv.second);
  // The comma at the end of each data row is the empty pump.speed(max) field.
  EXPECT_EQ(csv.first,
            "Timestamp,boiler.temp(avg),boiler.temp(count),pump.speed(max)\n"
            "2024-05-01T10:00:00+0000,2,2,\n"
            "2024-05-01T10:15:00+0000,10,1,\n"
            "2024-05-01T10:30:00+0000,,1,\n");

  // Raw (zero window): the end's value is there.
  auto raw = TableAggregator().AggregateData(Context(), data, Section(UTC(10, 0), UTC(11, 0), {}, section.Metrics));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Timestamps.size(), 5u);
}

TEST(TableAggregatorTest, StartEqualsEndGivesHeaderOnly) {
  ValueTable data;
  data.Timestamps = {UTC(10, 0)};
  data.Metrics["boiler.temp"] = {Value(1.0)};
  // The window loop tests start before end and does not run once, so the row at 10:00 falls in no
  // window. The columns are still made, which gives the header.
  auto r = TableAggregator().AggregateDataToReport(
      Context(), data, Section(UTC(10, 0), UTC(10, 0), Duration::Minutes(5), {{"boiler", "temp", "avg"}}));
  ASSERT_TRUE(r.Report);
  EXPECT_EQ(r.Report->Content, "Timestamp,boiler.temp(avg)\n");
  EXPECT_EQ(r.Report->ContentType, "text/csv");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "failed to read data for the report no data to export");

  // An invalid range: Validate's error, no report.
  auto bad = Section(UTC(11, 0), UTC(10, 0), Duration::Minutes(5), {});
  auto e = TableAggregator().AggregateDataToReport(Context(), data, bad);
  EXPECT_FALSE(e.Report);
  EXPECT_EQ(e.Err->Text(), "start time cannot be after end time");
}

TEST(TimeSeriesDataToCSVTest, FieldsAndQuoting) {
  ValueTable data;
  // The zone lies two hours east, so 12:00 UTC must print as 14:00 with +0200: stamps keep the
  // zone of their time.
  const Time t = UTC(12, 0).InZone(2 * 3600, "");
  data.Timestamps = {t, t.Add(Duration::Seconds(1)), t.Add(Duration::Seconds(2))};
  // Both texts need quotes, one for its comma and one for its leading space.
  data.Metrics["z.text"] = {Value("a,b"), Value(), Value(" lead")};
  // Inserted after z.text but expected before it, which checks the column order.
  data.Metrics["a.num"] = {Value(1e6), Value(), Value(2.5e-5)};
  // A field of just a backslash and a dot is expected in quotes too.
  data.Metrics["m.misc"] = {Value(true), Value(), Value("\\.")};
  data.Metrics["n.int"] = {Value(int64_t{7}), Value(), Value("")};
  auto [csv, st] = TableAggregator::TimeSeriesDataToCSV(data);
  ASSERT_TRUE(st);
  // Columns sorted; the all-empty second row is skipped; an empty text counts as a value.
  EXPECT_EQ(csv,
            "Timestamp,a.num,m.misc,n.int,z.text\n"
            "2024-05-01T14:00:00+0200,1e+06,true,7,\"a,b\"\n"
            "2024-05-01T14:00:02+0200,2.5e-05,\"\\.\",,\" lead\"\n");
}

}  // namespace
}  // namespace vaxo::rulesengine::reportgen::internal::aggregator
