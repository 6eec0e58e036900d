/*
 * Takes the LabJack collector through configuring, starting and stopping against the fake device,
 * and checks its messages, refusals, counters, memory log and trace tags. Options builds the
 * options JSON and Collector configures an object with it. After Start, a scheduler tick makes the
 * engine poll the device and publish to queue_, where the test picks up the message and gives it
 * back with PutMsg. The scheduler and the register catalogue are shared state: SetUp prepares them
 * before a collector is configured, and TearDown clears them.
 */
#include "datacollectors/modbusclient/labjack/labjack.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "datacollectors/modbusclient/internal/ljm.h"
#include "datacollectors/modbusclient/internal/test_support.h"
#include "datacollectors/modbusclient/poller/poller_testutil.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::modbusclient::labjack {
namespace {

class LabjackCollectorTest : public testing::ModbusFixture {
 protected:
  void SetUp() override {
    ModbusFixture::SetUp();
    scheduler::Init();
    // A small catalogue, so that the checks do not depend on the build.
    auto map = internal::DecodeLJMCatalogue(R"j({"registers": [
      {"address": 0, "name": "AIN#(0:254)", "type": "FLOAT32", "devices": ["T8", "T7", "T4"]},
      {"address": 600, "name": "TEMPERATURE#(0:7)", "type": "FLOAT32", "devices": ["T8"]}]})j");
    ASSERT_TRUE(map);
    internal::SetLJMCatalogue(std::make_shared<const internal::LJMLookupMap>(std::move(*map)));
  }
  void TearDown() override {
    internal::SetLJMCatalogue(nullptr);
    // The scheduler goes down before the base class drains the queue, since a later tick could
    // start a poll that publishes into it again.
    scheduler::Shutdown();
    ModbusFixture::TearDown();
  }

  // `extra` is pasted as it stands before "operations", so it must be empty or a run of JSON
  // members ending in a comma, such as "duration":1, with the comma included.
  std::string Options(const std::string& extra, const std::string& reg = "AIN0") {
    return fmt::format(R"j({{"host":"127.0.0.1","port":{},"device":"T7","nodeID":"lj1","debug":true,"timeout":0,{})j"
                       R"j("operations":[{{"resultPath":"ain0","opCode":"read","register":"{}"}}]}})j",
                       dev_.Port(), extra, reg);
  }
  std::shared_ptr<LabjackClient> Collector(const std::string& options, base::Status* st = nullptr) {
    return poller::testing::Configured<LabjackClient>(publisher_, 15, "lj", options, st);
  }
  int64_t Counter(std::string_view counter) { return poller::testing::Counter("lj", counter); }
};

TEST_F(LabjackCollectorTest, PollsAndKeepsTheStoredOptions) {
  // AIN0 is a FLOAT32 over two registers, high word first: 0x3FA00000 has exponent 127, so a
  // factor of 1, and fraction 0.25, which gives the 1.25 expected below.
  dev_.SetInput(0, {0x3FA0, 0x0000});
  base::Status st;
  auto c = Collector(Options(R"j("schedulerType":1,"duration":1,"unit":1,)j"), &st);
  ASSERT_TRUE(st) << st.error().Text();
  auto cfg = nlohmann::json::parse(*c->GetConfig());
  EXPECT_EQ(cfg["type"], 15);
  // The stored options stay as the user gave them, with timeout 0 and no address, while the
  // engine's own copy has the default of 5 and the value type found in the catalogue.
  EXPECT_EQ(cfg["controller"]["options"]["timeout"], 0);
  EXPECT_FALSE(cfg["controller"]["options"]["operations"][0].contains("address"));
  EXPECT_EQ(c->Engine()->Config().Timeout, 5);
  EXPECT_EQ(c->Engine()->Config().Operations[0].ValueType, "FLOAT32");

  ASSERT_TRUE(c->Start());
  auto m = queue_->ReceiveFor(base::Duration::Seconds(5));
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->DataMap.at("ain0").AsFloat(), 1.25);
  msg::PutMsg(std::move(*m));
  ASSERT_TRUE(c->Stop());
  EXPECT_FALSE(c->HasJob());
}

TEST_F(LabjackCollectorTest, RefusedConfigurations) {
  base::Status st;
  // The test catalogue lists TEMPERATURE#(0:7) for the T8 alone and the options name a T7, so the
  // engine is refused although the register exists.
  auto c = Collector(Options("", "TEMPERATURE0"), &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Invalid configuration provided: device T7 does not support register TEMPERATURE0");
  EXPECT_EQ(c->Engine(), nullptr);
  EXPECT_TRUE(c->Start());  // starts, polls nothing
  EXPECT_TRUE(c->Stop());

  // NullController catches the first two texts; the last is not JSON and fails in the binding that
  // follows. None of them reaches the engine, so the error carries no cause.
  for (const char* text : {R"j({"controller":null})j", R"j({"controller":{"options":null}})j", "{"}) {
    auto r = c->UpdateConfig("id1", text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), "Invalid configuration provided") << text;
  }

  auto good = Collector(Options(""));
  auto v = good->ValidateConfig(R"j({"controller":{"options":{"host":""}}})j");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "Invalid configuration provided: host is required");
  // The one count comes from ValidateConfig; PollingCollector does not count the refusals of
  // UpdateConfig above.
  EXPECT_EQ(Counter("ErrorInvalidConfiguration"), 1);
  // The empty host went into a copy of the options, so the collector still has its own.
  EXPECT_EQ(nlohmann::json::parse(*good->GetConfig())["controller"]["options"]["host"], "127.0.0.1");
}

TEST_F(LabjackCollectorTest, FailedScheduling) {
  // The scheduler refuses unit 0. Start succeeds all the same, because the refusal is logged and
  // counted rather than returned.
  auto bad = Collector(Options(R"j("schedulerType":1,"duration":10,"unit":0,)j"));
  ASSERT_TRUE(bad->Start());
  EXPECT_FALSE(bad->HasJob());
  EXPECT_EQ(Counter("ErrorScheduling"), 1);
  EXPECT_EQ(poller::testing::FirstLogLine("lj"), "Failed to schedule labjack collector lj");
}

// The collector traces under its own tag, not the plug-in collector's ("custom...").
TEST_F(LabjackCollectorTest, TracesUnderItsOwnTag) {
  std::mutex mu;
  std::vector<std::string> lines;
  rlog::Initialize({});
  rlog::SetDebug(true);
  // Level 5 has to let through all the traces looked for: StartScheduleCmd is written at 5, Start
  // and Stop at 6, StopScheduleCmd at 7.
  rlog::SetDebugLevel(5);
  rlog::SetTraceRecordWriter([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return base::Ok();
  });
  auto good = Collector(Options(R"j("schedulerType":1,"duration":10,"unit":1,)j"));
  ASSERT_TRUE(good->Start());
  ASSERT_TRUE(good->Stop());
  // The StartScheduleCmd trace is written just when scheduling fails, hence this second collector
  // with unit 0.
  auto bad = Collector(Options(R"j("schedulerType":1,"duration":10,"unit":0,)j"));
  ASSERT_TRUE(bad->Start());
  // The writer holds references to mu and lines, so it must be removed before they go out of
  // scope.
  rlog::SetTraceRecordWriter(nullptr);
  rlog::SetDebug(false);
  rlog::SetDebugLevel(7);

  std::lock_guard lock(mu);
  auto traced = [&](std::string_view tag) {
    for (const auto& l : lines) {
      // The separators on both sides make the match exact: labjackclient.Stop is not found in a
      // line tagged labjackclient.StopScheduleCmd.
      if (l.find(std::string(" : ") + std::string(tag) + " : ") != std::string::npos) return true;
    }
    return false;
  };
  for (std::string_view tag : {"labjackclient.Start", "labjackclient.Stop", "labjackclient.StopScheduleCmd",
                               "labjackclient.StartScheduleCmd"}) {
    EXPECT_TRUE(traced(tag)) << tag;
  }
  for (const auto& l : lines) EXPECT_EQ(l.find("custom."), std::string::npos) << l;
}

}  // namespace
}  // namespace vaxo::datacollectors::modbusclient::labjack
