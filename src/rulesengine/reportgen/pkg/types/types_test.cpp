/*
 * Pins down how a time range is checked, resolved, aligned and turned into JSON. A range can hold
 * texts, resolved times or a duration. Validate writes the times it parses back into the record,
 * while GetTimeRangeAt works on a const range and returns a pair. The tables give inputs with the
 * exact times or error text expected, and pass a fixed now where the result depends on the clock.
 * The last tests cover the series key, the validation error text and JSON in both directions.
 */
#include "rulesengine/reportgen/pkg/types/types.h"

#include <gtest/gtest.h>

#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::rulesengine::reportgen::pkg::types {
namespace {

namespace json = platform::json;
namespace timefmt = platform::timefmt;
using base::Duration;
using base::Time;

Time UTC(int64_t y, int mo, int d, int h, int mi, int s, int64_t ns = 0) {
  return timefmt::DateUTC(y, mo, d, h, mi, s, ns);
}

// Prints the zone as well as the instant, so comparing these texts also catches a result left at
// another offset: 10:17:30 at +02:00 would end in +02:00, not Z.
std::string Text(const Time& t) { return timefmt::Format(t, timefmt::kRFC3339Nano); }

TEST(TimeRangeTest, Validate) {
  struct Case {
    const char* name;
    TimeRange range;
    const char* error;  // empty: valid
  };
  const Time t1 = UTC(2024, 5, 1, 8, 0, 0);
  const Time t2 = UTC(2024, 5, 1, 9, 0, 0);
  const Case cases[] = {
      {"nothing set", {}, "either time range or duration must be specified"},
      {"only a duration, any type", {.Type = "week", .Duration = Duration::Hours(1)}, ""},
      {"negative duration", {.Duration = Duration::Hours(-1)}, ""},
      {"zero window", {.Duration = Duration::Hours(1), .Window = Duration{}}, ""},
      {"negative window", {.Duration = Duration::Hours(1), .Window = Duration::Seconds(-1)},
       "window size must be positive"},
      {"negative window before resolved times",
       {.StartTime = t1, .EndTime = t2, .Window = Duration::Seconds(-1)}, "window size must be positive"},
      {"resolved times in order", {.StartTime = t1, .EndTime = t2}, ""},
      {"resolved times equal", {.StartTime = t1, .EndTime = t1}, ""},
      {"resolved times reversed", {.StartTime = t2, .EndTime = t1}, "start time cannot be after end time"},
      {"resolved times win over bad texts", {.Start = "x", .StartTime = t1, .EndTime = t2}, ""},
      {"only a resolved start", {.StartTime = t1}, "either time range or duration must be specified"},
      {"texts equal", {.Start = "2024-05-01T10:00:00+02:00", .End = "2024-05-01T08:00:00+00:00"}, ""},
      {"only a start text", {.Start = "2024-05-01T10:00:00+02:00"}, "invalid end timestamp format provided"},
      {"only an end text", {.End = "2024-05-01T10:00:00+02:00"}, "invalid start timestamp format provided"},
      {"Z is not an offset", {.Start = "2024-05-01T10:00:00Z", .End = "2024-05-01T11:00:00+00:00"},
       "invalid start timestamp format provided"},
      {"end before start", {.Start = "2024-05-01T10:00:00+00:00", .End = "2024-05-01T09:59:59+00:00"},
       "end time cannot be before start time"},
  };
  // Takes a copy because Validate stores the times it resolves in the range, and the table is
  // const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.range.Validate();
    if (*c.error == '\0') {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

TEST(TimeRangeTest, ValidateResolvesTextsIntoUTC) {
  // Read as wall clocks the end looks an hour earlier than the start, but the offsets put them at
  // 08:00 and 09:00 UTC, so the pair is in order.
  TimeRange r{.Start = "2024-05-01T10:00:00+02:00", .End = "2024-05-01T09:00:00+00:00"};
  ASSERT_TRUE(r.Validate());
  ASSERT_TRUE(r.StartTime && r.EndTime);
  EXPECT_EQ(Text(*r.StartTime), "2024-05-01T08:00:00Z");
  EXPECT_EQ(Text(*r.EndTime), "2024-05-01T09:00:00Z");

  // A reversed pair fails but keeps what it resolved, replacing earlier resolved times.
  TimeRange rev{.Start = "2024-05-01T10:00:00+00:00", .End = "2024-05-01T09:00:00+00:00",
                .StartTime = UTC(2000, 1, 1, 0, 0, 0)};
  // Just the start was preset here. With both resolved times present the texts would not be read,
  // as the "x" case above shows.
  EXPECT_FALSE(rev.Validate());
  EXPECT_EQ(Text(*rev.StartTime), "2024-05-01T10:00:00Z");
  EXPECT_EQ(Text(*rev.EndTime), "2024-05-01T09:00:00Z");
}

TEST(TimeRangeTest, GetTimeRangeAlignsDurations) {
  struct Case {
    const char* name;
    TimeRange range;
    // Set per row because one case needs a fraction of a second and another a zone other than UTC.
    Time now;
    const char* start;
    const char* end;
  };
  // Off the five-minute grid and off the hour, so rounding shows: a one-hour span with a 5m window
  // ends at 10:15, while spans of 24 and 48 hours end at 10:00.
  const Time now = UTC(2024, 5, 1, 10, 17, 30);
  // Where the two grids disagree the span is not exactly the duration: with 90 minutes and an 11m
  // window, 08:37 to 10:09 is 92 minutes.
  const Case cases[] = {
      {"window grid", {.Type = "duration", .Duration = Duration::Hours(1), .Window = Duration::Minutes(5)}, now,
       "2024-05-01T09:15:00Z", "2024-05-01T10:15:00Z"},
      {"long spans end on the hour",
       {.Type = "duration", .Duration = Duration::Hours(48), .Window = Duration::Minutes(5)}, now,
       "2024-04-29T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"exactly a day counts as long",
       {.Type = "duration", .Duration = Duration::Hours(24), .Window = Duration::Minutes(5)}, now,
       "2024-04-30T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"no window keeps the fraction", {.Type = "duration", .Duration = Duration::Hours(1)},
       UTC(2024, 5, 1, 10, 17, 30, 250000000), "2024-05-01T09:17:30.25Z", "2024-05-01T10:17:30.25Z"},
      {"zero window is no window", {.Type = "duration", .Duration = Duration::Hours(1), .Window = Duration{}},
       now, "2024-05-01T09:17:30Z", "2024-05-01T10:17:30Z"},
      // 11 minutes does not divide a day: the end counts from year 1, the start from 1970.
      {"grids differ", {.Type = "duration", .Duration = Duration::Minutes(90), .Window = Duration::Minutes(11)},
       now, "2024-05-01T08:37:00Z", "2024-05-01T10:09:00Z"},
      {"a local now comes back in UTC", {.Type = "duration", .Duration = Duration::Hours(1)},
       now.InZone(7200, "CEST"), "2024-05-01T09:17:30Z", "2024-05-01T10:17:30Z"},
      {"range texts", {.Type = "range", .Start = "2024-05-01T10:00:00+02:00", .End = "2024-05-01T09:00:00+00:00"},
       now, "2024-05-01T08:00:00Z", "2024-05-01T09:00:00Z"},
      {"range with one text", {.Type = "range", .Start = "2024-05-01T10:00:00+02:00"}, now,
       "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"other type", {.Type = "week", .Duration = Duration::Hours(1)}, now, "0001-01-01T00:00:00Z",
       "0001-01-01T00:00:00Z"},
      {"no type", {.Duration = Duration::Hours(1)}, now, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.range.GetTimeRangeAt(c.now);
    // Success does not promise a usable range: an unknown or empty type, or a range with one text,
    // returns two year 1 times, so a caller has to look for them.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(Text(got->first), c.start);
    EXPECT_EQ(Text(got->second), c.end);
    EXPECT_TRUE(got->first.IsUTC() && got->second.IsUTC());
  }
}

TEST(TimeRangeTest, GetTimeRangeKeepsResolvedTimesAndReportsErrors) {
  // The same instant as 08:00 UTC but carried at +02:00. Stored times come back as they are,
  // unlike parsed texts, and the "bad" start text goes unread.
  const Time start = UTC(2024, 5, 1, 8, 0, 0).InZone(7200, "");
  TimeRange stored{.Type = "range", .Start = "bad", .StartTime = start, .EndTime = start};
  auto got = stored.GetTimeRangeAt(Time::Now());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->first == start);  // zone unchanged
  EXPECT_EQ(got->first.Offset(), 7200);

  struct Case {
    TimeRange range;
    const char* error;
  };
  // A duration type without a duration is an error, whereas the unknown type in the table above
  // gives zero times.
  const Case cases[] = {
      {{.Type = "duration"}, "either range or duration must be provided"},
      {{.Type = "range", .Start = "bad", .End = "2024-05-01T09:00:00+00:00"}, "invalid start timestamp format provided"},
      {{.Type = "range", .Start = "2024-05-01T09:00:00+00:00", .End = "bad"}, "invalid end timestamp format provided"},
  };
  for (const auto& c : cases) {
    auto r = c.range.GetTimeRangeAt(Time::Now());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // GetTimeRange does not resolve into the record.
  TimeRange texts{.Type = "range", .Start = "2024-05-01T09:00:00+00:00", .End = "2024-05-01T10:00:00+00:00"};
  ASSERT_TRUE(texts.GetTimeRange());
  EXPECT_FALSE(texts.StartTime.has_value());
}

TEST(TypesTest, SeriesKeyAndValidationErrorText) {
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((MetricIdentifier{"boiler1", "temperature"}).String(), "boiler1.temperature");
  EXPECT_EQ((ValidationError{"limit", "must be positive"}).Error(), "limit: must be positive");
}

TEST(TypesTest, JSONForms) {
  // Start holds a less-than sign to check that it is written as an escape. Spans are written as
  // whole nanoseconds, so 5 seconds becomes 5000000000, and the unset window is written as null
  // rather than left out.
  TimeRange r{.Type = "duration", .Start = "a<b", .Duration = Duration::Seconds(5)};
  std::string out;
  json::Writer w(&out);
  WriteJSON(w, r);
  ASSERT_TRUE(w.Finish());
  EXPECT_EQ(out, R"({"type":"duration","start":"a\u003cb","end":"","duration":5000000000,"window":null})");

  std::string id_out;
  json::Writer iw(&id_out);
  WriteJSON(iw, MetricIdentifier{"boiler1", "temp"});
  ASSERT_TRUE(iw.Finish());
  EXPECT_EQ(id_out, R"({"nodeID":"boiler1","metricName":"temp"})");

  // Lenient keys; null clears a span; an absent key keeps the field.
  TimeRange back{.End = "kept", .Duration = Duration::Hours(1)};
  auto st = json::Bind(R"({"TYPE":"range","start":"s","duration":null,"window":300000000000})",
                       [&](json::Binder& b) { BindJSON(b, &back); });
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(back.Type, "range");
  EXPECT_EQ(back.Start, "s");
  EXPECT_EQ(back.End, "kept");
  EXPECT_FALSE(back.Duration.has_value());
  // 300000000000 nanoseconds is 300 seconds, hence five minutes.
  EXPECT_EQ(back.Window, Duration::Minutes(5));

  // Spans must be whole nanosecond counts that fit 64 signed bits: a fraction and a duration text
  // are refused, and so is 9223372036854775808, one more than the largest such number.
  for (const char* bad : {R"({"window":1.5})", R"({"window":"5m"})", R"({"window":9223372036854775808})"}) {
    SCOPED_TRACE(bad);
    TimeRange t;
    EXPECT_FALSE(json::Bind(bad, [&](json::Binder& b) { BindJSON(b, &t); }).has_value());
    EXPECT_FALSE(t.Window.has_value());
  }

  MetricIdentifier id;
  // The key differs in case from the nodeID that WriteJSON produces and still has to match.
  ASSERT_TRUE(json::Bind(R"({"nodeid":"n","metricName":"m"})", [&](json::Binder& b) { BindJSON(b, &id); }));
  EXPECT_EQ(id, (MetricIdentifier{"n", "m"}));
}

}  // namespace
}  // namespace vaxo::rulesengine::reportgen::pkg::types
