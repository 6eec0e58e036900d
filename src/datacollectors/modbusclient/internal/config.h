// The Modbus collector's configuration record (the collector's "controller.options") and LoadConfig,
// which decodes and checks one record and compiles its value expressions.
//
//   {"connectionType": "tcp", "tcpConnectionConfig": {"host": "10.0.0.5", "port": 502}, "timeout": 0,
//    "operations": [{"slaveID": 1, "resultPath": "temp", "opCode": "readHoldingRegisters",
//                    "address": 0, "valueType": "float", "valueExpr": "temp / 10",
//                    "isLittleEndian": false, "isPrecision": true, "precision": 2}],
//    "nodeID": "plc1", "schedulerType": 1, "at": "", "duration": 10, "unit": 1,
//    "interOperationDelay": 100, "debug": false, "saveToDisk": false, "skipErroredOperations": false}
//
// Operations, connection sections and value expressions: registers/operations.h.
//
// Records are plain values; LoadConfig is a pure function, safe to call from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datacollectors/modbusclient/internal/poll_options.h"
#include "datacollectors/modbusclient/registers/operations.h"
#include "platform/base/error.h"
#include "platform/expr/expr.h"

namespace vaxo::datacollectors::modbusclient::internal {

using platform::base::Result;

// The operation and connection records and their readers, shared with the rule actions, live in the
// public package registers; they keep their names here.
using registers::BindConnection;
using registers::BindOperation;
using registers::CheckConnection;
using registers::ExprOptions;
using registers::IsOpCode;
using registers::Operation;
using registers::ParityLetter;
using registers::RTUConnectionConfig;
using registers::TCPConnectionConfig;

// The members from "nodeID" on are the ones every polling record ends with (poll_options.h).
struct ModbusClientConfig : PollOptions {
  std::string ConnectionType;                               // "connectionType": "tcp" or "rtu"
  std::optional<TCPConnectionConfig> TcpConnectionConfig;   // "tcpConnectionConfig"
  std::optional<RTUConnectionConfig> RtuConnectionConfig;   // "rtuConnectionConfig"
  int64_t Timeout = 0;                                      // "timeout", seconds; 0 means 5
  std::vector<Operation> Operations;                        // "operations"
};

// Reads the members present in the binder's object over `c` (absent members keep their values; a
// connection section that is null becomes absent).
void BindConfig(platform::json::Binder& b, ModbusClientConfig* c);
// Writes the record as a JSON object, members in the order of the example above (absent sections as null).
void WriteConfig(platform::json::Writer& w, const ModbusClientConfig& c);
// The record as compact JSON.
std::string ConfigJSON(const ModbusClientConfig& c);

// Decodes and checks one record, sets a timeout of 0 to 5 and compiles every value expression. Errors,
// the first failed check in this order: "failed reading Modbus client configuration: <cause>",
// "atleast one operation must be provided", the connection checks ("tcp connection config is required",
// "tcp host is required", "tcp port is required", "rtu connection config is required", "rtu device is
// required", "rtu buad rate is required", "rtu data bits is required", "rtu stop bits is required",
// "rtu parity is invalid", "invalid connection type: <type>"), then per operation in order "result path
// is required", "slave id is required", "invalid operation code: <op>", "failed to compile value
// expression: <cause>", "invalid value type: <type>".
Result<ModbusClientConfig> LoadConfig(std::string_view json);

}  // namespace vaxo::datacollectors::modbusclient::internal
