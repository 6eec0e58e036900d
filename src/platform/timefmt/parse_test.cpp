#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "platform/timefmt/timefmt.h"

namespace vaxo::platform::timefmt {
namespace {

using base::Result;
using base::Time;

// Sets TZ for the life of the object and restores the previous value.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

// Instant, offset and zone name of a parse result in one line.
constexpr std::string_view kShow = "2006-01-02T15:04:05.999999999-07:00 MST";

std::string Show(const Result<Time>& r) { return r ? Format(*r, kShow) : "error: " + r.error().Text(); }

// A want that starts with "error: " must match the error text exactly; one that starts with "~" only
// needs the error to contain the rest.
void ExpectParsed(const Result<Time>& got, std::string_view want, const std::string& what) {
  if (want.starts_with("~")) {
    ASSERT_FALSE(got.has_value()) << what << " gave " << Show(got);
    EXPECT_NE(got.error().Text().find(want.substr(1)), std::string::npos) << what << ": " << got.error().Text();
    return;
  }
  EXPECT_EQ(Show(got), want) << what;
}

struct Case {
  std::string_view layout;
  std::string_view text;
  std::string_view want;
};

TEST(Parse, Layouts) {
  ScopedTZ tz("UTC");
  const Case cases[] = {
      // Numbers have their widths: 01 and 02 exactly two digits, 1, 2, 15, 3, 4, 5 one or two.
      {"2006-1-2 15:4:5", "2024-5-1 7:8:9", "2024-05-01T07:08:09+00:00 UTC"},
      {"2006-1-2 15:4:5", "2024-12-31 23:59:59", "2024-12-31T23:59:59+00:00 UTC"},
      {"2006-01-02", "2024-5-01", "~cannot parse \"5-01\" as \"01\""},
      {"2006-01-02", "24-05-01", "~cannot parse \"24-05-01\" as \"2006\""},
      {"06-01-02", "69-01-01", "1969-01-01T00:00:00+00:00 UTC"},
      {"06-01-02", "68-01-01", "2068-01-01T00:00:00+00:00 UTC"},
      // Names, read in any letter case; the weekday is not checked against the date.
      {"Mon Jan _2 15:04:05 2006", "Fri May  1 10:00:00 2024", "2024-05-01T10:00:00+00:00 UTC"},
      {"Monday, 02-January-2006", "sunday, 01-MAY-2024", "2024-05-01T00:00:00+00:00 UTC"},
      {"Jan _2", "May 17", "0000-05-17T00:00:00+00:00 UTC"},
      {"Jan 2006", "Mai 2024", "~cannot parse \"Mai 2024\" as \"Jan\""},
      // Day of year, with and without month and day.
      {"2006-002", "2024-060", "2024-02-29T00:00:00+00:00 UTC"},
      {"2006 __2", "2023  60", "2023-03-01T00:00:00+00:00 UTC"},
      {"2006-002", "2023-366", "error: parsing time \"2023-366\": day-of-year out of range"},
      {"2006-01-02 002", "2024-03-01 061", "2024-03-01T00:00:00+00:00 UTC"},
      {"2006-01-02 002", "2024-03-02 061", "error: parsing time \"2024-03-02 061\": day-of-year does not match day"},
      // Without a date the year is 0, so callers can tell that no date was given.
      {"15:04", "07:30", "0000-01-01T07:30:00+00:00 UTC"},
      // Ranges, including the length of each month in leap and common years.
      {"2006-01-02", "2024-02-29", "2024-02-29T00:00:00+00:00 UTC"},
      {"2006-01-02", "2000-02-29", "2000-02-29T00:00:00+00:00 UTC"},
      {"2006-01-02", "2023-02-29", "error: parsing time \"2023-02-29\": day out of range"},
      {"2006-01-02", "1900-02-29", "error: parsing time \"1900-02-29\": day out of range"},
      {"2006-01-02", "2024-04-31", "error: parsing time \"2024-04-31\": day out of range"},
      {"2006-01-02", "2024-00-10", "error: parsing time \"2024-00-10\": month out of range"},
      {"2006-01-02", "2024-01-00", "error: parsing time \"2024-01-00\": day out of range"},
      {"15:04:05", "23:60:00", "error: parsing time \"23:60:00\": minute out of range"},
      {"15:04:05", "23:00:60", "error: parsing time \"23:00:60\": second out of range"},
      {"2006-01-02", "0001-01-01", "0001-01-01T00:00:00+00:00 UTC"},
      {"2006-01-02 15:04:05", "9999-12-31 23:59:59", "9999-12-31T23:59:59+00:00 UTC"},
      {"2006-01-02 15:04:05", "1969-12-31 23:59:59.75", "1969-12-31T23:59:59.75+00:00 UTC"},
      // The 12-hour clock at midnight and noon.
      {"03:04 PM", "12:00 AM", "0000-01-01T00:00:00+00:00 UTC"},
      {"03:04 PM", "12:30 PM", "0000-01-01T12:30:00+00:00 UTC"},
      {"3:04pm", "1:15pm", "0000-01-01T13:15:00+00:00 UTC"},
      {"03:04 PM", "1:15 PM", "~cannot parse \"1:15 PM\" as \"03\""},
      {"03:04 PM", "13:00 PM", "error: parsing time \"13:00 PM\": hour out of range"},
      {"03:04 PM", "11:00 pm", "~cannot parse \"pm\" as \"PM\""},
      // Fractions: exactly n digits, up to n, and after seconds without a fraction element.
      {"15:04:05.000", "10:00:00.120", "0000-01-01T10:00:00.12+00:00 UTC"},
      {"15:04:05.000", "10:00:00,120", "0000-01-01T10:00:00.12+00:00 UTC"},
      {"15:04:05.000", "10:00:00.12", "~cannot parse \".12\" as \".000\""},
      {"15:04:05.000", "10:00:00", "~cannot parse \"\" as \".000\""},
      {"15:04:05.999", "10:00:00", "0000-01-01T10:00:00+00:00 UTC"},
      {"15:04:05.999", "10:00:00.5", "0000-01-01T10:00:00.5+00:00 UTC"},
      {"15:04:05", "10:00:00.123456789123", "0000-01-01T10:00:00.123456789+00:00 UTC"},
      {"15:04:05.000000000000", "10:00:00.123456789123", "0000-01-01T10:00:00.123456789+00:00 UTC"},
      {"15:04:05", "10:00:00.", "error: parsing time \"10:00:00.\": extra text: \".\""},
      // Offsets: the Z forms take the letter Z, the others refuse it.
      {"15:04 Z07:00", "10:00 Z", "0000-01-01T10:00:00+00:00 UTC"},
      {"15:04 -07:00", "10:00 Z", "~cannot parse \"Z\" as \"-07:00\""},
      {"2006-01-02 15:04 -0700", "2024-05-01 10:00 -0530", "2024-05-01T10:00:00-05:30 -0530"},
      {"2006-01-02 15:04 -07", "2024-05-01 10:00 +03", "2024-05-01T10:00:00+03:00 +0300"},
      {"2006-01-02 15:04 -07:00:00", "2024-05-01 10:00 +01:02:03", "2024-05-01T10:00:00+01:02 +0102"},
      {"2006-01-02 15:04 Z070000", "2024-05-01 10:00 -010203", "2024-05-01T10:00:00-01:02 -0102"},
      {"2006-01-02 15:04 -07:00", "2024-05-01 10:00 +00:00", "2024-05-01T10:00:00+00:00 UTC"},
      {"15:04 -07:00", "10:00 +25:00", "error: parsing time \"10:00 +25:00\": time zone offset out of range"},
      {"15:04 -0700", "10:00 +02:00", "~cannot parse \"+02:00\" as \"-0700\""},
      // Zone names: UTC, a numeric name as written for a zone without one, a name beside an offset.
      {"2006-01-02 15:04 MST", "2024-05-01 10:00 UTC", "2024-05-01T10:00:00+00:00 UTC"},
      {"2006-01-02 15:04 MST", "2024-05-01 10:00 GMT", "2024-05-01T10:00:00+00:00 GMT"},
      {"2006-01-02 15:04 MST", "2024-05-01 10:00 +0200", "2024-05-01T10:00:00+02:00 +0200"},
      {"2006-01-02 15:04 -0700 MST", "2024-05-01 10:00 -0500 EST", "2024-05-01T10:00:00-05:00 EST"},
      {"2006-01-02 15:04 MST", "2024-05-01 10:00 EST",
       "error: parsing time \"2024-05-01 10:00 EST\" as \"2006-01-02 15:04 MST\": unknown time zone abbreviation "
       "\"EST\""},
      {"15:04 MST", "10:00 utc", "~cannot parse \"utc\" as \"MST\""},
      // Literal text must match exactly, and nothing may follow.
      {"2006-01-02T15:04", "2024-05-01 10:00", "~cannot parse \" 10:00\" as \"T\""},
      {"2006-01-02", "2024-05-01 ", "error: parsing time \"2024-05-01 \": extra text: \" \""},
      {"2006-01-02", "", "~cannot parse \"\" as \"2006\""},
      {"2006-01-02", "2024-05-0\x01", "~parsing time \"2024-05-0\\x01\""},
  };
  for (const Case& c : cases) {
    ExpectParsed(Parse(c.layout, c.text), c.want, std::string(c.layout) + " <- " + std::string(c.text));
  }
}

// Every layout the system writes reads back to the same instant, offset and (where it shows one) name.
TEST(Parse, RoundTripsWhatFormatWrites) {
  ScopedTZ tz("UTC");
  const Time utc_times[] = {
      Time::Unix(1714557600, 0).UTC(),
      Time::Unix(1714563910, 123000000).UTC(),
      Time::Unix(253402300799, 0).UTC(),
      Time().UTC(),
      Time::Unix(-1, 0).UTC(),
      Time::Unix(1709164800 + 12 * 3600, 0).UTC(),  // leap day at noon
      Time::Unix(1709164800 + 30 * 60, 0).UTC(),    // leap day half past midnight
  };
  const std::string_view whole_second_layouts[] = {kOffsetTime, kOffsetColonTime, kRFC3339, kDateTime12Hour,
                                                   kDateTime,   kDateTimeT,       kCompactUTC, kZuluLabel};
  const std::string_view milli_layouts[] = {kRFC3339Nano, kRFC3339Milli, kDefaultTimeText, kFileStamp,
                                            kMilliOffsetTime};
  for (const Time& t : utc_times) {
    for (std::string_view layout : whole_second_layouts) {
      Time whole = t.Truncate(base::Duration::Seconds(1));
      EXPECT_EQ(Show(Parse(layout, Format(whole, layout))), Format(whole, kShow)) << layout;
    }
    for (std::string_view layout : milli_layouts) {
      EXPECT_EQ(Show(Parse(layout, Format(t, layout))), Format(t, kShow)) << layout;
    }
  }
  // With an offset other than zero, the layouts that carry one.
  const Time east = Time::Unix(1714563910, 5000000).InZone(5 * 3600 + 30 * 60, "");
  for (std::string_view layout : {kRFC3339Nano, kRFC3339Milli, kDefaultTimeText, kMilliOffsetTime}) {
    EXPECT_EQ(Show(Parse(layout, Format(east, layout))), Format(east, kShow)) << layout;
  }
  const Time named = Time::Unix(1714563910, 0).InZone(-4 * 3600, "EDT");
  EXPECT_EQ(Show(Parse(kDefaultTimeText, FormatDefault(named))), Format(named, kShow));
}

// Both ends of the supported range and the seconds where 32-bit counts of seconds end (1901, 2038, 2106)
// read back to what was written. In the local zone, the zone's rules past 2038 (summer time in 2040) are
// looked up through the C library's 64-bit entry points, which a 32-bit board with a 32-bit time_t lacks.
TEST(Parse, RoundTripsAtTheEndsOfTheRange) {
  ScopedTZ tz("Europe/Berlin");
  const Time utc_times[] = {
      Time().UTC(),                                // 0001-01-01T00:00:00Z, the first second
      Time::Unix(-2147483649, 0).UTC(),            // one before a signed 32-bit count starts
      Time::Unix(2147483647, 0).UTC(),             // the last second of a signed 32-bit count
      Time::Unix(2147483648, 500000000).UTC(),     // and the one after it
      Time::Unix(2222164800, 0).UTC(),             // 2040-06-01T12:00:00Z
      Time::Unix(4294967296, 0).UTC(),             // past an unsigned 32-bit count
      Time::Unix(253402300799, 999999999).UTC(),   // 9999-12-31T23:59:59.999999999Z, the last
  };
  for (const Time& t : utc_times) {
    for (std::string_view layout : {kRFC3339Nano, kDefaultTimeText, kMilliOffsetTime}) {
      Time want = layout == kMilliOffsetTime ? t.Truncate(base::Duration::Milliseconds(1)) : t;
      EXPECT_EQ(Show(Parse(layout, Format(t, layout))), Format(want, kShow)) << layout;
    }
  }
  EXPECT_EQ(Format(utc_times[0], kRFC3339Nano), "0001-01-01T00:00:00Z");
  EXPECT_EQ(Format(utc_times[6], kRFC3339Nano), "9999-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Parse(kRFC3339, "2038-01-19T03:14:08Z")->UnixSec(), 2147483648);

  const struct {
    int64_t unix;
    std::string_view local;
  } local_cases[] = {
      {-2147483649, "1901-12-13 21:45:51 +0100 CET"},
      {2147483647, "2038-01-19 04:14:07 +0100 CET"},
      {2147483648, "2038-01-19 04:14:08 +0100 CET"},
      {2222164800, "2040-06-01 14:00:00 +0200 CEST"},
      {4294967296, "2106-02-07 07:28:16 +0100 CET"},
  };
  for (const auto& c : local_cases) {
    const Time local = Time::Unix(c.unix, 0).Local();
    EXPECT_EQ(FormatDefault(local), c.local);
    EXPECT_EQ(Show(Parse(kDefaultTimeText, FormatDefault(local))), Format(local, kShow)) << c.local;
    EXPECT_EQ(Show(Parse(kDateTime, Format(local, kDateTime), DefaultZone::kLocal)), Format(local, kShow)) << c.local;
  }
}

// The fixed forms the system reads, with the examples its components are built around.
TEST(Parse, Forms) {
  ScopedTZ tz("UTC");
  using Fn = std::function<Result<Time>(std::string_view)>;
  struct FormCase {
    const char* form;
    Fn fn;
    std::string_view text;
    std::string_view want;
  };
  const Fn iso = ParseISO8601, millis = ParseISO8601Millis, two = ParseTwoOffsets, compact = ParseCompactOffset,
           minute = ParseRangeMinute;
  const FormCase cases[] = {
      {"iso", iso, "2024-05-01T13:45:07+02:00", "2024-05-01T13:45:07+02:00 +0200"},
      {"iso", iso, "2024-05-01T13:45:07.5+00:00", "2024-05-01T13:45:07.5+00:00 UTC"},
      {"iso", iso, "2024-05-01T13:45:07,25-03:30", "2024-05-01T13:45:07.25-03:30 -0330"},
      {"iso", iso, "2024-05-01T7:45:07+02:00", "2024-05-01T07:45:07+02:00 +0200"},
      {"iso", iso, "2024-05-01T13:45:07Z",
       "error: parsing time \"2024-05-01T13:45:07Z\" as \"2006-01-02T15:04:05-07:00\": cannot parse \"Z\" as "
       "\"-07:00\""},
      {"iso", iso, "2024-05-01T13:45:07+0200", "~cannot parse \"+0200\" as \"-07:00\""},
      {"iso", iso, "2024-13-01T13:45:07+02:00", "error: parsing time \"2024-13-01T13:45:07+02:00\": month out of range"},
      {"iso", iso, "2024-05-01T24:00:00+02:00", "~hour out of range"},
      {"iso", iso, "2024-05-01T13:45:07+02:00 ", "~extra text: \" \""},
      {"iso", iso, "2024-05-01T13:45+02:00", "~cannot parse \"+02:00\" as \":\""},
      {"millis", millis, "2024-05-01T13:45:07.123+0200", "2024-05-01T13:45:07.123+02:00 +0200"},
      {"millis", millis, "2024-05-01T13:45:07.123Z", "2024-05-01T13:45:07.123+00:00 UTC"},
      {"millis", millis, "2024-05-01T13:45:07,123Z", "2024-05-01T13:45:07.123+00:00 UTC"},
      {"millis", millis, "2024-05-01T13:45:07.12Z", "~cannot parse \".12Z\" as \".000\""},
      {"millis", millis, "2024-05-01T13:45:07.1234Z", "~cannot parse \"4Z\" as \"Z0700\""},
      {"millis", millis, "2024-05-01T13:45:07Z", "~cannot parse \"Z\" as \".000\""},
      {"millis", millis, "2024-05-01T13:45:07.123+02:00", "~cannot parse \"+02:00\" as \"Z0700\""},
      {"two", two, "2024-05-01T13:45:07+0200", "2024-05-01T13:45:07+02:00 +0200"},
      {"two", two, "2024-05-01T13:45:07.250+02:00", "2024-05-01T13:45:07.25+02:00 +0200"},
      {"two", two, "2024-05-01T3:45:07-0700", "2024-05-01T03:45:07-07:00 -0700"},
      {"two", two, "2024-05-01T13:45:07Z", "~cannot parse \"Z\" as \"-07:00\""},
      {"compact", compact, "2024-05-01T13:45:07.5+0200", "2024-05-01T13:45:07.5+02:00 +0200"},
      {"compact", compact, "2024-05-01T13:45:07+02:00", "~cannot parse \"+02:00\" as \"-0700\""},
      {"minute", minute, "2024-05-01:10:05", "2024-05-01T10:05:00+00:00 UTC"},
      {"minute", minute, "2024-05-01:10:05:00", "~extra text: \":00\""},
      {"minute", minute, "2024-13-01:10:05", "error: parsing time \"2024-13-01:10:05\": month out of range"},
  };
  for (const FormCase& c : cases) {
    ExpectParsed(c.fn(c.text), c.want, std::string(c.form) + " <- " + std::string(c.text));
  }
}

// The named timestamp formats: each reads its own form, a fraction after the seconds, and nothing else.
TEST(Parse, NamedTimestampLayouts) {
  ScopedTZ tz("UTC");
  const Case cases[] = {
      {kRFC3339, "2024-05-01T10:00:00Z", "2024-05-01T10:00:00+00:00 UTC"},
      {kRFC3339, "2024-05-01T10:00:00.5+02:00", "2024-05-01T10:00:00.5+02:00 +0200"},
      {kOffsetTime, "2024-05-01T10:00:00+0000", "2024-05-01T10:00:00+00:00 UTC"},
      {kOffsetColonTime, "2024-05-01T10:00:00Z", "~cannot parse \"Z\" as \"-07:00\""},
      {kDateTime, "2024-05-01 10:00:00", "2024-05-01T10:00:00+00:00 UTC"},
      {kDateTime, "2024-05-01 10:00:00.5", "2024-05-01T10:00:00.5+00:00 UTC"},
      {kDateTime, "2024-05-01T10:00:00+02:00", "~cannot parse \"T10:00:00+02:00\" as \" \""},
      {kDateTimeT, "2024-05-01T10:00:00", "2024-05-01T10:00:00+00:00 UTC"},
      {kDateTimeT, "2024-05-01T10:00:00+02:00", "~extra text: \"+02:00\""},
      {kCompactUTC, "20240501T100000Z", "2024-05-01T10:00:00+00:00 UTC"},
      {kCompactUTC, "20240501T100000.25Z", "2024-05-01T10:00:00.25+00:00 UTC"},
      {kCompactUTC, "20240501T100000", "~cannot parse \"\" as \"Z\""},
      {"02-Jan-2006", "01-May-2024", "2024-05-01T00:00:00+00:00 UTC"},
  };
  for (const Case& c : cases) {
    ExpectParsed(Parse(c.layout, c.text), c.want, std::string(c.layout) + " <- " + std::string(c.text));
  }
}

// A time of day as schedules write it: hour one or two digits, colon, two-digit minute, nothing else.
TEST(Parse, HourMinute) {
  for (std::string_view ok : {"7:30", "07:30", "0:00", "23:59"}) EXPECT_TRUE(Parse(kHourMinute, ok)) << ok;
  for (std::string_view bad : {"7:3", "24:00", "07:30:00", "07:60", ":30", "7-30", "007:30"}) {
    EXPECT_FALSE(Parse(kHourMinute, bad)) << bad;
  }
}

TEST(Parse, Milliseconds) {
  ScopedTZ tz("UTC");
  struct MsCase {
    std::string_view text;
    std::string_view unix_milli;  // ParseUnixMilli: "<Unix seconds> <milliseconds>", or "~error text part"
    std::string_view stamp;       // ParseStamp, as Show() writes it, or "~error text part"
  };
  const MsCase cases[] = {
      {"1500", "1 500", "1970-01-01T00:00:01.5+00:00 UTC"},
      {"+1500", "1 500", "1970-01-01T00:00:01.5+00:00 UTC"},
      {"0", "0 0", "1970-01-01T00:00:00+00:00 UTC"},
      {"-1000", "-1 0", "~cannot parse \"-1000\" as \"2006\""},
      {"9223372036854775807", "9223372036854775 807", "292278994-08-17T07:12:55.807+00:00 UTC"},
      {"-9223372036854775808", "-9223372036854776 192", "~cannot parse"},
      {"9223372036854775808", "~value out of range", "~value out of range"},
      {"-9223372036854775809", "~value out of range", "~cannot parse"},
      {"", "~invalid syntax", "~invalid syntax"},
      {"+", "~invalid syntax", "~invalid syntax"},
      {" 15", "~invalid syntax", "~invalid syntax"},
      {"1.5", "~invalid syntax", "~invalid syntax"},
      {"2024-05-01T13:45:07+02:00", "~invalid syntax", "2024-05-01T13:45:07+02:00 +0200"},
  };
  for (const MsCase& c : cases) {
    Result<Time> ms = ParseUnixMilli(c.text);
    if (c.unix_milli.starts_with("~")) {
      ExpectParsed(ms, c.unix_milli, "milli <- " + std::string(c.text));
    } else {
      ASSERT_TRUE(ms) << c.text << ": " << ms.error().Text();
      EXPECT_EQ(std::to_string(ms->UnixSec()) + " " + std::to_string(ms->Nanosecond() / 1000000), c.unix_milli);
    }
    ExpectParsed(ParseStamp(c.text), c.stamp, "stamp <- " + std::string(c.text));
  }
  EXPECT_EQ(ParseUnixMilli("12a").error().Text(), "parsing milliseconds \"12a\": invalid syntax");
}

// Where the local zone matters, with zones that change their offset for summer.
TEST(Parse, LocalZone) {
  ScopedTZ tz("Europe/Berlin");
  const Case local_cases[] = {
      {kDateTime, "2024-07-01 12:00:00", "2024-07-01T12:00:00+02:00 CEST"},
      {kDateTime, "2024-01-15 12:00:00", "2024-01-15T12:00:00+01:00 CET"},
      // A wall time skipped in spring lands after the change; one seen twice in autumn is the later one.
      {kDateTime, "2024-03-31 02:30:00", "2024-03-31T03:30:00+02:00 CEST"},
      {kDateTime, "2024-10-27 02:30:00", "2024-10-27T02:30:00+01:00 CET"},
      // A zone in the text wins over the default zone.
      {kRFC3339, "2024-07-01T12:00:00Z", "2024-07-01T12:00:00+00:00 UTC"},
  };
  for (const Case& c : local_cases) {
    ExpectParsed(Parse(c.layout, c.text, DefaultZone::kLocal), c.want, "local " + std::string(c.text));
  }
  const Case utc_cases[] = {
      {kDateTime, "2024-07-01 12:00:00", "2024-07-01T12:00:00+00:00 UTC"},
      // An offset the local zone has at that instant takes the local name; another offset stays nameless.
      {kOffsetColonTime, "2024-07-01T12:00:00+02:00", "2024-07-01T12:00:00+02:00 CEST"},
      {kOffsetColonTime, "2024-01-15T12:00:00+01:00", "2024-01-15T12:00:00+01:00 CET"},
      {kOffsetColonTime, "2024-01-15T12:00:00+02:00", "2024-01-15T12:00:00+02:00 +0200"},
      {kOffsetColonTime, "2024-01-15T12:00:00+00:00", "2024-01-15T12:00:00+00:00 UTC"},
      // Local zone names are understood in either half of the year.
      {"2006-01-02 15:04 MST", "2024-07-01 12:00 CEST", "2024-07-01T12:00:00+02:00 CEST"},
      {"2006-01-02 15:04 MST", "2024-01-15 12:00 CEST", "2024-01-15T12:00:00+02:00 CEST"},
      {"2006-01-02 15:04 MST", "2024-07-01 12:00 CET", "2024-07-01T12:00:00+01:00 CET"},
  };
  for (const Case& c : utc_cases) {
    ExpectParsed(Parse(c.layout, c.text), c.want, "utc " + std::string(c.text));
  }
  EXPECT_EQ(Show(ParseUnixMilli("1500")), "1970-01-01T01:00:01.5+01:00 CET");
  EXPECT_EQ(FormatDefault(Time::Unix(1714557600, 0).Local()), "2024-05-01 12:00:00 +0200 CEST");
}

TEST(Parse, LocalZoneWestOfUTC) {
  ScopedTZ tz("America/New_York");
  const Case cases[] = {
      {kDateTime, "2024-03-10 02:30:00", "2024-03-10T03:30:00-04:00 EDT"},
      {kDateTime, "2024-11-03 01:30:00", "2024-11-03T01:30:00-05:00 EST"},
      {kDateTime, "2024-11-03 00:30:00", "2024-11-03T00:30:00-04:00 EDT"},
      {"2006-01-02 15:04 MST", "2024-07-01 12:00 EST", "2024-07-01T12:00:00-05:00 EST"},
  };
  for (const Case& c : cases) {
    ExpectParsed(Parse(c.layout, c.text, DefaultZone::kLocal), c.want, std::string(c.text));
  }
}

}  // namespace
}  // namespace vaxo::platform::timefmt
