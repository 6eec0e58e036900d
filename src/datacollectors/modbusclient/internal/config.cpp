/*
 * Converts a Modbus collector's configuration between JSON text and its record. LoadConfig binds
 * the text first, then checks the result, fills in the default timeout and compiles the value
 * expressions, so binding alone yields an unchecked record. WriteConfig goes the other way and
 * does no checking.
 */
#include "datacollectors/modbusclient/internal/config.h"

#include <fmt/format.h>

#include "datacollectors/modbusclient/internal/codecs.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"

namespace vaxo::datacollectors::modbusclient::internal {

namespace base = platform::base;
namespace json = platform::json;

namespace {

// The compiled Expr is not written. Only its source text is, and LoadConfig compiles that again.
void writeOperation(json::Writer& w, const Operation& op) {
  w.BeginObject()
      .Member("slaveID", op.SlaveID)
      .Member("resultPath", op.ResultPath)
      .Member("opCode", op.OpCode)
      .Member("address", op.Address)
      .Member("valueType", op.ValueType)
      .Member("valueExpr", op.ValueExpr)
      .Member("isLittleEndian", op.IsLittleEndian)
      .Member("isPrecision", op.IsPrecision)
      .Member("precision", op.Precision)
      .EndObject();
}

}  // namespace

void BindConfig(json::Binder& b, ModbusClientConfig* c) {
  b.Field("connectionType", &c->ConnectionType);
  BindConnection(b, &c->TcpConnectionConfig, &c->RtuConnectionConfig);
  b.Field("timeout", &c->Timeout);
  b.Records<Operation>("operations", &c->Operations, BindOperation);
  BindPollOptions(b, c);
}

void WriteConfig(json::Writer& w, const ModbusClientConfig& c) {
  w.BeginObject().Member("connectionType", c.ConnectionType).Key("tcpConnectionConfig");
  if (c.TcpConnectionConfig) {
    w.BeginObject().Member("host", c.TcpConnectionConfig->Host).Member("port", c.TcpConnectionConfig->Port);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("rtuConnectionConfig");
  if (c.RtuConnectionConfig) {
    const auto& r = *c.RtuConnectionConfig;
    w.BeginObject().Member("device", r.Device).Member("baudRate", r.BaudRate).Member("dataBits", r.DataBits);
    w.Member("stopBits", r.StopBits).Member("parity", r.Parity).EndObject();
  } else {
    w.Null();
  }
  w.Member("timeout", c.Timeout);
  // The object opened at the top is still open here; this call writes the operations and the
  // remaining poll options and closes it, so nothing may be added to the object afterwards.
  WriteOperationsAndClose(w, c.Operations, writeOperation, c);
}

std::string ConfigJSON(const ModbusClientConfig& c) { return RecordJSON(c, WriteConfig); }

Result<ModbusClientConfig> LoadConfig(std::string_view text) {
  ModbusClientConfig c;
  auto st = json::Bind(text, [&](json::Binder& b) { BindConfig(b, &c); });
  if (!st) return base::Fail(fmt::format("failed reading Modbus client configuration: {}", st.error().Text()));
  if (c.Operations.empty()) return base::Fail("atleast one operation must be provided");
  if (auto conn = CheckConnection(c.ConnectionType, c.TcpConnectionConfig, c.RtuConnectionConfig); !conn) {
    return std::unexpected(conn.error());
  }
  // The default is stored in the record, so writing a loaded configuration that had timeout 0
  // gives 5.
  if (c.Timeout == 0) c.Timeout = 5;
  // Iterates by reference because the compiled program is stored in the operation itself. Each
  // operation passes all its checks before the next one starts: if the first has a bad value type
  // and the second has slave id 0, the value type is what gets reported.
  for (Operation& op : c.Operations) {
    if (op.ResultPath.empty()) return base::Fail("result path is required");
    if (op.SlaveID == 0) return base::Fail("slave id is required");
    if (!IsOpCode(op.OpCode)) return base::Fail(fmt::format("invalid operation code: {}", op.OpCode));
    // An empty expression is valid and leaves Expr as it was default-constructed, so code that
    // uses Expr has to allow for an operation without a program.
    if (!op.ValueExpr.empty()) {
      auto prog = platform::expr::Compile(op.ValueExpr, ExprOptions());
      if (!prog) return base::Fail(fmt::format("failed to compile value expression: {}", prog.error().Text()));
      op.Expr = std::move(*prog);
    }
    if (!IsValueType(op.ValueType)) return base::Fail(fmt::format("invalid value type: {}", op.ValueType));
  }
  return c;
}

}  // namespace vaxo::datacollectors::modbusclient::internal
