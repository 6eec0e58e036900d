/*
 * Runs polls of the engine against a Modbus test device or a scripted one and checks what is
 * published, counted, logged and sent. The fixture supplies the publisher, the cache and the
 * option texts; each test sets up its device and cache first, then makes the engine and starts a
 * poll. The script is shared by the test and the engine's worker, so its record of calls is read
 * under a lock. Tests on the system clock really wait out the pauses, while those with a fake
 * clock move the time themselves.
 */
#include "datacollectors/modbusclient/internal/labjack_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "datacollectors/modbusclient/counters/counters.h"
#include "datacollectors/modbusclient/internal/test_support.h"
#include "datainspector/inspector.h"

namespace vaxo::datacollectors::modbusclient::internal {
namespace {

namespace base = platform::base;
namespace chan = platform::chan;
using testing::Eventually;
using base::Bytes;
using base::Result;

// A device whose answers the test scripts: per address, a read reply or error and a write reply or
// error. Requests are recorded.
struct Script {
  // Taken by the device methods, which run on the engine's worker, and by a test that looks at
  // `calls` while an engine is alive. The tests fill the other fields before they make the engine,
  // so that part needs no lock.
  std::mutex mu;
  // An address without an entry in `reads` answers with an error, one without an entry in `writes`
  // with an acceptable reply.
  std::map<uint16_t, Result<Bytes>> reads, writes;
  std::vector<std::string> calls;  // "r<address>/<quantity>" or "w<address>/<quantity>/<bytes>"
  bool refuse_connect = false;
};

// Holds a share of the script, so a device still in use by a worker keeps its answers when the
// test puts a new script in place.
class ScriptedDevice final : public LabJackDevice {
 public:
  explicit ScriptedDevice(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  Result<Bytes> ReadInputRegisters(uint16_t address, uint16_t quantity) override {
    std::lock_guard lock(s_->mu);
    // Recorded before the answer is looked up, so refused requests are in the list as well.
    s_->calls.push_back(fmt::format("r{}/{}", address, quantity));
    auto it = s_->reads.find(address);
    return it == s_->reads.end() ? Result<Bytes>(base::Fail("Illegal data address")) : it->second;
  }
  Result<Bytes> WriteMultipleRegisters(uint16_t address, uint16_t quantity, const Bytes& data) override {
    std::lock_guard lock(s_->mu);
    std::string hex;
    for (uint8_t b : data) hex += fmt::format("{:02x}", b);
    s_->calls.push_back(fmt::format("w{}/{}/{}", address, quantity, hex));
    auto it = s_->writes.find(address);
    // The default reply is two bytes holding the quantity, for example 0, 1 for a UINT16; the
    // engine accepts that length.
    return it == s_->writes.end() ? Result<Bytes>(Bytes{0, static_cast<uint8_t>(quantity)}) : it->second;
  }

 private:
  std::shared_ptr<Script> s_;
};

Bytes FloatBytes(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return Bytes{static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 8),
               static_cast<uint8_t>(u)};
}

class LabJackEngineTest : public testing::ModbusFixture {
 protected:
  void SetUp() override {
    ModbusFixture::SetUp();
    datainspector::Default().SetEnabled(false);
    // The tests compare counters with absolute numbers such as 1, so the counts must start afresh
    // for each test.
    counters::Init(memlogger::CollectorSignature("lj"));
  }

  // "debug" is on because failures reach the memory log only then. The node "lj1" is the first
  // part of the cache paths the tests fill, such as "/lj1/setpoint". A delay of 0 is raised to 100
  // ms by the engine.
  std::string Options(const std::string& ops, bool skip, int port = 502, int delay = 0) {
    return fmt::format(R"j({{"host":"127.0.0.1","port":{},"device":"T7","nodeID":"lj1","debug":true,)j"
                       R"j("interOperationDelay":{},"skipErroredOperations":{},"operations":[{}]}})j",
                       port, delay, skip ? "true" : "false", ops);
  }
  // Captures the shared pointer and not the fixture, so an engine stays with the script it was
  // made with even after script_ is replaced. Each poll gets a new device over that same script.
  LabJackDialer Scripted() {
    auto s = script_;
    return [s](const std::string&, int64_t, int64_t) -> Result<std::unique_ptr<LabJackDevice>> {
      if (s->refuse_connect) return base::Fail("connection refused");
      return std::unique_ptr<LabJackDevice>(new ScriptedDevice(s));
    };
  }
  // Uses EXPECT because an ASSERT cannot stand in a function that returns a value. On failure the
  // result is null, which lets the calling test stop at its own ASSERT.
  std::shared_ptr<LabJackClient> Engine(const std::string& options, LabJackDialer dial,
                                        chan::Clock& clock = chan::SystemClock()) {
    auto e = NewLabJackClientAction(&ctx_, "lj", options, {publisher_, cache_}, clock, std::move(dial));
    EXPECT_TRUE(e) << e.error().Text();
    return e ? *e : nullptr;
  }
  // Runs one poll; the data of the message it published, or nothing.
  std::optional<std::map<std::string, double>> Poll(LabJackClient& e) { return PollOnce(e); }
  int64_t Counter(std::string_view name) { return CounterOf("lj", name); }
  std::vector<std::string> MemLog() { return MemLogOf("lj"); }

  chan::Context ctx_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
};

std::string Read(const std::string& path, int address, const std::string& type, const std::string& extra = "") {
  return fmt::format(R"j({{"resultPath":"{}","opCode":"read","address":{},"valueType":"{}"{}}})j", path, address, type,
                     extra);
}
std::string Write(const std::string& path, int address, const std::string& type, const std::string& extra = "") {
  return fmt::format(R"j({{"resultPath":"{}","opCode":"write","address":{},"valueType":"{}"{}}})j", path, address,
                     type, extra);
}

// The whole path against a real Modbus TCP device: a float, a 32-bit number, a lower-case type that
// every poll refuses, and a write whose expression sees only the cached values.
TEST_F(LabJackEngineTest, PollsARealDevice) {
  dev_.SetInput(0, {0x3FA0, 0x0000});                       // 1.25
  // The high word comes first: 0x1C03 * 65536 + 0xD1B9 = 469958656 + 53689 = 470012345.
  dev_.SetInput(28, {0x1C03, 0xD1B9});                      // 470012345
  dev_.SetInput(40, {7});
  // The write expression halves this, so 1.5 is sent, which as a FLOAT32 is the two registers
  // 0x3FC0 and 0x0000 checked below.
  cache_->Set("/lj1/setpoint", 3.0);
  auto e = Engine(Options(Read("ain0", 0, "FLOAT32") + "," + Read("serial", 28, "UINT32") + "," +
                              Read("dio", 40, "uint16") + "," +
                              Write("setpoint", 100, "FLOAT32", R"j(,"valueExpr":"setpoint / 2")j"),
                          true, dev_.Port()),
                  ModbusTCPDialer());
  ASSERT_TRUE(e);
  auto data = Poll(*e);
  ASSERT_TRUE(data);
  // "dio" is missing because its type is refused, and "setpoint" because a written path is not
  // part of the message.
  EXPECT_EQ(*data, (std::map<std::string, double>{{"ain0", 1.25}, {"serial", 470012345}}));
  EXPECT_EQ(Counter(counters::ErrorInvalidValueType), 1);
  EXPECT_EQ(dev_.Holding(100), 0x3FC0);  // 1.5
  EXPECT_EQ(dev_.Holding(101), 0);
  EXPECT_EQ(MemLog(), (std::vector<std::string>{fmt::format("invalid value type for read register dio for device "
                                                            "127.0.0.1:{}",
                                                            dev_.Port())}));

  // A connection dropped by the device fails the read.
  dev_.DropAfter(1);
  auto lone = Engine(Options(Read("ain0", 0, "FLOAT32"), true, dev_.Port()), ModbusTCPDialer());
  // Skip mode is on, but the only operation failed, so there is no value left and no message.
  EXPECT_FALSE(Poll(*lone));
  // The first engine's failure went to the counter for value types, so this one starts from 0 and
  // shows just the dropped read.
  EXPECT_EQ(Counter(counters::ErrorReadingModbusRegister), 1);
}

// Every failure row, in skip and in abort mode: the counter it adds to, and what the poll publishes
// (a good read of "ok" follows the failing operation).
TEST_F(LabJackEngineTest, FailureTable) {
  const std::string ok = Read("ok", 500, "UINT16");
  // One failing operation with its script, its counter and the start of its log record.
  // `skip_publishes_ok` is false only for the failed connection, which ends the poll in skip mode
  // too.
  struct Row {
    std::string name, op;
    std::function<void(Script&)> arrange;
    std::string_view counter;
    std::string memlog;  // the record's beginning
    bool skip_publishes_ok;
  } rows[] = {
      {"connect", Read("a", 1, "UINT16"), [](Script& s) { s.refuse_connect = true; }, counters::ErrorStartingModbus,
       "failed to connect to LabJack's server 127.0.0.1:502, error connection refused", false},
      {"exception", Read("a", 1, "UINT16"), [](Script& s) { s.reads.emplace(1, base::Fail("Illegal data address")); },
       counters::ErrorReadingModbusRegister, "error in reading register a: Illegal data address", true},
      {"short reply", Read("a", 1, "FLOAT32"), [](Script& s) { s.reads.emplace(1, Bytes{1, 2}); },
       counters::ErrorReadingModbusRegister, "failed to decode result with given type for register a: ", true},
      {"bad type", Read("a", 1, "uint16"), [](Script&) {}, counters::ErrorInvalidValueType,
       "invalid value type for read register a for device 127.0.0.1:502", true},
      {"write refused", Write("w", 2, "UINT16"), [](Script& s) { s.writes.emplace(2, base::Fail("Illegal data address")); },
       counters::ErrorWritingModbusRegister, "error in writing register w: Illegal data address", true},
      {"write reply of 3 bytes", Write("w", 2, "UINT16"), [](Script& s) { s.writes.emplace(2, Bytes{0, 1, 2}); },
       counters::ErrorWritingModbusRegister,
       "unknown result length for the value while writing register w for device 127.0.0.1:502: 3", true},
      {"write without cached value", Write("nothing", 2, "UINT16"), [](Script&) {},
       counters::ErrorWritingModbusRegister,
       "failed to execute action while writing register nothing: data not available to write", true},
      {"value that does not encode", Write("neg", 2, "UINT16"), [](Script&) {}, counters::ErrorWritingModbusRegister,
       "failed to encode binary value for write register neg: invalid value type", true},
      {"write expression fails", Write("w", 2, "UINT16", R"j(,"valueExpr":"int(1e300)")j"), [](Script&) {},
       counters::ErrorExprModbusWriteRegister,
       "failed to evaluate value expression while writing register w: int(): 1e+300 is out of the integer range", true},
      {"read expression fails", Read("a", 1, "UINT16", R"j(,"valueExpr":"int(1e300)")j"),
       [](Script& s) { s.reads.emplace(1, Bytes{0, 1}); }, counters::ErrorExprModbusReadRegister,
       "failed to execute value expression in read operation a: int(): 1e+300 is out of the integer range", true},
      {"NaN read", Read("a", 1, "FLOAT32"),
       [](Script& s) { s.reads.emplace(1, FloatBytes(std::numeric_limits<float>::quiet_NaN())); },
       counters::ErrorExprModbusReadRegister,
       "failed to execute value expression in read operation a for device 127.0.0.1:502: invalid value from "
       "expression ",
       true},
  };
  for (const Row& row : rows) {
    for (bool skip : {true, false}) {
      SCOPED_TRACE(row.name + (skip ? " (skip)" : " (abort)"));
      // Memory log, counters, cache and script are all renewed for each run, so the checks for
      // exactly one count and one record are not disturbed by the run before.
      memlogger::Reset(dir_);
      counters::Init(memlogger::CollectorSignature("lj"));
      cache_ = std::make_shared<datacache::DataCache>(nullptr);
      // "w" has a usable value and "neg" one that a UINT16 cannot hold. The path "nothing" gets no
      // entry, which is what its row is about.
      cache_->Set("/lj1/w", 1.0);
      cache_->Set("/lj1/neg", -5.0);
      script_ = std::make_shared<Script>();
      // The good read at address 500 gives 9. It follows the failing operation, so its value shows
      // whether the poll went on.
      script_->reads.emplace(500, Bytes{0, 9});
      row.arrange(*script_);
      auto e = Engine(Options(row.op + "," + ok, skip), Scripted());
      ASSERT_TRUE(e);
      auto data = Poll(*e);
      if (skip && row.skip_publishes_ok) {
        ASSERT_TRUE(data);
        EXPECT_EQ(data->at("ok"), 9);
        EXPECT_FALSE(data->contains("a"));
      } else {
        EXPECT_FALSE(data);
      }
      EXPECT_EQ(Counter(row.counter), 1);
      auto log = MemLog();
      // A single record in both modes shows that one failure is reported once and that the good
      // read after it adds nothing.
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].substr(0, row.memlog.size()), row.memlog);
    }
  }
}

TEST_F(LabJackEngineTest, RequestsAndReplies) {
  // A UINT64 read asks for 4 registers; writes accept replies of 1, 2, 4 and 8 bytes.
  script_->reads.emplace(60020, Bytes{0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x9A});
  script_->writes.emplace(10, Bytes{1});
  script_->writes.emplace(11, Bytes{0, 0, 0, 0, 0, 0, 0, 2});
  cache_->Set("/lj1/x", 7.0);
  cache_->Set("/lj1/y", 2.0);
  auto e = Engine(Options(Read("mac", 60020, "UINT64") + "," + Write("x", 10, "UINT16") + "," +
                              Write("y", 11, "INT32", R"j(,"valueExpr":"x * y")j"),
                          false),
                  Scripted());
  ASSERT_TRUE(e);
  auto data = Poll(*e);
  ASSERT_TRUE(data);
  // 0x123456789A is 18 * 4294967296 + 878082202 = 78187493530, small enough for a double to hold
  // exactly. The written paths x and y are not in the message.
  EXPECT_EQ(*data, (std::map<std::string, double>{{"mac", 78187493530.0}}));
  std::lock_guard lock(script_->mu);
  // The quantity follows the type, so the INT32 write covers 2 registers. Its value is x * y = 7 *
  // 2 = 14, or 0000000e, worked out from the cache.
  EXPECT_EQ(script_->calls, (std::vector<std::string>{"r60020/4", "w10/1/0007", "w11/2/0000000e"}));
}

// The delay is raised to 100 ms: nothing happens before each 100 ms step of the clock.
TEST_F(LabJackEngineTest, DelayIsAtLeast100ms) {
  chan::FakeClock clock;
  script_->reads.emplace(1, Bytes{0, 1});
  auto e = Engine(Options(Read("a", 1, "UINT16") + "," + Read("b", 1, "UINT16") + "," + Read("c", 1, "UINT16"),
                          false, 502, 50),
                  Scripted(), clock);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Config().InterOperationDelay, 100);
  e->Execute();
  for (size_t calls = 0; calls < 3; ++calls) {
    // Waits until the engine is in its pause. Time moved on before that would not count towards
    // it, and the checks below would fail.
    ASSERT_TRUE(clock.AwaitWaiters(1, base::Duration::Seconds(5)));
    // One millisecond short of the pause: the number of requests must still be the old one. The
    // last millisecond then lets exactly one more through.
    clock.Advance(base::Duration::Milliseconds(99));
    {
      std::lock_guard lock(script_->mu);
      EXPECT_EQ(script_->calls.size(), calls);
    }
    clock.Advance(base::Duration::Milliseconds(1));
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(script_->mu);
      return script_->calls.size() == calls + 1;
    }));
  }
  // A fourth pause follows the last read, and the poll counts as finished only once it has passed.
  ASSERT_TRUE(clock.AwaitWaiters(1, base::Duration::Seconds(5)));
  clock.Advance(base::Duration::Milliseconds(100));
  ASSERT_TRUE(Eventually([&] { return e->Polls() == 1; }));
  auto m = queue_->TryReceive();
  ASSERT_TRUE(m);
  msg::PutMsg(std::move(*m));
}

// With a poll under way and two requests waiting, a further tick is dropped, logged and counted.
TEST_F(LabJackEngineTest, ATickWithoutRoomIsDropped) {
  chan::FakeClock clock;  // never advanced: the first poll stays in its first pause
  auto e = Engine(Options(Read("a", 1, "UINT16"), false), Scripted(), clock);
  ASSERT_TRUE(e);
  e->Execute();
  // The first request must have left the queue before the next two are offered; otherwise it would
  // take up one of their places.
  ASSERT_TRUE(clock.AwaitWaiters(1, base::Duration::Seconds(5)));
  e->Execute();
  e->Execute();
  // Two further requests fit the queue, so nothing has been dropped so far.
  EXPECT_EQ(Counter(counters::ErrorReadingModbusRegister), 0);
  e->Execute();  // waits 100 ms for room
  EXPECT_EQ(Counter(counters::ErrorReadingModbusRegister), 1);
  EXPECT_EQ(MemLog(), (std::vector<std::string>{"labjack execution error: Cannot schedule operations as another "
                                                "operation is currently executing for device 127.0.0.1:502"}));
  e.reset();  // stops the poll under way
}

// Only a publisher is given as sink, with no cache. That is enough here, because both calls return
// their error before an engine is made.
TEST_F(LabJackEngineTest, ConstructorErrors) {
  auto e = NewLabJackClientAction(nullptr, "lj", Options(Read("a", 1, "UINT16"), false), publisher_);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "context is required");
  e = NewLabJackClientAction(&ctx_, "lj", R"j({"operations":[]})j", publisher_);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "atleast one operation must be provided");
}

}  // namespace
}  // namespace vaxo::datacollectors::modbusclient::internal
