/*
 * Drives the history settings through the HTTP endpoint and through direct calls, then reads them
 * back from the places that must agree: the record in force, the store's run-time settings and the
 * entry in the database. Accepted changes have to show up in all of them, refused ones in none.
 * Other tests write a record straight into the database and reopen the adapter, which exercises
 * the loading path without the checks a posted change goes through. The last tests take the
 * adapter away and convert days to spans at the limits of the integer range.
 */
#include "datastore/history_config.h"

#include <gtest/gtest.h>

#include "datastore/test_util.h"
#include "platform/kvdb/kvdb.h"

namespace vaxo::datastore {
namespace {

using testutil::AdapterTest;
namespace base = platform::base;

// Compared byte for byte with responses and with the saved entry, so key order and the short
// duration texts are part of what is checked, not only the values.
constexpr std::string_view kDefaults =
    R"({"isEnabled":true,"isGlobal":true,"maxDays":7,"devices":[],"excludeDevices":[],"advanceSettings":{)"
    R"("flushInterval":"100ms","syncInterval":"500ms","syncRecordCount":500,"jitterWindow":"5s",)"
    R"("compressionEnabled":true,"compressionAge":"2h","cacheEnabled":true,"cacheWindowDuration":"1h",)"
    R"("cacheRetentionHours":24}})";

// The record as the database holds it, or "none".
std::string SavedRecord() {
  // Goes straight to the database rather than through GetConfig, so that a change held only in
  // memory cannot pass for a saved one.
  auto n = db::Handle()->From("datastore");
  auto raw = n->GetEntry<base::Bytes>("datastore", "config");
  return raw ? std::string(raw->begin(), raw->end()) : "none";
}

// Builds an expected record from the defaults by swapping one fragment. Only the first occurrence
// is replaced, so `from` has to be specific enough to hit the intended key; a fragment that is
// missing fails the test.
std::string With(std::string_view from, std::string_view to) {
  std::string s(kDefaults);
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

TEST_F(AdapterTest, FreshDatabaseGetsTheDefaults) {
  EXPECT_EQ(SavedRecord(), kDefaults);
  auto res = Do("GET", "/v1/datastore/config");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, kDefaults);
  auto rc = adapter_->store().RuntimeConfig();
  // Seven days reach the store as 168 hours.
  EXPECT_EQ(rc.Disk.RetentionDefault.Plain(), base::Duration::Hours(7 * 24));
  EXPECT_EQ(rc.Disk.CompressionAge.Plain(), base::Duration::Hours(2));
  EXPECT_EQ(rc.Cache.L3RetentionHours, 24);
}

TEST_F(AdapterTest, PostedSettingsAreAppliedAndSaved) {
  // The registered source brings its own retention of one day. It therefore appears in the
  // expected per-source map of every case below, whatever the posted body says.
  adapter_->RegisterSystemSource("vSensor", {.MaxDays = 1});
  using Retentions = std::map<std::string, base::Duration>;
  // `body` is only the part of the record that is posted, while `answer` is the complete record
  // expected afterwards. An empty duration stands for a zero span, which is how "never expire"
  // reaches the store.
  struct Case {
    const char* name;
    std::string body;
    std::string answer;
    base::Duration default_retention;
    Retentions per_source;
  };
  const base::Duration day = base::Duration::Hours(24);
  // The record keeps what was posted even where the store receives something else. With maxDays -1
  // the record says -1 and the store gets zero. In the duplicate case all four entries stay in the
  // record, but the store gets boiler at 3 days from its first entry, pump at zero, and nothing
  // for tank, whose negative days mean the default. The flush interval given as the number
  // 1000000000 is read as nanoseconds, so it becomes 1s and pulls the shorter sync interval of
  // 100ms up with it.
  const Case cases[] = {
      {"days only", R"({"maxDays":30})", With(R"("maxDays":7)", R"("maxDays":30)"), day * 30, {{"vSensor", day}}},
      {"never expire", R"({"maxDays":0})", With(R"("maxDays":7)", R"("maxDays":0)"), {}, {{"vSensor", day}}},
      {"negative days", R"({"maxDays":-1})", With(R"("maxDays":7)", R"("maxDays":-1)"), {}, {{"vSensor", day}}},
      {"sync raised to flush", R"({"advanceSettings":{"syncInterval":"100ms","flushInterval":1000000000}})",
       With(R"("flushInterval":"100ms","syncInterval":"500ms")", R"("flushInterval":"1s","syncInterval":"1s")"), day * 7,
       {{"vSensor", day}}},
      {"listed devices", R"({"isGlobal":false,"devices":[{"deviceName":"boiler","maxDays":3}]})",
       With(R"("isGlobal":true,"maxDays":7,"devices":[])",
            R"("isGlobal":false,"maxDays":7,"devices":[{"deviceName":"boiler","maxDays":3}])"),
       day * 7, {{"boiler", day * 3}, {"vSensor", day}}},
      {"global ignores device retention", R"({"devices":[{"deviceName":"boiler","maxDays":3}]})",
       With(R"("devices":[])", R"("devices":[{"deviceName":"boiler","maxDays":3}])"), day * 7, {{"vSensor", day}}},
      {"system source entry dropped", R"({"isGlobal":false,"devices":[{"deviceName":"vSensor","maxDays":30}]})",
       With(R"("isGlobal":true)", R"("isGlobal":false)"), day * 7, {{"vSensor", day}}},
      {"first entry of a device wins",
       R"({"isGlobal":false,"devices":[{"deviceName":"boiler","maxDays":3},{"deviceName":"boiler","maxDays":10},)"
       R"({"deviceName":"pump","maxDays":0},{"deviceName":"tank","maxDays":-1}]})",
       With(R"("isGlobal":true,"maxDays":7,"devices":[])",
            R"("isGlobal":false,"maxDays":7,"devices":[{"deviceName":"boiler","maxDays":3},)"
            R"({"deviceName":"boiler","maxDays":10},{"deviceName":"pump","maxDays":0},)"
            R"({"deviceName":"tank","maxDays":-1}])"),
       day * 7, {{"boiler", day * 3}, {"pump", {}}, {"vSensor", day}}},
      {"lists and switches", R"({"isEnabled":false,"excludeDevices":["pump"],"advanceSettings":{"cacheEnabled":false}})",
       R"({"isEnabled":false,"isGlobal":true,"maxDays":7,"devices":[],"excludeDevices":["pump"],"advanceSettings":{)"
       R"("flushInterval":"100ms","syncInterval":"500ms","syncRecordCount":500,"jitterWindow":"5s",)"
       R"("compressionEnabled":true,"compressionAge":"2h","cacheEnabled":false,"cacheWindowDuration":"1h",)"
       R"("cacheRetentionHours":24}})",
       day * 7, {{"vSensor", day}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keys absent from a posted body keep the values in force, so without this reset one case's
    // settings would leak into the next.
    ASSERT_TRUE(SetConfig(HistoryConfig{}));  // each case starts from the defaults
    auto res = Do("POST", "/v1/datastore/config", c.body);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, c.answer);
    EXPECT_EQ(SavedRecord(), c.answer);
    EXPECT_EQ(Do("GET", "/v1/datastore/config").body, c.answer);
    auto rc = adapter_->store().RuntimeConfig();
    EXPECT_EQ(rc.Disk.RetentionDefault.Plain(), c.default_retention);
    Retentions per_source;
    // Copied into a plain map so that one comparison also catches entries that should not be
    // there.
    for (const auto& [k, v] : rc.Disk.RetentionBySource) per_source[k] = v.Plain();
    EXPECT_EQ(per_source, c.per_source);
  }
  // Logged by the case that asks 30 days for vSensor. The entry is dropped from the record, and
  // the warning appears because 30 differs from the enforced 1.
  EXPECT_TRUE(log_.Has({"datastore.SetConfig", R"(Ignoring user-supplied maxDays=30 for system source "vSensor" (enforced=1))"}));
}

// A refused request changes nothing: not the settings in force, not the store, not the database.
TEST_F(AdapterTest, RefusedSettingsChangeNothing) {
  // Moves away from the defaults first. Otherwise a refusal that wrongly fell back to the defaults
  // would look the same as one that changed nothing.
  ASSERT_TRUE(Do("POST", "/v1/datastore/config", R"({"isGlobal":false,"devices":[{"deviceName":"boiler","maxDays":3}]})").status == 200);
  const std::string before = SavedRecord();
  const auto rc_before = adapter_->store().RuntimeConfig();
  struct Case {
    std::string body;
    std::string content_type;
    int status;
    std::string answer;  // a "*" ends the part compared
  };
  // Status 500 marks a record that was read but refused by the store's checks, 400 a body that
  // could not be read. Several bodies pair a valid change with a bad one, such as maxDays 1 with a
  // flush interval of 1ms, to expose a partial update. The pump case depends on isGlobal still
  // being false from the first request, since device retention is passed to the store only then.
  // The huge maxDays overflows, is held at the largest span, and is refused in that form.
  const Case cases[] = {
      {R"({"maxDays":1,"advanceSettings":{"flushInterval":"1ms"}})", "application/json", 500,
       R"("failed to update storage config: config: invalid disk.flushInterval (1ms): *")"},
      {R"({"isGlobal":true,"advanceSettings":{"cacheRetentionHours":0}})", "application/json", 500,
       R"("failed to update storage config: config: invalid cache.l3RetentionHours (0): *")"},
      {R"({"devices":[{"deviceName":"pump","maxDays":100000}]})", "application/json", 500,
       R"("failed to update storage config: config: invalid disk.retentionBySource[\"pump\"] *")"},
      {R"({"maxDays":99999999999999})", "application/json", 500,
       R"("failed to update storage config: config: invalid disk.retentionDefault *")"},
      {"", "application/json", 400, R"("Error in reading request data: Request body can't be empty")"},
      {"{", "application/json", 400, R"("Error in reading request data: Syntax error: *")"},
      {R"({"maxDays":"7"})", "application/json", 400, R"("Error in reading request data: Unmarshal type error: *")"},
      {R"({"devices":{"deviceName":"x"}})", "application/json", 400, R"("Error in reading request data: Unmarshal type error: *")"},
      {R"({"advanceSettings":{"jitterWindow":"soon"}})", "application/json", 400,
       R"("Error in reading request data: invalid duration string \"soon\": *")"},
      {"maxDays=3", "text/plain", 400, R"("Error in reading request data: Unsupported Media Type")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = Do("POST", "/v1/datastore/config", c.body, c.content_type);
    EXPECT_EQ(res.status, c.status);
    // Only the text before the star is compared; the closing quote after it is ignored, which
    // leaves the rest of the message free to change.
    if (size_t star = c.answer.find('*'); star != std::string::npos) {
      EXPECT_TRUE(res.body.starts_with(c.answer.substr(0, star))) << res.body;
    } else {
      EXPECT_EQ(res.body, c.answer);
    }
    EXPECT_EQ(SavedRecord(), before);
    EXPECT_EQ(Do("GET", "/v1/datastore/config").body, before);
    auto rc = adapter_->store().RuntimeConfig();
    EXPECT_EQ(rc.Disk.FlushInterval, rc_before.Disk.FlushInterval);
    EXPECT_EQ(rc.Disk.RetentionDefault, rc_before.Disk.RetentionDefault);
    EXPECT_EQ(rc.Disk.RetentionBySource, rc_before.Disk.RetentionBySource);
    EXPECT_EQ(rc.Cache.L3RetentionHours, rc_before.Cache.L3RetentionHours);
    // Only boiler is listed, so pump would become stored if a refused body had switched isGlobal
    // on or added pump to the list.
    EXPECT_FALSE(adapter_->IsSourceStored("pump"));
  }
}

// The next start reads what was saved; a record that reads only in part keeps the rest at the defaults.
TEST_F(AdapterTest, SavedSettingsAreLoadedAtStart) {
  ASSERT_EQ(Do("POST", "/v1/datastore/config", R"({"maxDays":30,"excludeDevices":["pump"]})").status, 200);
  // Opens the adapter afresh on the same database, standing in for a restart.
  OpenAdapter();
  EXPECT_EQ(GetConfig().MaxDays, 30);
  EXPECT_FALSE(adapter_->IsSourceStored("pump"));
  EXPECT_EQ(adapter_->store().RuntimeConfig().Disk.RetentionDefault.Plain(), base::Duration::Hours(30 * 24));

  auto n = db::Handle()->From("datastore");
  // isGlobal has the wrong type, while maxDays and the nested flush interval are readable. The
  // type error must not stop the binding of the members around it.
  std::string partial = R"({"maxDays":12,"isGlobal":"yes","advanceSettings":{"flushInterval":"200ms"}})";
  ASSERT_TRUE(n->SetEntry("datastore", "config", base::Bytes(partial.begin(), partial.end())));
  OpenAdapter();
  HistoryConfig want;
  want.MaxDays = 12;
  want.Advance.FlushInterval = base::Duration::Milliseconds(200);
  EXPECT_EQ(GetConfig(), want);
  EXPECT_TRUE(log_.Has({"Failed to load config: "}));
  // Loading also writes the completed record back, so the damaged entry is replaced by a full one.
  EXPECT_EQ(SavedRecord(), ToJSON(want));
}

// A stored record the store refuses still decides which sources are stored.
TEST_F(AdapterTest, RefusedStoredSettingsKeepTheirSources) {
  auto n = db::Handle()->From("datastore");
  // The 1ms flush interval is what the store refuses; the device list itself is valid. It is
  // written directly to the database because SetConfig would never save such a record.
  std::string refused = R"({"isGlobal":false,"devices":[{"deviceName":"boiler"}],"advanceSettings":{"flushInterval":"1ms"}})";
  ASSERT_TRUE(n->SetEntry("datastore", "config", base::Bytes(refused.begin(), refused.end())));
  OpenAdapter();
  EXPECT_TRUE(log_.Has({"Failed to update storage config: config: invalid disk.flushInterval"}));
  EXPECT_TRUE(adapter_->IsSourceStored("boiler"));
  EXPECT_FALSE(adapter_->IsSourceStored("pump"));
  // The store stays at its 100ms flush interval, although the adapter takes its source list from
  // the refused record.
  EXPECT_EQ(adapter_->store().RuntimeConfig().Disk.FlushInterval.Plain(), base::Duration::Milliseconds(100));
}

TEST_F(AdapterTest, WithoutAdapterSettingsComeFromTheDatabase) {
  ASSERT_EQ(Do("POST", "/v1/datastore/config", R"({"maxDays":3})").status, 200);
  adapter_->Stop();
  // Stopping alone would leave the adapter registered, so it is also cleared as the active one.
  // From here GetConfig has to fall back to the stored record.
  setActiveAdapterForTest(nullptr);
  EXPECT_EQ(GetConfig().MaxDays, 3);
  HistoryConfig other;
  other.MaxDays = 9;
  EXPECT_TRUE(SetConfig(other));  // nothing to apply to: nothing happens
  EXPECT_EQ(GetConfig().MaxDays, 3);
  EXPECT_EQ(Do("GET", "/v1/datacache/read/errors").body, "null");
  EXPECT_EQ(Do("GET", "/v1/storage/data/directories").status, 503);
}

TEST(DaysToDuration, HeldAtTheEnds) {
  EXPECT_EQ(DaysToDuration(3), base::Duration::Hours(72));
  // Negative days convert normally; only results outside the 64-bit nanosecond range are clamped,
  // at the end matching their sign.
  EXPECT_EQ(DaysToDuration(-1), base::Duration::Hours(-24));
  EXPECT_EQ(DaysToDuration(INT64_MAX).ns, INT64_MAX);
  EXPECT_EQ(DaysToDuration(INT64_MIN).ns, INT64_MIN);
}

}  // namespace
}  // namespace vaxo::datastore
