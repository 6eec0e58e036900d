#include "platform/throttle/throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace vaxo::platform::throttle {
namespace {

using base::Duration;

TEST(FailureThrottle, WaitGrowsAfterTheFreeFailuresAndIsBounded) {
  chan::FakeClock clock;
  FailureThrottle t(clock, {.free = 2, .first = Duration::Seconds(1), .longest = Duration::Seconds(5)});
  // Failures in a row -> the wait right after the latest one.
  const Duration want[] = {Duration{}, Duration{}, Duration::Seconds(1), Duration::Seconds(2),
                           Duration::Seconds(4), Duration::Seconds(5), Duration::Seconds(5)};
  for (int i = 0; i < 7; ++i) {
    t.Failed("bob");
    EXPECT_EQ(t.Wait("bob"), want[i]) << i + 1 << " failures";
  }
  EXPECT_EQ(t.Penalty(1000000), Duration::Seconds(5));
  EXPECT_EQ(t.Wait("ann"), Duration{}) << "other keys are not touched";
}

TEST(FailureThrottle, WaitRunsFromTheLatestFailure) {
  chan::FakeClock clock;
  FailureThrottle t(clock, {.free = 0, .first = Duration::Seconds(4)});
  t.Failed("10.0.0.9");
  clock.Advance(Duration::Seconds(3));
  EXPECT_EQ(t.Wait("10.0.0.9"), Duration::Seconds(1));
  clock.Advance(Duration::Seconds(1));
  EXPECT_EQ(t.Wait("10.0.0.9"), Duration{});
  t.Failed("10.0.0.9");
  EXPECT_EQ(t.Wait("10.0.0.9"), Duration::Seconds(8));
}

TEST(FailureThrottle, SuccessAndQuietTimeForget) {
  chan::FakeClock clock;
  FailureThrottle t(clock, {.free = 1, .first = Duration::Seconds(1), .forget = Duration::Minutes(10)});
  t.Failed("a");
  t.Failed("a");
  t.Succeeded("a");
  EXPECT_EQ(t.Wait("a"), Duration{});
  t.Failed("a");
  EXPECT_EQ(t.Wait("a"), Duration{}) << "counted afresh after the success";

  t.Failed("b");
  t.Failed("b");
  clock.Advance(Duration::Minutes(10));
  t.Failed("b");
  EXPECT_EQ(t.Wait("b"), Duration{}) << "a failure after the quiet time is the first again";
}

TEST(FailureThrottle, KeepsAtMostMaxKeysAndNeverDropsOneThatWaits) {
  chan::FakeClock clock;
  FailureThrottle t(clock, {.free = 0, .first = Duration::Seconds(60), .max_keys = 3});
  t.Failed("k0");
  clock.Advance(Duration::Seconds(61));  // k0's wait is over; k1 and k2 still wait
  t.Failed("k1");
  t.Failed("k2");
  t.Failed("k3");  // no room: k0, the oldest of those that no longer wait, goes
  EXPECT_EQ(t.Wait("k0"), Duration{});
  for (int i = 1; i <= 3; ++i) EXPECT_GT(t.Wait("k" + std::to_string(i)), Duration{}) << i;
  // A spray of fresh keys while every kept one waits: none of them is dropped for it.
  for (int i = 0; i < 100; ++i) t.Failed("spray" + std::to_string(i));
  for (int i = 1; i <= 3; ++i) EXPECT_GT(t.Wait("k" + std::to_string(i)), Duration{}) << i;
  EXPECT_EQ(t.Wait("spray0"), Duration{});

  // A long key is kept by its beginning: keys that share it share a record.
  FailureThrottle s(clock, {.free = 0, .first = Duration::Seconds(60), .max_key_bytes = 4});
  s.Failed("abcd" + std::string(100000, 'x'));
  EXPECT_GT(s.Wait("abcdy"), Duration{});
  EXPECT_EQ(s.Wait("abc"), Duration{});
}

TEST(FailureThrottle, HeldAnswersAreSpacedOnePenaltyApart) {
  chan::FakeClock clock;
  FailureThrottle t(clock, {.free = 2, .first = Duration::Seconds(1), .longest = Duration::Seconds(4)});
  // Failures at the same moment -> how long each answer is held.
  const Duration want[] = {Duration{}, Duration{}, Duration::Seconds(1), Duration::Seconds(3),
                           Duration::Seconds(7), Duration::Seconds(11)};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(t.FailedHeld("10.0.0.9 bob"), want[i]) << i + 1 << " failures";
  EXPECT_EQ(t.FailedHeld("10.0.0.9 ann"), Duration{}) << "another key is not held";
  // One at a time, each after the previous answer: just the penalty.
  clock.Advance(Duration::Seconds(11));
  EXPECT_EQ(t.FailedHeld("10.0.0.9 bob"), Duration::Seconds(4));
  t.Succeeded("10.0.0.9 bob");
  EXPECT_EQ(t.FailedHeld("10.0.0.9 bob"), Duration{});
}

}  // namespace
}  // namespace vaxo::platform::throttle
