/*
 * Exercises the storage adapter through a shared fixture: which sources and values reach the
 * store, how refusals are reported, how metrics and store points convert into each other, and what
 * opening, stopping and log forwarding do. Tests write with Put, Write, WriteAll or WriteMany and
 * read the points back with Stored. Times are in milliseconds and start from kTen, which is 10:00
 * UTC on 2024-05-01. The cases of one test share the fixture's adapter, so the loops clear the
 * log, measure the error ring beforehand or move on to a fresh timestamp.
 */
#include "datastore/adapter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <atomic>

#include "datastore/internal.h"
#include "datastore/test_util.h"
#include "platform/testing/eventually.h"

namespace vaxo::datastore {
namespace {

using testutil::AdapterTest;
using testutil::kMin;
using testutil::kTen;
namespace base = platform::base;

// Sources written under each history setting; vSensor is a system source throughout.
TEST_F(AdapterTest, SourceRuleDecidesWhatIsStored) {
  adapter_->RegisterSystemSource("vSensor", {.MaxDays = 1});
  struct Case {
    const char* name;
    HistoryConfig cfg;
    std::set<std::string> stored;
  };
  // Builds a setting that keeps only the named devices, since IsGlobal is false. The number beside
  // a device is its retention, not a switch: the last case below gives -1 and 0, and both devices
  // are still stored.
  auto listed = [](std::vector<DeviceRetention> devs, std::vector<std::string> excluded = {}) {
    HistoryConfig c;
    c.IsGlobal = false;
    c.Devices = std::move(devs);
    c.ExcludeDevices = std::move(excluded);
    return c;
  };
  HistoryConfig off;
  off.IsEnabled = false;
  HistoryConfig global_without_pump;
  global_without_pump.ExcludeDevices = {"pump"};
  // No case lists vSensor as a device, yet each one except the first expects it: a system source
  // is stored whatever the device lists say, even when ExcludeDevices names it, and here only
  // IsEnabled = false stops it. For an ordinary source the exclusion does count, as pump shows
  // under the global setting.
  const Case cases[] = {
      {"history off, system source too", off, {}},
      {"listed only", listed({{"boiler", 3}}), {"boiler", "vSensor"}},
      {"excluded system source", listed({{"boiler", 3}}, {"vSensor"}), {"boiler", "vSensor"}},
      {"global with exclusion", global_without_pump, {"boiler", "vSensor"}},
      {"global", HistoryConfig{}, {"boiler", "pump", "vSensor"}},
      {"listed with own and default retention", listed({{"boiler", -1}, {"pump", 0}}), {"boiler", "pump", "vSensor"}},
  };
  int64_t at = kTen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SetConfig(c.cfg));
    // Points of earlier cases stay in the store, so each case writes at its own time: kTen + 1000
    // for the first, kTen + 2000 for the second. Without the step a value stored earlier would
    // pass for the current one.
    at += 1000;
    for (const char* source : {"boiler", "pump", "vSensor"}) {
      ASSERT_TRUE(Put(source, "temp", at, 1.0));  // dropped values are a success too
      auto rows = Stored(source);
      bool found = std::any_of(rows.begin(), rows.end(), [&](const tsmem::DataPoint& p) { return p.Timestamp == at; });
      EXPECT_EQ(found, c.stored.contains(source)) << source;
      // The query has to agree with what the write really did.
      EXPECT_EQ(adapter_->IsSourceStored(source), c.stored.contains(source)) << source;
    }
  }
}

// A write can be refused at two stages. The adapter itself turns away a metric without a value or
// more than 24 hours ahead, and those errors stay out of the ring. The store turns away what lies
// outside its jitter window, and that error is both returned and added to the ring.
TEST_F(AdapterTest, WriteRefusals) {
  const int64_t now = kTen + 30 * kMin;
  struct Case {
    const char* name;
    metric::Metric m;
    std::string error;
    bool in_ring;
    std::string logged;
  };
  // 25 hours after 10:30 UTC is 11:30 UTC on the next day, which reads 13:30 at an offset of 7200
  // seconds, the form the expected log line has.
  metric::Metric ahead25 = At(now + 25 * 60 * kMin, 1.0);
  ahead25.SetTime(ahead25.Time().InZone(7200, ""));
  // Exactly 24 hours is not greater than 24 hours, so the last case passes the adapter's own check
  // and gets the store's error instead. An empty logged field means that the log is not examined,
  // not that nothing was written to it.
  const Case cases[] = {
      {"no value", At(now, std::monostate{}), "metric has nil value", false, ""},
      {"25 hours ahead", ahead25, "metric has a future time greater than 24 hours", false,
       "Error writing to storage adapter for metric temp: invalid future time 2024-05-02T13:30:00+0200"},
      {"2 hours ahead: refused by the store", At(now + 120 * kMin, 1.0), "disk: timestamp outside jitter window", true,
       "Error writing to storage adapter for metric temp: disk: timestamp outside jitter window"},
      {"exactly 24 hours ahead: refused by the store", At(now + 24 * 60 * kMin, 1.0),
       "disk: timestamp outside jitter window", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    rlog::Initialize({});  // first-occurrence logging: each case's line is a first one
    // Taken anew for each case because the ring carries over. Comparing sizes works only while the
    // ring holds fewer than ten entries, since a full one drops its oldest entry instead of
    // growing.
    size_t ring_before = adapter_->GetErrorsStringList().size();
    auto st = adapter_->Write("byUTC", "boiler", "temp", c.m);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_EQ(adapter_->GetErrorsStringList().size(), ring_before + (c.in_ring ? 1 : 0));
    if (!c.logged.empty()) {
      EXPECT_TRUE(log_.Has({c.logged}));
    }
  }
  EXPECT_TRUE(Stored("boiler").empty());
}

// The history's batches give a value the store refuses the error a single write gives it, and answer
// its acknowledgement at once, as success: it will never be written.
TEST_F(AdapterTest, BatchRefusalsAsSingleWrites) {
  const int64_t now = kTen + 30 * kMin;
  const std::vector<std::pair<std::string, metric::Metric>> good = {{"temp", At(now, 21.5)}};
  const std::vector<std::pair<std::string, metric::Metric>> late = {{"temp", At(now + 120 * kMin, 1.0)}};
  struct Case {
    const char* node;
    const std::vector<std::pair<std::string, metric::Metric>>* values;
    std::string error;  // empty: stored
  };
  // The first case fails on its source name although its value is good, the second on its time
  // although its name is good. The third shows that the same path stores a value with neither
  // problem.
  const Case cases[] = {
      {"a\\b", &good, "invalid source name"},
      {"boiler", &late, "disk: timestamp outside jitter window"},
      {"boiler", &good, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    size_t ring_before = adapter_->GetErrorsStringList().size();
    // Starting at -1 keeps an acknowledgement that has not come yet apart from one answered with
    // failure. The atomic allows the callback to run on another thread than the poll below.
    std::atomic<int> answered{-1};  // 1: success, 0: failure
    base::Ack ack = base::Ack::Start([&](bool ok) { answered = ok ? 1 : 0; });
    const HistoryStore::NodeValues message{c.node, *c.values, &ack};
    adapter_->WriteMany("byUTC", std::span(&message, 1));
    if (c.error.empty()) {
      // Only the stored value gets a Flush; the refused ones must be acknowledged without it.
      Flush();
      EXPECT_EQ(adapter_->GetErrorsStringList().size(), ring_before);
    } else {
      auto ring = adapter_->GetErrorsStringList();
      ASSERT_EQ(ring.size(), ring_before + 1);
      EXPECT_EQ(ring.back(), c.error);
      // The ring was copied before this single write, so an entry it adds cannot disturb the
      // comparison, and the next case takes a new ring_before.
      EXPECT_EQ(adapter_->Write("byUTC", c.node, "temp", c.values->front().second).error().Text(), c.error);
    }
    EXPECT_TRUE(platform::testing::Eventually([&] { return answered.load() >= 0; }));
    EXPECT_EQ(answered.load(), 1);
  }
  EXPECT_EQ(Stored("boiler").size(), 1u);
}

// Eleven errors go into a ring of ten, so e1 is pushed out and e2 becomes the first entry. The
// HTTP answer keeps the same order, and an empty ring is sent as null, not as an empty array.
TEST_F(AdapterTest, ErrorRingKeepsTheLastTenOldestFirst) {
  EXPECT_TRUE(adapter_->GetErrorsStringList().empty());
  EXPECT_EQ(Do("GET", "/v1/datacache/read/errors").body, "null");
  for (int i = 1; i <= 11; ++i) adapter_->addError(base::Error("e" + std::to_string(i)));
  std::vector<std::string> want;
  for (int i = 2; i <= 11; ++i) want.push_back("e" + std::to_string(i));
  EXPECT_EQ(adapter_->GetErrorsStringList(), want);
  EXPECT_EQ(Do("GET", "/v1/datacache/read/errors").body, R"(["e2","e3","e4","e5","e6","e7","e8","e9","e10","e11"])");
}

TEST_F(AdapterTest, MetricToPoint) {
  struct Case {
    metric::Any value;
    base::Value stored;
    tsmem::DataType type;
  };
  // Doubles, booleans and strings keep their kind, while the other kinds here become text: a
  // position turns into a bracketed pair with six decimals, and an integer held in a base::Value
  // turns into the string 7.
  const Case cases[] = {
      {21.5, 21.5, tsmem::DataType::Float64},
      {true, true, tsmem::DataType::Bool},
      {std::string("on"), "on", tsmem::DataType::String},
      {metric::LatLon{52.52, 13.405}, "[52.520000,13.405000]", tsmem::DataType::String},
      {metric::LatLon{1, -2}, "[1.000000,-2.000000]", tsmem::DataType::String},
      {base::Value(int64_t{7}), "7", tsmem::DataType::String},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(metric::FormatAny(c.value));
    auto p = metricToDataPoint("boiler", "temp", At(kTen + 1500, c.value));
    EXPECT_EQ(p.Timestamp, kTen + 1500);
    EXPECT_EQ(p.Source, "boiler");
    EXPECT_EQ(p.Attr, "temp");
    EXPECT_EQ(p.Value, c.stored);
    EXPECT_EQ(p.DataType, c.type);
    EXPECT_TRUE(p.SemanticType.empty() && p.Units.empty() && p.Metadata.empty());
  }
}

TEST_F(AdapterTest, PointToMetric) {
  struct Case {
    tsmem::DataType type;
    base::Value stored;
    metric::Any want;
  };
  // The stored type decides how a value is read, and a value of another kind gives a metric
  // without data instead of being converted. Int64 comes back as a double. A String becomes a
  // position only when its bracketed text parses as one, so [] and [x] remain strings.
  const Case cases[] = {
      {tsmem::DataType::Int64, int64_t{7}, 7.0},
      {tsmem::DataType::Float64, 2.5, 2.5},
      {tsmem::DataType::Bool, true, true},
      {tsmem::DataType::String, "[52.520000,13.405000]", metric::LatLon{52.52, 13.405}},
      {tsmem::DataType::String, "[]", std::string("[]")},
      {tsmem::DataType::String, "[x]", std::string("[x]")},
      {tsmem::DataType::String, "plain", std::string("plain")},
      {tsmem::DataType::Binary, "ab", std::string("ab")},
      {tsmem::DataType::Float64, "2.5", std::monostate{}},  // value of another kind than its type
      {tsmem::DataType::String, 2.5, std::monostate{}},
      {tsmem::DataType::Bool, int64_t{1}, std::monostate{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::text::FormatValue(c.stored));
    tsmem::DataPoint p{.Timestamp = kTen, .Source = "s", .Attr = "a", .Value = c.stored, .DataType = c.type};
    auto m = dataPointToMetric(p);
    EXPECT_EQ(m.Data(), c.want);
    EXPECT_EQ(m.Time().UnixMilliseconds(), kTen);
    EXPECT_EQ(m.Time().Offset(), 7200);  // shown in the local zone
  }
}

TEST_F(AdapterTest, ValuesComeBackAsWritten) {
  const metric::Any values[] = {21.5, -0.0, true, std::string("a,\"b\"\n"), metric::LatLon{52.52, 13.405}};
  int64_t at = kTen;
  // Rising times put the rows in the order of the values, which lets the last loop compare them by
  // index.
  for (const auto& v : values) ASSERT_TRUE(Put("boiler", "v", at += 1000, v));
  auto rows = Stored("boiler");
  ASSERT_EQ(rows.size(), std::size(values));
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(dataPointToMetric(rows[i]).Data(), values[i]) << i;
}

// The values of one message go in together: each is stored in order, a refused one does not stop the
// rest, and a source that is not stored keeps none.
TEST_F(AdapterTest, AMessagesValuesAreWrittenTogether) {
  HistoryConfig without_pump;
  without_pump.ExcludeDevices = {"pump"};
  ASSERT_TRUE(SetConfig(without_pump));
  // The middle metric has no value and is refused; the ones before and after it must still arrive,
  // which makes two rows.
  const std::vector<std::pair<std::string, metric::Metric>> values = {
      {"temp", At(kTen + 1000, 21.5)}, {"empty", metric::Metric{}}, {"on", At(kTen + 2000, true)}};
  adapter_->WriteAll("byUTC", "boiler", values);
  adapter_->WriteAll("byUTC", "pump", values);
  auto rows = Stored("boiler");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Attr, "temp");
  EXPECT_EQ(rows[1].Attr, "on");
  EXPECT_TRUE(Stored("pump").empty());

  // Several messages at once: each stored source keeps its values in order, the others none.
  const std::vector<std::pair<std::string, metric::Metric>> later = {{"temp", At(kTen + 3000, 22.5)}};
  // The excluded pump stands both first and last, so skipping it must not lose the messages
  // between. boiler grows from two rows to three, and tank gets the two valid entries of its
  // message.
  const HistoryStore::NodeValues messages[] = {{"pump", values}, {"boiler", later}, {"tank", values}, {"pump", later}};
  adapter_->WriteMany("byUTC", messages);
  rows = Stored("boiler");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].Timestamp, kTen + 3000);
  rows = Stored("tank");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Attr, "temp");
  EXPECT_EQ(rows[1].Attr, "on");
  EXPECT_TRUE(Stored("pump").empty());
}

TEST_F(AdapterTest, LogHandlerTexts) {
  RlogHandler h;
  struct Case {
    tsmem::LogLevel level;
    std::string want;  // part of the line
  };
  // Warn and Error keep their level and gain a capital first letter, while Info and Debug both
  // become trace level 5 with the text unchanged. Attributes follow as name=value in the order
  // given.
  const Case cases[] = {
      {tsmem::LogLevel::Warn, "Warning:Retention failed for source source=s1 error=e"},
      {tsmem::LogLevel::Error, "Error:Retention failed for source source=s1 error=e"},
      {tsmem::LogLevel::Info, ": storage adapter : Trace(5) : retention failed for source source=s1 error=e"},
      {tsmem::LogLevel::Debug, ": storage adapter : Trace(5) : retention failed for source source=s1 error=e"},
  };
  const tsmem::LogAttr report[] = {{"source", "s1"}, {"error", "e"}};
  for (const auto& c : cases) {
    log_.Clear();
    // Info and Debug give the same line, so without a fresh start the second could be held back as
    // a repeat.
    rlog::Initialize({});
    h.Write(c.level, "retention failed for source", report);
    EXPECT_TRUE(log_.Has({c.want})) << c.want;
  }
  tsmem::LogAttr attrs[] = {{"n", int64_t{3}}, {"d", 1.5}};
  EXPECT_EQ(RlogHandler::Text("msg", attrs), "msg n=3 d=1.5");
}

TEST_F(AdapterTest, SystemSourcesKeepTheirRetention) {
  // An empty name registers nothing: neither a log line nor a retention entry appears.
  adapter_->RegisterSystemSource("", {.MaxDays = 5});
  EXPECT_FALSE(log_.Has({"Registered system source"}));
  EXPECT_TRUE(adapter_->store().RuntimeConfig().Disk.RetentionBySource.empty());

  // The free function reaches the fixture's adapter, as its effect is read from adapter_->store().
  // One day becomes a retention of 24 hours.
  RegisterSystemSource("vSensor", {.MaxDays = 1});
  EXPECT_TRUE(log_.Has({"datastore.RegisterSystemSource", R"(Registered system source "vSensor" with maxDays=1)"}));
  auto retention = adapter_->store().RuntimeConfig().Disk.RetentionBySource;
  ASSERT_TRUE(retention.contains("vSensor"));
  EXPECT_EQ(retention.at("vSensor").Plain(), base::Duration::Hours(24));
}

TEST_F(AdapterTest, FailedOpenKeepsThePreviousAdapter) {
  // A regular file stands where a folder is needed, so no directory can be created below it. The
  // stream is a temporary and closes at the end of this statement, before NewAdapter runs.
  std::ofstream(dir_ + "/blocked") << "a file, not a folder";
  auto a = NewAdapter(dir_ + "/blocked/metrics", {}, {.clock = &clock_});
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Text().starts_with("datastore: failed to open storage adapter: ")) << a.error().Text();
  ASSERT_NE(a.error().Cause(), nullptr);
  EXPECT_EQ(ActiveAdapter(), adapter_);
}

// A second Stop must be harmless. A later write fails with the store's own error instead of being
// dropped as a success, and the stopped adapter remains the active one.
TEST_F(AdapterTest, StopClosesTheStoreOnce) {
  ASSERT_TRUE(Put("boiler", "temp", kTen, 1.0));
  adapter_->Stop();
  adapter_->Stop();
  auto st = Put("boiler", "temp", kTen + 1000, 2.0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "store is closed");
  EXPECT_EQ(ActiveAdapter(), adapter_);
}

}  // namespace
}  // namespace vaxo::datastore
