// The LabJack collector's configuration record (the collector's "controller.options") and
// LabJackLoadConfig, which decodes, checks and completes one record.
//
//   {"host": "10.0.0.7", "port": 502, "device": "T7", "timeout": 0, "nodeID": "lj1",
//    "operations": [{"resultPath": "ain0", "opCode": "read", "register": "AIN0"},
//                   {"resultPath": "dio", "opCode": "read", "address": 2000, "valueType": "UINT16"},
//                   {"resultPath": "setpoint", "opCode": "write", "register": "DAC0", "valueExpr": "setpoint / 2"}],
//    "schedulerType": 1, "at": "", "duration": 10, "unit": 1, "interOperationDelay": 100,
//    "debug": false, "saveToDisk": false, "skipErroredOperations": false}
//
// An operation naming a catalogue register (ljm.h) takes the register's address and type. Value types
// are the catalogue's: BYTE, UINT16, INT32, UINT32, UINT64, FLOAT32 (big-endian).
//
// Records are plain values; LabJackLoadConfig is a pure function, safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datacollectors/modbusclient/internal/poll_options.h"
#include "datacollectors/modbusclient/registers/operations.h"
#include "platform/base/error.h"
#include "platform/expr/expr.h"

namespace vaxo::datacollectors::modbusclient::internal {

// The operation record and its reader live in the public package registers (shared with the rule
// actions); they keep their names here.
using registers::BindLabJackOperation;
using registers::LabJackOperation;

// The members from "nodeID" on are the ones every polling record ends with (poll_options.h).
struct LabJackClientConfig : PollOptions {
  std::string Host;                          // "host"
  int64_t Port = 0;                          // "port"
  std::string Device;                        // "device": "T4", "T7", "T8" or "DIGIT"
  int64_t Timeout = 0;                       // "timeout", seconds; 0 means 5
  std::vector<LabJackOperation> Operations;  // "operations"
};

// Reads the members present in the binder's object over `c`.
void BindLabJackConfig(platform::json::Binder& b, LabJackClientConfig* c);
// Writes the record as a JSON object, members in the order of the example above.
void WriteLabJackConfig(platform::json::Writer& w, const LabJackClientConfig& c);
// The record as compact JSON.
std::string LabJackConfigJSON(const LabJackClientConfig& c);

// Decodes and checks one record, sets a time-out of 0 to 5, fills catalogue addresses and types and
// compiles the value expressions. Errors, the first failed check in this order: "failed to read LabJack
// client config: <cause>", "atleast one operation must be provided", "host is required", "port is
// required", "invalid device: <device>", then per operation in order "destination path is required",
// "invalid operation code: <op>", "device <device> does not support register <register>" (or, when no
// catalogue file was found, a text naming the places looked in), "invalid value type: <type>" (compared
// in upper case; the stored text is kept), "failed to compile expression: <cause>".
platform::base::Result<LabJackClientConfig> LabJackLoadConfig(std::string_view json);

}  // namespace vaxo::datacollectors::modbusclient::internal
