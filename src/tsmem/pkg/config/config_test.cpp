/*
 * Checks the settings records through their public functions: the text and JSON forms of a
 * duration, the range checks with their messages, the test for an empty update, and the JSON
 * documents in both directions. Tables of cases drive the longer checks, and their error texts are
 * compared whole, so rewording a message breaks them. Inside the unnamed namespace plain Duration
 * is the platform's type; the record under test is written config::Duration.
 */
#include "tsmem/pkg/config/config.h"

#include <gtest/gtest.h>

namespace vaxo::tsmem::pkg::config {
namespace {

using base::Duration;
constexpr auto kMs = base::Duration::Milliseconds(1);
constexpr auto kHour = base::Duration::Hours(1);

// Returns the error text of a failed status, or "" when it passed.
std::string ErrText(const base::Status& st) { return st ? "" : st.error().Text(); }

// The rows sit where the rule changes: 1500µs loses its half millisecond and reads "1ms", while
// 500µs and 1ns have no whole millisecond to show and keep the standard text instead of becoming
// "0s".
TEST(DurationText, ShortForm) {
  struct Case {
    base::Duration d;
    const char* want;
  } cases[] = {
      {{0}, "0s"},
      {kMs * 100, "100ms"},
      {base::Duration::Seconds(5), "5s"},
      {base::Duration::Minutes(90), "1h30m"},
      {kHour * 2, "2h"},
      {kHour * 720, "720h"},
      {base::Duration::Milliseconds(1500), "1s500ms"},
      {base::Duration::Microseconds(1500), "1ms"},
      {base::Duration::Microseconds(500), "500µs"},
      {base::Duration::Seconds(-5), "-5s"},
      {{1}, "1ns"},
      {kMs + base::Duration{1}, "1ms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config::Duration(c.d).String(), c.want) << c.d.ns;
    EXPECT_EQ(config::Duration(c.d).MarshalJSON(), std::string("\"") + c.want + "\"");
  }
}

// A bare number counts nanoseconds, so 1.9 gives 1, -2.7 gives -2, and 1e30 is held at INT64_MAX.
// The refused rows want 7, the value each case starts from, which shows that a failure writes
// nothing.
TEST(DurationJSON, ReadsNumbersAndTextsAndRefusesTheRest) {
  struct Case {
    const char* json;
    int64_t want_ns;
    const char* want_err;  // "" when it reads
  } cases[] = {
      {"5000000000", 5000000000, ""},
      {"1.9", 1, ""},
      {"-2.7", -2, ""},
      {"1e30", INT64_MAX, ""},
      {"\"1h30m\"", base::Duration::Minutes(90).ns, ""},
      {"\"90m\"", base::Duration::Minutes(90).ns, ""},
      {"\"0\"", 0, ""},
      {"\"10\"", 7, "invalid duration string \"10\": time: missing unit in duration \"10\""},
      {"\"\"", 7, "invalid duration string \"\": time: invalid duration \"\""},
      {"true", 7, "invalid duration type: bool"},
      {"{}", 7, "invalid duration type: map[string]interface {}"},
      {"[1]", 7, "invalid duration type: []interface {}"},
  };
  for (const auto& c : cases) {
    // The inner Duration is the platform's type, turned into the record by its implicit
    // constructor. No readable row wants 7, so a call that wrote nothing cannot pass for one that
    // read.
    config::Duration d{Duration{7}};
    auto st = d.UnmarshalJSON(c.json);
    EXPECT_EQ(ErrText(st), c.want_err) << c.json;
    EXPECT_EQ(d.ns, c.want_ns) << c.json;
  }
  // The text itself need not survive a round trip: "90m" is stored as 5400 seconds and comes back
  // as "1h30m".
  config::Duration d;
  ASSERT_TRUE(d.UnmarshalJSON("\"90m\""));
  EXPECT_EQ(d.MarshalJSON(), "\"1h30m\"");
  ASSERT_TRUE(d.UnmarshalJSON("5000000000"));
  EXPECT_EQ(d.MarshalJSON(), "\"5s\"");
}

// Zero is judged per field: it passes for the default and per-source retention, but fails for the
// per-prefix one, the jitter window and the record count. Messages use the standard duration text,
// so an hour reads "1h0m0s" here and not "1h".
TEST(Validate, RangesAndTheirMessages) {
  using U = DiskConfigUpdate;
  struct Case {
    const char* name;
    RuntimeConfigUpdate u;
    const char* want;  // "" when it passes
  };
  // Builds an update with only a disk part, in which `fill` sets the fields under test. The others
  // stay absent and are not checked, so a message can come only from what `fill` set.
  auto disk = [](auto fill) {
    RuntimeConfigUpdate u;
    u.Disk.emplace();
    fill(*u.Disk);
    return u;
  };
  auto cache = [](auto fill) {
    RuntimeConfigUpdate u;
    u.Cache.emplace();
    fill(*u.Cache);
    return u;
  };
  Case cases[] = {
      {"flush at lower bound", disk([](U& d) { d.FlushInterval = kMs * 10; }), ""},
      {"flush at upper bound", disk([](U& d) { d.FlushInterval = kHour; }), ""},
      {"flush too short", disk([](U& d) { d.FlushInterval = kMs * 9; }),
       "config: invalid disk.flushInterval (9ms): must be >= 10ms"},
      {"flush 5ms", disk([](U& d) { d.FlushInterval = kMs * 5; }),
       "config: invalid disk.flushInterval (5ms): must be >= 10ms"},
      {"flush too long", disk([](U& d) { d.FlushInterval = kHour + Duration{1}; }),
       "config: invalid disk.flushInterval (1h0m0.000000001s): must be <= 1h0m0s"},
      {"sync too short", disk([](U& d) { d.SyncInterval = kMs * 99; }),
       "config: invalid disk.syncInterval (99ms): must be >= 100ms"},
      {"record count zero", disk([](U& d) { d.SyncRecordCount = 0; }),
       "config: invalid disk.syncRecordCount (0): must be >= 1"},
      {"record count too big", disk([](U& d) { d.SyncRecordCount = 100001; }),
       "config: invalid disk.syncRecordCount (100001): must be <= 100000"},
      {"jitter zero", disk([](U& d) { d.JitterWindow = Duration{0}; }),
       "config: invalid disk.jitterWindow (0s): must be >= 1s"},
      {"compression age a week and more", disk([](U& d) { d.CompressionAge = kHour * 169; }),
       "config: invalid disk.compressionAge (169h0m0s): must be <= 168h0m0s"},
      {"default retention zero keeps for ever", disk([](U& d) { d.RetentionDefault = Duration{0}; }), ""},
      {"default retention 59m", disk([](U& d) { d.RetentionDefault = base::Duration::Minutes(59); }),
       "config: invalid disk.retentionDefault (59m0s): must be >= 1h0m0s for medical data compliance"},
      {"default retention ten years", disk([](U& d) { d.RetentionDefault = kHour * 87600; }), ""},
      {"default retention ten years and a day", disk([](U& d) { d.RetentionDefault = kHour * (87600 + 24); }),
       "config: invalid disk.retentionDefault (87624h0m0s): must be <= 87600h0m0s"},
      {"per-source zero", disk([](U& d) { d.RetentionBySource["a"] = Duration{0}; }), ""},
      {"per-source 30m", disk([](U& d) { d.RetentionBySource["vSensor"] = base::Duration::Minutes(30); }),
       "config: invalid disk.retentionBySource[\"vSensor\"] (30m0s): must be >= 1h0m0s for medical data compliance"},
      {"per-prefix zero", disk([](U& d) { d.RetentionByPrefix["b*"] = Duration{0}; }),
       "config: invalid disk.retentionByPrefix[\"b*\"] (0s): must be >= 1h0m0s for medical data compliance"},
      {"first failing field wins", disk([](U& d) {
         // Assigned in the opposite order to the checks: both values are out of range, yet the
         // message must name flushInterval.
         d.SyncRecordCount = 0;
         d.FlushInterval = kMs;
       }),
       "config: invalid disk.flushInterval (1ms): must be >= 10ms"},
      {"cache window", cache([](CacheConfigUpdate& c) { c.L2WindowDuration = kMs * 999; }),
       "config: invalid cache.l2WindowDuration (999ms): must be >= 1s"},
      {"cache hours", cache([](CacheConfigUpdate& c) { c.L3RetentionHours = 200; }),
       "config: invalid cache.l3RetentionHours (200): must be <= 168"},
      {"no parts", RuntimeConfigUpdate{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrText(c.u.Validate()), c.want) << c.name;
}

TEST(Update, EmptinessCountsOnlyWhatChangesSomething) {
  RuntimeConfigUpdate u;
  EXPECT_TRUE(u.IsEmpty());
  u.Disk.emplace();
  u.Cache.emplace();
  EXPECT_TRUE(u.IsEmpty()) << "parts with nothing in them";
  u.Disk->ClearRetentionOverrides = true;
  EXPECT_TRUE(u.HasDiskUpdates());
  // Unset again so that the next check rests on the table entry alone.
  u.Disk->ClearRetentionOverrides = false;
  u.Disk->RetentionByPrefix["x"] = kHour;
  EXPECT_TRUE(u.HasDiskUpdates());
  EXPECT_FALSE(u.HasCacheUpdates());
  u.Cache->Enabled = false;
  EXPECT_TRUE(u.HasCacheUpdates()) << "a present false is a change";
}

// Documents are compared as whole strings, which checks member order, compact form and left-out
// members at once.
TEST(JSON, SnapshotAndUpdateDocuments) {
  RuntimeConfig c;
  c.Disk.FlushInterval = kMs * 100;
  c.Disk.SyncInterval = kMs * 500;
  c.Disk.SyncRecordCount = 500;
  c.Disk.JitterWindow = base::Duration::Seconds(5);
  c.Disk.CompressionEnabled = true;
  c.Disk.CompressionAge = kHour * 2;
  c.Disk.RetentionDefault = kHour * 720;
  // Only this table gets an entry; the empty per-prefix table must be missing from the expected
  // text.
  c.Disk.RetentionBySource["boiler1"] = kHour * 240;
  // 24 is a plain count of hours and is written as a number, while the window is a Duration and is
  // written as "1h".
  c.Cache = {true, kHour, 24};
  EXPECT_EQ(ToJSON(c),
            R"({"disk":{"flushInterval":"100ms","syncInterval":"500ms","syncRecordCount":500,"jitterWindow":"5s",)"
            R"("compressionEnabled":true,"compressionAge":"2h","retentionDefault":"720h",)"
            R"("retentionBySource":{"boiler1":"240h"}},"cache":{"enabled":true,"l2WindowDuration":"1h",)"
            R"("l3RetentionHours":24}})");

  RuntimeConfigUpdate u;
  // Mixes the lenient cases: keys in another letter case, a null field, an unknown key, and a
  // duration given as 60000000000 nanoseconds, which is one minute.
  auto parsed = (FromJSON(R"({"Disk":{"flushInterval":"250ms","SYNCINTERVAL":null,"syncRecordCount":7,)"
                       R"("retentionByPrefix":{"b*":"48h"},"clearRetentionOverrides":true,"other":1},)"
                       R"("cache":{"l2WindowDuration":60000000000}})",
                       &u));
  ASSERT_TRUE(parsed) << parsed.error().Text();
  // Must end the test on failure, because the lines below dereference both parts.
  ASSERT_TRUE(u.Disk && u.Cache);
  EXPECT_EQ(u.Disk->FlushInterval, config::Duration(kMs * 250));
  EXPECT_FALSE(u.Disk->SyncInterval) << "null stays absent";
  EXPECT_EQ(u.Disk->SyncRecordCount, 7);
  EXPECT_EQ(u.Cache->L2WindowDuration, config::Duration(base::Duration::Minutes(1)));
  EXPECT_FALSE(u.Cache->Enabled);
  // Writing back normalises the input: keys take their declared case, the null and unknown members
  // are gone, and the minute given as a number becomes "1m".
  EXPECT_EQ(ToJSON(u),
            R"({"disk":{"flushInterval":"250ms","syncRecordCount":7,"retentionByPrefix":{"b*":"48h"},)"
            R"("clearRetentionOverrides":true},"cache":{"l2WindowDuration":"1m"}})");

  // Duration errors arrive in the decoder's own words with no field name in front, from a plain
  // field and from a table entry alike.
  struct Bad {
    const char* json;
    const char* want;
  } bad[] = {
      {R"({"disk":{"jitterWindow":"5"}})", "invalid duration string \"5\": time: missing unit in duration \"5\""},
      {R"({"disk":{"retentionBySource":{"a":false}}})", "invalid duration type: bool"},
  };
  for (const auto& b : bad) {
    RuntimeConfigUpdate x;
    EXPECT_EQ(ErrText(FromJSON(b.json, &x)), b.want) << b.json;
  }
  // For a value of the wrong kind and for broken JSON only the failure is checked, not its text.
  RuntimeConfigUpdate x;
  EXPECT_FALSE(FromJSON(R"({"disk":{"syncRecordCount":"many"}})", &x));
  EXPECT_FALSE(FromJSON("{", &x));
}

}  // namespace
}  // namespace vaxo::tsmem::pkg::config
