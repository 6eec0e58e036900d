// The history stage: its lanes hold writers back instead of losing values, keep each node's order, let
// a read see what was handed over before it, and write out what is queued when it stops.
#include "datacache/history/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "datacache/test_support.h"
#include "datacache/values.h"
#include "db/db.h"
#include "platform/testing/eventually.h"
#include "platform/testing/tempdir.h"

namespace vaxo::datacache::history {
namespace {

using base::Time;
using platform::testing::Eventually;
using testing::kT10;

// A history whose writes (only those of node `only` when it is set) wait until the test opens the gate.
class GatedHistory : public testing::FakeHistory {
 public:
  base::Status Write(std::string_view lt, std::string_view node, std::string_view metric_name,
                     const metric::Metric& m) override {
    if (only.empty() || node == only) {
      std::unique_lock lock(gateMu);
      gateCv.wait(lock, [&] { return open; });
    }
    return FakeHistory::Write(lt, node, metric_name, m);
  }
  void Open() {
    {
      std::lock_guard lock(gateMu);
      open = true;
    }
    gateCv.notify_all();
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return writes.size();
  }
  size_t CountOf(std::string_view node) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count_if(writes.begin(), writes.end(), [&](const auto& w) { return w.node == node; }));
  }
  std::string only;
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
};

std::vector<std::pair<std::string, metric::Metric>> oneValue(double v) {
  metric::Metric m;
  m.SetTime(Time::UnixMilli(kT10));
  m.SetVal(metric::Any(v));
  return {{"v", m}};
}

TEST(QueueTest, WritesWaitForRoomKeepTheirOrderAndAreAllInTheStoreBeforeAReadOrStop) {
  auto store = std::make_shared<GatedHistory>();
  auto queue = std::make_shared<Queue>(store);
  // The store is stalled: the queue fills, then the writer waits instead of dropping anything.
  const int n = static_cast<int>(Queue::kCapacity) + 100;
  std::atomic<int> handed{0};
  std::jthread writer([&] {
    for (int i = 0; i < n; ++i) {
      queue->WriteAll(kLoggerType, "dev", oneValue(i));
      handed = i + 1;
    }
  });
  ASSERT_TRUE(Eventually([&] { return handed.load() >= static_cast<int>(Queue::kCapacity); }));
  // The task holds at most one batch besides the full queue: the writer cannot have got further.
  EXPECT_LT(handed.load(), n) << "a full queue must hold the writer back";
  store->Open();
  writer.join();

  // A read sees every write handed over before it, in order.
  auto table = queue->ReadTable(kLoggerType, {"/dev/v"}, "", "", 0, 0);
  ASSERT_EQ(store->Count(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(std::get<double>(store->writes[static_cast<size_t>(i)].m.Data()), i);

  // Stop writes out what is queued, then stops the store; later writes go to the store directly.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(queue->Write(kLoggerType, "dev", "w", oneValue(i)[0].second));
  queue->Stop();
  EXPECT_EQ(store->Count(), static_cast<size_t>(n + 50));
  EXPECT_TRUE(store->stopped);
  queue->WriteAll(kLoggerType, "dev", oneValue(1));
  EXPECT_EQ(store->Count(), static_cast<size_t>(n + 51));
}

// A thread's writes between BeginBatch and the outermost EndBatch are held, then queued together (waiting
// for room when they are more than the queue holds) and written in order; another queue's writes are not
// held meanwhile.
TEST(QueueTest, ABatchIsHeldUntilItsOutermostEndThenWrittenInOrder) {
  auto store = std::make_shared<GatedHistory>();
  store->Open();
  auto other_store = std::make_shared<GatedHistory>();
  other_store->Open();
  Queue queue(store);
  Queue other(other_store);
  const int n = static_cast<int>(Queue::kCapacity) * 2;

  queue.BeginBatch();
  queue.BeginBatch();
  for (int i = 0; i < n; ++i) queue.WriteAll(kLoggerType, "dev", oneValue(i));
  other.WriteAll(kLoggerType, "dev", oneValue(-1));
  queue.EndBatch();
  ASSERT_TRUE(Eventually([&] { return other_store->Count() == 1; }));
  (void)queue.ReadTable(kLoggerType, {"/dev/v"}, "", "", 0, 0);
  EXPECT_EQ(store->Count(), 0u) << "handed over at an inner end";

  queue.EndBatch();
  (void)queue.ReadTable(kLoggerType, {"/dev/v"}, "", "", 0, 0);  // waits for what was handed over
  ASSERT_EQ(store->Count(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(std::get<double>(store->writes[static_cast<size_t>(i)].m.Data()), i);

  // After the batch, writes go to the queue one by one again; a stop writes out what is queued.
  queue.WriteAll(kLoggerType, "dev", oneValue(n));
  queue.Stop();
  EXPECT_EQ(store->Count(), static_cast<size_t>(n + 1));
}

// With several lanes: a stalled node holds up only its own lane, every node's values reach the store in
// the order they were handed over (batched or not), and a read waits for the stalled lane even though
// the others have finished.
TEST(QueueTest, LanesKeepEachNodesOrderAndAReadWaitsForEveryLane) {
  auto store = std::make_shared<GatedHistory>();
  store->only = "slow";
  Queue queue(store, 4);
  ASSERT_EQ(queue.Lanes(), 4u);
  std::vector<std::string> nodes;
  std::string fast;
  for (int i = 0; nodes.size() < 12; ++i) {
    nodes.push_back("n" + std::to_string(i));
    if (fast.empty() && queue.LaneOf(nodes.back()) != queue.LaneOf("slow")) fast = nodes.back();
  }
  ASSERT_FALSE(fast.empty());

  queue.WriteAll(kLoggerType, "slow", oneValue(-1));
  const int n = 300;
  for (int i = 0; i < n; ++i) {
    if (i % 2 == 0) queue.BeginBatch();
    for (const auto& node : nodes) queue.WriteAll(kLoggerType, node, oneValue(i));
    if (i % 2 == 0) queue.EndBatch();
  }
  ASSERT_TRUE(Eventually([&] { return store->CountOf(fast) == static_cast<size_t>(n); }))
      << "a stalled lane must not hold up the others";
  // The read starts once the writes are handed over: its wait for the lanes is bounded (5 s), and the
  // writes above may take longer than that on a loaded machine.
  std::atomic<bool> read_done{false};
  size_t slow_seen = 0;
  std::jthread reader([&] {
    (void)queue.ReadTable(kLoggerType, {"/slow/v"}, "", "", 0, 0);
    slow_seen = store->CountOf("slow");
    read_done = true;
  });
  EXPECT_FALSE(Eventually([&] { return read_done.load(); }, std::chrono::milliseconds(200)))
      << "the read went ahead of a write handed over before it";
  store->Open();
  reader.join();
  EXPECT_EQ(slow_seen, 1u);

  queue.Stop();
  std::map<std::string, int> next;
  for (const auto& w : store->writes) {
    if (w.node == "slow") continue;
    EXPECT_EQ(std::get<double>(w.m.Data()), next[w.node]++) << w.node;
  }
  for (const auto& node : nodes) EXPECT_EQ(next[node], n) << node;
}

size_t HistoryThreads() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    std::getline(f, name);
    n += name == "history" ? 1 : 0;
  }
  return n;
}

// A lane's task starts with its first write: an idle stage runs no thread, and a write to one lane starts
// only that lane's. Stop still writes everything out.
TEST(QueueTest, WrittenValueVectorsComeBackForTheNextWritesEmptiedAndBounded) {
  auto store = std::make_shared<testing::FakeHistory>();
  auto queue = std::make_shared<Queue>(store, 1);
  const std::string longName(40, 'n');  // beyond a string's inline room
  const std::string text(100, 't');
  auto values = oneValue(1.5);
  values.emplace_back(longName, values[0].second);
  values[1].second.SetVal(metric::Any(text));
  const auto* room = values.data();
  queue->WriteAllOwned(kLoggerType, "dev", std::move(values));
  Queue::Values back;
  ASSERT_TRUE(Eventually([&] {
    back = queue->TakeValues();
    return !back.empty();
  }));
  // The store had the values as written; the vector comes back with its room and names, its samples empty.
  {
    std::lock_guard lock(store->mu);
    ASSERT_EQ(store->writes.size(), 2u);
    EXPECT_EQ(store->writes[1].metric, longName);
    EXPECT_EQ(store->writes[1].m.Data(), metric::Any(text));
  }
  EXPECT_EQ(back.data(), room);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].first, longName);
  EXPECT_EQ(back[1].second.Data(), metric::Any());
  EXPECT_EQ(back[1].second.Time(), Time());

  // A vector with room for more values than a spare may have is freed, not kept.
  Queue::Values big(Queue::kSpareValuesRoom + 1, oneValue(2)[0]);
  queue->WriteAllOwned(kLoggerType, "dev", std::move(big));
  queue->WriteAllOwned(kLoggerType, "dev", oneValue(3));
  ASSERT_TRUE(Eventually([&] { return queue->TakeValues().size() == 1; }));
  EXPECT_EQ(queue->TakeValues().capacity(), 0u);
}

TEST(QueueTest, ALaneStartsItsTaskWithItsFirstWrite) {
  auto store = std::make_shared<GatedHistory>();
  store->Open();
  Queue queue(store, 4);
  // A joined thread's entry in /proc leaves a moment after the join returns (the kernel wakes the joiner
  // before it removes the ending thread, and under emulation later still): the ends are waited for.
  EXPECT_TRUE(Eventually([] { return HistoryThreads() == 0; })) << "the lanes of earlier tests have ended";
  for (int i = 0; i < 10; ++i) queue.WriteAll(kLoggerType, "one", oneValue(i));
  EXPECT_EQ(HistoryThreads(), 1u);
  queue.Stop();
  EXPECT_EQ(store->Count(), 10u);
  EXPECT_TRUE(Eventually([] { return HistoryThreads() == 0; }));
  queue.WriteAll(kLoggerType, "after", oneValue(1));  // a stopped stage starts no task: written at once
  EXPECT_EQ(HistoryThreads(), 0u);
}

// Open over the real store: the stage stands in front of the adapter, and what is written through it is in
// the hour files once it has stopped; a store that cannot be opened gives no stage and the one line on standard output.
TEST(OpenTest, PutsTheStageInFrontOfTheStoreOrRunsWithout) {
  platform::testing::TempDir dir("history");
  ASSERT_TRUE(db::Open(dir.File("trvaxo.dat")));
  std::ofstream(dir.File("blocked")) << "a file, not a folder";
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Open(dir.File("blocked") + "/metrics", {}), nullptr);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" datacache: failed to initialize tsmem adapter: datastore: failed to open storage adapter: "),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with(", falling back\n")) << out;

  auto queue = Open(dir.File("metrics"), {});
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(queue->Store(), datastore::ActiveAdapter().get());
  const Time now = Time::Now();
  metric::Metric m;
  m.SetTime(now).SetVal(21.5);
  ASSERT_TRUE(queue->Write(kLoggerType, "dev", "v", m));
  queue->Stop();  // writes out the lane, then the store appends, flushes and closes its files
  std::string stored;
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir.File("metrics"))) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path());
    stored.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(stored.find("21.5"), std::string::npos) << stored;
  db::Close();
}

}  // namespace
}  // namespace vaxo::datacache::history
