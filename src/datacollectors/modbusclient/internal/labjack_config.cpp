/*
 * Turns the JSON options of a LabJack collector into a checked and completed record, and writes
 * such a record back as JSON. The loader binds the text first, then checks the head members and
 * last goes through the operations in list order, returning at the first failure. Within an
 * operation the catalogue lookup must come before the type check, because it supplies the type
 * that is then checked.
 */
#include "datacollectors/modbusclient/internal/labjack_config.h"

#include <fmt/format.h>

#include "datacollectors/modbusclient/internal/config.h"
#include "datacollectors/modbusclient/internal/ljm.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"

namespace vaxo::datacollectors::modbusclient::internal {

namespace base = platform::base;
namespace json = platform::json;

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

void writeOperation(json::Writer& w, const LabJackOperation& op) {
  w.BeginObject().Member("resultPath", op.ResultPath).Member("opCode", op.OpCode);
  if (op.Address != 0) w.Member("address", op.Address);
  w.Member("register", op.Register)
      .Member("valueType", op.ValueType)
      .Member("valueExpr", op.ValueExpr)
      .Member("isPrecision", op.IsPrecision)
      .Member("precision", op.Precision)
      .EndObject();
}

}  // namespace

void BindLabJackConfig(json::Binder& b, LabJackClientConfig* c) {
  b.Field("host", &c->Host).Field("port", &c->Port).Field("device", &c->Device).Field("timeout", &c->Timeout);
  b.Records<LabJackOperation>("operations", &c->Operations, BindLabJackOperation);
  BindPollOptions(b, c);
}

void WriteLabJackConfig(json::Writer& w, const LabJackClientConfig& c) {
  w.BeginObject().Member("host", c.Host).Member("port", c.Port).Member("device", c.Device).Member("timeout", c.Timeout);
  // The helper adds the operations array and the shared poll members and closes the object, so no
  // member may be written after this call.
  WriteOperationsAndClose(w, c.Operations, writeOperation, c);
}

std::string LabJackConfigJSON(const LabJackClientConfig& c) { return RecordJSON(c, WriteLabJackConfig); }

base::Result<LabJackClientConfig> LabJackLoadConfig(std::string_view text) {
  LabJackClientConfig c;
  auto st = json::Bind(text, [&](json::Binder& b) { BindLabJackConfig(b, &c); });
  if (!st) return base::Fail(fmt::format("failed to read LabJack client config: {}", st.error().Text()));
  if (c.Operations.empty()) return base::Fail("atleast one operation must be provided");
  if (c.Host.empty()) return base::Fail("host is required");
  if (c.Port == 0) return base::Fail("port is required");
  if (c.Device != "T4" && c.Device != "T7" && c.Device != "T8" && c.Device != "DIGIT") {
    return base::Fail(fmt::format("invalid device: {}", c.Device));
  }
  // Only 0 is replaced here; a negative time-out passes and is turned into 5 seconds by
  // ModbusTCPDialer.
  if (c.Timeout == 0) c.Timeout = 5;
  for (LabJackOperation& op : c.Operations) {
    if (op.ResultPath.empty()) return base::Fail("destination path is required");
    if (op.OpCode != "read" && op.OpCode != "write") {
      return base::Fail(fmt::format("invalid operation code: {}", op.OpCode));
    }
    // A register name overrides what the record says: AIN1 given with address 77 and UINT16
    // becomes address 2 and FLOAT32 if the catalogue lists it so.
    if (!op.Register.empty()) {
      auto catalogue = LJMCatalogue();
      // An empty catalogue whose file was found goes on to the unsupported-register error below;
      // only a file that was not found gives the text about the places looked in.
      if (catalogue->Empty() && !LJMCatalogueFound()) return base::Fail(LJMCatalogueMissing());
      const LJMLookupRec* rec = catalogue->Find(op.Register);
      if (rec == nullptr || !catalogue->IsSupportedDevice(op.Register, c.Device)) {
        return base::Fail(fmt::format("device {} does not support register {}", c.Device, op.Register));
      }
      op.Address = rec->Address;
      op.ValueType = catalogue->RegisterOf(*rec).Type;
    }
    if (LJMRegisterCount(upper(op.ValueType)) == 0) {
      return base::Fail(fmt::format("invalid value type: {}", op.ValueType));
    }
    // Compiled once here, so that a poll only has to run the program. An expression naming an
    // unknown variable still loads.
    if (!op.ValueExpr.empty()) {
      auto prog = platform::expr::Compile(op.ValueExpr, ExprOptions());
      if (!prog) return base::Fail(fmt::format("failed to compile expression: {}", prog.error().Text()));
      op.Expr = std::move(*prog);
    }
  }
  return c;
}

}  // namespace vaxo::datacollectors::modbusclient::internal
