/*
 * Drives Chan through its blocking, timed and non-blocking calls, with and without a buffer, and
 * checks who owns a value after a refused send, the order of delivery, and what close and stop do
 * to waiting threads. The tests share no state. Where blocking matters, a test starts a thread in
 * a blocking call, polls ChanPeer::Parked through Eventually until that thread is really waiting,
 * and then acts from another thread. Without that poll the outcome would depend on which thread
 * ran first.
 */
#include "platform/chan/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <span>
#include <thread>
#include <vector>

#include "platform/chan/context.h"
#include "platform/chan/send_many.h"
#include "platform/chan/test_util.h"

namespace vaxo::platform::chan {
namespace {

using base::Duration;
using internal::ChanPeer;
using Box = std::unique_ptr<int>;

TEST(ChanTest, RendezvousSendWaitsForAReceiver) {
  Chan<Box> ch;
  Box v = std::make_unique<int>(7);
  // std::move is just a cast, so a refused call can leave the box with `v`, and the same box is
  // offered again on the next line.
  EXPECT_FALSE(ch.TrySend(std::move(v)));
  EXPECT_FALSE(ch.SendFor(std::move(v), Duration::Milliseconds(5)));
  ASSERT_TRUE(v) << "a failed send must give the value back";
  EXPECT_FALSE(ch.TryReceive()) << "a timed-out offer must not stay behind";

  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    Box b = std::make_unique<int>(8);
    EXPECT_TRUE(ch.Send(std::move(b)));
    sent = true;
  });
  // The parked count shows that the sender is inside Send. Checking `sent` earlier would prove
  // nothing, as the thread might not have started.
  ASSERT_TRUE(Eventually([&] { return ChanPeer::Parked(ch) == 1; }));
  EXPECT_FALSE(sent) << "the send completed with nobody receiving";
  auto got = ch.Receive();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 8);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(ChanTest, TrySendReachesAParkedReceiver) {
  Chan<int> ch;
  // Declared after the channel, so the thread is joined while the channel still exists.
  std::jthread receiver([&] { EXPECT_EQ(ch.Receive(), 5); });
  ASSERT_TRUE(Eventually([&] { return ChanPeer::Parked(ch) == 1; }));
  // With no buffer, this succeeds because a receiver is already parked; the same call is refused
  // when nobody waits.
  EXPECT_TRUE(ch.TrySend(5));
}

TEST(ChanTest, BufferedKeepsOrderAndRefusesWhenFull) {
  Chan<Box> ch(2);
  EXPECT_TRUE(ch.TrySend(std::make_unique<int>(1)));
  EXPECT_TRUE(ch.SendFor(std::make_unique<int>(2), Duration::Seconds(1)));
  Box third = std::make_unique<int>(3);
  EXPECT_FALSE(ch.TrySend(std::move(third)));
  EXPECT_FALSE(ch.SendFor(std::move(third), Duration::Milliseconds(5)));
  ASSERT_TRUE(third);
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(**ch.Receive(), 1);
  // Taking 1 freed one of the two slots, so the box refused twice above now goes in behind 2.
  EXPECT_TRUE(ch.TrySend(std::move(third)));
  EXPECT_EQ(**ch.Receive(), 2);
  EXPECT_EQ(**ch.Receive(), 3);
  EXPECT_FALSE(ch.ReceiveFor(Duration::Milliseconds(5)));
}

TEST(ChanTest, ReceiverTakingFromFullBufferAdmitsAParkedSender) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  std::jthread sender([&] { EXPECT_TRUE(ch.Send(2)); });
  ASSERT_TRUE(Eventually([&] { return ChanPeer::Parked(ch) == 1; }));
  EXPECT_EQ(ch.Receive(), 1);
  // Joining before 2 is received shows that Send returns once its value is buffered, without
  // waiting for a receiver.
  sender.join();  // its value moved into the buffer
  EXPECT_EQ(ch.TryReceive(), 2);
}

TEST(ChanTest, ParkedSendersComeInOnlyOnceTheBufferIsHalfEmptyAndNobodyOvertakesThem) {
  Chan<int> ch(4);
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(ch.TrySend(i));
  std::jthread sender([&] { EXPECT_TRUE(ch.Send(5)); });
  ASSERT_TRUE(Eventually([&] { return ChanPeer::Parked(ch) == 1; }));
  EXPECT_EQ(ch.Receive(), 1);
  // Room for one, but the parked sender waits for half the buffer, and a newcomer queues behind it.
  EXPECT_EQ(ChanPeer::Parked(ch), 1u);
  EXPECT_FALSE(ch.TrySend(6));
  EXPECT_EQ(ch.Receive(), 2);  // down to half: the parked value moves in
  sender.join();
  // The buffer now holds 3, 4 and 5 with nobody queued, so the last of the four slots is open to a
  // newcomer.
  EXPECT_TRUE(ch.TrySend(6));
  std::vector<int> rest;
  EXPECT_EQ(ch.TryReceiveMany(&rest), 4u);
  EXPECT_EQ(rest, (std::vector<int>{3, 4, 5, 6}));
}

TEST(ChanTest, ManyAtOnceKeepsOrderAndLimits) {
  Chan<int> ch(4);
  std::vector<int> in{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(ch.TrySendMany(in), 4u) << "stops where the buffer is full";
  std::vector<int> out;
  // Received values are appended to `out`, so this call and the next together build 1, 2, 3, 4.
  EXPECT_EQ(ch.TryReceiveMany(&out, 3), 3u);
  EXPECT_EQ(ch.TryReceiveMany(&out), 1u);
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(ch.TryReceiveMany(&out), 0u);

  // A waiting receiver gets the first value of a batch handed to it, then takes the rest with it.
  std::vector<int> got;
  // A limit of 0 means no limit: both values of the batch must come back from this one call.
  std::jthread receiver([&] { EXPECT_EQ(ch.ReceiveMany(&got, 0, {}), 2u); });
  ASSERT_TRUE(Eventually([&] { return ChanPeer::Parked(ch) == 1; }));
  std::vector<int> two{7, 8};
  EXPECT_EQ(ch.TrySendMany(two), 2u);
  receiver.join();
  EXPECT_EQ(got, (std::vector<int>{7, 8}));

  ch.Close();
  std::vector<int> none{9};
  EXPECT_EQ(ch.TrySendMany(none), 0u);
  bool closed = false;
  EXPECT_EQ(ch.ReceiveMany(&out, 0, {}, &closed), 0u);
  EXPECT_TRUE(closed);
}

TEST(ChanTest, SendManyWaitsForRoomKeepsOrderAndStopsAtClose) {
  // A run longer than the buffer: it goes in as the receiver makes room, in order, nothing lost.
  Chan<int> ch(4);
  std::vector<int> in(100);
  std::iota(in.begin(), in.end(), 0);
  std::vector<int> got;
  // Taking at most 3 at a time from a buffer of 4 spreads the 100 values over at least 34 calls.
  // `got` belongs to this thread until the join.
  std::jthread receiver([&] {
    while (got.size() < in.size() && ch.ReceiveMany(&got, 3) > 0) {
    }
  });
  EXPECT_EQ(SendMany(ch, std::span(in)), in.size());
  receiver.join();
  EXPECT_EQ(got, in);

  // Closed while a value waits for room: what went in stays in, the rest stays with the caller.
  Chan<Box> small(2);
  std::vector<Box> boxes;
  for (int i = 0; i < 5; ++i) boxes.push_back(std::make_unique<int>(i));
  std::jthread closer([&] {
    // One parked sender means boxes 0 and 1 fill the buffer and box 2 is waiting. Closing sooner
    // could let fewer than two in.
    ASSERT_TRUE(Eventually([&] { return ChanPeer::Parked(small) == 1; }));
    small.Close();
  });
  EXPECT_EQ(SendMany(small, std::span(boxes)), 2u);
  closer.join();
  EXPECT_EQ(boxes[0], nullptr);
  EXPECT_EQ(boxes[1], nullptr);
  for (int i = 2; i < 5; ++i) ASSERT_NE(boxes[static_cast<size_t>(i)], nullptr) << i;
  EXPECT_EQ(*small.Receive().value(), 0);
}

TEST(ChanTest, SendManyForGivesUpWhenTheTimeRunsOut) {
  // Room comes within the time: everything goes in, in order.
  Chan<int> ch(2);
  std::vector<int> in{1, 2, 3, 4, 5};
  std::vector<int> got;
  std::jthread receiver([&] {
    while (got.size() < in.size() && ch.ReceiveMany(&got) > 0) {
    }
  });
  // Ten seconds is a bound against hanging, not an expected duration.
  EXPECT_EQ(SendManyFor(ch, std::span(in), base::Duration::Seconds(10)), in.size());
  receiver.join();
  EXPECT_EQ(got, in);

  // Nobody reads: what fits goes in, the rest stays with the caller once the time is up.
  Chan<Box> full(2);
  std::vector<Box> boxes;
  for (int i = 0; i < 4; ++i) boxes.push_back(std::make_unique<int>(i));
  EXPECT_EQ(SendManyFor(full, std::span(boxes), base::Duration::Milliseconds(30)), 2u);
  EXPECT_EQ(boxes[1], nullptr);
  // This box was the one on offer when the time ran out, so it must come back to its place in the
  // caller's vector.
  ASSERT_NE(boxes[2], nullptr);
  ASSERT_NE(boxes[3], nullptr);
  EXPECT_EQ(*full.Receive().value(), 0);
  EXPECT_EQ(*full.Receive().value(), 1);
}

TEST(ChanTest, CloseDrainsThenReportsClosed) {
  Chan<int> ch(3);
  ASSERT_TRUE(ch.TrySend(1));
  ASSERT_TRUE(ch.TrySend(2));
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());
  int v = 3;
  // Two of three slots are taken, so the refusal comes from the close and not from a full buffer.
  EXPECT_FALSE(ch.TrySend(v));
  EXPECT_FALSE(ch.Send(v));
  EXPECT_FALSE(ch.SendFor(v, Duration::Seconds(1)));
  // Starts as true so that the next receive has to clear it: a closed channel that still holds
  // values does not yet report closed.
  bool closed = true;
  EXPECT_EQ(ch.TryReceive(&closed), 1);
  EXPECT_FALSE(closed);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_FALSE(ch.Receive({}, &closed));
  EXPECT_TRUE(closed);
  EXPECT_FALSE(ch.ReceiveFor(Duration::Seconds(1), {}, &closed));
  EXPECT_TRUE(closed);
}

TEST(ChanTest, CloseWakesBlockedSendersAndReceivers) {
  Chan<Box> full(1);
  ASSERT_TRUE(full.TrySend(std::make_unique<int>(0)));
  Chan<Box> empty;
  constexpr int kEach = 4;
  std::atomic<int> failed_sends{0}, closed_receives{0}, values_back{0};
  {
    // The threads are joined at the end of this block, which makes the counters final before they
    // are compared.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kEach; ++i) {
      threads.emplace_back([&] {
        Box b = std::make_unique<int>(1);
        if (!full.Send(std::move(b))) ++failed_sends;
        if (b) ++values_back;
      });
      threads.emplace_back([&] {
        bool closed = false;
        if (!empty.Receive({}, &closed) && closed) ++closed_receives;
      });
    }
    // All eight threads must be parked before the close; a late one would meet a closed channel
    // and not test the wake-up.
    ASSERT_TRUE(Eventually([&] { return ChanPeer::Parked(full) == kEach && ChanPeer::Parked(empty) == kEach; }));
    full.Close();
    empty.Close();
  }
  EXPECT_EQ(failed_sends, kEach);
  EXPECT_EQ(values_back, kEach);
  EXPECT_EQ(closed_receives, kEach);
  EXPECT_EQ(**full.Receive(), 0) << "the buffered value survives the close";
}

TEST(ChanTest, StopRequestEndsBlockedOperations) {
  Chan<int> ch;  // nobody on the other side
  // Contexts give the stop tokens here, as they do in the server.
  Context send_ctx = Context::WithCancel({});
  // A separate context, because `send_ctx` is cancelled first and stays so for the last check.
  Context recv_ctx = Context::WithCancel({});
  std::jthread sender([&] { EXPECT_FALSE(ch.Send(1, send_ctx.StopToken())); });
  // Started after the sender has gone; with both present they would exchange the value and neither
  // would need stopping.
  std::jthread receiver;
  ASSERT_TRUE(Eventually([&] { return ChanPeer::Parked(ch) == 1; }));
  send_ctx.Cancel();
  sender.join();
  // A stopped sender must leave the queue, or a later receiver could be matched with a call that
  // has already returned.
  EXPECT_EQ(ChanPeer::Parked(ch), 0u);

  receiver = std::jthread([&] {
    // Starts as true so that the call must clear it: an empty result from a stop is not a close.
    bool closed = true;
    EXPECT_FALSE(ch.Receive(recv_ctx.StopToken(), &closed));
    EXPECT_FALSE(closed);
  });
  ASSERT_TRUE(Eventually([&] { return ChanPeer::Parked(ch) == 1; }));
  recv_ctx.Cancel();
  receiver.join();
  EXPECT_EQ(ChanPeer::Parked(ch), 0u);

  EXPECT_FALSE(ch.Send(1, send_ctx.StopToken())) << "a token stopped already";
}

// Every value sent by many producers arrives exactly once at many consumers, whatever the capacity; some
// producers use timed sends and retry, which exercises giving up while receivers arrive.
TEST(ChanTest, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  for (size_t capacity : {0u, 1u, 16u}) {
    SCOPED_TRACE(capacity);
    constexpr int kProducers = 6, kConsumers = 6, kPerProducer = 3000;
    Chan<int> ch(capacity);
    // One counter per value, indexed by the value itself: producer 2's item 5 is 2 * 3000 + 5 =
    // 6005.
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&, c] {
        for (;;) {
          bool closed = false;
          std::optional<int> v =
              c % 2 ? ch.Receive({}, &closed) : ch.ReceiveFor(Duration::Microseconds(50), {}, &closed);
          if (!v) {
            // An empty result may be just a timeout, so a consumer leaves only on `closed`, which
            // is reported once the buffer is drained.
            if (closed) return;
            continue;
          }
          seen[*v]++;
        }
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kPerProducer; ++i) {
            int v = p * kPerProducer + i;
            if (p % 2) {
              // Retrying the same value is right only if false means it was not delivered;
              // otherwise its counter would reach 2.
              while (!ch.SendFor(v, Duration::Microseconds(20))) {
              }
            } else {
              ASSERT_TRUE(ch.Send(v));
            }
          }
        });
      }
    }
    // The producers were joined at the end of the block above, so no send is cut off by this
    // close.
    ch.Close();
    // Destroying the threads joins them, so the counters are final when read below. It must follow
    // the close, which is what ends their loops.
    consumers.clear();
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "value " << i;
  }
}

}  // namespace
}  // namespace vaxo::platform::chan
