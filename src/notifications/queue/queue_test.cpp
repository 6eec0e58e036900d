#include "notifications/queue/queue.h"
#include "platform/kvdb/codec.h"
#include "platform/testing/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vaxo::notifications::queue {
namespace {

namespace fs = std::filesystem;
namespace kvdb = platform::kvdb;

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Open();
  }
  void TearDown() override {
    if (db_) (void)db_->Close();
  }
  void Open() {
    auto db = kvdb::DB::Open(dir_ + "/q.dat");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
  }
  StormQueue Queue(uint8_t count = 1, uint16_t depth = 100) {
    auto n = db_->From("EMAIL");
    EXPECT_TRUE(n);
    auto q = StormQueue::New(*n, count, depth);
    EXPECT_TRUE(q);
    return *q;
  }
  static void Put(const StormQueue& q, const std::string& v, uint8_t p = 1) {
    ASSERT_TRUE(q.Enqueue({.Priority = p, .Val = v})) << v;
  }

  platform::testing::TempDir tmp_{"nqueue"};
  std::string dir_ = tmp_.Path();
  std::shared_ptr<kvdb::DB> db_;
};

TEST_F(QueueTest, EmptyQueueGetFailsDeleteSucceeds) {
  auto q = Queue();
  auto head = q.Get();
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().Text(), "Entry not found");
  EXPECT_TRUE(q.Delete());
  EXPECT_EQ(q.Size(), 0);
  EXPECT_FALSE(q.Dequeue());
}

// A level of depth 100 keeps 101 elements; the 102nd store drops the oldest and the size stays 101.
TEST_F(QueueTest, DepthKeepsOneMoreThenDropsOldest) {
  auto q = Queue();
  for (int i = 0; i < 101; ++i) Put(q, std::to_string(i));
  EXPECT_EQ(q.Size(), 101);
  EXPECT_EQ(q.Get()->Val, "0");
  Put(q, "101");
  EXPECT_EQ(q.Size(), 101);
  EXPECT_EQ(q.Get()->Val, "1");
}

// Order comes from the stored id, across levels (level 1 first) and across a reopen of the database.
TEST_F(QueueTest, OrderKeptByLevelAndAcrossReopen) {
  {
    auto q = Queue(2, 10);
    Put(q, "low-a", 2);
    Put(q, "high-a", 1);
    Put(q, "high-b", 1);
    Put(q, "low-b", 2);
  }
  ASSERT_TRUE(db_->Close());
  Open();
  auto q = Queue(2, 10);
  EXPECT_EQ(q.Size(), 4);
  std::vector<std::string> got;
  while (auto e = q.Dequeue()) got.push_back(e->Val);
  EXPECT_EQ(got, (std::vector<std::string>{"high-a", "high-b", "low-a", "low-b"}));
}

// A sender holds the head while it sends; a drop by a full level removes that very element meanwhile.
// Removing what the sender read must then remove nothing else.
TEST_F(QueueTest, RemovalAfterRacingDropRemovesOnlyWhatWasRead) {
  auto q = Queue(1, 2);
  Put(q, "a");
  Put(q, "b");
  Put(q, "c");
  auto held = q.Get();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Val, "a");
  Put(q, "d");  // level over its depth: "a" is dropped
  EXPECT_EQ(q.Size(), 3);
  ASSERT_TRUE(q.DeleteElement(*held));
  EXPECT_EQ(q.Size(), 3);
  EXPECT_EQ(q.Get()->Val, "b");
}

// A failing store is returned: the caller reports it.
TEST_F(QueueTest, FailingWriteIsReturned) {
  auto q = Queue();
  Put(q, "kept");
  ASSERT_TRUE(db_->Close());
  EXPECT_FALSE(q.Enqueue({.Priority = 1, .Val = "lost"}));
  EXPECT_FALSE(q.Get());
  EXPECT_EQ(q.Size(), 0);  // a level that cannot be counted counts 0
  Open();
  auto again = Queue();
  EXPECT_EQ(again.Size(), 1);
  EXPECT_EQ(again.Get()->Val, "kept");
}

TEST_F(QueueTest, PriorityOutsideLevelsRefused) {
  auto q = Queue(1, 10);
  EXPECT_FALSE(q.Enqueue({.Priority = 0, .Val = "x"}));
  EXPECT_FALSE(q.Enqueue({.Priority = 2, .Val = "x"}));
  EXPECT_EQ(q.Size(), 0);
}

// The stored element's names, order and kinds.
TEST(QueueRecord, StoredForm) {
  dbElement e{.ID = 3, .TimeStamp = 1700000000000000000, .Val = "{}", .RetryCount = 2};
  EXPECT_EQ(kvdb::EncodeValue(kvdb::Codec::JSON, e),
            R"({"ID":3,"TimeStamp":1700000000000000000,"Val":"{}","RetryCount":2})");
}

}  // namespace
}  // namespace vaxo::notifications::queue
