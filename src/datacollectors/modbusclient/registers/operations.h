// The operations on device registers and the connection settings that the Modbus and LabJack collectors'
// configurations (internal/config.h, internal/labjack_config.h) and the rule actions that write and read
// field devices (rulesengine/modbusclient) describe alike, with their JSON readers and checks.
//
//   {"slaveID": 1, "resultPath": "temp", "opCode": "readHoldingRegisters", "address": 0,
//    "valueType": "float", "valueExpr": "temp / 10", "isLittleEndian": false, "isPrecision": true,
//    "precision": 2}                                                                    a Modbus operation
//   {"resultPath": "ain0", "opCode": "read", "register": "AIN0"}                        a LabJack operation
//
// Value expressions run in the compiled expression language with undefined names allowed and no
// functions of the system's own; their environment maps result paths to values.
//
// Records are plain values; the functions are pure, safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/expr/expr.h"

namespace vaxo::platform::json {
class Binder;
}  // namespace vaxo::platform::json

namespace vaxo::datacollectors::modbusclient::registers {

struct TCPConnectionConfig {
  std::string Host;  // "host"
  int64_t Port = 0;  // "port"
};

struct RTUConnectionConfig {
  std::string Device;    // "device"
  int64_t BaudRate = 0;  // "baudRate"
  int64_t DataBits = 0;  // "dataBits"
  int64_t StopBits = 0;  // "stopBits"
  std::string Parity;    // "parity": "none", "odd" or "even"
};

// One read or write of a Modbus device.
struct Operation {
  uint8_t SlaveID = 0;          // "slaveID"
  std::string ResultPath;       // "resultPath"
  std::string OpCode;           // "opCode"
  uint16_t Address = 0;         // "address"
  std::string ValueType;        // "valueType"
  std::string ValueExpr;        // "valueExpr"
  bool IsLittleEndian = false;  // "isLittleEndian"
  bool IsPrecision = false;     // "isPrecision"
  int64_t Precision = 0;        // "precision"
  // Compiled by the configuration's loader when ValueExpr is not empty; not part of the JSON.
  std::optional<platform::expr::Program> Expr;

  bool IsRead() const;
  bool IsWrite() const;
};

// One read or write of a LabJack device, by catalogue register name (ljm.h) or by address and type.
struct LabJackOperation {
  std::string ResultPath;    // "resultPath"
  std::string OpCode;        // "opCode": "read" or "write"
  uint16_t Address = 0;      // "address" (written only when not 0)
  std::string Register;      // "register"
  std::string ValueType;     // "valueType"
  std::string ValueExpr;     // "valueExpr"
  bool IsPrecision = false;  // "isPrecision"
  int64_t Precision = 0;     // "precision"
  // Compiled by the configuration's loader when ValueExpr is not empty; not part of the JSON.
  std::optional<platform::expr::Program> Expr;
};

// The six Modbus operation codes.
bool IsOpCode(std::string_view op);

// Serial parity letters: "none" N, "odd" O, "even" E; 0 for any other word.
char ParityLetter(std::string_view parity);

// Reads one operation's members over `op` (absent members keep their values).
void BindOperation(platform::json::Binder& b, Operation& op);
void BindLabJackOperation(platform::json::Binder& b, LabJackOperation& op);
// Reads "tcpConnectionConfig" and "rtuConnectionConfig": a section given as an object is made (when
// absent) and read over; null removes it; another kind fails the binding.
void BindConnection(platform::json::Binder& b, std::optional<TCPConnectionConfig>* tcp,
                    std::optional<RTUConnectionConfig>* rtu);

// The connection checks, the first failure in this order: "tcp connection config is required", "tcp
// host is required", "tcp port is required" (type "tcp"); "rtu connection config is required", "rtu
// device is required", "rtu buad rate is required", "rtu data bits is required", "rtu stop bits is
// required", "rtu parity is invalid" (type "rtu"); "invalid connection type: <type>".
platform::base::Status CheckConnection(std::string_view type, const std::optional<TCPConnectionConfig>& tcp,
                                       const std::optional<RTUConnectionConfig>& rtu);
// Compile options of value expressions: undefined names allowed, no custom functions.
platform::expr::Options ExprOptions();

}  // namespace vaxo::datacollectors::modbusclient::registers
