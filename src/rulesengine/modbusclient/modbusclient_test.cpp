// The Modbus and LabJack action engines: loading their options, and runs against a Modbus TCP device on
// loopback that answers exceptions for chosen addresses.
#include "rulesengine/modbusclient/modbusclient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "datacollectors/modbusclient/registers/ljm.h"
#include "platform/modbus/fake_device.h"
#include "platform/testing/eventually.h"
#include "platform/testing/port.h"
#include "rlog/rlog.h"

namespace vaxo::rulesengine::modbusclient {
namespace {

namespace mr = datacollectors::modbusclient::registers;
using platform::modbus::testing::FakeDevice;
using base::Value;
using base::ValueMap;
using platform::testing::Eventually;

// Error lines as users see them. Lines of one tag after the first are only counted, so each check
// starts a fresh log (Reset).
class LogLines {
 public:
  // Uses Reset for the first set-up too, so construction and every later restart install the
  // writer the same way.
  LogLines() { Reset(); }
  // The installed writer captures this object, so it has to be taken out before the object goes; a
  // later log line would otherwise run on a destroyed mutex and vector.
  ~LogLines() { rlog::SetEventStoreWriter(nullptr); }
  // Starts the log over: the logger is initialised again, which also restarts its counting per
  // tag, then the collected lines are dropped and the writer is installed again. Without this, the
  // second error line of a tag would be counted but never reach lines_.
  void Reset() {
    rlog::Initialize({});
    std::lock_guard lock(mu_);
    lines_.clear();
    // The callback takes mu_ itself, because lines can arrive from whichever thread logs them. The
    // view is copied into a string, since lines_ outlives the call.
    rlog::SetEventStoreWriter([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
      return base::Ok();
    });
  }
  // Matches a substring of a single line, so text split over two log lines is not found.
  bool Has(std::string_view text) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Joins the collected lines with nothing added between them; the checks use it as the message
  // shown when an expected line is absent.
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  // Guards lines_, which the log callback fills and the checks read.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A small catalogue in place of the maker's file, so that the checks do not depend on the build.
void UseSmallCatalogue() {
  // The ranges expand to one register per index, spaced by the size of the type: a FLOAT32 takes
  // two 16-bit registers, so AIN1 lies at 0 + 1 * 2 = 2 and DAC1 at 500 + 1 * 2 = 502. The devices
  // differ on purpose: TEMPERATURE# leaves out the T4, and DAC# uses the object form of a device
  // entry.
  auto map = mr::DecodeLJMCatalogue(R"j({"registers": [
    {"address": 0, "name": "AIN#(0:254)", "type": "FLOAT32", "devices": ["T8", "T7", "T4"]},
    {"address": 600, "name": "TEMPERATURE#(0:7)", "type": "FLOAT32", "devices": ["T8", "T7"]},
    {"address": 500, "name": "DAC#(0:1)", "type": "FLOAT32", "devices": [{"device": "T7", "fwmin": 1}]},
    {"address": 300, "name": "COUNT64", "type": "UINT64", "devices": ["T7"]}]})j");
  // A fatal failure here only leaves this helper, but as the fixtures call it from SetUp,
  // googletest then skips the test body.
  ASSERT_TRUE(map);
  mr::SetLJMCatalogue(std::make_shared<const mr::LJMLookupMap>(std::move(*map)));
}

// Builds Modbus options for the loopback device. `extra` lands directly behind the delay's digit,
// so it must be empty or start with a comma. Because it follows timeout, nodeID and
// interOperationDelay, a key repeated in it overrides the default given here: `,"timeout":60`
// beats the 2.
std::string TCP(int port, const std::string& ops, const std::string& extra = "") {
  return fmt::format(
      R"j({{"connectionType":"tcp","tcpConnectionConfig":{{"host":"127.0.0.1","port":{}}},"timeout":2,)j"
      R"j("nodeID":"plc1","interOperationDelay":1{},"operations":[{}]}})j",
      port, extra, ops);
}

// The LabJack counterpart of TCP, with the same rule for `extra`. Its node is lab1 rather than
// plc1, which lets the loop guard checks tell the two engines apart by node.
std::string LJ(int port, const std::string& ops, const std::string& extra = "") {
  return fmt::format(
      R"j({{"host":"127.0.0.1","port":{},"device":"T7","timeout":2,"nodeID":"lab1","interOperationDelay":1{},)j"
      R"j("operations":[{}]}})j",
      port, extra, ops);
}

// ---- Loading ----

TEST(ModbusLoad, RefusesInCheckOrderWithItsTexts) {
  const std::string rtu = R"j("connectionType":"rtu","rtuConnectionConfig":)j";
  // A valid operation, placed ahead of a broken one to show that checking goes on past the first
  // entry of the list.
  const std::string op = R"j({"slaveID":1,"resultPath":"p","opCode":"readCoils","valueType":"byte"})j";
  // One row per check, in the order the loader makes them. An error ending in a space is a prefix
  // whose remainder, such as a parser's message, is not compared; the others must match in full.
  struct Case {
    std::string options;
    std::string error;
  } cases[] = {
      {"{", "failed reading Modbus client configuration: "},
      {R"j({"connectionType":"tcp","timeout":"5"})j", "failed reading Modbus client configuration: "},
      {R"j({"connectionType":"TCP"})j", "invalid connection type: TCP"},
      {R"j({})j", "invalid connection type: "},
      {R"j({"connectionType":"tcp"})j", "tcp connection config is required"},
      {R"j({"connectionType":"tcp","tcpConnectionConfig":{"port":502}})j", "tcp host is required"},
      {R"j({"connectionType":"tcp","tcpConnectionConfig":{"host":"h"}})j", "tcp port is required"},
      {R"j({"connectionType":"rtu"})j", "rtu connection config is required"},
      {"{" + rtu + R"j({"baudRate":9600}})j", "rtu device is required"},
      {"{" + rtu + R"j({"device":"/dev/x","dataBits":8,"stopBits":1,"parity":"none"}})j", "rtu buad rate is required"},
      {"{" + rtu + R"j({"device":"/dev/x","baudRate":9600}})j", "rtu data bits is required"},
      {"{" + rtu + R"j({"device":"/dev/x","baudRate":9600,"dataBits":8}})j", "rtu stop bits is required"},
      {"{" + rtu + R"j({"device":"/dev/x","baudRate":9600,"dataBits":8,"stopBits":1,"parity":"None"}})j",
       "rtu parity is invalid"},
      {TCP(502, R"j({"opCode":"readCoils","valueType":"byte"})j"), "result path is required"},
      {TCP(502, R"j({"resultPath":"p","opCode":"readcoils","valueType":"byte"})j"), "invalid operation code: readcoils"},
      // The expression is compiled before the value type is looked at.
      {TCP(502, R"j({"resultPath":"p","opCode":"readCoils","valueType":"nope","valueExpr":"1 +"})j"),
       "failed to compile value expression: "},
      {TCP(502, R"j({"resultPath":"p","opCode":"readCoils","valueType":"Word"})j"), "invalid value type: Word"},
      {TCP(502, op + "," + R"j({"resultPath":"q","opCode":"writeRegisters"})j"), "invalid value type: "},
  };
  for (const auto& c : cases) {
    auto cfg = LoadConfig(c.options);
    ASSERT_FALSE(cfg) << c.options;
    // Searching backwards from position 0 can only match at the start, so this is a test for a
    // prefix.
    EXPECT_EQ(cfg.error().Text().rfind(c.error, 0), 0u) << c.options << " -> " << cfg.error().Text();
    // Only a text that is complete in the table can be compared exactly.
    if (c.error.back() != ' ') {
      EXPECT_EQ(cfg.error().Text(), c.error);
    }
  }
}

// Covers the values the loader and the engine adjust: the timeout is replaced in LoadConfig, while
// the delay is raised only when the engine is made.
TEST(ModbusLoad, DefaultsAndTheEngine) {
  // An empty operation list is accepted; 0 s becomes 5 s; delays below 100 ms become 100.
  auto cfg = LoadConfig(R"j({"connectionType":"tcp","tcpConnectionConfig":{"host":"h","port":1},"timeout":0})j");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Timeout, 5);
  EXPECT_TRUE(cfg->Operations.empty());

  // A complete RTU configuration passes without the device file being opened, and a timeout other
  // than 0 is kept as given.
  auto rtu = LoadConfig(R"j({"connectionType":"rtu","rtuConnectionConfig":{"device":"/dev/ttyS1","baudRate":9600,)j"
                        R"j("dataBits":8,"stopBits":1,"parity":"even"},"timeout":7})j");
  ASSERT_TRUE(rtu) << rtu.error().Text();
  EXPECT_EQ(rtu->Timeout, 7);

  const chan::Context ctx;
  // A read sits between two writes, so the expected list of a and c shows both that reads are left
  // out and that operation order is kept.
  const std::string ops = R"j({"slaveID":1,"resultPath":"a","opCode":"writeCoils","valueType":"byte"},)j"
                          R"j({"slaveID":1,"resultPath":"b","opCode":"readCoils","valueType":"byte"},)j"
                          R"j({"slaveID":1,"resultPath":"c","opCode":"writeRegisters","valueType":"word"})j";
  // Covers zero, a value below the minimum, a negative one and one above it; only 250 comes
  // through unchanged.
  for (auto [given, want] : {std::pair{0, 100}, {50, 100}, {-5, 100}, {250, 250}}) {
    // A key given twice keeps its last value.
    auto e = NewModbusClientAction(&ctx, TCP(502, ops, fmt::format(R"j(,"interOperationDelay":{})j", given)));
    ASSERT_TRUE(e) << e.error().Text();
    EXPECT_EQ((*e)->Config().InterOperationDelay, want) << given;
    EXPECT_EQ((*e)->WriteRegisters(), (std::vector<std::string>{"a", "c"}));
  }
  // The options are valid here, so the null context is the only thing left to refuse.
  auto none = NewModbusClientAction(nullptr, TCP(502, ops));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "context is required");
  // The options' error comes first.
  EXPECT_EQ(NewModbusClientAction(nullptr, "{}").error().Text(), "invalid connection type: ");
}

class LabJackLoad : public ::testing::Test {
 protected:
  // The catalogue is shared by the whole process rather than owned by a fixture, so each test
  // installs its own and TearDown withdraws it, which keeps one test's registers from reaching the
  // next.
  void SetUp() override { UseSmallCatalogue(); }
  void TearDown() override { mr::SetLJMCatalogue(nullptr); }
};

// Several rows hold more than one mistake to pin the order: the first row after the malformed one
// lacks a host, names the device t7 and has no operations, yet only the host is reported.
TEST_F(LabJackLoad, RefusesInCheckOrderWithItsTexts) {
  const std::string read = R"j({"resultPath":"a","opCode":"read","register":"AIN0"})j";
  // The T4 row is made by overwriting the device in a T7 text. The offset is looked up in a text
  // without operations, which works because the device stands before both inserted parts, and both
  // quoted names are four characters long.
  struct Case {
    std::string options;
    std::string error;
  } cases[] = {
      {"[", "failed to read LabJack client config: "},
      {R"j({"port":502,"device":"t7","operations":[]})j", "host is required"},
      {R"j({"host":"h","device":"t7"})j", "port is required"},
      {R"j({"host":"h","port":502,"device":"t7","operations":[)j" + read + "]}", "invalid device: t7"},
      {R"j({"host":"h","port":502,"device":"T7"})j", "at least one operation is required"},
      {LJ(1, R"j({"opCode":"read","register":"AIN0"})j"), "destination path is required"},
      {LJ(1, R"j({"resultPath":"a","opCode":"Read","register":"AIN0"})j"), "invalid operation code: Read"},
      {LJ(1, R"j({"resultPath":"a","opCode":"read","register":"NOPE"})j"), "device T7 does not support register NOPE"},
      {LJ(1, R"j({"resultPath":"a","opCode":"read","register":"TEMPERATURE0"})j", "").replace(
           LJ(1, "", "").find("\"T7\""), 4, "\"T4\""),
       "device T4 does not support register TEMPERATURE0"},
      {LJ(1, R"j({"resultPath":"a","opCode":"read","address":5})j"), "invalid value type: "},
      {LJ(1, R"j({"resultPath":"a","opCode":"read","valueType":"uint16"})j"), "invalid value type: uint16"},
      {LJ(1, R"j({"resultPath":"a","opCode":"write","register":"DAC0","valueExpr":"(1"})j"),
       "failed to compile expression: "},
  };
  for (const auto& c : cases) {
    // Every row fails while loading, so port 1 in the options is never dialled.
    auto cfg = LabJackLoadConfig(c.options);
    ASSERT_FALSE(cfg) << c.options;
    EXPECT_EQ(cfg.error().Text().rfind(c.error, 0), 0u) << c.options << " -> " << cfg.error().Text();
    if (c.error.back() != ' ') {
      EXPECT_EQ(cfg.error().Text(), c.error);
    }
  }
}

// The four operations separate the two sources of a register. Those with a name take address and
// type from the catalogue, whatever the options say; the one without a name keeps its own.
TEST_F(LabJackLoad, RegistersComeFromTheCatalogue) {
  auto cfg = LabJackLoadConfig(LJ(1, R"j({"resultPath":"a","opCode":"read","register":"AIN0","valueType":"UINT16"},)j"
                                     R"j({"resultPath":"b","opCode":"read","register":"AIN1","address":77},)j"
                                     R"j({"resultPath":"c","opCode":"write","register":"DAC1"},)j"
                                     R"j({"resultPath":"d","opCode":"read","address":9,"valueType":"UINT32"})j",
                                  R"j(,"timeout":0)j"));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ASSERT_EQ(cfg->Operations.size(), 4u);
  EXPECT_EQ(cfg->Timeout, 5);
  EXPECT_EQ(cfg->Operations[0].Address, 0);
  // The options asked for UINT16, but the type of the named register wins.
  EXPECT_EQ(cfg->Operations[0].ValueType, "FLOAT32");
  // The 77 in the options is replaced: AIN1 is the second FLOAT32 of its range, two registers
  // above AIN0.
  EXPECT_EQ(cfg->Operations[1].Address, 2);
  EXPECT_EQ(cfg->Operations[2].Address, 502);
  // With no register name there is nothing to look up, so the address and the type stay as
  // written.
  EXPECT_EQ(cfg->Operations[3].Address, 9);
  EXPECT_EQ(cfg->Operations[3].ValueType, "UINT32");

  const chan::Context ctx;
  auto e = NewLabJackClientAction(&ctx, LJ(1, R"j({"resultPath":"c","opCode":"write","register":"DAC1"})j"));
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ((*e)->WriteRegisters(), std::vector<std::string>{"c"});
  // The options ask for 1 ms, and the LabJack engine raises it to the same minimum as the Modbus
  // one.
  EXPECT_EQ((*e)->Config().InterOperationDelay, 100);
  EXPECT_EQ(NewLabJackClientAction(nullptr, LJ(1, R"j({"resultPath":"c","opCode":"write","register":"DAC1"})j"))
                .error()
                .Text(),
            "context is required");

  // Without any constants file a register name cannot be resolved, and the error says why.
  mr::SetLJMCatalogue(std::make_shared<const mr::LJMLookupMap>(), false);
  auto missing = LabJackLoadConfig(LJ(1, R"j({"resultPath":"a","opCode":"read","register":"AIN0"})j"));
  ASSERT_FALSE(missing);
  // Compared with the shared error itself, to show that this case is told apart from a name that
  // an existing catalogue lacks.
  EXPECT_EQ(missing.error().Text(), mr::LJMCatalogueMissing().Text());
}

// ---- Runs ----

class Runs : public ::testing::Test {
 protected:
  // Installed for the Modbus runs as well, although only the LabJack operations look names up.
  void SetUp() override { UseSmallCatalogue(); }
  void TearDown() override { mr::SetLJMCatalogue(nullptr); }

  // Uses EXPECT because googletest's ASSERT macros return without a value and so need a void
  // function. A refused configuration is recorded with its text and gives a null pointer.
  std::shared_ptr<ModbusClient> Modbus(const std::string& options) {
    auto e = NewModbusClientAction(&ctx, options);
    EXPECT_TRUE(e) << e.error().Text();
    return e.value_or(nullptr);
  }
  std::shared_ptr<LabJackClient> LabJack(const std::string& options) {
    auto e = NewLabJackClientAction(&ctx, options);
    EXPECT_TRUE(e) << e.error().Text();
    return e.value_or(nullptr);
  }
  // Waits (bounded) until the device has seen `n` connections closed by the client.
  bool ClosedBy(int n) {
    // The device notices a closed connection on its own time, after ExecuteAction has returned,
    // hence the polling. The count covers every run since the fixture was made, so callers pass a
    // running total.
    return Eventually([&] { return dev.Closed() >= n; });
  }

  // Never cancelled itself; tests that need a stop derive a child from it, so the engines' own
  // context stays live.
  chan::Context ctx;
  // googletest makes a new fixture for each test, so registers, failing addresses and connection
  // counts start afresh in every one.
  FakeDevice dev;
  // Declared last and therefore destroyed first, which takes the log writer out while the device
  // still exists.
  LogLines log;
};

// The scenario users configure most: write a computed set point, read a float and a guarded metric.
constexpr const char* kPumpOps =
    R"j({"slaveID":1,"resultPath":"setpoint","opCode":"writeRegisters","address":10,"valueType":"word","valueExpr":"temp * 2"},)j"
    R"j({"slaveID":1,"resultPath":"pressure","opCode":"readHoldingRegisters","address":0,"valueType":"float"},)j"
    R"j({"slaveID":1,"resultPath":"temp","opCode":"readHoldingRegisters","address":20,"valueType":"word"})j";

// Runs the same three operations with three settings: a foreign node with skip, the condition's
// own node with skip, and no skip. The device holds 7 for temp while the context holds 60, so a
// published 60 can only have come from the context.
TEST_F(Runs, ModbusWritesReadsAndGuardsTheRulesOwnMetric) {
  // The two registers, high word first, form 0x41480000, which is 12.5 as a 32-bit float.
  dev.SetHolding(0, {0x4148, 0x0000});
  dev.SetHolding(20, {7});
  // The plain name serves the expression and the result path; the full path is the form the
  // condition uses.
  const ValueMap firing{{"temp", Value(int64_t{60})}, {"/pump1/temp", Value(int64_t{60})}};
  const std::vector<std::string> features{"/pump1/temp"};

  // With skip, the refused read of temp lets the run go on; the final pass gives the context's temp.
  auto e = Modbus(TCP(dev.Port(), kPumpOps, R"j(,"skipErroredOperations":true)j"));
  auto r = e->ExecuteAction(ctx, &firing, features);
  ASSERT_TRUE(r) << r.error().Text();
  // The expression temp * 2 gives 60 * 2 = 120, written as one word.
  EXPECT_EQ(dev.Holding(10), 120);
  EXPECT_EQ(*r, (ResultTable{{"pressure", 12.5}, {"temp", 60}}));
  EXPECT_TRUE(log.Has("Invalid Modbus read operation code for register temp, readHoldingRegisters: loop detected"))
      << log.All();

  // The node of the condition is the action's own: the guarded read yields nothing.
  auto own = Modbus(TCP(dev.Port(), kPumpOps, R"j(,"skipErroredOperations":true,"nodeID":"pump1")j"));
  r = own->ExecuteAction(ctx, &firing, features);
  ASSERT_TRUE(r) << r.error().Text();
  // Compared with the run before, only the action's node has changed, and temp is now absent
  // instead of being published from the context.
  EXPECT_EQ(*r, (ResultTable{{"pressure", 12.5}}));

  // Without skip the refusal ends the run; the write already made stays made.
  dev.SetHolding(10, {0});
  // No `extra` is given, so skipErroredOperations keeps its default of false. Register 10 was just
  // set back to 0, so finding 120 afterwards proves that this failed run made its write.
  auto strict = Modbus(TCP(dev.Port(), kPumpOps));
  r = strict->ExecuteAction(ctx, &firing, features);
  ASSERT_FALSE(r);
  // The returned error starts in lower case, while the log line for the same refusal starts with a
  // capital; the checks depend on both spellings.
  EXPECT_EQ(r.error().Text(), "invalid Modbus read operation code for register temp, readHoldingRegisters: loop detected");
  EXPECT_EQ(dev.Holding(10), 120);
  EXPECT_TRUE(ClosedBy(3)) << "every run closes its connection, also a failed one";
  EXPECT_EQ(dev.Connections(), 3);
}

// Sends each set of condition paths through both engines, which differ in one point: the Modbus
// guard looks at the metric name alone, the LabJack guard needs node and metric to match within
// the same path. That is why "/other/level" together with "/lab1/x" stops only the Modbus read,
// and why "*" does not count as lab1.
TEST_F(Runs, LoopGuards) {
  struct Case {
    std::vector<std::string> features;
    bool modbusRefuses;   // metric name only
    bool labjackRefuses;  // node and metric
  } cases[] = {
      {{"/plc1/level"}, true, false},  // the Modbus node is plc1, the LabJack node lab1
      {{"/*/level"}, true, false},
      {{"/lab1/level"}, true, true},
      {{"/other/level", "/lab1/x"}, true, false},
      {{"level"}, false, false},  // fewer than three parts are not compared
      {{}, false, false},         // a scheduled rule has no condition paths
  };
  // The Modbus operation reads holding registers and the LabJack reads are served from input
  // registers, so the value is set in both.
  dev.SetHolding(30, {5});
  dev.SetInput(30, {5});
  const std::string mbOps = R"j({"slaveID":1,"resultPath":"level","opCode":"readHoldingRegisters","address":30,"valueType":"word"})j";
  const std::string ljOps = R"j({"resultPath":"level","opCode":"read","address":30,"valueType":"UINT16"})j";
  // Each engine is made once and used for every row, as a run leaves nothing behind in it.
  auto mb = Modbus(TCP(dev.Port(), mbOps));
  auto lj = LabJack(LJ(dev.Port(), ljOps));
  const ValueMap firing{{"x", Value(1.0)}};
  for (const auto& c : cases) {
    const std::string what = fmt::format("{}", fmt::join(c.features, ","));
    auto r = mb->ExecuteAction(ctx, &firing, c.features);
    // Skip is off, so a refused read shows as a failed run; with skip it would have to be looked
    // for in the log.
    EXPECT_EQ(!r, c.modbusRefuses) << what;
    if (r) {
      EXPECT_EQ(r->at("level"), 5) << what;
    }
    auto l = lj->ExecuteAction(ctx, &firing, c.features);
    EXPECT_EQ(!l, c.labjackRefuses) << what;
    if (!l) {
      EXPECT_EQ(l.error().Text(), "invalid LabJack read operation code for register level, read: loop detected: register "
                                  "is part of trigger condition");
    }
  }
}

// Puts one faulty operation before a good read, so the outcome shows whether the run went on.
// Rejected writes and missing values are logged and passed over even without skip; failed reads,
// encoding errors and expression errors end the run unless skip is set.
TEST_F(Runs, FailureOutcomes) {
  dev.FailAddress(40);
  dev.SetHolding(0, {0x4148, 0x0000});
  // t supplies the value for the write that the device rejects, so that row fails at the device
  // and not for want of data.
  const ValueMap firing{{"t", Value(int64_t{3})}, {"bad", Value(int64_t{2})}};
  const std::string readOk = R"j({"slaveID":1,"resultPath":"ok","opCode":"readHoldingRegisters","address":0,"valueType":"float"})j";
  // The expression "none + 1" compiles, since undefined names are allowed when loading, and fails
  // only when it is evaluated in the run. The value -1 is likewise refused only when it is encoded
  // as an unsigned word.
  struct Case {
    std::string name;
    std::string op;  // runs before readOk
    bool skip;
    std::string error;  // empty: the run succeeds and publishes ok
    std::string logged;
  } cases[] = {
      {"rejected write goes on", R"j({"slaveID":1,"resultPath":"t","opCode":"writeRegisters","address":40,"valueType":"word"})j",
       false, "", "Failed to execute write operation: "},
      {"missing value goes on", R"j({"slaveID":1,"resultPath":"nothing","opCode":"writeRegisters","address":2,"valueType":"word"})j",
       false, "", "Failed to execute action while writing register nothing: data not available to write"},
      {"failed read ends", R"j({"slaveID":1,"resultPath":"r","opCode":"readHoldingRegisters","address":40,"valueType":"word"})j",
       false, "failed to execute read operation: ", ""},
      {"failed read skips", R"j({"slaveID":1,"resultPath":"r","opCode":"readHoldingRegisters","address":40,"valueType":"word"})j",
       true, "", "Failed to execute read operation: "},
      {"byte write of an expression", R"j({"slaveID":1,"resultPath":"b","opCode":"writeRegisters","address":3,"valueType":"byte","valueExpr":"5"})j",
       false, "failed to encode value for write register b: invalid value type", ""},
      {"negative for unsigned", R"j({"slaveID":1,"resultPath":"b","opCode":"writeRegisters","address":3,"valueType":"word","valueExpr":"-1"})j",
       true, "", "Failed to encode value for write register b: invalid value type"},
      {"expression fails", R"j({"slaveID":1,"resultPath":"b","opCode":"writeRegisters","address":3,"valueType":"word","valueExpr":"none + 1"})j",
       false, "failed to execute value expression: ", ""},
      {"coil read of too few bytes", R"j({"slaveID":1,"resultPath":"c","opCode":"readCoils","address":3,"valueType":"word"})j",
       false, "failed to parse result: invalid data length", ""},
  };
  int runs = 0;
  for (const auto& c : cases) {
    log.Reset();
    auto e = Modbus(TCP(dev.Port(), c.op + "," + readOk, c.skip ? R"j(,"skipErroredOperations":true)j" : ""));
    // Empty condition paths keep the loop guard out of these outcomes.
    auto r = e->ExecuteAction(ctx, &firing, {});
    ++runs;
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      // The good read comes second, so its 12.5 shows that the run carried on past the fault.
      EXPECT_EQ(r->at("ok"), 12.5) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text().rfind(c.error, 0), 0u) << c.name << ": " << r.error().Text();
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.Has(c.logged)) << c.name << ": " << log.All();
    }
  }
  // Counts failed and successful runs alike, as both must close their connection.
  EXPECT_TRUE(ClosedBy(runs));

  // A refused connection ends the run at once: nothing listens on a port of the test's own that it
  // leaves unused.
  const int unused = platform::testing::TestPort();
  // Port 0 would make the loader refuse the options, and the connection attempt would never be
  // reached.
  ASSERT_NE(unused, 0);
  auto gone = Modbus(TCP(unused, readOk));
  auto r = gone->ExecuteAction(ctx, &firing, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("failed to connect to modbus server plc1: ", 0), 0u) << r.error().Text();
}

// The LabJack engine is stricter about writes: a rejected one ends the run whatever the skip
// setting, where the Modbus engine logs it and goes on. Skip still applies to failed reads and to
// result expressions.
TEST_F(Runs, LabJackFailureOutcomes) {
  dev.FailAddress(500);               // DAC0 in the small catalogue (the test device has 1000 registers)
  dev.SetInput(0, {0x4050, 0x0000});  // 3.25
  const ValueMap firing{{"temp", Value(int64_t{60})}};
  const std::string readAin = R"j({"resultPath":"ain0","opCode":"read","register":"AIN0"})j";

  // A write that the device rejects ends the run even with skip; nothing is published.
  auto e = LabJack(LJ(dev.Port(), readAin + R"j(,{"resultPath":"dac0","opCode":"write","register":"DAC0","valueExpr":"temp / 10"})j",
                      R"j(,"skipErroredOperations":true)j"));
  auto r = e->ExecuteAction(ctx, &firing, {});
  ASSERT_FALSE(r);
  // AIN0 had been read before the write failed, and its value is dropped with the run.
  EXPECT_EQ(r.error().Text().rfind("error in writing register dac0: ", 0), 0u) << r.error().Text();

  // The working path: 6 written as a FLOAT32 at DAC1 (502), AIN0 read.
  auto ok = LabJack(LJ(dev.Port(), readAin + R"j(,{"resultPath":"dac1","opCode":"write","register":"DAC1","valueExpr":"temp / 10"})j"));
  r = ok->ExecuteAction(ctx, &firing, {});
  ASSERT_TRUE(r) << r.error().Text();
  // Only reads are published, so the written dac1 is not among the results.
  EXPECT_EQ(*r, (ResultTable{{"ain0", 3.25}}));
  // 60 / 10 = 6, which is 0x40C00000 as a 32-bit float, stored with the high word at 502 and the
  // low word at 503.
  EXPECT_EQ(dev.Holding(502), 0x40C0);
  EXPECT_EQ(dev.Holding(503), 0x0000);

  // A skipped read is still published: x has no entry in the non-empty context and comes out as 0.
  // A result expression that fails under skip leaves its metric out altogether, so y is missing.
  // Address 500 goes on failing from the set-up above.
  struct Case {
    std::string name;
    std::string ops;
    bool skip;
    std::string error;
    ResultTable want;
  } cases[] = {
      {"failed read skips", R"j({"resultPath":"x","opCode":"read","address":500,"valueType":"UINT16"},)j" + readAin, true, "",
       {{"ain0", 3.25}, {"x", 0}}},
      {"failed read ends", R"j({"resultPath":"x","opCode":"read","address":500,"valueType":"UINT16"},)j" + readAin, false,
       "error in reading register x: ", {}},
      {"encode fails", R"j({"resultPath":"b","opCode":"write","address":5,"valueType":"BYTE","valueExpr":"5"},)j" + readAin,
       false, "failed to encode binary value for write register b: invalid value type", {}},
      {"write expression fails", R"j({"resultPath":"b","opCode":"write","address":5,"valueType":"UINT16","valueExpr":"none + 1"},)j" + readAin,
       false, "failed to evaluate value expression while writing register b: ", {}},
      {"result expression fails with skip", readAin + R"j(,{"resultPath":"y","opCode":"read","register":"AIN1","valueExpr":"none * 2"})j",
       true, "", {{"ain0", 3.25}}},
      {"result expression fails", readAin + R"j(,{"resultPath":"y","opCode":"read","register":"AIN1","valueExpr":"none * 2"})j",
       false, "failed to execute value expression in read operation y: ", {}},
      {"UINT64 above 2^53", R"j({"resultPath":"n","opCode":"read","register":"COUNT64"})j", false, "",
       {{"n", 9007199254740992.0}}},
  };
  // The four words, highest first, make 9007199254740993. That lies exactly between two doubles,
  // and the tie goes to the even one, 9007199254740992.
  dev.SetInput(300, {0x0020, 0x0000, 0x0000, 0x0001});  // 2^53 + 1 rounds to the nearest real
  for (const auto& c : cases) {
    auto lj = LabJack(LJ(dev.Port(), c.ops, c.skip ? R"j(,"skipErroredOperations":true)j" : ""));
    auto got = lj->ExecuteAction(ctx, &firing, {});
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text().rfind(c.error, 0), 0u) << c.name << ": " << got.error().Text();
    }
  }
  // The 2 stands for the two runs made before the table.
  EXPECT_TRUE(ClosedBy(2 + static_cast<int>(std::size(cases))));
}

// Follows the last step, in which an entry of the working table or an expression over it becomes
// the published real. Precision cuts digits off toward zero: 12.39 gives 12.3 and -0.55 gives
// -0.5, where rounding down would give -0.6. A true condition becomes 1, and a precision as large
// as 400 leaves that unchanged.
TEST_F(Runs, FinalPassValues) {
  // Each byte counts as a two-digit number: 0x0C is 12 and 0x22 is 34, so the result is 12 * 100 +
  // 34 = 1234. Read as a word, the same register is 3106, which the expression rows use: 3106 / 4
  // = 776.5.
  dev.SetHolding(0, {0x0C22});                // bcd 12 34
  // The bytes 00 00 48 41 read backwards are 41 48 00 00, the float 12.5.
  dev.SetHolding(2, {0x0000, 0x4841});        // 12.5 with all bytes reversed
  dev.FailAddress(50);
  // The firing matters for the failed reads: an entry under the result path is published, text
  // included; a context with other entries only gives 0; an empty context gives no result.
  struct Case {
    std::string op;
    ValueMap firing;
    std::optional<double> want;  // nothing: no result
  } cases[] = {
      {R"j({"slaveID":1,"resultPath":"v","opCode":"readHoldingRegisters","address":0,"valueType":"bcd"})j", {}, 1234},
      {R"j({"slaveID":1,"resultPath":"v","opCode":"readHoldingRegisters","address":2,"valueType":"float","isLittleEndian":true})j",
       {}, 12.5},
      {R"j({"slaveID":1,"resultPath":"v","opCode":"readHoldingRegisters","address":50,"valueType":"word"})j",
       {{"v", Value("21.5")}}, 21.5},  // a failed read gives the context's value
      {R"j({"slaveID":1,"resultPath":"v","opCode":"readHoldingRegisters","address":50,"valueType":"word"})j",
       {{"w", Value(true)}}, 0},  // or 0
      {R"j({"slaveID":1,"resultPath":"v","opCode":"readHoldingRegisters","address":50,"valueType":"word"})j", {}, std::nullopt},
      {R"j({"slaveID":1,"resultPath":"v","opCode":"readHoldingRegisters","address":0,"valueType":"word","valueExpr":"12.39","isPrecision":true,"precision":1})j",
       {}, 12.3},
      {R"j({"slaveID":1,"resultPath":"v","opCode":"readHoldingRegisters","address":0,"valueType":"word","valueExpr":"-0.55","isPrecision":true,"precision":1})j",
       {}, -0.5},
      {R"j({"slaveID":1,"resultPath":"v","opCode":"readHoldingRegisters","address":0,"valueType":"word","valueExpr":"v > 3000","isPrecision":true,"precision":400})j",
       {}, 1},
      {R"j({"slaveID":1,"resultPath":"v","opCode":"readHoldingRegisters","address":0,"valueType":"word","valueExpr":"v / k"})j",
       {{"k", Value(int64_t{4})}}, 776.5},  // the expression sees the value read (0x0C22 = 3106)
      {R"j({"slaveID":1,"resultPath":"v","opCode":"readHoldingRegisters","address":0,"valueType":"word","valueExpr":"x"})j",
       {{"x", Value("NaN")}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Skip is on for every row, so a value that cannot be published shows as an absent key and not
    // as a failed run.
    auto e = Modbus(TCP(dev.Port(), c.op, R"j(,"skipErroredOperations":true)j"));
    auto r = e->ExecuteAction(ctx, &c.firing, {});
    ASSERT_TRUE(r) << c.op << ": " << r.error().Text();
    if (c.want) {
      ASSERT_TRUE(r->contains("v")) << c.op;
      EXPECT_DOUBLE_EQ(r->at("v"), *c.want) << c.op;
    } else {
      EXPECT_FALSE(r->contains("v")) << c.op;
    }
  }

  // Without skip an infinite result ends the run; its text shows the value.
  auto strict = Modbus(TCP(dev.Port(), R"j({"slaveID":1,"resultPath":"v","opCode":"readHoldingRegisters","address":0,"valueType":"word","valueExpr":"x"})j"));
  // The context holds text; it is turned into a number first, and only the resulting infinity is
  // refused.
  const ValueMap inf{{"x", Value("-Inf")}};
  auto r = strict->ExecuteAction(ctx, &inf, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to execute value expression: invalid value from expression -Inf");
}

// Cancels at two points: during a pause of an open connection, where the context's reason is
// returned bare, and before connecting, where it is wrapped in the connection error.
TEST_F(Runs, StopEndsTheWaitsAndTheConnectionAttempt) {
  // A long pause gives way to the context at once.
  auto e = Modbus(TCP(dev.Port(), R"j({"slaveID":1,"resultPath":"v","opCode":"readHoldingRegisters","address":0,"valueType":"word"})j",
                      R"j(,"interOperationDelay":600000)j"));
  // A child context, so cancelling it ends this run without touching the one the engine was made
  // with.
  auto stop = chan::Context::WithCancel(ctx);
  // The lambda holds a copy of the context, and cancelling the copy reaches the run because copies
  // share their state.
  std::jthread canceller([this, stop] {
    // Once the run is connected it is in its first pause.
    (void)Eventually([&] { return dev.Connections() > 0; });
    // Reached even if no connection was seen in time, so the run cannot sit out its ten-minute
    // pause.
    stop.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = e->ExecuteAction(stop, nullptr, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context canceled");
  // The bound is generous for slow machines, yet far below the 600 s pause it has to tell apart.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(ClosedBy(1));

  // A context already done never connects.
  auto l = LabJack(LJ(dev.Port(), R"j({"resultPath":"a","opCode":"read","register":"AIN0"})j"));
  auto lr = l->ExecuteAction(stop, nullptr, {});
  ASSERT_FALSE(lr);
  EXPECT_EQ(lr.error().Text(), "failed to connect to LabJack's server lab1: context canceled");
  // Still the one connection of the first run.
  EXPECT_EQ(dev.Connections(), 1);
}

// Needs an attempt that is neither accepted nor refused, to show that a stop interrupts it and
// that, without one, the configured time-out is used in full.
TEST_F(Runs, AHangingConnectionAttemptGivesWay) {
  // A listener whose accept queue is full leaves further connection attempts unanswered.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays 0 from the initialisation, so the system picks a free one, and getsockname
  // reads it back for the options.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  // These must stay open until both attempts are over, as they are what keeps the queue full.
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because a connect that finds the queue full would otherwise hold up the test
    // itself.
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  auto e = Modbus(TCP(ntohs(a.sin_port),
                      R"j({"slaveID":1,"resultPath":"v","opCode":"readHoldingRegisters","address":0,"valueType":"word"})j",
                      R"j(,"timeout":60)j"));
  // The time-out is 60 s here, so a quick return can only be due to the cancellation.
  auto stop = chan::Context::WithCancel(ctx);
  std::jthread canceller([stop](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is always false, so a stray wake-up does not cut the 300 ms short; only the
    // time or the thread's own stop request ends the wait. The delay lets the connection attempt
    // begin before the stop arrives.
    cv.wait_for(lock, st, std::chrono::milliseconds(300), [] { return false; });
    stop.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = e->ExecuteAction(stop, nullptr, {});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to connect to modbus server plc1: context canceled");
  EXPECT_LT(took, std::chrono::seconds(20)) << "the attempt held the stop for the whole time-out";

  // Without a stop the attempt lasts the whole time-out, however it is cut into steps.
  auto short_ = Modbus(TCP(ntohs(a.sin_port),
                           R"j({"slaveID":1,"resultPath":"v","opCode":"readHoldingRegisters","address":0,"valueType":"word"})j",
                           R"j(,"timeout":1)j"));
  const auto again = std::chrono::steady_clock::now();
  r = short_->ExecuteAction(ctx, nullptr, {});
  // The lower bound sits a little under the 1 s time-out to allow for timer granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(900));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("failed to connect to modbus server plc1: ", 0), 0u) << r.error().Text();
  for (int f : fillers) ::close(f);
  ::close(listener);
}

TEST_F(Runs, NothingToPublishWithoutContextOrReads) {
  // A run with an empty context whose reads all fail publishes nothing; an action of writes only too.
  dev.FailAddress(50);
  auto e = Modbus(TCP(dev.Port(), R"j({"slaveID":1,"resultPath":"v","opCode":"readHoldingRegisters","address":50,"valueType":"word"})j",
                      R"j(,"skipErroredOperations":true)j"));
  // A null context counts as empty, so unlike a context with other entries, the skipped read does
  // not even give 0.
  auto r = e->ExecuteAction(ctx, nullptr, {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->empty());
  // The encoded bytes are the coil bits, lowest first: little-endian puts the value's low byte first.
  auto w = Modbus(TCP(dev.Port(), R"j({"slaveID":1,"resultPath":"s","opCode":"writeCoils","address":4,"valueType":"word","isLittleEndian":true})j"));
  // The word 1 is encoded as the bytes 01 00, and the lowest bit of the first byte goes to coil 4,
  // the start address. With the high byte first, coil 4 would stay clear.
  const ValueMap firing{{"s", Value(int64_t{1})}};
  r = w->ExecuteAction(ctx, &firing, {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(dev.Coil(4));
}

}  // namespace
}  // namespace vaxo::rulesengine::modbusclient
