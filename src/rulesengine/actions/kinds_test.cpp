// The table of kinds: every kind the rule store can make, once each and in order, and what the rule core
// reads of a kind instead of its number (secret options, counters).
#include "rulesengine/actions/kinds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "rulesengine/actions/report.h"

namespace vaxo::rulesengine::actions {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ActionKindTable, EveryKindOnceInOrderWithWhatTheCoreReadsOfIt) {
  std::vector<int64_t> numbers, counters;
  for (const ActionKind& k : Kinds()) {
    SCOPED_TRACE(k.kind);
    numbers.push_back(k.kind);
    EXPECT_FALSE(k.name.empty());
    ASSERT_TRUE(k.factory);
    auto made = k.factory(ActionDeps{});
    ASSERT_NE(made, nullptr);
    EXPECT_NE(made, k.factory(ActionDeps{})) << "a new object each time";
    if (k.kind == kKindSendTelegram || k.kind == kKindDeviceMonitor) {
      EXPECT_THAT(k.secrets, ElementsAre("token"));
    } else {
      EXPECT_THAT(k.secrets, IsEmpty());
    }
    if (k.counter) counters.push_back(k.kind);
  }
  EXPECT_THAT(numbers, ElementsAre(kKindNotification, kKindPlugin, kKindSendTelegram, kKindDeviceMonitor,
                                   kKindSetMetric, kKindModbusClient, kKindLabJackClient, kKindReportCSV,
                                   kKindReportHTML, kKindCountNodes, kKindCountEvents));
  EXPECT_THAT(counters, ElementsAre(kKindCountNodes, kKindCountEvents));
}

TEST(ActionKindTable, FindsByNumberAndRefusesTheRest) {
  for (int64_t kind : {3, 7, 100, 0, -2}) {
    EXPECT_EQ(FindActionKind(Kinds(), kind), nullptr) << kind;
    ActionCacheEntry entry;
    auto a = NewAction(Kinds(), {}, kind, "{}", entry);
    ASSERT_FALSE(a) << kind;
    EXPECT_EQ(a.error().Text(), "Error invalid kind of action");
  }
  // 13 and 14 are the one report kind.
  for (int64_t kind : {kKindReportCSV, kKindReportHTML}) {
    const ActionKind* row = FindActionKind(Kinds(), kind);
    ASSERT_NE(row, nullptr);
    auto made = row->factory(ActionDeps{});
    EXPECT_TRUE(std::dynamic_pointer_cast<Report>(made)) << kind;
  }
}

}  // namespace
}  // namespace vaxo::rulesengine::actions
