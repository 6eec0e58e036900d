#include "datacollectors/modbusclient/internal/config.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "datacollectors/modbusclient/internal/codecs.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"

namespace vaxo::datacollectors::modbusclient::internal {

namespace base = platform::base;
namespace json = platform::json;

bool Operation::IsRead() const {
  return OpCode == "readCoils" || OpCode == "readDiscreteInputs" || OpCode == "readHoldingRegisters" ||
         OpCode == "readInputRegisters";
}

bool Operation::IsWrite() const { return OpCode == "writeCoils" || OpCode == "writeRegisters"; }

bool IsOpCode(std::string_view op) {
  Operation o;
  o.OpCode = std::string(op);
  return o.IsRead() || o.IsWrite();
}

char ParityLetter(std::string_view parity) {
  static const std::map<std::string, char, std::less<>> kParity = {{"none", 'N'}, {"odd", 'O'}, {"even", 'E'}};
  auto it = kParity.find(parity);
  return it == kParity.end() ? 0 : it->second;
}

namespace {

// A section that the text gives as an object is made (when absent) and read over; null removes it.
template <typename T>
void bindSection(json::Binder& b, std::string_view key, std::optional<T>* section,
                 const std::function<void(json::Binder&, T&)>& bind) {
  const nlohmann::json* v = b.Find(key);
  if (v == nullptr) return;
  if (v->is_null()) {
    section->reset();
    return;
  }
  if (v->is_object() && !section->has_value()) section->emplace();
  if (!section->has_value()) {
    T scratch;  // reports the wrong kind through the binder
    b.Object(key, [&](json::Binder& o) { bind(o, scratch); });
    return;
  }
  b.Object(key, [&](json::Binder& o) { bind(o, **section); });
}

}  // namespace

void BindOperation(json::Binder& b, Operation& op) {
  b.Field("slaveID", &op.SlaveID)
      .Field("resultPath", &op.ResultPath)
      .Field("opCode", &op.OpCode)
      .Field("address", &op.Address)
      .Field("valueType", &op.ValueType)
      .Field("valueExpr", &op.ValueExpr)
      .Field("isLittleEndian", &op.IsLittleEndian)
      .Field("isPrecision", &op.IsPrecision)
      .Field("precision", &op.Precision);
}

void BindConnection(json::Binder& b, std::optional<TCPConnectionConfig>* tcp,
                    std::optional<RTUConnectionConfig>* rtu) {
  bindSection<TCPConnectionConfig>(b, "tcpConnectionConfig", tcp,
                                   [](json::Binder& o, TCPConnectionConfig& t) {
                                     o.Field("host", &t.Host).Field("port", &t.Port);
                                   });
  bindSection<RTUConnectionConfig>(b, "rtuConnectionConfig", rtu,
                                   [](json::Binder& o, RTUConnectionConfig& r) {
                                     o.Field("device", &r.Device)
                                         .Field("baudRate", &r.BaudRate)
                                         .Field("dataBits", &r.DataBits)
                                         .Field("stopBits", &r.StopBits)
                                         .Field("parity", &r.Parity);
                                   });
}

void BindConfig(json::Binder& b, ModbusClientConfig* c) {
  b.Field("connectionType", &c->ConnectionType);
  BindConnection(b, &c->TcpConnectionConfig, &c->RtuConnectionConfig);
  b.Field("timeout", &c->Timeout);
  b.Records<Operation>("operations", &c->Operations, BindOperation);
  b.Field("nodeID", &c->NodeID)
      .Field("schedulerType", &c->SchedulerType)
      .Field("at", &c->At)
      .Field("duration", &c->Duration)
      .Field("unit", &c->Unit)
      .Field("interOperationDelay", &c->InterOperationDelay)
      .Field("debug", &c->Debug)
      .Field("saveToDisk", &c->SaveToDisk)
      .Field("skipErroredOperations", &c->SkipErroredOperations);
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
  w.Member("timeout", c.Timeout).Key("operations").BeginArray();
  for (const Operation& op : c.Operations) {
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
  w.EndArray();
  w.Member("nodeID", c.NodeID)
      .Member("schedulerType", c.SchedulerType)
      .Member("at", c.At)
      .Member("duration", c.Duration)
      .Member("unit", c.Unit)
      .Member("interOperationDelay", c.InterOperationDelay)
      .Member("debug", c.Debug)
      .Member("saveToDisk", c.SaveToDisk)
      .Member("skipErroredOperations", c.SkipErroredOperations)
      .EndObject();
}

std::string ConfigJSON(const ModbusClientConfig& c) {
  std::string out;
  json::Writer w(&out);
  WriteConfig(w, c);
  (void)w.Finish();
  return out;
}

platform::expr::Options ExprOptions() {
  platform::expr::Options o;
  o.allow_undefined = true;
  return o;
}

base::Status CheckConnection(std::string_view type, const std::optional<TCPConnectionConfig>& tcp,
                             const std::optional<RTUConnectionConfig>& rtu) {
  if (type == "tcp") {
    if (!tcp) return base::Fail("tcp connection config is required");
    if (tcp->Host.empty()) return base::Fail("tcp host is required");
    if (tcp->Port == 0) return base::Fail("tcp port is required");
  } else if (type == "rtu") {
    if (!rtu) return base::Fail("rtu connection config is required");
    if (rtu->Device.empty()) return base::Fail("rtu device is required");
    if (rtu->BaudRate == 0) return base::Fail("rtu buad rate is required");
    if (rtu->DataBits == 0) return base::Fail("rtu data bits is required");
    if (rtu->StopBits == 0) return base::Fail("rtu stop bits is required");
    if (ParityLetter(rtu->Parity) == 0) return base::Fail("rtu parity is invalid");
  } else {
    return base::Fail(fmt::format("invalid connection type: {}", type));
  }
  return base::Ok();
}

Result<ModbusClientConfig> LoadConfig(std::string_view text) {
  ModbusClientConfig c;
  auto st = json::Bind(text, [&](json::Binder& b) { BindConfig(b, &c); });
  if (!st) return base::Fail(fmt::format("failed reading Modbus client configuration: {}", st.error().Text()));
  if (c.Operations.empty()) return base::Fail("atleast one operation must be provided");
  if (auto conn = CheckConnection(c.ConnectionType, c.TcpConnectionConfig, c.RtuConnectionConfig); !conn) {
    return std::unexpected(conn.error());
  }
  if (c.Timeout == 0) c.Timeout = 5;
  for (Operation& op : c.Operations) {
    if (op.ResultPath.empty()) return base::Fail("result path is required");
    if (op.SlaveID == 0) return base::Fail("slave id is required");
    if (!IsOpCode(op.OpCode)) return base::Fail(fmt::format("invalid operation code: {}", op.OpCode));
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
