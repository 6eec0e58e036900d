/*
 * Checks the loader and the writer of the LabJack options against a small catalogue held in
 * memory. The fixture installs that catalogue before each test and takes it away afterwards, so
 * the loader's register lookups meet known addresses, types and devices. The cases cover the order
 * of the refusals, the values the loader fills in, an empty catalogue with and without a file, and
 * the exact text the writer produces.
 */
#include "datacollectors/modbusclient/internal/labjack_config.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "datacollectors/modbusclient/internal/ljm.h"

namespace vaxo::datacollectors::modbusclient::internal {
namespace {

// A small catalogue in place of the maker's file, so that the checks do not depend on the build.
class LabJackConfigTest : public ::testing::Test {
 protected:
  // TEMPERATURE is listed for the T8 only, which gives the T7 records a register that exists but
  // is not theirs. DAC names its device as an object where the others use plain strings, so both
  // spellings are decoded.
  void SetUp() override {
    auto map = DecodeLJMCatalogue(R"j({"registers": [
      {"address": 0, "name": "AIN#(0:254)", "type": "FLOAT32", "devices": ["T8", "T7", "T4"]},
      {"address": 600, "name": "TEMPERATURE#(0:7)", "type": "FLOAT32", "devices": ["T8"]},
      {"address": 1000, "name": "DAC#(0:1)", "type": "FLOAT32", "devices": [{"device": "T7", "fwmin": 1}]}]})j");
    // Stops the set-up before `map` is dereferenced if the text above did not decode.
    ASSERT_TRUE(map);
    SetLJMCatalogue(std::make_shared<const LJMLookupMap>(std::move(*map)));
  }
  void TearDown() override { SetLJMCatalogue(nullptr); }
};

// The doubled braces are literal ones in a fmt pattern. `head` holds the members before
// "operations" and must not be empty, as a comma follows it.
std::string Options(const std::string& ops, const std::string& head = R"("host":"127.0.0.1","port":502,"device":"T7")") {
  return fmt::format(R"j({{{},"operations":[{}]}})j", head, ops);
}

// Several records break more than one rule at once, so the error shows which check ran first: port
// 0 and device "t7" without a host must be refused for the host.
TEST_F(LabJackConfigTest, RefusesInCheckOrder) {
  const std::string read = R"j({"resultPath":"a","opCode":"read","register":"AIN0"})j";
  struct Case {
    std::string json, error;
  } cases[] = {
      {"{", "failed to read LabJack client config: "},
      {R"j({"host":"h","port":"x","operations":[]})j", "failed to read LabJack client config: "},
      {R"j({"device":"t7","port":0,"operations":[]})j", "atleast one operation must be provided"},
      {Options(read, R"("port":0,"device":"t7")"), "host is required"},
      {Options(read, R"("host":"h","port":0,"device":"t7")"), "port is required"},
      {Options(read, R"("host":"h","port":502,"device":"t7")"), "invalid device: t7"},
      {Options(read, R"("host":"h","port":502)"), "invalid device: "},
      {Options(R"j({"opCode":"read","register":"AIN0"})j"), "destination path is required"},
      {Options(R"j({"resultPath":"a","opCode":"Read","register":"AIN0"})j"), "invalid operation code: Read"},
      {Options(R"j({"resultPath":"a","opCode":"read","register":"TEMPERATURE0"})j"),
       "device T7 does not support register TEMPERATURE0"},
      {Options(R"j({"resultPath":"a","opCode":"read","register":"ain0"})j"), "device T7 does not support register ain0"},
      {Options(R"j({"resultPath":"a","opCode":"read","address":5,"valueType":"STRING"})j"), "invalid value type: STRING"},
      {Options(R"j({"resultPath":"a","opCode":"read","address":5})j"), "invalid value type: "},
      {Options(R"j({"resultPath":"a","opCode":"read","register":"AIN0","valueExpr":"a +"})j"),
       "failed to compile expression: "},
      // The first failing operation decides.
      {Options(read + R"j(,{"resultPath":"","opCode":"x"})j"), "destination path is required"},
  };
  for (const Case& c : cases) {
    auto r = LabJackLoadConfig(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().Text().substr(0, c.error.size()), c.error) << c.json << " -> " << r.error().Text();
    // An expected text that ends in a blank is only a beginning, as a cause may follow it; the
    // others must match to the last character.
    if (c.error.back() != ' ') {
      EXPECT_EQ(r.error().Text(), c.error) << c.json;
    }
  }
}

TEST_F(LabJackConfigTest, CompletesTheRecord) {
  auto r = LabJackLoadConfig(Options(
      R"j({"resultPath":"ain0","opCode":"read","register":"AIN1","address":77,"valueType":"UINT16"},)j"
      R"j({"resultPath":"dio","opCode":"read","address":2000,"valueType":"uint16"},)j"
      R"j({"resultPath":"setpoint","opCode":"write","register":"DAC1","valueExpr":"setpoint / 2 + undeclared"})j"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Timeout, 5);
  EXPECT_EQ(r->InterOperationDelay, 0);  // the engine raises it
  ASSERT_EQ(r->Operations.size(), 3u);
  // A FLOAT32 takes two registers, so AIN1 lies at 0 + 1 * 2 = 2 and DAC1 at 1000 + 1 * 2 = 1002.
  // The address 77 and the type UINT16 in the record give way to the catalogue.
  EXPECT_EQ(r->Operations[0].Address, 2);
  EXPECT_EQ(r->Operations[0].ValueType, "FLOAT32");
  EXPECT_EQ(r->Operations[1].Address, 2000);
  EXPECT_EQ(r->Operations[1].ValueType, "uint16");  // passes the check, kept as written
  EXPECT_EQ(r->Operations[2].Address, 1002);
  // The expression names a variable that nothing defines; compiling accepts it, so such a mistake
  // would show only when a poll runs the program.
  EXPECT_TRUE(r->Operations[2].Expr.has_value());

  // The stored record writes back to a text that loads the same (an address of 0 is left out).
  auto again = LabJackLoadConfig(LabJackConfigJSON(*r));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(LabJackConfigJSON(*again), LabJackConfigJSON(*r));
  EXPECT_EQ(LabJackConfigJSON(*r).find("\"address\":0"), std::string::npos);
}

TEST_F(LabJackConfigTest, EmptyOrMissingCatalogueRefusesRegisters) {
  const std::string named = Options(R"j({"resultPath":"a","opCode":"read","register":"AIN0"})j");
  // Address 0 is a usable raw address: the empty register name, not the address, decides that the
  // catalogue is left alone.
  const std::string raw = Options(R"j({"resultPath":"a","opCode":"read","address":0,"valueType":"FLOAT32"})j");

  SetLJMCatalogue(std::make_shared<const LJMLookupMap>(), true);  // a file that did not decode
  auto r = LabJackLoadConfig(named);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "device T7 does not support register AIN0");
  EXPECT_TRUE(LabJackLoadConfig(raw));

  SetLJMCatalogue(std::make_shared<const LJMLookupMap>(), false);  // no file at all
  r = LabJackLoadConfig(named);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("/usr/local/share/LabJack/LJM/ljm_constants.json"), std::string::npos)
      << r.error().Text();
  EXPECT_TRUE(LabJackLoadConfig(raw));
}

TEST_F(LabJackConfigTest, WritesEveryMemberInTheRecordsOrder) {
  const std::string text =
      R"({"host":"127.0.0.1","port":502,"device":"T7","timeout":3,"operations":[{"resultPath":"a",)"
      R"("opCode":"read","address":2000,"register":"","valueType":"UINT16","valueExpr":"a + 1",)"
      R"("isPrecision":true,"precision":1},{"resultPath":"b","opCode":"write","register":"","valueType":"BYTE",)"
      R"("valueExpr":"","isPrecision":false,"precision":0}],"nodeID":"lj1","schedulerType":4,"at":"06:30",)"
      R"("duration":10,"unit":2,"interOperationDelay":250,"debug":true,"saveToDisk":true,)"
      R"("skipErroredOperations":true})";
  // Dropping the first character of `text` removes its opening brace, so that it can follow the
  // members put in front. Those come in reverse order and occur twice with equal values, so the
  // order of the output can only come from the writer.
  auto c = LabJackLoadConfig(R"({"skipErroredOperations":true,"saveToDisk":true,"debug":true,)"
                             R"("interOperationDelay":250,"unit":2,"duration":10,"at":"06:30","schedulerType":4,)"
                             R"("nodeID":"lj1",)" + text.substr(1));
  ASSERT_TRUE(c) << c.error().Text();
  // The second operation has address 0, which is why its part of the text carries no "address".
  EXPECT_EQ(LabJackConfigJSON(*c), text);
}

}  // namespace
}  // namespace vaxo::datacollectors::modbusclient::internal
