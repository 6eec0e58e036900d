/*
 * Checks the virtual sensor in three layers: CSV parsing and value conversion as plain functions,
 * the replay task on a fake clock, and the configuration JSON of a sensor that is never started.
 * The replay tests build a sensor with Sensor(), read published rows with Next() and move time
 * with Tick(). Rows pass through the test data path's publisher into queue_, so the tests see
 * messages as they leave the normaliser.
 */
#include "datacollectors/vsensor/vsensor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>

#include "datacollectors/processor/test_datapath.h"
#include "flags/flags.h"
#include "platform/json/codec.h"
#include "platform/testing/tempdir.h"

namespace vaxo::datacollectors::vsensor {
namespace {

namespace base = platform::base;
namespace chan = platform::chan;

TEST(ParseCSVTest, Table) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<Field> fields;
    std::vector<std::string> rows;
    const char* error;  // nullptr when it parses
  };
  // In the first case "x" is refused by the number column and "false" is kept, hence ",false".
  // Where each value is refused, the row shrinks to "," and is dropped, which leaves no rows and
  // gives the format error.
  const Case cases[] = {
      {"typed columns, a value blanked", "n:temp;ty:number,n:on;ty:bool\n21.5,true\nx,false\n",
       {{"temp", "number"}, {"on", "bool"}}, {"21.5,true", ",false"}, nullptr},
      {"plain names, inferred", "a,b\n1,x\n", {{"a", ""}, {"b", ""}}, {"1,x"}, nullptr},
      {"last colon, further parts ignored", "x:y:name;k:ty:number;z:1\n5\n", {{"name", "number"}}, {"5"}, nullptr},
      {"timestamp never counts", "t;ty:timestamp,v\n2024,1\n", {{"t", "timestamp"}, {"v", ""}}, {",1"}, nullptr},
      {"quoted comma kept for replay to skip", "a,b\n\"1,2\",3\n", {{"a", ""}, {"b", ""}}, {"1,2,3"}, nullptr},
      {"blank lines and surrounding space", "\n  v\n\n7\n  \n", {{"v", ""}}, {"7"}, nullptr},
      {"empty text", "  \n", {}, {}, "Decoder format not set"},
      {"ragged row", "a,b\n1\n", {}, {}, "Decoder format not set"},
      {"bare quote", "a\"b,c\n1,2\n", {}, {}, "Decoder format not set"},
      {"every row blanked", "a;ty:number,b;ty:bool\nx,y\n,\n", {}, {}, "Invalid decoder format"},
      {"header only", "a,b\n", {}, {}, "Invalid decoder format"},
  };
  for (const Case& c : cases) {
    auto t = ParseCSV(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(t) << c.name;
      EXPECT_EQ(t.error().Text(), c.error) << c.name;
      // A failed parse holds no table, so the checks below must not run.
      continue;
    }
    ASSERT_TRUE(t) << c.name << ": " << t.error().Text();
    EXPECT_EQ(t->fields, c.fields) << c.name;
    EXPECT_EQ(t->rows, c.rows) << c.name;
  }
}

TEST(ConvertTest, Types) {
  EXPECT_EQ(Convert("number", "1e3")->AsFloat(), 1000.0);
  EXPECT_FALSE(Convert("number", "x"));
  EXPECT_FALSE(Convert("number", " 1"));  // values are not trimmed
  EXPECT_EQ(Convert("bool", "T")->AsBool(), true);
  EXPECT_FALSE(Convert("bool", "yes"));
  EXPECT_EQ(Convert("string", "1")->AsString(), "1");
  EXPECT_FALSE(Convert("timestamp", "2024-01-01"));
  // With no type a number is tried before a bool, so "1" comes back as 1.0 and not as true.
  EXPECT_EQ(Convert("", "1")->AsFloat(), 1.0);
  // An unknown type name is inferred too; "false" is no number, so the bool attempt takes it.
  EXPECT_EQ(Convert("other", "false")->AsBool(), false);
  EXPECT_EQ(Convert("", "abc")->AsString(), "abc");
}

// Gives each replay test its own fake clock, data path and queue, so rows move on only when the
// test advances time.
class ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    flags::Get().AppDir = dir_;
    clock_ = std::make_shared<chan::FakeClock>();
    path_ = std::make_unique<datacollectors::processor::testing::TestDataPath>(nullptr, clock_);
    // Room for more rows than a test here sends, so the replay does not wait for the reader.
    queue_ = std::make_shared<MsgChan>(16);
  }
  void TearDown() override {
    while (queue_->TryReceive()) {
    }
  }

  // `options` is the text of a JSON object, spliced into a full configuration body. The publisher
  // is bound to queue_ as it stands now, so a test that wants another queue must replace it before
  // this call.
  std::shared_ptr<VSENSOR> Sensor(const std::string& options) {
    auto v = std::make_shared<VSENSOR>(CollectorDeps{.publisher = path_->PublisherOn(queue_)}, *clock_);
    v->Init(9);
    v->SetName("vs");
    EXPECT_TRUE(v->UpdateConfig("", R"({"controller":{"options":)" + options + "}}"));
    return v;
  }

  // The value of "v" in the next message; NaN when none arrives.
  double Next() {
    auto m = queue_->ReceiveFor(base::Duration::Seconds(5));
    // NaN equals nothing, so a caller's EXPECT_EQ fails when no message arrives, instead of an
    // empty result being read.
    if (!m) return std::nan("");
    double v = (*m)->DataMap.at("v").AsFloat();
    last_src_ = (*m)->SrcID;
    last_dst_ = (*m)->DstID;
    last_name_ = (*m)->GetCtxString(msg::kCtxDataCollectorName, "");
    last_device_ = (*m)->GetCtxString(msg::kCtxDeviceID, "");
    // The message is given back here, so the fields are copied out before this point.
    msg::PutMsg(std::move(*m));
    return v;
  }

  void Tick(int seconds) {
    // Waits until the replay task is waiting on the clock, so the advance releases that wait. A
    // failed ASSERT leaves only Tick, not the test that called it.
    ASSERT_TRUE(clock_->AwaitWaiters(1, base::Duration::Seconds(5)));
    clock_->Advance(base::Duration::Seconds(seconds));
  }

  // Must stay above dir_, whose initialiser reads it.
  platform::testing::TempDir tmp_{"vsensor"};
  std::string dir_ = tmp_.Path();
  std::shared_ptr<chan::FakeClock> clock_;
  std::shared_ptr<MsgChan> queue_;
  // The device registry (on the fake clock) and the normaliser the readings go through.
  std::unique_ptr<datacollectors::processor::testing::TestDataPath> path_;
  int last_src_ = 0, last_dst_ = 0;
  std::string last_name_, last_device_;
};

// Three rows at 2 s each: 1 goes out at the start, 2 and 3 after one tick each, and the third tick
// wraps the index from 2 back to 0.
TEST_F(ReplayTest, RowsInTurnAndAgainAfterARestart) {
  auto v = Sensor(R"({"devID":"dev","sampleRate":2,"csvData":"v\n1\n2\n3\n"})");
  ASSERT_TRUE(v->Start());
  EXPECT_EQ(Next(), 1);  // at once
  // The numbers behind kSrcSimulator and kDstDataPath, which sendRow sets; literals make a change
  // of either constant show up.
  EXPECT_EQ(last_src_, 15);
  EXPECT_EQ(last_dst_, 10);
  EXPECT_EQ(last_name_, "vs");
  EXPECT_EQ(last_device_, "dev");
  Tick(2);
  EXPECT_EQ(Next(), 2);
  Tick(2);
  EXPECT_EQ(Next(), 3);
  v->SetName("renamed");  // applies from the next row on
  Tick(2);
  EXPECT_EQ(Next(), 1);
  EXPECT_EQ(last_name_, "renamed");
  ASSERT_TRUE(v->Stop());
  EXPECT_FALSE(v->GetStatus());
  ASSERT_TRUE(v->Start());
  // Had the index outlived the stop, this would be 2.
  EXPECT_EQ(Next(), 1);
  ASSERT_TRUE(v->Stop());
}

TEST_F(ReplayTest, StopDoesNotWaitOnAFullQueue) {
  // With no capacity and no receiver the send cannot finish, so Stop returns only if its stop
  // request ends that send.
  queue_ = std::make_shared<MsgChan>(0);  // nobody takes the message
  auto v = Sensor(R"({"devID":"dev","sampleRate":1,"csvData":"v\n1\n"})");
  ASSERT_TRUE(v->Start());
  ASSERT_TRUE(v->Stop());
}

TEST_F(ReplayTest, StartFailures) {
  struct Case {
    const char* options;
    const char* error;
  };
  // The CSV text is checked before the rate, so the last case needs a valid table to reach the
  // rate error.
  const Case cases[] = {
      {R"({"devID":"d","sampleRate":1,"csvData":""})", "Decoder format not set"},
      {R"({"devID":"d","sampleRate":1,"csvData":"a;ty:number\nx\n"})", "Invalid decoder format"},
      {R"({"devID":"d","sampleRate":0,"csvData":"v\n1\n"})", "Invalid sample rate, it must be at least 1 second"},
  };
  for (const Case& c : cases) {
    auto v = Sensor(c.options);
    auto st = v->Start();
    ASSERT_FALSE(st) << c.options;
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_TRUE(v->GetStatus());  // until the manager resets it
    EXPECT_TRUE(v->Stop());       // not running: nothing to stop
  }
}

TEST(VSensorTest, ConfigShapeAndStubs) {
  VSENSOR v;
  v.Init(9);
  auto doc = platform::json::Decode(*v.GetConfig());
  ASSERT_TRUE(doc);
  const auto& m = *doc->IfMap();
  EXPECT_EQ(m.at("id").AsString().size(), 20u);
  EXPECT_EQ(m.at("name").AsString(), "");
  EXPECT_FALSE(m.at("isEnabled").AsBool());
  EXPECT_EQ(m.at("type").AsFloat(), 9);
  EXPECT_NE(m.at("controller").IfMap(), nullptr);
  EXPECT_EQ(*v.GetTarget("t1"), "t1");
  EXPECT_TRUE(v.ListTargets()->empty());
  EXPECT_EQ(CapabilityOf<CommandCapability>(v), nullptr);
  ASSERT_TRUE(v.UpdateConfig("", R"({"controller":{"options":{"devID":"d","sampleRate":10,"csvData":"a\n1"}}})"));
  // Compares the whole text, which pins the member order in WriteController. The id is spliced in
  // from the sensor itself.
  EXPECT_EQ(*v.GetConfig(), R"({"id":")" + v.GetID() +
                                R"(","name":"","isEnabled":false,"type":9,"controller":{"status":false,"dcName":"","options":{"devID":"d","sampleRate":10,"csvData":"a\n1"}}})");
  // A number given as a string is refused, not converted.
  EXPECT_EQ(v.UpdateConfig("", R"({"controller":{"options":{"sampleRate":"10"}}})").error().Text(),
            "Invalid configuration provided");
}

}  // namespace
}  // namespace vaxo::datacollectors::vsensor
