#include "datacollectors/modbusclient/internal/config.h"

#include <gtest/gtest.h>

namespace vaxo::datacollectors::modbusclient::internal {
namespace {

const std::string kTCP = R"("connectionType":"tcp","tcpConnectionConfig":{"host":"127.0.0.1","port":502})";
const std::string kOp = R"({"slaveID":1,"resultPath":"t","opCode":"readHoldingRegisters","valueType":"word"})";

std::string Rec(const std::string& conn, const std::string& ops) {
  return "{" + conn + R"(,"operations":[)" + ops + "]}";
}

TEST(LoadConfigTest, RefusalsInCheckOrder) {
  const std::string rtu = R"("connectionType":"rtu","rtuConnectionConfig":)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{", "failed reading Modbus client configuration: "},
      {R"({"operations":[{"slaveID":256}]})", "failed reading Modbus client configuration: "},
      // The operation list is tested before the connection.
      {R"({"connectionType":"bogus","operations":[]})", "atleast one operation must be provided"},
      {R"({"operations":null})", "atleast one operation must be provided"},
      {Rec(R"("connectionType":"tcp","rtuConnectionConfig":{"device":"/dev/x"})", kOp),
       "tcp connection config is required"},
      {Rec(R"("connectionType":"tcp","tcpConnectionConfig":{"port":502})", kOp), "tcp host is required"},
      {Rec(R"("connectionType":"tcp","tcpConnectionConfig":{"host":"h"})", kOp), "tcp port is required"},
      {Rec(R"("connectionType":"TCP","tcpConnectionConfig":{"host":"h","port":1})", kOp),
       "invalid connection type: TCP"},
      {Rec(R"("connectionType":"rtu","tcpConnectionConfig":{"host":"h","port":1})", kOp),
       "rtu connection config is required"},
      {Rec(rtu + R"({"baudRate":9600})", kOp), "rtu device is required"},
      {Rec(rtu + R"({"device":"/dev/x"})", kOp), "rtu buad rate is required"},
      {Rec(rtu + R"({"device":"/dev/x","baudRate":9600})", kOp), "rtu data bits is required"},
      {Rec(rtu + R"({"device":"/dev/x","baudRate":9600,"dataBits":8})", kOp), "rtu stop bits is required"},
      {Rec(rtu + R"({"device":"/dev/x","baudRate":9600,"dataBits":8,"stopBits":1,"parity":"None"})", kOp),
       "rtu parity is invalid"},
      // Per operation: result path before slave id, slave id before the op code.
      {Rec(kTCP, R"({"slaveID":0,"opCode":"x"})"), "result path is required"},
      {Rec(kTCP, R"({"resultPath":"t","opCode":"x"})"), "slave id is required"},
      {Rec(kTCP, R"({"slaveID":1,"resultPath":"t","opCode":"writeCoil","valueType":"x"})"),
       "invalid operation code: writeCoil"},
      {Rec(kTCP, R"({"slaveID":1,"resultPath":"t","opCode":"writeCoils","valueExpr":"1 +","valueType":"x"})"),
       "failed to compile value expression: "},
      {Rec(kTCP, R"({"slaveID":1,"resultPath":"t","opCode":"readCoils","valueType":"Float"})"),
       "invalid value type: Float"},
      {Rec(kTCP, kOp + R"(,{"slaveID":1,"resultPath":"u","opCode":"readCoils","valueType":"ddword"})"),
       "invalid value type: ddword"},
  };
  for (const auto& [text, want] : cases) {
    auto c = LoadConfig(text);
    ASSERT_FALSE(c) << text;
    if (want.ends_with(": ")) {
      EXPECT_TRUE(c.error().Text().starts_with(want)) << c.error().Text();
      EXPECT_GT(c.error().Text().size(), want.size()) << "the cause is named";
    } else {
      EXPECT_EQ(c.error().Text(), want) << text;
    }
  }
}

TEST(LoadConfigTest, AcceptsAndKeepsTheStoredForm) {
  const std::string text = Rec(kTCP + R"(,"timeout":0,"interOperationDelay":20,"schedulerType":9,"unit":0)",
                               R"({"slaveID":3,"resultPath":"a.b/c","opCode":"writeRegisters","address":10,)"
                               R"("valueType":"float","valueExpr":"missing * 2","isLittleEndian":true})");
  auto c = LoadConfig(text);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Timeout, 5);                  // the default applies to the loaded copy
  EXPECT_EQ(c->InterOperationDelay, 20);     // the delay is the engine's affair
  EXPECT_TRUE(c->NodeID.empty());
  ASSERT_EQ(c->Operations.size(), 1u);
  EXPECT_TRUE(c->Operations[0].Expr.has_value());
  EXPECT_TRUE(c->Operations[0].IsWrite());
  EXPECT_EQ(c->Operations[0].Address, 10);

  // Written back in the record's order, absent sections as null; read back the same.
  const std::string out = ConfigJSON(*c);
  EXPECT_TRUE(out.starts_with(R"({"connectionType":"tcp","tcpConnectionConfig":{"host":"127.0.0.1","port":502},)"
                              R"("rtuConnectionConfig":null,"timeout":5,"operations":[{"slaveID":3,)"))
      << out;
  auto again = LoadConfig(out);
  ASSERT_TRUE(again);
  EXPECT_EQ(ConfigJSON(*again), out);

  EXPECT_EQ(ParityLetter("even"), 'E');
  EXPECT_EQ(ParityLetter("odd"), 'O');
  EXPECT_EQ(ParityLetter("none"), 'N');
  EXPECT_EQ(ParityLetter("None"), 0);
}

TEST(LoadConfigTest, WritesEveryMemberInTheRecordsOrder) {
  const std::string text =
      R"({"connectionType":"rtu","tcpConnectionConfig":null,"rtuConnectionConfig":{"device":"/dev/ttyS1",)"
      R"("baudRate":9600,"dataBits":8,"stopBits":1,"parity":"even"},"timeout":3,"operations":[{"slaveID":7,)"
      R"("resultPath":"t","opCode":"readInputRegisters","address":4,"valueType":"dword","valueExpr":"t * 2",)"
      R"("isLittleEndian":true,"isPrecision":true,"precision":2}],"nodeID":"plc1","schedulerType":4,)"
      R"("at":"06:30","duration":10,"unit":2,"interOperationDelay":250,"debug":true,"saveToDisk":true,)"
      R"("skipErroredOperations":true})";
  // Read in any order, written in the record's.
  auto c = LoadConfig(R"({"skipErroredOperations":true,"saveToDisk":true,"debug":true,"interOperationDelay":250,)"
                      R"("unit":2,"duration":10,"at":"06:30","schedulerType":4,"nodeID":"plc1",)" +
                      text.substr(1));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(ConfigJSON(*c), text);
}

}  // namespace
}  // namespace vaxo::datacollectors::modbusclient::internal
