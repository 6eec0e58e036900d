/*
 * Checks how done state, reason and deadline pass from a context to those made from it, and that
 * nothing passes upward. The deadline tests move a FakeClock by hand, so timers fire within
 * Advance, while the others use real time and threads. With a single thread cancelling, results
 * can be checked right after Cancel, because stop callbacks run on the cancelling thread before it
 * returns.
 */
#include "platform/chan/context.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/chan/chan.h"

namespace vaxo::platform::chan {
namespace {

using base::Duration;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg;
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  // A background context has no state, so it hands out an empty token that no source can ever
  // stop.
  EXPECT_FALSE(bg.StopToken().stop_possible());
  EXPECT_FALSE(bg.WaitFor(Duration::Milliseconds(1)));
}

TEST(ContextTest, CancelReachesChildrenNotParents) {
  Context root = Context::WithCancel({});
  Context child = Context::WithCancel(root);
  Context grandchild = Context::WithCancel(child);
  Context sibling = Context::WithCancel(root);

  grandchild.Cancel();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(child.Done());

  root.Cancel();
  for (const Context& c : {root, child, sibling}) {
    ASSERT_TRUE(c.Done());
    EXPECT_TRUE(c.Err()->Is(Canceled()));
    EXPECT_EQ(c.Err()->Text(), "context canceled");
    EXPECT_TRUE(c.StopToken().stop_requested());
  }
  // The parent's stop is already requested, so constructing the link runs its callback at once,
  // inside WithCancel.
  Context late = Context::WithCancel(root);
  EXPECT_TRUE(late.Done()) << "a child of a done context is done at once";
}

TEST(ContextTest, DeadlineOnAFakeClock) {
  FakeClock clock;
  Context parent = Context::WithTimeout({}, Duration::Seconds(10), clock);
  // 60 s is not before the parent's 10 s, so this context gets no timer of its own and ends
  // through its parent.
  Context later = Context::WithTimeout(parent, Duration::Seconds(60), clock);
  Context sooner = Context::WithTimeout(parent, Duration::Seconds(5), clock);
  Context child = Context::WithCancel(sooner);
  EXPECT_EQ(later.Deadline()->UnixSec(), clock.Now().UnixSec() + 10) << "the parent's earlier deadline holds";
  EXPECT_EQ(child.Deadline()->UnixSec(), clock.Now().UnixSec() + 5);

  clock.Advance(Duration::Seconds(4));
  EXPECT_FALSE(sooner.Done());
  clock.Advance(Duration::Seconds(1));
  ASSERT_TRUE(sooner.Done());
  EXPECT_TRUE(sooner.Err()->Is(DeadlineExceeded()));
  EXPECT_EQ(child.Err()->Text(), "context deadline exceeded") << "children inherit the reason";
  EXPECT_FALSE(parent.Done());

  // 4 + 1 + 5 = 10 s reaches the parent's deadline, and `later` follows with the parent's reason.
  clock.Advance(Duration::Seconds(5));
  EXPECT_TRUE(later.Err()->Is(DeadlineExceeded()));

  // The time left is -1 s, so the context is finished within WithDeadline, with no timer and no
  // Advance.
  Context past = Context::WithDeadline({}, clock.Now().Add(Duration::Seconds(-1)), clock);
  EXPECT_TRUE(past.Err()->Is(DeadlineExceeded()));
}

TEST(ContextTest, CancelBeforeDeadlineKeepsCanceledAndStopsTheTimer) {
  FakeClock clock;
  Context ctx = Context::WithTimeout({}, Duration::Seconds(1), clock);
  EXPECT_EQ(clock.Waiters(), 1u);
  ctx.Cancel();
  EXPECT_EQ(clock.Waiters(), 0u);
  clock.Advance(Duration::Seconds(2));
  EXPECT_TRUE(ctx.Err()->Is(Canceled()));
  {
    // The timer's callback holds only a weak pointer, so the state dies with its last handle and
    // its destructor stops the timer.
    Context dropped = Context::WithTimeout({}, Duration::Seconds(1), clock);
  }
  EXPECT_EQ(clock.Waiters(), 0u) << "a context that is dropped takes its timer with it";
}

TEST(ContextTest, RealDeadlineAndWaiting) {
  Context ctx = Context::WithTimeout({}, Duration::Milliseconds(20));
  EXPECT_TRUE(ctx.WaitFor(Duration::Seconds(10)));
  EXPECT_TRUE(ctx.Err()->Is(DeadlineExceeded()));

  Context slow = Context::WithCancel({});
  EXPECT_FALSE(slow.WaitFor(Duration::Milliseconds(2)));
  // Cancel may run before or after Wait begins; the token remembers the stop, so no wakeup is
  // lost.
  std::jthread canceller([&] { slow.Cancel(); });
  slow.Wait();
  EXPECT_TRUE(slow.Done());
}

TEST(ContextTest, FollowsAStopToken) {
  std::jthread worker([](std::stop_token stop) {
    Context ctx = Context::WithStopToken({}, stop);
    Chan<int> never;
    EXPECT_FALSE(never.Receive(ctx.StopToken()));
    EXPECT_TRUE(ctx.Err()->Is(Canceled()));
  });
  worker.request_stop();
  worker.join();

  Context parent = Context::WithCancel({});
  Context unrelated = Context::WithCancel({});
  Context ctx = Context::WithStopToken(parent, unrelated.StopToken());
  parent.Cancel();
  EXPECT_TRUE(ctx.Done()) << "the parent still counts";
}

TEST(ContextTest, ConcurrentCancelsAndChildren) {
  for (int round = 0; round < 50; ++round) {
    Context root = Context::WithCancel({});
    std::vector<Context> children;
    std::vector<std::jthread> threads;
    // Filled before any thread starts, because the threads index this vector while it must not
    // grow.
    for (int i = 0; i < 4; ++i) children.push_back(Context::WithCancel(root));
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        Context grandchild = Context::WithCancel(children[i]);
        if (i % 2) children[i].Cancel();
        grandchild.Wait();
      });
    }
    root.Cancel();
    // Joins the threads first: an odd one may have set its child's reason but not yet requested
    // the stop, and root's Cancel skips such a child.
    threads.clear();
    for (auto& c : children) EXPECT_TRUE(c.Done());
  }
}

}  // namespace
}  // namespace vaxo::platform::chan
