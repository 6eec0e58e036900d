#include "msg/msg.h"

#include "platform/chan/chan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vaxo::msg {
namespace {

using platform::base::ValueList;

TEST(MsgTest, ReuseClearsEverythingButCreated) {
  MsgPtr m = GetMsg();
  Msg* first = m.get();
  Time created = m->Created;
  m->Opcode = kOpData;
  m->SrcID = kSrcSimulator;
  m->DstID = kDstDataPath;
  m->CtxMap[std::string(kCtxDeviceID)] = "boiler1";
  m->DataMap["temperature"] = 21.5;
  PutMsg(std::move(m));

  // The pool is process-wide and this test is alone in its process, so the same object comes back.
  MsgPtr again = GetMsg();
  ASSERT_EQ(again.get(), first);
  EXPECT_TRUE(again->Created == created);
  EXPECT_EQ(again->Opcode, 0);
  EXPECT_EQ(again->SrcID, 0);
  EXPECT_EQ(again->DstID, 0);
  EXPECT_TRUE(again->CtxMap.empty());
  EXPECT_TRUE(again->DataMap.empty());
}

// Entries a message kept from its last use serve SetCtx and SetData with the new keys and values only.
TEST(MsgTest, SetCtxAndSetDataAfterReuse) {
  MsgPtr m = GetMsg();
  Msg* first = m.get();
  m->SetCtx(kCtxDeviceID, Value("a-rather-long-device-name-beyond-the-short-string"));
  m->SetData("x", Value(ValueList{Value(1), Value(2)}));
  m->SetData("y", 1.0);
  m->SetData("y", 2.0);  // replaces
  EXPECT_EQ(m->DataMap.size(), 2u);
  EXPECT_EQ(m->DataMap.at("y"), Value(2.0));
  PutMsg(std::move(m));

  MsgPtr again = GetMsg();
  ASSERT_EQ(again.get(), first);
  EXPECT_TRUE(again->CtxMap.empty());
  EXPECT_TRUE(again->DataMap.empty());
  again->SetData("temperature", 21.5);
  again->SetCtx(kCtxTimestamp, Value(Time::UnixMilli(5)));
  again->SetCtx(kCtxDeviceID, Value("b"));
  for (int i = 0; i < 40; ++i) again->SetData("m" + std::to_string(i), i);  // more than it kept
  EXPECT_EQ(again->DataMap.size(), 41u);
  EXPECT_EQ(again->DataMap.at("temperature"), Value(21.5));
  EXPECT_EQ(again->DataMap.at("m39"), Value(39));
  EXPECT_FALSE(again->DataMap.contains("x"));
  EXPECT_EQ(again->GetCtxString(kCtxDeviceID, ""), "b");
  EXPECT_TRUE(again->GetCtxTimestamp(kCtxTimestamp, Time()) == Time::UnixMilli(5));
  MsgPtr copy = again->DeepCopy();
  EXPECT_EQ(copy->DataMap, again->DataMap);
}

// The owner going out of scope returns the message, whichever way it leaves: at the end of its scope,
// after a failed hand-off on a queue, or when a queue still holding it is destroyed.
TEST(MsgTest, OwnerReturnsTheMessageOnEveryPath) {
  {
    MsgPtr a = GetMsg();
    MsgPtr b = GetMsg();
  }
  const size_t idle = PoolIdle();  // two at least, so every return below shows in the count
  {
    MsgPtr m = GetMsg();
    m->DataMap["v"] = 1;
    EXPECT_EQ(PoolIdle(), idle - 1);
  }
  EXPECT_EQ(PoolIdle(), idle);

  {
    platform::chan::Chan<MsgPtr> full(1);
    ASSERT_TRUE(full.TrySend(GetMsg()));
    MsgPtr m = GetMsg();
    EXPECT_EQ(PoolIdle(), idle - 2);
    EXPECT_FALSE(full.TrySend(std::move(m)));  // refused: the sender keeps it
    ASSERT_NE(m, nullptr);
    PutMsg(std::move(m));
    PutMsg(std::move(m));  // empty now: a second return does nothing
    EXPECT_EQ(PoolIdle(), idle - 1);
  }  // the buffered message goes back with the queue
  EXPECT_EQ(PoolIdle(), idle);

  MsgPtr copy = GetMsg()->DeepCopy();  // the source goes back at the end of the statement
  EXPECT_EQ(PoolIdle(), idle - 1);
}

// A message in the pool holds nothing of its last use: a list it carried is freed when the last user
// lets go of it, not when the message happens to be taken again.
TEST(MsgTest, AnIdleMessageKeepsNoValueAlive) {
  auto list = std::make_shared<ValueList>(ValueList{1, 2});
  {
    MsgPtr m = GetMsg();
    m->DataMap["samples"] = Value(list);
    m->SetCtx(kCtxDeviceID, Value(std::string(64, 'd')));
    std::vector<MsgPtr> batch;
    batch.push_back(GetMsg());
    batch.back()->CtxMap["list"] = Value(list);
    EXPECT_EQ(list.use_count(), 3);
    PutMsgs(batch);
  }
  EXPECT_EQ(list.use_count(), 1);
}

// Many at once: the same messages as one at a time, cleared alike, and every one comes back.
TEST(MsgTest, ManyAtOnceComeAndGoLikeOne) {
  std::vector<MsgPtr> taken;
  GetMsgs(3, &taken);
  ASSERT_EQ(taken.size(), 3u);
  for (auto& m : taken) {
    m->Opcode = kOpData;
    m->CtxMap[std::string(kCtxDeviceID)] = "d";
    for (int i = 0; i < 20; ++i) m->DataMap["m" + std::to_string(i)] = i;  // more than are kept
  }
  const size_t idle = PoolIdle();
  taken.push_back(nullptr);  // skipped
  PutMsgs(taken);
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(PoolIdle(), idle + 3);

  std::vector<MsgPtr> again;
  again.push_back(GetMsg());  // appended after what is there
  GetMsgs(4, &again);         // idle ones first, new ones when the pool runs out
  ASSERT_EQ(again.size(), 5u);
  EXPECT_EQ(PoolIdle(), idle + 3 - std::min<size_t>(idle + 3, 5));
  for (const auto& m : again) {
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Opcode, 0);
    EXPECT_TRUE(m->CtxMap.empty());
    EXPECT_TRUE(m->DataMap.empty());
  }
}

// At exit the pool goes like any static, while messages may still be held by objects destroyed after it
// (made before it) and be taken by their destructors: each of them is given back or freed without
// touching freed memory (the sanitizers end the child with another status) and without a leak.
TEST(MsgPoolDeathTest, MessagesOutliveThePoolAtExit) {
  // The child is this program started again, which an emulated program cannot exec.
  if (std::getenv("VAXO_EMULATED") != nullptr) GTEST_SKIP() << "no re-exec under user-mode emulation";
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh child, whose pool is made in the statement
  EXPECT_EXIT(
      {
        struct Late {
          MsgPtr held;
          ~Late() {
            held.reset();  // back to a pool whose owner has gone
            MsgPtr taken = GetMsg();  // taken after the owner has gone
            taken->DataMap["v"] = 1;
            MsgPtr copy = taken->DeepCopy();
          }
        };
        static Late late;  // made before the pool, so destroyed after it
        late.held = GetMsg();
        late.held->CtxMap["k"] = "v";
        MsgPtr idle = GetMsg();  // goes back now and is idle in the pool at exit
        idle.reset();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(MsgTest, ContextGettersNeedTheExactType) {
  MsgPtr m = GetMsg();
  m->CtxMap["n"] = 3;             // an integer
  m->CtxMap["f"] = 2.5;           // a float
  m->CtxMap["s"] = "text";
  m->CtxMap["b"] = true;
  Time ts = Time::UnixMilli(1714557600000);
  m->CtxMap["t"] = ts;

  EXPECT_EQ(m->GetCtxString("n", "def"), "def");
  EXPECT_EQ(m->GetCtxNum("n", -1), -1);  // no conversion from integers
  EXPECT_EQ(m->GetCtxNum("f", -1), 2.5);
  EXPECT_EQ(m->GetCtxString("s", "def"), "text");
  EXPECT_TRUE(m->GetCtxBool("b", false));
  EXPECT_FALSE(m->GetCtxBool("s", false));
  EXPECT_TRUE(m->GetCtxTimestamp("t", Time()) == ts);
  EXPECT_TRUE(m->GetCtxTimestamp("missing", Time()).IsZero());
}

TEST(MsgTest, DeepCopySharesListValuesButNotEntries) {
  MsgPtr src = GetMsg();
  src->Opcode = kOpCommand;
  src->DstID = kDstNotification;
  src->CtxMap["EmailList"] = ValueList{"a@example.com"};
  src->CtxMap["CMD"] = "Send";

  MsgPtr copy = src->DeepCopy();
  ASSERT_NE(copy.get(), src.get());
  EXPECT_TRUE(copy->Created == src->Created);
  EXPECT_EQ(copy->Opcode, kOpCommand);
  EXPECT_EQ(copy->DstID, kDstNotification);

  copy->CtxMap["CMD"] = "Other";  // replacing an entry does not reach the source
  EXPECT_EQ(src->GetCtxString("CMD", ""), "Send");

  copy->CtxMap["EmailList"].IfList()->push_back("b@example.com");  // the list itself is shared
  EXPECT_EQ(src->CtxMap["EmailList"].IfList()->size(), 2u);
}

TEST(MsgTest, PoolIsSafeAcrossThreads) {
  std::atomic<int> checked{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&checked, t] {
      for (int i = 0; i < 2000; ++i) {
        MsgPtr m = GetMsg();
        if (!m->DataMap.empty() || m->Opcode != 0) return;  // a dirty message would be a pool fault
        m->Opcode = kOpData;
        m->DataMap["v"] = t * 10000 + i;
      }
      checked.fetch_add(1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(checked.load(), 8);
}

}  // namespace
}  // namespace vaxo::msg
