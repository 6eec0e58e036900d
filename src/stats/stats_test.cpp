/*
 * Checks the counters on a local Stats first, then the process-wide registry and its web handlers
 * through a fixture that renews the static statistics before each test. The registry tests mostly
 * log an error under a tag twice and compare the two answers with the counter's value.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>
#include <vector>

#include "stats/handlers.h"
#include "stats/registry.h"
#include "stats/stats.h"

namespace vaxo::stats {
namespace {

using ::testing::ElementsAre;

TEST(StatsCountersTest, CountersRegisterIncrementAndReset) {
  Stats s;
  s.Inc("never");
  EXPECT_EQ(s.Get("never"), 0u);
  EXPECT_TRUE(s.GetStatsAsArray().empty()) << "Inc must not create a counter";

  s.Reg("A", "a-disp", "a-desc");
  s.Inc("A");
  s.Inc("A");
  EXPECT_EQ(s.Get("A"), 2u);

  // Registering again replaces the counter: value back to 0, new texts.
  s.Reg("A", "a-disp2", "a-desc2");
  // The value 2 from before must be gone, not carried over to the new texts.
  EXPECT_THAT(s.GetStatsAsArray(), ElementsAre(Counter{"A", "a-disp2", "a-desc2", 0}));

  s.Reg("B", "b", "bd");
  s.Inc("A");
  s.Inc("B");
  s.ResetAll();
  // Both counters stood at 1 before the reset. ElementsAre compares in order, which works because
  // the snapshot comes sorted by name.
  EXPECT_THAT(s.GetStatsAsArray(), ElementsAre(Counter{"A", "a-disp2", "a-desc2", 0}, Counter{"B", "b", "bd", 0}));
}

TEST(StatsCountersTest, ConcurrentIncrementsAreAllCounted) {
  Stats s;
  s.Reg("X", "x", "x");
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) s.Inc("X");
    });
  }
  // Destroying a std::jthread joins it, so all 8 threads have finished their 1000 increments
  // before the total of 8000 is read.
  threads.clear();
  EXPECT_EQ(s.Get("X"), 8000u);
}

// The registry outlives each test. SetUp brings a fresh set with zeroed counters, but tags that an
// earlier test added stay in the table, so a test needing an untied tag must choose one that no
// other test ties.
class StatsRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { registerStaticStats(); }
};

// The tied tags in the list name different statistics, so each starts from 0 and ends at 2. Adding
// "dapi.SendData" after "dapi.SendDataTR" would break this: both feed one counter, and its first
// answer would be kRepeat.
TEST_F(StatsRegistryTest, StaticTagsNameTheirStatistic) {
  struct Case {
    const char* tag;
    const char* stat;  // nullptr: untied
  } cases[] = {
      {"tcpcsv.processData", "ErrTCPCSVDataFormatMismatch"},
      {"SERIAL.processData", "ErrSerialDataFormatMismatch"},
      {"serial.processData", nullptr},  // byte-for-byte: case matters
      {"dapi.SendDataTR", "ErrHTTPDataRequestFormat"},
      {"rulesengine.processActions.action", "ErrRulesEngineActionProcessing"},
      {"serial.MaxRecordSize", "ErrSerialMaxRecord"},
      {"SERIAL.MaxRecordSize", nullptr},
      {"datalogger.Write", "ErrDataStorageWrite"},
      {"codec.execute", "ErrCodec"},
      {"reports.Execute", "ErrExecutingReport"},
      {"webm.Start", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    Occurrence first = CountOccurrence(c.tag);
    Occurrence second = CountOccurrence(c.tag);
    if (c.stat == nullptr) {
      EXPECT_EQ(first, Occurrence::kUntied) << c.tag;
      EXPECT_EQ(second, Occurrence::kUntied) << c.tag;
    } else {
      EXPECT_EQ(first, Occurrence::kFirst) << c.tag;
      EXPECT_EQ(second, Occurrence::kRepeat) << c.tag;
      EXPECT_EQ(CurrentStats()->Get(c.stat), 2u) << c.tag;
    }
  }
  // One counter for each row of the static table; looking up untied tags has added none. The
  // number changes with that table.
  EXPECT_EQ(CurrentStats()->GetStatsAsArray().size(), 20u);
}

// The second tag has never been logged, yet it gets kRepeat because the first tag has already
// raised their common counter to 1.
TEST_F(StatsRegistryTest, TagsOfOneStatisticShareItsFirstOccurrence) {
  EXPECT_EQ(CountOccurrence("datacache.publish"), Occurrence::kFirst);
  EXPECT_EQ(CountOccurrence("processor.Process"), Occurrence::kRepeat);
  EXPECT_EQ(CurrentStats()->Get("ErrDataProcessing"), 2u);
}

TEST_F(StatsRegistryTest, RegisterStatKeepsABusyCounterAndReplacesAnIdleOne) {
  // Busy counter: nothing changes, and the new tag stays untied.
  CountOccurrence("codec.execute");
  RegisterStat("plugin.codec", "ErrCodec", "Other", "other");
  EXPECT_EQ(CountOccurrence("plugin.codec"), Occurrence::kUntied);
  EXPECT_EQ(CurrentStats()->Get("ErrCodec"), 1u);

  // Idle counter (value 0): replaced with the new texts, and the tag is tied.
  RegisterStat("plugin.transform", "ErrTransform", "NewDisp", "new desc");
  EXPECT_EQ(CountOccurrence("plugin.transform"), Occurrence::kFirst);
  // The static tag is tied by name, not to a counter object, so it follows the replacement: it
  // finds the 1 left by the plugin tag and raises it to 2.
  EXPECT_EQ(CountOccurrence("transforms.execute"), Occurrence::kRepeat);
  bool seen = false;
  for (const Counter& c : CurrentStats()->GetStatsAsArray()) {
    if (c.Name == "ErrTransform") {
      EXPECT_EQ(c, (Counter{"ErrTransform", "NewDisp", "new desc", 2}));
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

// The new set holds only the static statistics, while the tag table is carried over; the test
// follows one static and one run-time tag across that change.
TEST_F(StatsRegistryTest, RestartZeroesCountersAndOrphansRunTimeStatistics) {
  RegisterStat("sensecap.data", "ErrSenseCAPData", "SenseCAPErrors", "d");
  EXPECT_EQ(CountOccurrence("sensecap.data"), Occurrence::kFirst);
  EXPECT_EQ(CountOccurrence("codec.execute"), Occurrence::kFirst);

  registerStaticStats();
  // This counter stood at 1 in the old set and starts from 0 in the new one.
  EXPECT_EQ(CountOccurrence("codec.execute"), Occurrence::kFirst);
  // The tag is still tied, but its statistic has no counter until registered again: every error is
  // written and none is counted.
  EXPECT_EQ(CountOccurrence("sensecap.data"), Occurrence::kFirst);
  EXPECT_EQ(CountOccurrence("sensecap.data"), Occurrence::kFirst);
  EXPECT_EQ(CurrentStats()->Get("ErrSenseCAPData"), 0u);

  // The missing counter reads as 0, so the registration goes through and counting resumes.
  RegisterStat("sensecap.data", "ErrSenseCAPData", "SenseCAPErrors", "d");
  EXPECT_EQ(CountOccurrence("sensecap.data"), Occurrence::kFirst);
  EXPECT_EQ(CountOccurrence("sensecap.data"), Occurrence::kRepeat);
}

TEST_F(StatsRegistryTest, HandlersListAndClearTheCounters) {
  CountOccurrence("codec.execute");
  CountOccurrence("codec.execute");
  CountOccurrence("codec.execute");

  platform::http::Response got = HandleGetDiagStats();
  EXPECT_EQ(got.status, 200);
  // ordered_json keeps the keys as they stand in the body; plain nlohmann::json would sort them,
  // putting "desc" first, and the order check below would fail.
  auto list = nlohmann::ordered_json::parse(got.body);
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(list.size(), 20u);
  bool seen = false;
  for (const auto& c : list) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : c.items()) keys.push_back(k);
    EXPECT_THAT(keys, ElementsAre("name", "disp_name", "desc", "val"));
    if (c["name"] == "ErrCodec") {
      // The three errors counted above give the value 3, and dump() without arguments writes
      // compact JSON.
      EXPECT_EQ(c.dump(),
                R"({"name":"ErrCodec","disp_name":"CodecErrors","desc":"Error while executing javascript codec","val":3})");
      seen = true;
    }
  }
  EXPECT_TRUE(seen);

  platform::http::Response cleared = HandleClearDiagStats();
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, R"("Reset Stats successful")");
  for (const auto& c : nlohmann::json::parse(HandleGetDiagStats().body)) EXPECT_EQ(c["val"], 0) << c["name"];
  // Clearing leaves counters and tags in place, so the next error is a first occurrence again
  // without a new registration.
  EXPECT_EQ(CountOccurrence("codec.execute"), Occurrence::kFirst);
}

}  // namespace
}  // namespace vaxo::stats
