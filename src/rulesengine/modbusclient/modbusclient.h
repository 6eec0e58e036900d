// The engines of the rule actions that write to and read from field devices each time their rule fires:
// ModbusClient (Modbus TCP or RTU) and LabJackClient (a LabJack T4, T7, T8 or DIGIT over Modbus TCP,
// its registers named from the maker's register catalogue).
//
//   auto engine = NewModbusClientAction(&ctx, options_json);     // options checked, expressions compiled
//   auto results = (*engine)->ExecuteAction(ctx, &values, features);
//   // results: metric name -> value read, published by the caller as data of Config.NodeID
//
// One run opens one connection, performs the operations in list order with a pause of
// interOperationDelay before each and once after the last, and closes the connection on every path.
// Writes take their value from a value expression over the firing's context, else from the context's
// entry under the operation's result path. Reads store what they decode in a working table (a copy of
// the context); a final pass turns the table's entry of each read (or its expression over the table)
// into the published real.
//
// A loop guard refuses reads whose value would feed the rule's own condition: the Modbus engine refuses a
// read whose metric name appears in any condition path, the LabJack engine one whose node and metric
// both match. Failures are logged as error lines ("modbusclient.run", "labjack.run"); with
// skipErroredOperations most of them skip to the next operation, otherwise they end the run (see the
// .cpp files for the exact outcome of each).
//
// The context given to ExecuteAction bounds the run: the pauses and the connection attempt end as soon
// as it is done (the rules engine stopping), and the run then fails with the context's reason.
//
// Thread safety: the engines do not change after they are made; ExecuteAction may run in several
// threads at once, each run with its own connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datacollectors/modbusclient/registers/operations.h"
#include "platform/base/error.h"
#include "platform/base/value.h"
#include "platform/chan/context.h"

namespace vaxo::rulesengine::modbusclient {

namespace base = platform::base;
namespace chan = platform::chan;

using datacollectors::modbusclient::registers::LabJackOperation;
using datacollectors::modbusclient::registers::Operation;
using datacollectors::modbusclient::registers::RTUConnectionConfig;
using datacollectors::modbusclient::registers::TCPConnectionConfig;

inline constexpr int64_t kDefaultTimeoutSeconds = 5;
inline constexpr int64_t kMinInterOperationDelayMs = 100;

// The Modbus action's options.
struct ModbusClientConfig {
  std::string ConnectionType;                              // "connectionType": "tcp" or "rtu"
  std::optional<TCPConnectionConfig> TcpConnectionConfig;  // "tcpConnectionConfig"
  std::optional<RTUConnectionConfig> RtuConnectionConfig;  // "rtuConnectionConfig"
  int64_t Timeout = 0;                                     // "timeout", seconds; 0 means 5
  std::vector<Operation> Operations;                       // "operations"
  std::string NodeID;                                      // "nodeID"
  int64_t InterOperationDelay = 0;                         // "interOperationDelay", milliseconds
  bool SkipErroredOperations = false;                      // "skipErroredOperations"
};

// The LabJack action's options.
struct LabJackClientConfig {
  std::string Host;                          // "host"
  int64_t Port = 0;                          // "port"
  std::string Device;                        // "device": "T4", "T7", "T8" or "DIGIT"
  int64_t Timeout = 0;                       // "timeout", seconds; 0 means 5
  std::vector<LabJackOperation> Operations;  // "operations"
  std::string NodeID;                        // "nodeID"
  int64_t InterOperationDelay = 0;           // "interOperationDelay", milliseconds
  bool SkipErroredOperations = false;        // "skipErroredOperations"
};

// What a run publishes: metric name (an operation's whole result path) -> value.
using ResultTable = std::map<std::string, double>;

// Decodes and checks the Modbus options; a timeout of 0 becomes 5 and each value expression is
// compiled (undefined names allowed, no functions). Errors, the first failed check in this order:
// "failed reading Modbus client configuration: <cause>"; for "tcp" "tcp connection config is required",
// "tcp host is required", "tcp port is required"; for "rtu" "rtu connection config is required", "rtu
// device is required", "rtu buad rate is required", "rtu data bits is required", "rtu stop bits is
// required", "rtu parity is invalid"; "invalid connection type: <type>"; then per operation in order
// "result path is required", "invalid operation code: <op>", "failed to compile value expression:
// <cause>", "invalid value type: <type>". An empty operation list is accepted.
base::Result<ModbusClientConfig> LoadConfig(std::string_view options);

// Decodes and checks the LabJack options; a timeout of 0 becomes 5, each named register is resolved
// through the catalogue (its address and type replace the options'), each value expression compiled.
// Errors in this order: "failed to read LabJack client config: <cause>", "host is required", "port is
// required", "invalid device: <device>", "at least one operation is required"; per operation
// "destination path is required", "invalid operation code: <op>", "device <device> does not support
// register <name>" (also for a name the catalogue lacks; the catalogue-missing error when no catalogue
// file exists at all), "invalid value type: <type>", "failed to compile expression: <cause>".
base::Result<LabJackClientConfig> LabJackLoadConfig(std::string_view options);

class ModbusClient {
 public:
  ModbusClient(const ModbusClient&) = delete;
  ModbusClient& operator=(const ModbusClient&) = delete;

  const ModbusClientConfig& Config() const { return config_; }
  // The result paths of the write operations, in operation order.
  const std::vector<std::string>& WriteRegisters() const { return writeRegisters_; }

  // One run over the firing's context `values` (null counts as empty) with the condition's metric paths
  // `features`. Returns the values read (possibly none), or the failure that ended the run; nothing
  // of a run that failed is returned.
  base::Result<ResultTable> ExecuteAction(const chan::Context& ctx, const base::ValueMap* values,
                                          const std::vector<std::string>& features) const;

 private:
  friend base::Result<std::shared_ptr<ModbusClient>> NewModbusClientAction(const chan::Context*, std::string_view);
  ModbusClient(ModbusClientConfig config, chan::Context ctx);

  ModbusClientConfig config_;
  chan::Context ctx_;
  std::vector<std::string> writeRegisters_;
};

// LoadConfig, then the engine: errors of LoadConfig, "context is required" without a context. The
// inter-operation delay is raised to at least 100 ms.
base::Result<std::shared_ptr<ModbusClient>> NewModbusClientAction(const chan::Context* ctx, std::string_view options);

class LabJackClient {
 public:
  LabJackClient(const LabJackClient&) = delete;
  LabJackClient& operator=(const LabJackClient&) = delete;

  const LabJackClientConfig& Config() const { return config_; }
  const std::vector<std::string>& WriteRegisters() const { return writeRegisters_; }

  // As ModbusClient::ExecuteAction, with the LabJack outcomes.
  base::Result<ResultTable> ExecuteAction(const chan::Context& ctx, const base::ValueMap* values,
                                          const std::vector<std::string>& features) const;

 private:
  friend base::Result<std::shared_ptr<LabJackClient>> NewLabJackClientAction(const chan::Context*, std::string_view);
  LabJackClient(LabJackClientConfig config, chan::Context ctx);

  LabJackClientConfig config_;
  chan::Context ctx_;
  std::vector<std::string> writeRegisters_;
};

// LabJackLoadConfig, then the engine, as NewModbusClientAction.
base::Result<std::shared_ptr<LabJackClient>> NewLabJackClientAction(const chan::Context* ctx,
                                                                    std::string_view options);

}  // namespace vaxo::rulesengine::modbusclient
