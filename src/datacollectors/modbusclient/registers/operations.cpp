/*
 * Reads device operations and connection settings from JSON into plain records, and checks them.
 * The Bind functions copy members through a binder and judge only their kind, so a record can be
 * bound and still be unusable. CheckConnection is the separate step that decides whether the
 * section for the chosen connection type is complete, so it belongs after BindConnection.
 * Operation codes and parity words are compared exactly, case included.
 */
#include "datacollectors/modbusclient/registers/operations.h"

#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "platform/json/bind.h"

namespace vaxo::datacollectors::modbusclient::registers {

namespace base = platform::base;
namespace json = platform::json;

bool Operation::IsRead() const {
  return OpCode == "readCoils" || OpCode == "readDiscreteInputs" || OpCode == "readHoldingRegisters" ||
         OpCode == "readInputRegisters";
}

bool Operation::IsWrite() const { return OpCode == "writeCoils" || OpCode == "writeRegisters"; }

// Asks a scratch Operation, so the list of codes lives only in IsRead and IsWrite and a code added
// there is accepted here too.
bool IsOpCode(std::string_view op) {
  Operation o;
  o.OpCode = std::string(op);
  return o.IsRead() || o.IsWrite();
}

char ParityLetter(std::string_view parity) {
  // The transparent comparison lets a string_view be looked up without building a string.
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
  // An absent key leaves the section as it was, so settings can be read over earlier ones.
  if (v == nullptr) return;
  if (v->is_null()) {
    section->reset();
    return;
  }
  // Made only for an object: a value of the wrong kind must not leave a default section behind
  // that looks configured. An existing section is kept, so a text giving only a host changes the
  // host and keeps the port.
  if (v->is_object() && !section->has_value()) section->emplace();
  if (!section->has_value()) {
    T scratch;  // reports the wrong kind through the binder
    b.Object(key, [&](json::Binder& o) { bind(o, scratch); });
    return;
  }
  b.Object(key, [&](json::Binder& o) { bind(o, **section); });
}

}  // namespace

// The compiled Expr is not touched: after reading over an operation that already has one, it still
// belongs to the old ValueExpr until it is compiled again.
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

void BindLabJackOperation(json::Binder& b, LabJackOperation& op) {
  b.Field("resultPath", &op.ResultPath)
      .Field("opCode", &op.OpCode)
      .Field("address", &op.Address)
      .Field("register", &op.Register)
      .Field("valueType", &op.ValueType)
      .Field("valueExpr", &op.ValueExpr)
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

base::Status CheckConnection(std::string_view type, const std::optional<TCPConnectionConfig>& tcp,
                             const std::optional<RTUConnectionConfig>& rtu) {
  // Only the section named by type is examined; the other may be absent or incomplete.
  if (type == "tcp") {
    if (!tcp) return base::Fail("tcp connection config is required");
    if (tcp->Host.empty()) return base::Fail("tcp host is required");
    // Zero is the field's default, so it stands for a port that was not given; the serial numbers
    // below are treated alike.
    if (tcp->Port == 0) return base::Fail("tcp port is required");
  } else if (type == "rtu") {
    if (!rtu) return base::Fail("rtu connection config is required");
    if (rtu->Device.empty()) return base::Fail("rtu device is required");
    if (rtu->BaudRate == 0) return base::Fail("rtu buad rate is required");
    if (rtu->DataBits == 0) return base::Fail("rtu data bits is required");
    if (rtu->StopBits == 0) return base::Fail("rtu stop bits is required");
    // Parity has no default word, so a section that leaves it out fails here as well.
    if (ParityLetter(rtu->Parity) == 0) return base::Fail("rtu parity is invalid");
  } else {
    return base::Fail(fmt::format("invalid connection type: {}", type));
  }
  return base::Ok();
}

platform::expr::Options ExprOptions() {
  platform::expr::Options o;
  // Lets an expression such as "temp / 10" compile before any value for temp exists.
  o.allow_undefined = true;
  return o;
}

}  // namespace vaxo::datacollectors::modbusclient::registers
