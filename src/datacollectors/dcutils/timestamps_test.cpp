/*
 * Checks ParseTimestamp with a table of values, format names and expected times, then the rows of
 * TimestampFormats and the JSON reply built from them. Fixed times are used for the examples, so
 * they can be compared as exact text. The reply is made from the real clock, so only its status,
 * size and fixed texts are checked.
 */
#include "datacollectors/dcutils/timestamps.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/timefmt/timefmt.h"

namespace vaxo::datacollectors::dcutils {
namespace {

using base::Time;
using base::Value;
using platform::timefmt::DateUTC;

TEST(ParseTimestamp, Table) {
  // The fallback lies far from the other expected times, so a case that falls back cannot pass as
  // one that was read.
  const Time fb = DateUTC(2000, 1, 1, 0, 0, 0, 0);
  // This is 1714557600 in Unix seconds, the number used in the Unix cases below.
  const Time ten = DateUTC(2024, 5, 1, 10, 0, 0, 0);
  // The same clock time written with a +02:00 offset: 10:00 less two hours is 08:00 UTC.
  const Time eight = DateUTC(2024, 5, 1, 8, 0, 0, 0);
  // One row of the table; the name is shown by SCOPED_TRACE when the row fails.
  struct Case {
    std::string name;
    Value value;
    std::string format;
    std::string layout;
    Time want;
  };
  const Case cases[] = {
      {"null", Value(), "Unix", "", fb},
      {"ISO8601 plain", Value("2024-05-01 10:00:00"), "ISO8601", "", ten},
      {"ISO8601 falls back to offset", Value("2024-05-01T10:00:00+02:00"), "ISO8601", "", eight},
      {"ISO8601T", Value("2024-05-01T10:00:00"), "ISO8601T", "", ten},
      {"ISO8601Compact", Value("20240501T100000Z"), "ISO8601Compact", "", ten},
      {"ISO8601 fraction", Value("2024-05-01 10:00:00.5"), "ISO8601", "", DateUTC(2024, 5, 1, 10, 0, 0, 500000000)},
      {"Unix fraction", Value(1714557600.9), "Unix", "", ten},
      {"Unix text", Value("1714557600"), "Unix", "", ten},
      {"Unix int", Value(int64_t{1714557600}), "Unix", "", ten},
      {"Unix bool", Value(true), "Unix", "", Time::Unix(1, 0)},
      {"Unix abc", Value("abc"), "Unix", "", fb},
      {"Unix NaN", Value("nan"), "Unix", "", fb},
      {"Unix huge", Value(1e300), "Unix", "", fb},
      {"UnixMilli", Value(1714557600000.7), "UnixMilli", "", ten},
      {"UnixNano", Value(1714557600.0 * 1e9), "UnixNano", "", ten},
      {"unix unknown", Value(1714557600.0), "unix", "", fb},
      {"empty name, text falls back", Value("2024-05-01T10:00:00+0000"), "", "", ten},
      {"RFC3339Offset refuses Z", Value("2024-05-01T10:00:00Z"), "RFC3339Offset", "", fb},
      {"RFC3339Zulu accepts Z", Value("2024-05-01T10:00:00Z"), "RFC3339Zulu", "", ten},
      {"RFC3339Zulu offset", Value("2024-05-01T10:00:00.5+02:00"), "RFC3339Zulu", "", DateUTC(2024, 5, 1, 8, 0, 0, 500000000)},
      {"RFC3339Numeric", Value("2024-05-01T10:00:00+0200"), "RFC3339Numeric", "", eight},
      {"Custom", Value("01-May-2024"), "Custom", "02-Jan-2006", DateUTC(2024, 5, 1, 0, 0, 0, 0)},
      {"Custom no layout falls back", Value("2024-05-01T10:00:00+0200"), "Custom", "", eight},
      {"Custom number", Value(5.0), "Custom", "2006", fb},
      {"text format, number value", Value(5.0), "ISO8601", "", fb},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Time got = ParseTimestamp(c.value, c.format, c.layout, fb);
    // Compares the instant. The zone is checked apart on the next line, which holds for fallback
    // rows too because fb itself is in UTC.
    EXPECT_TRUE(got.Equal(c.want)) << got.UnixSec() << " want " << c.want.UnixSec();
    EXPECT_TRUE(got.IsUTC());
  }
  // The fallback comes back as given, zone included.
  Time local_fb = fb.InZone(3600, "CET");
  // "x" is neither a number nor a time with an offset, so each attempt fails and the one-hour zone
  // must survive unconverted.
  EXPECT_EQ(ParseTimestamp(Value("x"), "Unix", "", local_fb), local_fb);
}

TEST(TimestampFormats, RowsAndExamples) {
  // Local time here is 12:00 with a fraction of a second. The examples must show 10:00, proving
  // the change to UTC, and the text ones must drop the fraction.
  const Time now = DateUTC(2024, 5, 1, 10, 0, 0, 123456789).InZone(7200, "CEST");
  auto rows = TimestampFormats(now);
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.name);
  // Pins the order as well as the names, since the checks below pick rows by index.
  EXPECT_EQ(names, (std::vector<std::string>{"RFC3339Zulu", "RFC3339Numeric", "RFC3339Offset", "ISO8601", "ISO8601T",
                                             "ISO8601Compact", "Unix", "UnixMilli", "UnixNano", "Custom"}));
  EXPECT_EQ(rows[0].label, "2006-01-02T15:04:05Z");
  EXPECT_EQ(rows[0].example, "2024-05-01T10:00:00Z");
  EXPECT_EQ(rows[1].label, "2006-01-02T15:04:05-0700");
  EXPECT_EQ(rows[1].example, "2024-05-01T10:00:00+0000");
  EXPECT_EQ(rows[2].example, "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(rows[3].example, "2024-05-01 10:00:00");
  EXPECT_EQ(rows[4].example, "2024-05-01T10:00:00");
  EXPECT_EQ(rows[5].label, "20060102T150405Z");
  EXPECT_EQ(rows[5].example, "20240501T100000Z");
  EXPECT_EQ(rows[6].example, "1714557600");
  // Milliseconds are cut from .123456789 to 123, while the nanosecond row keeps all nine digits.
  EXPECT_EQ(rows[7].example, "1714557600123");
  EXPECT_EQ(rows[8].example, "1714557600123456789");
  EXPECT_EQ(rows[9].label, "Timestamp Layout");
  EXPECT_EQ(rows[9].example, "02-Jan-2006");
  EXPECT_EQ(rows[2].description, "RFC3339 with extended timezone offset");

  auto reply = HandleGetTimestampFormats();
  EXPECT_EQ(reply.status, 200);
  auto doc = nlohmann::json::parse(reply.body);
  ASSERT_EQ(doc.size(), 10u);
  EXPECT_EQ(doc[6]["label"], "Unix Seconds");
  // The four members are name, label, description and example.
  EXPECT_EQ(doc[0].size(), 4u);
}

}  // namespace
}  // namespace vaxo::datacollectors::dcutils
