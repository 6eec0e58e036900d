// The engine with several transform workers: each device's messages keep their order, a transform over
// several devices sees them between passes, nothing handed over is lost, and Close ends every task.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "transforms/test_support.h"

namespace vaxo::transforms {
namespace {

using platform::base::Duration;
using testing::ComputeConfig;
using testing::Reading;


class WorkersTest : public testing::EngineFixture {
 protected:
  WorkersTest() { workers = 4; }

  // Takes every message the engine sends on until `out` is closed.
  void StartReading() {
    reader_ = std::jthread([this] {
      std::vector<msg::MsgPtr> got;
      while (out.ReceiveMany(&got, 64) > 0) {
        std::lock_guard lock(mu_);
        for (auto& m : got) received_.push_back(std::move(m));
        got.clear();
      }
    });
  }

  // Closes the engine (which passes what is queued), then `out`, and returns what was sent on.
  std::vector<msg::MsgPtr> Finish() {
    engine->Close();
    out.Close();
    reader_.join();
    std::lock_guard lock(mu_);
    return std::move(received_);
  }

 private:
  std::mutex mu_;
  std::vector<msg::MsgPtr> received_;
  std::jthread reader_;
};

// Four producers, two devices each; halfway a transform ties four of the devices together, which moves
// some of them to another worker while their messages are queued. Every message arrives once, in its
// device's order, with its result, and after the engine closes nothing is left behind.
TEST_F(WorkersTest, EachDeviceKeepsItsOrderAndNothingIsLost) {
  ASSERT_EQ(engine->Workers(), 4u);
  constexpr int kDevices = 8;
  constexpr int kPerDevice = 400;
  for (int d = 0; d < kDevices; ++d) {
    const std::string dev = fmt::format("d{}", d);
    Add("compute", ComputeConfig(dev, "twice", fmt::format("metric('{}', 'n') * 2", dev)));
  }
  StartReading();
  std::atomic<int> sent{0};
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&, p] {
        for (int n = 0; n < kPerDevice; ++n) {
          for (int d = p; d < kDevices; d += 4) {
            ASSERT_TRUE(engine->InCh().SendFor(Reading(fmt::format("d{}", d), {{"n", Value(double(n))}}),
                                               Duration::Seconds(10)));
            sent.fetch_add(1);
          }
        }
      });
    }
    ASSERT_TRUE(platform::testing::Eventually([&] { return sent.load() >= kDevices * kPerDevice / 2; }));
    Add("compute",
        ComputeConfig("all", "sum", "metric('d0', 'n') + metric('d1', 'n') + metric('d2', 'n') + metric('d3', 'n')"));
  }
  auto got = Finish();

  std::map<std::string, std::vector<double>> seen;
  for (const auto& m : got) {
    const std::string dev = m->GetCtxString(msg::kCtxDeviceID, "");
    if (dev == "all") continue;
    ASSERT_TRUE(m->DataMap.contains("n")) << dev;
    const double n = m->DataMap.at("n").AsFloat();
    EXPECT_EQ(m->DataMap.at("twice"), Value(2 * n)) << dev;
    seen[dev].push_back(n);
  }
  ASSERT_EQ(seen.size(), size_t(kDevices));
  for (const auto& [dev, ns] : seen) {
    ASSERT_EQ(ns.size(), size_t(kPerDevice)) << dev;
    for (int n = 0; n < kPerDevice; ++n) ASSERT_EQ(ns[n], double(n)) << dev << " out of order";
    EXPECT_EQ(cache.Values(dev, "twice").size(), size_t(kPerDevice)) << dev;
  }
}

// A transform over three devices, fed a, b, c, a, b, c...: with the three passed by one worker in the
// order they came, each pass raises the sum by exactly one. Devices on different workers would let one
// run ahead of the others, and the sums would jump.
TEST_F(WorkersTest, ATransformOverSeveralDevicesSeesThemBetweenPasses) {
  Add("compute", ComputeConfig("sum", "abc", "metric('a', 'n') + metric('b', 'n') + metric('c', 'n')"));
  StartReading();
  constexpr int kRounds = 300;
  for (int n = 0; n < kRounds; ++n) {
    for (const char* dev : {"a", "b", "c"}) {
      ASSERT_TRUE(engine->InCh().SendFor(Reading(dev, {{"n", Value(double(n))}}), Duration::Seconds(10)));
    }
  }
  (void)Finish();
  // The first two passes fail: c (then b and c) has no value yet.
  auto sums = cache.Values("sum", "abc");
  ASSERT_EQ(sums.size(), size_t(3 * kRounds - 2));
  for (size_t i = 0; i < sums.size(); ++i) ASSERT_EQ(std::get<double>(sums[i]), double(i)) << "pass " << i;
}

// Nobody reads the output: a worker waits in its send, the dispatcher behind it, the producers behind the
// dispatcher. Close still ends within its bound, and every task with it.
TEST_F(WorkersTest, CloseEndsWhenTheOutputIsStuck) {
  MsgChan stuck;  // unbuffered and never read
  Restart(Uses(&stuck));
  int sent = 0;
  while (engine->InCh().SendFor(Reading(fmt::format("d{}", sent % 8), {{"n", Value(1.0)}}),
                                Duration::Milliseconds(200))) {
    ++sent;
  }
  EXPECT_GT(sent, int(kInputQueueSize));  // the workers' queues took some too
  auto closed = std::async(std::launch::async, [&] { engine->Close(Duration::Milliseconds(50)); });
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "Close did not end";
  EXPECT_FALSE(engine->InCh().TrySend(Reading("d0", {{"n", Value(1.0)}})));
}

TEST(WorkersForCoresTest, HalfTheCoresAtLeastOneAtMostFour) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  const int have = CPU_COUNT(&all);
  const struct {
    int cores;
    size_t workers;
  } cases[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {6, 3}, {8, 4}, {16, 4}};
  for (const auto& c : cases) {
    if (c.cores > have) continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < c.cores; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &some);
        ++taken;
      }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(Transforms::WorkersForCores(), c.workers) << c.cores << " cores";
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
}

}  // namespace
}  // namespace vaxo::transforms
