/*
 * Checks select over several channels: which case completes, what the outcome reports, and that a
 * finished select leaves nothing parked. The early tests pin down single outcomes, some with a
 * helper thread that cancels or sends while the select waits. The last two look for a favoured
 * channel over many rounds, and for values lost or taken twice under contention.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/chan/chan.h"
#include "platform/chan/context.h"
#include "platform/chan/test_util.h"

namespace vaxo::platform::chan {
namespace {

using base::Duration;

TEST(SelectTest, ReadyCasesOutcomes) {
  Chan<int> nums(1);
  Chan<std::string> words(1);
  std::optional<int> n;
  std::optional<std::string> w;

  ASSERT_TRUE(words.TrySend(std::string("hi")));
  Selected s = Select(Recv(nums, &n), Recv(words, &w));
  EXPECT_EQ(s.index, 1);
  EXPECT_TRUE(s.ok);
  EXPECT_FALSE(n);
  EXPECT_EQ(w, "hi");

  s = SelectWithin({.timeout = Duration{}}, Recv(nums, &n), Recv(words, &w));
  EXPECT_EQ(s.index, Selected::kTimedOut) << "a poll finds nothing";

  s = SelectWithin({.timeout = Duration::Milliseconds(5)}, Recv(nums, &n), Recv(words, &w));
  EXPECT_EQ(s.index, Selected::kTimedOut);

  nums.Close();
  s = SelectWithin({.timeout = Duration::Seconds(5)}, Recv(nums, &n), Recv(words, &w));
  EXPECT_EQ(s.index, 0);
  EXPECT_FALSE(s.ok) << "a closed channel completes its case without a value";
  EXPECT_FALSE(n);
}

TEST(SelectTest, StopEndsTheWaitButReadyCasesWin) {
  Chan<int> a, b(1);
  std::optional<int> x, y;
  Context ctx = Context::WithCancel({});
  std::jthread canceller([&] {
    // Cancels once the select below is parked on both channels.
    EXPECT_TRUE(Eventually([&] { return internal::ChanPeer::Parked(a) + internal::ChanPeer::Parked(b) == 2; }));
    ctx.Cancel();
  });
  Selected s = SelectWithin({.stop = ctx.StopToken()}, Recv(a, &x), Recv(b, &y));
  EXPECT_EQ(s.index, Selected::kStopped);

  ASSERT_TRUE(b.TrySend(3));
  // The stop is already requested here, but the select looks at its cases before it waits, so the
  // value buffered in b wins.
  s = SelectWithin({.stop = ctx.StopToken()}, Recv(a, &x), Recv(b, &y));
  EXPECT_EQ(s.index, 1);
  EXPECT_EQ(y, 3);
}

TEST(SelectTest, TakesFromAParkedRendezvousSender) {
  Chan<int> a, b;
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_TRUE(b.Send(9));
    sent = true;
  });
  std::optional<int> x, y;
  Selected s = SelectWithin({.timeout = Duration::Seconds(10)}, Recv(a, &x), Recv(b, &y));
  EXPECT_EQ(s.index, 1);
  EXPECT_EQ(y, 9);
  // The flag is set after Send returns, which may be later than the select's return, so the sender
  // is joined first.
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(SelectTest, WakesWhenALaterSendArrives) {
  for (size_t capacity : {0u, 4u}) {
    SCOPED_TRACE(capacity);
    Chan<int> a(capacity), b(capacity);
    std::optional<int> x, y;
    std::jthread sender([&] {
      // TrySend on a rendezvous channel succeeds only once the select is parked on it.
      ASSERT_TRUE(Eventually([&] { return b.TrySend(4); }));
    });
    Selected s = SelectWithin({.timeout = Duration::Seconds(10)}, Recv(a, &x), Recv(b, &y));
    EXPECT_EQ(s.index, 1);
    EXPECT_EQ(y, 4);
    sender.join();
    std::optional<int> left;
    EXPECT_FALSE(SelectWithin({.timeout = Duration{}}, Recv(a, &left), Recv(b, &left)).ok)
        << "the select must not leave an entry that swallows later values";
    // With capacity 0 a send succeeds only when a receiver is parked, so success here would reveal
    // an entry left by the selects above; with capacity 4 the buffer takes the value.
    EXPECT_TRUE(a.TrySend(1) == (capacity > 0));
  }
}

TEST(SelectTest, NoChannelIsStarved) {
  Chan<int> a(4), b(4);
  int picked[2] = {0, 0};
  constexpr int kRounds = 2000;
  for (int i = 0; i < kRounds; ++i) {
    // Filling both buffers before each select keeps both cases ready, so only the select's own
    // choice decides. An even pick gives about 1000 of 2000 each with a standard deviation near
    // 22; the bound is 700.
    while (a.TrySend(0)) {
    }
    while (b.TrySend(1)) {
    }
    std::optional<int> x, y;
    Selected s = Select(Recv(a, &x), Recv(b, &y));
    ASSERT_GE(s.index, 0);
    picked[s.index]++;
  }
  // Each is picked about half of the time; 35% is more than ten standard deviations away.
  EXPECT_GT(picked[0], kRounds * 35 / 100);
  EXPECT_GT(picked[1], kRounds * 35 / 100);
}

// Several selecting consumers and plain receivers race for values sent on two channels (one rendezvous,
// one buffered) while their selects keep timing out: every value must be taken exactly once.
TEST(SelectTest, ConcurrentSelectsTakeEachValueOnce) {
  constexpr int kPerChannel = 4000;
  Chan<int> a, b(2);
  std::vector<std::atomic<int>> seen(2 * kPerChannel);
  std::atomic<int> taken{0};
  auto record = [&](std::optional<int>& v) {
    seen[*v]++;
    taken++;
  };
  std::vector<std::jthread> consumers;
  for (int c = 0; c < 4; ++c) {
    consumers.emplace_back([&] {
      bool a_open = true, b_open = true;
      while (a_open || b_open) {
        std::optional<int> x, y;
        Selected s;
        if (a_open && b_open) {
          s = SelectWithin({.timeout = Duration::Microseconds(30)}, Recv(a, &x), Recv(b, &y));
        } else if (a_open) {
          s = SelectWithin({.timeout = Duration::Microseconds(30)}, Recv(a, &x));
        } else {
          s = SelectWithin({.timeout = Duration::Microseconds(30)}, Recv(b, &y));
          // With b as the only case its index is 0; changing it to 1 leads to the line below that
          // handles y.
          if (s.index == 0) s.index = 1;
        }
        // A timeout matches neither line and the loop tries again. A closed channel is left out of
        // later selects, since its case would complete at once every time.
        if (s.index == 0) s.ok ? record(x) : void(a_open = false);
        if (s.index == 1) s.ok ? record(y) : void(b_open = false);
      }
    });
  }
  consumers.emplace_back([&] {
    while (auto v = a.Receive()) record(v);
  });
  {
    std::vector<std::jthread> producers;
    producers.emplace_back([&] {
      for (int i = 0; i < kPerChannel; ++i) ASSERT_TRUE(a.Send(i));
    });
    producers.emplace_back([&] {
      for (int i = 0; i < kPerChannel; ++i) {
        // A send that times out is retried with the same value, so one that delivered it and still
        // returned false would give a count of 2.
        while (!b.SendFor(kPerChannel + i, Duration::Microseconds(20))) {
        }
      }
    });
  }
  a.Close();
  b.Close();
  // Clearing the vector joins the consumers, which end once their channels are closed and drained,
  // so the counts below are final.
  consumers.clear();
  EXPECT_EQ(taken, 2 * kPerChannel);
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "value " << i;
}

}  // namespace
}  // namespace vaxo::platform::chan
