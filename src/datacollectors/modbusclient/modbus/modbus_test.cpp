/*
 * Takes the Modbus collector through configuring, validating, starting and stopping against the
 * fake device. Options builds the options JSON and Collector configures an object named "plc" with
 * it. Once started, a scheduler job runs the engine, whose readings arrive as messages in queue_;
 * the tests receive them there and return them with PutMsg. Counters and memory log are looked up
 * by the collector's name, so collectors made within one test share them. The scheduler has to be
 * initialised before a Start and is shut down after each test.
 */
#include "datacollectors/modbusclient/modbus/modbus.h"

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "datacollectors/modbusclient/internal/test_support.h"
#include "datacollectors/modbusclient/poller/poller_testutil.h"

namespace vaxo::datacollectors::modbusclient::modbus {
namespace {

using testing::Eventually;

class CollectorTest : public testing::ModbusFixture {
 protected:
  void SetUp() override {
    ModbusFixture::SetUp();
    scheduler::Init();
  }
  void TearDown() override {
    // Ticks must end before the base class empties the queue, or a late poll could fill it again.
    scheduler::Shutdown();
    ModbusFixture::TearDown();
  }

  // `extra` lands in the middle of the JSON object, so it must be empty or end in a comma; `op`
  // replaces the operation code, which lets a test provoke a refusal.
  std::string Options(const std::string& extra, const std::string& op = "readHoldingRegisters") {
    return fmt::format(R"({{"connectionType":"tcp","tcpConnectionConfig":{{"host":"127.0.0.1","port":{}}},)"
                       R"("nodeID":"plc1","debug":true,"timeout":0,"interOperationDelay":20,{})"
                       R"("operations":[{{"slaveID":1,"resultPath":"w","opCode":"{}","address":2,"valueType":"word"}}]}})",
                       dev_.Port(), extra, op);
  }
  std::shared_ptr<ModbusClient> Collector(const std::string& options, base::Status* st = nullptr) {
    return poller::testing::Configured<ModbusClient>(publisher_, 14, "plc", options, st);
  }
  int64_t Counter(std::string_view counter) { return poller::testing::Counter("plc", counter); }
};

TEST_F(CollectorTest, PollsOnItsScheduleAndKeepsTheStoredOptions) {
  // Register 2 is the address the operation reads; as a word, 0x0102 is 1 * 256 + 2 = 258, the
  // value expected in the message.
  dev_.SetHolding(2, {0x0102});
  base::Status st;
  auto c = Collector(Options(R"("schedulerType":1,"duration":1,"unit":1,)"), &st);
  ASSERT_TRUE(st) << st.error().Text();
  auto cfg = nlohmann::json::parse(*c->GetConfig());
  EXPECT_EQ(cfg["id"], "id1");
  EXPECT_EQ(cfg["type"], 14);
  EXPECT_EQ(cfg["controller"]["dcName"], "plc");
  // The zero timeout is stored and read back unchanged, while the engine replaces it with 5 in its
  // own copy.
  EXPECT_EQ(cfg["controller"]["options"]["timeout"], 0);
  EXPECT_EQ(cfg["controller"]["options"]["interOperationDelay"], 20);
  EXPECT_EQ(c->Engine()->Config().Timeout, 5);
  EXPECT_EQ(Counter("ErrorStartingModbus"), 0);

  ASSERT_TRUE(c->Start());
  EXPECT_TRUE(c->HasJob());
  auto m = queue_->ReceiveFor(base::Duration::Seconds(5));
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->DataMap.at("w").AsFloat(), 258);
  msg::PutMsg(std::move(*m));

  // A running collector keeps polling with the engine of its start.
  std::weak_ptr<internal::ModbusClient> old = c->Engine();
  // The text names just the node, so the other options stay and a new engine is built. The old one
  // is watched through a weak pointer, because a shared one would keep it alive and spoil the
  // check at the end.
  ASSERT_TRUE(c->UpdateConfig("id1", R"({"controller":{"options":{"nodeID":"plc2"}}})"));
  EXPECT_NE(c->Engine(), old.lock());
  m = queue_->ReceiveFor(base::Duration::Seconds(5));
  ASSERT_TRUE(m);
  // The job captured the engine at Start, so messages still carry plc1 although the collector now
  // holds an engine for plc2.
  EXPECT_EQ((*m)->GetCtxString(msg::kCtxDeviceID, ""), "plc1");
  msg::PutMsg(std::move(*m));

  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->Stop());
  // StopController sleeps for one second after removing the job, to let a tick already under way
  // finish.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_FALSE(c->HasJob());
  // Neither the collector nor a job holds the replaced engine: it is gone with its worker.
  EXPECT_TRUE(Eventually([&] { return old.expired(); }));
}

TEST_F(CollectorTest, RefusedConfigurations) {
  base::Status st;
  auto c = Collector(Options("", "readCoil"), &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Invalid configuration provided: invalid operation code: readCoil");
  // InvalidConfig borrows the text of ErrInvalidConfig but wraps the cause, so the error is not
  // recognised as ErrInvalidConfig itself.
  EXPECT_FALSE(st.error().Is(ErrInvalidConfig));
  EXPECT_EQ(c->Engine(), nullptr);
  // Without an engine it still starts, and polls nothing.
  EXPECT_TRUE(c->Start());
  EXPECT_TRUE(c->Stop());

  // Null parts, broken JSON and a timeout of the wrong type fail before the options are checked,
  // so both methods return the bare text with no cause.
  for (const char* text : {R"({"controller":null})", R"({"controller":{"options":null}})", "{",
                           R"({"controller":{"options":{"timeout":"x"}}})"}) {
    auto r = c->UpdateConfig("id1", text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), "Invalid configuration provided") << text;
    auto v = c->ValidateConfig(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().Text(), "Invalid configuration provided") << text;
  }
}

TEST_F(CollectorTest, ValidateConfigChecksACopy) {
  auto c = Collector(Options(R"("schedulerType":1,"duration":10,"unit":1,)"));
  ASSERT_NE(c->Engine(), nullptr);
  // The empty array replaces the operations in the candidate, which then fails the check; the
  // collector's own list keeps its one entry, as asserted below.
  auto v = c->ValidateConfig(R"({"controller":{"options":{"operations":[]}}})");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "Invalid configuration provided: atleast one operation must be provided");
  EXPECT_EQ(nlohmann::json::parse(*c->GetConfig())["controller"]["options"]["operations"].size(), 1u);
  EXPECT_EQ(Counter("ErrorInvalidConfiguration"), 1);
  auto buf = nlohmann::json::parse(*memlogger::Default()->GetBuffer("Data Collectors/plc"));
  ASSERT_EQ(buf.size(), 1u);
  EXPECT_EQ(buf[0]["msg"], "validating configuraation failed - atleast one operation must be provided");
  // Members the candidate lacks come from the collector: changing the node alone passes.
  EXPECT_TRUE(c->ValidateConfig(R"({"controller":{"options":{"nodeID":"x"}}})"));
}

TEST_F(CollectorTest, StartFailuresAndSchedules) {
  auto off = Collector(Options(R"("unit":1,"duration":1,)"));
  // The status is checked before any scheduling, so a disabled collector returns an error and
  // registers no job.
  off->Status(false);
  auto st = off->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Controller is disabled");

  // A schedule the scheduler refuses: the collector runs but never polls.
  auto bad = Collector(Options(R"("schedulerType":1,"duration":10,"unit":0,)"));
  ASSERT_TRUE(bad->Start());
  EXPECT_FALSE(bad->HasJob());
  EXPECT_EQ(Counter("ErrorScheduling"), 1);
  EXPECT_EQ(poller::testing::FirstLogLine("plc"), "Error occurred while scheduling modbus client operations");

  // Scheduler type 4 becomes frequency type 2, which goes with the time in "at"; other values
  // become frequency type 1.
  auto daily = Collector(Options(R"("schedulerType":4,"at":"07:30",)"));
  ASSERT_TRUE(daily->Start());
  EXPECT_TRUE(daily->HasJob());
  // The one job is the daily collector's: the first collector never got as far as scheduling and
  // the second was refused.
  EXPECT_EQ(scheduler::JobCount(), 1u);
}

}  // namespace
}  // namespace vaxo::datacollectors::modbusclient::modbus
