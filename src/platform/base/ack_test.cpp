/*
 * Pins the counting in Ack: the callback runs once, at the last finish, and gets true only when no
 * part failed or was dropped. Most cases step through the counts on one thread; the last one
 * finishes the parts on several.
 */
#include "platform/base/ack.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vaxo::platform::base {
namespace {

// Each case finishes the request's own part and three shared parts in its own way.
TEST(AckTest, DoneRunsOnceWhenTheLastPartFinishes) {
  enum Finish { kDone, kFail, kDrop };
  struct Case {
    const char* name;
    std::vector<Finish> parts;
    bool ok;
  } cases[] = {
      {"all done", {kDone, kDone, kDone}, true},
      {"one failed", {kDone, kFail, kDone}, false},
      {"one dropped unfinished", {kDone, kDone, kDrop}, false},
  };
  for (const auto& c : cases) {
    int calls = 0;
    bool result = false;
    Ack own = Ack::Start([&](bool ok) {
      ++calls;
      result = ok;
    });
    std::vector<Ack> parts;
    // The count is now 4, the request's own part and three shared ones, so own.Done() below cannot
    // complete it.
    for (size_t i = 0; i < c.parts.size(); ++i) parts.push_back(own.Share());
    own.Done();
    for (size_t i = 0; i < c.parts.size(); ++i) {
      EXPECT_EQ(calls, 0) << c.name;
      if (c.parts[i] == kDone) parts[i].Done();
      if (c.parts[i] == kFail) parts[i].Fail();
      // Assigning over an unfinished part fails it, just as destroying it would.
      if (c.parts[i] == kDrop) parts[i] = Ack();
      EXPECT_FALSE(parts[i]) << c.name;
    }
    EXPECT_EQ(calls, 1) << c.name;
    EXPECT_EQ(result, c.ok) << c.name;
  }
}

// A request waits for its parked parts alone once every unfinished part is parked.
TEST(AckTest, OnlyParkedOnceEveryUnfinishedPartIsParked) {
  int calls = 0;
  Ack own = Ack::Start([&](bool) { ++calls; });
  Ack a = own.Share();
  Ack b = own.Share();
  EXPECT_TRUE(a.SameAs(b));
  EXPECT_FALSE(a.SameAs(Ack()));
  a.Park();
  // One part parked of three unfinished; after own.Done() it is one of two, and after b.Park() two
  // of two.
  EXPECT_FALSE(a.OnlyParked()) << "b and the request's own part are not parked";
  own.Done();
  EXPECT_FALSE(a.OnlyParked()) << "b is not parked";
  b.Park();
  EXPECT_TRUE(a.OnlyParked());
  EXPECT_TRUE(b.OnlyParked());
  // Must precede b.Done(): finishing lowers only the count of parts, so b would stay counted as
  // parked.
  b.Unpark();
  EXPECT_FALSE(a.OnlyParked());
  b.Done();
  EXPECT_TRUE(a.OnlyParked());
  a.Unpark();
  a.Done();
  EXPECT_EQ(calls, 1);
  Ack none;
  none.Park();
  EXPECT_FALSE(none.OnlyParked());
  none.Unpark();
}

TEST(AckTest, AnEmptyAckAcknowledgesNothing) {
  Ack none;
  Ack shared = none.Share();
  EXPECT_FALSE(shared);
  shared.Done();
  none.Fail();
}

TEST(AckTest, PartsFinishedOnManyThreadsCompleteOnce) {
  std::atomic<int> calls{0};
  std::atomic<bool> result{false};
  Ack own = Ack::Start([&](bool ok) {
    calls.fetch_add(1);
    result = ok;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    std::vector<Ack> parts;
    // Shares are taken here, before the thread starts, while the request's own part keeps the
    // count above zero: 4001 parts in all.
    for (int i = 0; i < 1000; ++i) parts.push_back(own.Share());
    threads.emplace_back([parts = std::move(parts)]() mutable {
      for (auto& p : parts) p.Done();
    });
  }
  own.Done();
  // Any of the five threads may finish last, so the results are read only after the joins.
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(result.load());
}

}  // namespace
}  // namespace vaxo::platform::base
