/*
 * Exercises the counter functions against the process-wide memory logger and reads the results
 * back as JSON. Each test starts with Reset, because the logger is shared and the second test
 * expects to find no signatures at all.
 */
#include "datacollectors/modbusclient/counters/counters.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "memlogger/memlogger.h"

namespace vaxo::datacollectors::modbusclient::counters {
namespace {

constexpr std::string_view kSig = "Data Collectors/plc";

TEST(CountersTest, InitMakesNineInOrderAndKeepsCounts) {
  memlogger::Reset("/nonexistent");
  Init(kSig);
  auto c = nlohmann::json::parse(*memlogger::Default()->GetCounters(kSig));
  const std::vector<std::string> order = {"ErrorStartingModbus",          "ErrorInvalidModbusType",
                                          "ErrorInvalidValueType",        "ErrorReadingModbusRegister",
                                          "ErrorExprModbusWriteRegister", "ErrorWritingModbusRegister",
                                          "ErrorExprModbusReadRegister",  "ErrorInvalidConfiguration",
                                          "ErrorScheduling"};
  ASSERT_EQ(c.size(), 9u);
  for (size_t i = 0; i < order.size(); ++i) {
    // The parsed object sorts its keys by name, so creation order shows only in the ids: index 0
    // must hold id 1 and index 8 id 9.
    EXPECT_EQ(c[order[i]]["id"], i + 1) << order[i];
    EXPECT_EQ(c[order[i]]["value"], 0);
  }
  EXPECT_EQ(c["ErrorStartingModbus"]["title"], "Error while starting Modbus Client.");

  for (int i = 0; i < 3; ++i) Incr(kSig, ErrorScheduling);
  Incr(kSig, "NoSuchCounter");
  // Repeating Init after three increments must neither zero the count nor add entries. The size
  // check below also shows that the unknown name created no counter.
  Init(kSig);
  c = nlohmann::json::parse(*memlogger::Default()->GetCounters(kSig));
  EXPECT_EQ(c["ErrorScheduling"]["value"], 3);
  EXPECT_EQ(c.size(), 9u);
}

TEST(CountersTest, WriteLogOnlyWithDebugAndTextVerbatim) {
  memlogger::Reset("/nonexistent");
  WriteLog(kSig, kSeverity, "not written", false, false);
  // An empty list means the dropped record did not even register its signature.
  EXPECT_EQ(memlogger::Default()->GetAllSignatures(), "[]");

  // The percent sign and the braces would be altered or rejected if the text were ever used as a
  // printf or fmt format.
  WriteLog(kSig, kSeverity, "tank 50% full {}", true, false);
  auto buf = nlohmann::json::parse(*memlogger::Default()->GetBuffer(kSig));
  ASSERT_EQ(buf.size(), 1u);
  EXPECT_EQ(buf[0]["msg"], "tank 50% full {}");
  EXPECT_EQ(buf[0]["level"], "DEBUG");
}

}  // namespace
}  // namespace vaxo::datacollectors::modbusclient::counters
