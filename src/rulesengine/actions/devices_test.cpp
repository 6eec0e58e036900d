// The Modbus and LabJack action objects: what a firing adds to its context, the condition paths they
// guard, the data message they hand on, their failure texts and how they give way to a stop. The device
// is a Modbus TCP server on loopback.
#include "rulesengine/actions/devices.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "datacollectors/modbusclient/registers/ljm.h"
#include "platform/modbus/fake_device.h"
#include "rulesengine/actions/kinds.h"
#include "rulesengine/engine_test_support.h"

namespace vaxo::rulesengine::testing {
namespace {

using namespace ::vaxo::rulesengine::actions;

namespace mr = datacollectors::modbusclient::registers;
using platform::modbus::testing::FakeDevice;

// Actions are made through the real table of kinds and run against a rule store, a fake cache and
// a loopback device. What they publish passes through the hand-off task into sink, where the tests
// pick it up with Next.
class DeviceActions : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before the hand-off starts.
    if (HasFatalFailure()) return;
    StartHandOff(queues, sink, this);
    auto map = mr::DecodeLJMCatalogue(R"j({"registers": [
      {"address": 0, "name": "AIN#(0:254)", "type": "FLOAT32", "devices": ["T7"]},
      {"address": 500, "name": "DAC#(0:1)", "type": "FLOAT32", "devices": ["T7"]}]})j");
    ASSERT_TRUE(map);
    // The catalogue is set through a free function and not held by the fixture, so TearDown clears
    // it again. The LabJack test needs it for AIN0, which falls under the first entry.
    mr::SetLJMCatalogue(std::make_shared<const mr::LJMLookupMap>(std::move(*map)));
  }
  void AddKinds() override {
    // Put into deps before the kinds are registered, so that the actions read the same cache_ that
    // the firings are built on.
    deps.cache = &cache_;
    UseKinds(Kinds());
  }
  void TearDown() override {
    mr::SetLJMCatalogue(nullptr);
    // The hand-off is stopped before the sink is drained; otherwise a late message could arrive
    // after the loop has found it empty.
    StopHandOff(queues, this);
    while (sink.TryReceive()) {
    }
    StoreFixture::TearDown();
  }

  // Options that are refused mark the test as failed and give a null pointer. The error text is
  // evaluated only in that case, because the macro streams its message only on failure.
  std::shared_ptr<ActionFunc> Make(int64_t kind, const std::string& options) {
    ActionCacheEntry entry;
    auto a = NewAction(kinds, deps, kind, options, entry);
    EXPECT_TRUE(a) << a.error().Text();
    return a.value_or(nullptr);
  }

  // The text in extra lands after the operations, so it must begin with a comma. It may repeat a
  // key set above, and the tests that do so rely on the later value winning. Doubled braces are
  // literal braces for fmt.
  std::string Modbus(const std::string& ops, const std::string& extra = "") {
    return fmt::format(
        R"j({{"connectionType":"tcp","tcpConnectionConfig":{{"host":"127.0.0.1","port":{}}},"timeout":2,)j"
        R"j("nodeID":"plc1","interOperationDelay":1,"skipErroredOperations":true,"operations":[{}]{}}})j",
        dev.Port(), ops, extra);
  }

  // A firing of `rule` by a message of pump1 carrying temp.
  std::shared_ptr<dcParameters> Firing(double temp) {
    auto p = std::make_shared<dcParameters>(&cache_);
    p->SetContext(kKeyTargetID, base::Value("pump1"));
    p->SetContext("/pump1/temp", base::Value(temp));
    p->SetContext("temp", base::Value(temp));
    return p;
  }

  // The next data message handed on, within a bound.
  msg::MsgPtr Next() {
    // Stays null if nothing arrives in time, so callers check it before use. They also give the
    // message back with PutMsg.
    msg::MsgPtr next;
    (void)Eventually([&] {
      if (auto m = sink.TryReceive()) next = std::move(*m);
      return next != nullptr;
    });
    return next;
  }

  FakeCache cache_;
  FakeDevice dev;
  MsgChan sink{16};
};

TEST_F(DeviceActions, ModbusRunFillsWritesGuardsAndPublishes) {
  const std::string rule = MustAddTrigger(Trigger("hot", "[/pump1/temp] > 50"));
  // The two words form the 32-bit float 0x41480000, high word first, which is 12.5. The pressure
  // read below expects this value.
  dev.SetHolding(0, {0x4148, 0x0000});
  cache_.Put("plc1", "mode", 7.0);     // a write without expression takes the node's cached value
  cache_.Put("plc1", "setpoint", 1.0);  // unless the firing carries the bare name
  auto a = Make(kKindModbusClient, Modbus(
      R"j({"slaveID":1,"resultPath":"temp","opCode":"writeRegisters","address":10,"valueType":"word"},)j"
      R"j({"slaveID":1,"resultPath":"mode","opCode":"writeRegisters","address":11,"valueType":"word"},)j"
      R"j({"slaveID":1,"resultPath":"gone","opCode":"writeRegisters","address":12,"valueType":"word"},)j"
      R"j({"slaveID":1,"resultPath":"pressure","opCode":"readHoldingRegisters","address":0,"valueType":"float"},)j"
      R"j({"slaveID":1,"resultPath":"temp","opCode":"readHoldingRegisters","address":0,"valueType":"float"})j"));
  ASSERT_NE(a, nullptr);
  auto firing = Firing(60);
  ActionCacheEntry entry;
  entry.Name = "pump-plc";
  ASSERT_TRUE(a->Run(rule, entry, *firing));

  EXPECT_EQ(dev.Holding(10), 60);  // the message's temp, not /plc1/temp
  EXPECT_EQ(dev.Holding(11), 7);
  EXPECT_EQ(firing->GetContextKey("mode"), base::Value(7.0));
  // The name is in neither the firing nor the cache, so the run adds it as null. The key must
  // exist, which is checked apart from its value.
  ASSERT_TRUE(firing->GetContextKey("gone"));
  EXPECT_TRUE(firing->GetContextKey("gone")->IsNull());

  // The hand-off runs in its own task, so the message may arrive only after Run has returned.
  msg::MsgPtr m = Next();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Opcode, msg::kOpData);
  EXPECT_EQ(m->SrcID, 10);
  EXPECT_EQ(m->DstID, 10);
  EXPECT_EQ(m->GetCtxString(msg::kCtxDeviceID, ""), "plc1");
  EXPECT_EQ(m->GetCtxString(msg::kCtxDataCollectorName, ""), "internal");
  EXPECT_EQ(m->CtxMap.at(std::string(msg::kCtxIsUpdateDataToCache)), base::Value(true));
  EXPECT_EQ(m->CtxMap.at(std::string(msg::kCtxIsValidRespCh)), base::Value(false));
  EXPECT_EQ(m->CtxMap.at(std::string(msg::kCtxLength)), base::Value(int64_t{0}));
  // The read of temp was refused (the rule's own metric); the final pass gives the firing's temp.
  EXPECT_EQ(m->DataMap.size(), 2u);  // only reads are published
  EXPECT_EQ(m->DataMap.at("pressure"), base::Value(12.5));
  EXPECT_EQ(m->DataMap.at("temp"), base::Value(60.0));
  msg::PutMsg(std::move(m));
}

TEST_F(DeviceActions, ScheduledRuleGuardsNothingAndFailuresReturnTheirTexts) {
  const std::string ops =
      R"j({"slaveID":1,"resultPath":"temp","opCode":"readHoldingRegisters","address":0,"valueType":"float"})j";
  dev.SetHolding(0, {0x4148, 0x0000});
  TriggerRecT t = Trigger("nightly", "[/pump1/temp] > 50");
  // Both rules have the same condition and differ only in being scheduled, so the different
  // outcomes below come from the guard on condition paths alone.
  t.IsSchedule = true;
  t.SchedulerConfig = {1, "", 1, 1};
  const std::string scheduled = MustAddTrigger(t);
  const std::string hot = MustAddTrigger(Trigger("hot", "[/pump1/temp] > 50"));

  // With skipping turned off, a refused read ends the run with an error. With the default of
  // Modbus() the run would go on, as in the test above.
  auto strict = Make(kKindModbusClient, Modbus(ops, R"j(,"skipErroredOperations":false)j"));
  ActionCacheEntry entry;
  entry.Name = "reader";
  // Nothing in this context or in the cache holds temp, so the 12.5 published below must have come
  // from the device.
  auto empty = std::make_shared<dcParameters>(&cache_);
  ASSERT_TRUE(strict->Run(scheduled, entry, *empty));
  msg::MsgPtr m = Next();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->DataMap.at("temp"), base::Value(12.5));
  msg::PutMsg(std::move(m));

  auto st = strict->Run(hot, entry, *Firing(60));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "Error in performing Modbus operation: invalid Modbus read operation code for register temp, "
            "readHoldingRegisters: loop detected");

  // The LabJack action returns the engine's error as it is.
  auto lj = Make(kKindLabJackClient,
                 fmt::format(R"j({{"host":"127.0.0.1","port":{},"device":"T7","nodeID":"pump1","interOperationDelay":1,)j"
                             R"j("operations":[{{"resultPath":"temp","opCode":"read","register":"AIN0"}}]}})j",
                             dev.Port()));
  st = lj->Run(hot, entry, *Firing(60));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "invalid LabJack read operation code for register temp, read: loop detected: register is part of trigger "
            "condition");
  // The message of the scheduled run was already taken by Next, so an empty sink shows that
  // neither failed run handed anything on.
  EXPECT_EQ(sink.Len(), 0u);

  // Options that do not load refuse the action with their own text.
  ActionCacheEntry bad;
  // NewAction is called directly because Make would report the expected refusal as a test failure.
  EXPECT_EQ(NewAction(kinds, deps, kKindModbusClient, R"j({"connectionType":"TCP"})j", bad).error().Text(),
            "invalid connection type: TCP");
  EXPECT_EQ(NewAction(kinds, deps, kKindLabJackClient, R"j({"host":"h","port":1,"device":"t7"})j", bad).error().Text(),
            "invalid device: t7");
}

TEST_F(DeviceActions, ARunGivesWayWhenItsWorkerStops) {
  // The delay given as extra replaces the 1 set by Modbus() and is long enough that the run can
  // end within the test's bound only through the stop.
  auto a = Make(kKindModbusClient,
                Modbus(R"j({"slaveID":1,"resultPath":"v","opCode":"readHoldingRegisters","address":0,"valueType":"word"})j",
                       R"j(,"interOperationDelay":600000)j"));
  std::atomic<bool> done{false};
  base::Status result = base::Ok();
  platform::chan::Task worker = platform::chan::Task::Start("test-worker", [&](std::stop_token stop) {
    // Makes this worker's token the one that ActionStopToken returns during the run. It is opened
    // on the worker's thread, before Run asks for the token.
    ActionStopScope scope(stop);
    ActionCacheEntry entry;
    auto firing = Firing(1);
    result = a->Run("", entry, *firing);
    // Set last: the test thread reads result only after it has seen this flag, and the atomic
    // store orders the plain write before it.
    done = true;
  });
  // Waiting for the connection makes sure that the stop meets a run in progress and not one that
  // has yet to begin.
  ASSERT_TRUE(Eventually([&] { return dev.Connections() == 1; }));
  worker.RequestStop();
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "Error in performing Modbus operation: context canceled");
  // A stopped run must also let go of its connection, and the device may notice the close a little
  // later.
  EXPECT_TRUE(Eventually([&] { return dev.Closed() == 1; }));
}

}  // namespace
}  // namespace vaxo::rulesengine::testing
