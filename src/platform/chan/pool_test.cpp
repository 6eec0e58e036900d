#include "platform/chan/pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "platform/chan/chan.h"
#include "platform/chan/test_util.h"

namespace vaxo::platform::chan {
namespace {

TEST(WorkerPoolTest, BoundedQueueRefusesWhenFullAndRunsWhatItTook) {
  Chan<int> gate;  // unbuffered: each running job waits here until the test lets it go
  std::atomic<int> done{0};
  WorkerPool pool({.name = "pwhash", .threads = 2, .max_queued = 3, .stack_bytes = 256 * 1024});
  auto job = [&] {
    gate.Receive();
    ++done;
  };
  // A failed assertion must not leave the pool's threads waiting at the gate for ever.
  struct Release {
    Chan<int>& gate;
    ~Release() { gate.Close(); }
  } release{gate};
  // Two run (and block), three wait, the sixth is refused.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.TrySubmit(job)) << i;
  ASSERT_TRUE(Eventually([&] { return pool.Running() == 2; }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.TrySubmit(job)) << i;
  EXPECT_EQ(pool.Queued(), 3u);
  EXPECT_FALSE(pool.TrySubmit(job));
  for (int i = 0; i < 5; ++i) gate.Send(i);
  ASSERT_TRUE(Eventually([&] { return done == 5; }));
  EXPECT_TRUE(pool.TrySubmit([&] { ++done; }));
  pool.Close();
  pool.Join();
  EXPECT_EQ(done, 6);
  EXPECT_FALSE(pool.TrySubmit(job)) << "a closed pool takes nothing";
  EXPECT_FALSE(pool.Submit(job));
}

TEST(WorkerPoolTest, ThreadsCarryThePoolNameAndTheQueueDrainsOnClose) {
  std::mutex mu;
  std::set<std::string> names;
  std::atomic<int> ran{0};
  {
    WorkerPool pool({.name = "sched", .threads = 2, .max_queued = 100, .lazy = true});
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(pool.Submit([&] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(mu);
        names.insert(name);
        ++ran;
      }));
    }
  }  // the destructor closes, runs what is queued, joins
  EXPECT_EQ(ran, 50);
  for (const auto& n : names) EXPECT_TRUE(n == "sched-0" || n == "sched-1") << n;
}

TEST(WorkerPoolTest, IdleThreadsEndAndComeBackWithWork) {
  std::atomic<int> ran{0};
  WorkerPool pool({.name = "burst", .threads = 3, .max_queued = 16, .lazy = true,
                   .idle_exit = std::chrono::milliseconds(20)});
  EXPECT_EQ(pool.Threads(), 0u);
  Chan<int> gate;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.TrySubmit([&] { gate.Receive(); ++ran; }));
  ASSERT_TRUE(Eventually([&] { return pool.Running() == 3; }));
  EXPECT_EQ(pool.Threads(), 3u);
  gate.Close();
  ASSERT_TRUE(Eventually([&] { return pool.Threads() == 0; })) << "idle threads end";
  // The threads are counted from inside the jobs: once the jobs are done, the threads may have been idle
  // for longer than idle_exit already (a loaded machine), and have ended as they should.
  std::atomic<size_t> seen{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&] {
      seen = std::max(seen.load(), pool.Threads());
      ++ran;
    }));
  }
  ASSERT_TRUE(Eventually([&] { return ran == 8; }));
  EXPECT_GE(seen.load(), 1u) << "work brings a thread back";
  pool.Close();
  pool.Join();
  EXPECT_EQ(pool.Threads(), 0u);
}

TEST(NamedThreadTest, SmallStackAndName) {
  std::string seen;
  NamedThread t("tiny-stack-thread-name", 64 * 1024, [&] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = name;
  });
  EXPECT_TRUE(t.joinable());
  t.join();
  EXPECT_FALSE(t.joinable());
  EXPECT_EQ(seen, "tiny-stack-thre");
}

// A thread that ends at once may free what it was started with before its creator is back from making it:
// the creator must not read it then (the sanitizer build sees such a read).
// Several creators at once, so that one is often preempted right after making its thread.
TEST(NamedThreadTest, AThreadThatEndsAtOnceLeavesItsCreatorNothingToRead) {
  std::vector<std::thread> creators;
  for (int c = 0; c < 8; ++c) {
    creators.emplace_back([] {
      for (int i = 0; i < 150; ++i) {
        NamedThread t("ends-at-once", 0, [] {});
        t.join();
      }
    });
  }
  for (auto& c : creators) c.join();
}

}  // namespace
}  // namespace vaxo::platform::chan
