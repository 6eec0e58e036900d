// The options of the Modbus and LabJack rule actions: any text loads or fails with an error; options
// that load have a time-out, a known value type for every operation, compiled expressions where one was
// given, and (LabJack) a register count for every operation.
#include <string>

#include "datacollectors/modbusclient/internal/codecs.h"
#include "datacollectors/modbusclient/internal/ljm.h"
#include "fuzz_input.h"
#include "rulesengine/modbusclient/modbusclient.h"

namespace mc = vaxo::rulesengine::modbusclient;
namespace mi = vaxo::datacollectors::modbusclient::internal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = vaxo::fuzz::AsText(data, size);
  if (auto c = mc::LoadConfig(text)) {
    vaxo::fuzz::Require(c->Timeout != 0, "a time-out of 0 becomes the default");
    for (const auto& op : c->Operations) {
      vaxo::fuzz::Require(mi::IsValueType(op.ValueType), "every operation has a known value type");
      vaxo::fuzz::Require(op.ValueExpr.empty() == !op.Expr.has_value(), "given expressions are compiled");
    }
  } else {
    vaxo::fuzz::Require(!c.error().Text().empty(), "a refusal says why");
  }
  if (auto c = mc::LabJackLoadConfig(text)) {
    vaxo::fuzz::Require(c->Timeout != 0 && !c->Operations.empty(), "a loaded LabJack action has operations");
    for (const auto& op : c->Operations) {
      vaxo::fuzz::Require(mi::LJMRegisterCount(op.ValueType) > 0, "every operation has a register count");
      vaxo::fuzz::Require(op.ValueExpr.empty() == !op.Expr.has_value(), "given expressions are compiled");
    }
  } else {
    vaxo::fuzz::Require(!c.error().Text().empty(), "a refusal says why");
  }
  return 0;
}
