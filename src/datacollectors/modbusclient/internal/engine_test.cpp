#include "datacollectors/modbusclient/internal/engine.h"

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "datacollectors/modbusclient/internal/test_support.h"
#include "datainspector/inspector.h"

namespace vaxo::datacollectors::modbusclient::internal {
namespace {

namespace chan = platform::chan;
using platform::modbus::testing::FakeDevice;

using testing::Eventually;

class EngineTest : public testing::ModbusFixture {
 protected:
  void SetUp() override {
    ModbusFixture::SetUp();
    datainspector::Default().SetEnabled(false);
  }
  void TearDown() override {
    datainspector::Default().SetEnabled(false);
    ModbusFixture::TearDown();
  }

  std::string Options(const std::string& ops, bool skip, int delay = 0) {
    return fmt::format(R"({{"connectionType":"tcp","tcpConnectionConfig":{{"host":"127.0.0.1","port":{}}},)"
                       R"("nodeID":"plc1","debug":true,"interOperationDelay":{},"skipErroredOperations":{},)"
                       R"("operations":[{}]}})",
                       dev_.Port(), delay, skip ? "true" : "false", ops);
  }
  std::shared_ptr<ModbusClient> Engine(const std::string& options) {
    auto e = NewModbusClientAction(&ctx_, "plc", options, {publisher_, cache_});
    EXPECT_TRUE(e) << e.error().Text();
    return e ? *e : nullptr;
  }
  // Runs one poll and returns the data of the message it published, or nothing.
  std::optional<std::map<std::string, double>> Poll(ModbusClient& e) {
    return PollOnce(e, [this](const msg::Msg& m) {
      last_src_ = m.SrcID;
      last_dst_ = m.DstID;
      last_device_ = m.GetCtxString(msg::kCtxDeviceID, "");
      last_has_name_ = m.CtxMap.contains(msg::kCtxDataCollectorName);
    });
  }
  int64_t Counter(std::string_view name) { return CounterOf("plc", name); }
  std::vector<std::string> MemLog() { return MemLogOf("plc"); }

  chan::Context ctx_;
  int last_src_ = 0, last_dst_ = 0;
  std::string last_device_;
  bool last_has_name_ = true;
};

std::string Op(const std::string& path, const std::string& op, int address, const std::string& type,
               const std::string& extra = "") {
  return fmt::format(R"({{"slaveID":1,"resultPath":"{}","opCode":"{}","address":{},"valueType":"{}"{}}})", path, op,
                     address, type, extra);
}

TEST_F(EngineTest, ReadsDecodesAndWrites) {
  dev_.SetHolding(0, {0x4120, 0x0000});  // float 10
  dev_.SetHolding(2, {0x0102});          // word 258
  dev_.SetHolding(3, {0xFFFF});          // short -1
  dev_.SetHolding(4, {0x0C22});          // bcd 1234
  dev_.SetHolding(5, {0x0000, 0x2041});  // little-endian float 10
  dev_.SetHolding(7, {0x0102});          // 258 / 7 = 36.857...
  cache_->Set("/plc1/setpoint", 42.0);
  cache_->Set("/plc1/coils", 5.0);
  const std::string ops = Op("f", "readHoldingRegisters", 0, "float") + "," +
                          Op("w", "readHoldingRegisters", 2, "word") + "," +
                          Op("s", "readHoldingRegisters", 3, "short") + "," +
                          Op("b", "readHoldingRegisters", 4, "bcd") + "," +
                          Op("lf", "readHoldingRegisters", 5, "float", R"(,"isLittleEndian":true)") + "," +
                          Op("count", "readHoldingRegisters", 7, "word",
                             R"(,"valueExpr":"count / 7","isPrecision":true,"precision":2)") + "," +
                          Op("setpoint", "writeRegisters", 10, "word") + "," +
                          Op("setpoint", "writeRegisters", 11, "dword", R"(,"isLittleEndian":true)") + "," +
                          Op("coils", "writeCoils", 20, "word") + "," +
                          Op("twice", "readHoldingRegisters", 2, "word", R"(,"valueExpr":"setpoint * 2 + w")");
  auto e = Engine(Options(ops, false));
  auto data = Poll(*e);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, (std::map<std::string, double>{
                       {"f", 10}, {"w", 258}, {"s", -1}, {"b", 1234}, {"lf", 10}, {"count", 36.85}, {"twice", 342}}));
  EXPECT_EQ(last_src_, 17);
  EXPECT_EQ(last_dst_, 10);
  EXPECT_EQ(last_device_, "plc1");
  EXPECT_FALSE(last_has_name_);
  EXPECT_EQ(dev_.Holding(10), 42);
  // Little-endian reverses all four bytes: 2A 00 00 00 over two registers.
  EXPECT_EQ(dev_.Holding(11), 0x2A00);
  EXPECT_EQ(dev_.Holding(12), 0x0000);
  // A "word" is one coil, which takes the value's lowest bit (5: on), not the first byte sent (0).
  EXPECT_TRUE(dev_.Coil(20));
  EXPECT_FALSE(dev_.Coil(22));
  EXPECT_EQ(dev_.Connections(), 1);
}

TEST_F(EngineTest, AWriteWithoutACachedValueIsPassedOver) {
  auto e = Engine(Options(Op("setpoint", "writeRegisters", 10, "word"), false));
  auto data = Poll(*e);
  ASSERT_TRUE(data);  // a message with no data entries
  EXPECT_TRUE(data->empty());
  EXPECT_EQ(dev_.Requests(), 0);
  EXPECT_TRUE(MemLog().empty());
}

// One row per failure of the poll: what a poll in skip mode and in abort mode publishes, and which
// counter it adds to.
struct FailureRow {
  std::string name;
  std::string failing_op;     // the operation that fails, placed between two good reads
  double cached;              // the cached value of "out" (NaN: none)
  std::string counter;        // "" when none
  bool skip_publishes;        // skip mode publishes the two good reads
  bool abort_publishes;       // abort mode does too
  std::string memlog_prefix;  // "" when nothing is written
};

TEST_F(EngineTest, FailureRowsInSkipAndAbortMode) {
  dev_.FailAddress(50);
  dev_.SetHolding(60, {0x7FC0, 0x0000});  // a NaN float
  dev_.SetHolding(2, {0x0102});
  const double none = std::nan("");
  const std::vector<FailureRow> rows = {
      {"read request fails", Op("bad", "readHoldingRegisters", 50, "word"), none, "", true, false, ""},
      {"reply too short", Op("bad", "readCoils", 0, "word"), none, "ErrorReadingModbusRegister", false, false,
       "invalid data length"},
      {"write expression fails", Op("out", "writeRegisters", 10, "word", R"(,"valueExpr":"out.x")"), 5,
       "ErrorExprModbusWriteRegister", true, false, "failed to execute value expression: "},
      {"value cannot be encoded", Op("out", "writeRegisters", 10, "word"), -5, "ErrorWritingModbusRegister", true,
       false, "failed to encode value for write register out: invalid value type"},
      {"write request fails", Op("out", "writeRegisters", 50, "word"), 5, "ErrorWritingModbusRegister", true, true,
       "failed to execute write operation for device plc1: Illegal data address"},
      {"read expression fails", Op("bad", "readHoldingRegisters", 2, "word", R"(,"valueExpr":"bad.x")"), none,
       "ErrorExprModbusReadRegister", true, true, "failed to execute value expression: "},
      {"NaN float", Op("bad", "readHoldingRegisters", 60, "float"), none, "ErrorExprModbusReadRegister", true, false,
       "failed to execute value expression  in bad: invalid value from expression NaN for device plc1"},
  };
  for (const auto& row : rows) {
    for (bool skip : {true, false}) {
      SCOPED_TRACE(row.name + (skip ? " (skip)" : " (abort)"));
      memlogger::Reset(dir_);
      memlogger::NewCounter(memlogger::CollectorSignature("plc"), row.counter.empty() ? "none" : row.counter, "t");
      cache_ = std::make_shared<datacache::DataCache>(nullptr);
      if (!std::isnan(row.cached)) cache_->Set("/plc1/out", row.cached);
      datainspector::Default().SetEnabled(true);
      datainspector::Default().Clear();
      const std::string ops = Op("a", "readHoldingRegisters", 2, "word") + "," + row.failing_op + "," +
                              Op("z", "readHoldingRegisters", 2, "word");
      auto e = Engine(Options(ops, skip));
      auto data = Poll(*e);
      const bool publishes = skip ? row.skip_publishes : row.abort_publishes;
      ASSERT_EQ(data.has_value(), publishes);
      if (publishes) {
        EXPECT_EQ(data->at("a"), 258);
        EXPECT_EQ(data->at("z"), 258);
        EXPECT_FALSE(data->contains("bad"));
      }
      if (!row.counter.empty()) {
        EXPECT_EQ(Counter(row.counter), 1);
      }
      auto log = MemLog();
      if (row.memlog_prefix.empty()) {
        EXPECT_TRUE(log.empty());
      } else {
        ASSERT_EQ(log.size(), 1u);
        EXPECT_TRUE(log[0].starts_with(row.memlog_prefix)) << log[0];
      }
      // The skipped-operations warning goes on the capture of a read that failed in skip mode.
      if (row.name == "read request fails" && skip) {
        auto list = datainspector::Default().List();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].Status, "warning");
        EXPECT_TRUE(list[0].Message.starts_with("1 register operation(s) skipped this poll: bad: read failed: "
                                                "Illegal data address. The values above"))
            << list[0].Message;
        EXPECT_EQ(list[0].Label, fmt::format("poll <- tcp 127.0.0.1:{}", dev_.Port()));
        auto ev = datainspector::Default().Get(list[0].ID);
        ASSERT_TRUE(ev);
        EXPECT_EQ(std::string(ev->RawPayload->begin(), ev->RawPayload->end()), R"({"a":"0102","z":"0102"})");
      }
    }
  }
}

TEST_F(EngineTest, OnlyFailedReadsInSkipModePublishNothing) {
  dev_.FailAddress(50);
  auto e = Engine(Options(Op("a", "readHoldingRegisters", 50, "word"), true));
  EXPECT_FALSE(Poll(*e));
}

TEST_F(EngineTest, ADeviceThatClosesMidPollPublishesNothing) {
  dev_.DropAfter(2);
  const std::string ops = Op("a", "readHoldingRegisters", 2, "word") + "," + Op("b", "readHoldingRegisters", 3, "word") +
                          "," + Op("c", "readHoldingRegisters", 4, "word");
  auto e = Engine(Options(ops, false));
  EXPECT_FALSE(Poll(*e));
  EXPECT_EQ(dev_.Requests(), 2);
}

TEST_F(EngineTest, ClosedPortCountsAStartError) {
  int port = 0;
  {
    FakeDevice gone;
    port = gone.Port();
  }
  memlogger::NewCounter(memlogger::CollectorSignature("plc"), "ErrorStartingModbus", "t");
  auto e = Engine(fmt::format(R"({{"connectionType":"tcp","tcpConnectionConfig":{{"host":"127.0.0.1","port":{}}},)"
                              R"("nodeID":"dead1","debug":true,"timeout":-3,"operations":[{}]}})",
                              port, Op("a", "readHoldingRegisters", 0, "word")));
  EXPECT_FALSE(Poll(*e));
  EXPECT_EQ(Counter("ErrorStartingModbus"), 1);
  ASSERT_EQ(MemLog().size(), 1u);
  EXPECT_TRUE(MemLog()[0].starts_with("failed to connect to Modbus TCP server for device dead1: ")) << MemLog()[0];
}

TEST_F(EngineTest, HandOffIsDroppedAtItsLimit) {
  memlogger::NewCounter(memlogger::CollectorSignature("plc"), "ErrorReadingModbusRegister", "t");
  // One operation at the minimum delay: a poll takes at least 200 ms, the hand-off waits 100 ms.
  auto e = Engine(Options(Op("a", "readHoldingRegisters", 2, "word"), false, 20));
  for (int i = 0; i < 4; ++i) e->Execute();
  EXPECT_EQ(Counter("ErrorReadingModbusRegister"), 1);
  EXPECT_TRUE(Eventually([&] { return e->Polls() == 3; }));
  EXPECT_EQ(MemLog().at(0),
            "modbus execution error: Cannot schedule operation as another operation is currently executing for "
            "device plc1");
}

TEST_F(EngineTest, ConstructionAndTeardown) {
  EXPECT_EQ(NewModbusClientAction(nullptr, "plc", Options(Op("a", "readCoils", 0, "byte"), false), publisher_).error().Text(),
            "context is required");
  EXPECT_EQ(NewModbusClientAction(&ctx_, "plc", "{}", publisher_).error().Text(), "atleast one operation must be provided");
  auto e = Engine(Options(Op("a", "readCoils", 0, "byte") + "," + Op("w", "writeCoils", 1, "byte"), false, 20));
  EXPECT_EQ(e->Config().InterOperationDelay, 100);
  EXPECT_EQ(e->Config().Timeout, 5);
  EXPECT_EQ(e->WriteRegisters(), std::vector<std::string>{"w"});
  EXPECT_EQ(e->MemLoggerSignature(), "Data Collectors/plc");
  // Dropping the last holder while a poll is queued ends the worker without publishing.
  e->Execute();
  e.reset();
  EXPECT_FALSE(queue_->TryReceive());
}

}  // namespace
}  // namespace vaxo::datacollectors::modbusclient::internal
