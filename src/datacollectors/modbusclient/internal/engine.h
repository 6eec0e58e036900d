// The Modbus polling engine: one per accepted configuration of a Modbus collector.
//
// At every tick of the collector's schedule the scheduler calls Execute, which hands a poll request to
// the engine's own worker (a queue of 2). One poll connects to the device, runs the operations in list
// order (reads and writes of coils and registers, a pause of interOperationDelay before each and after
// the last), decodes the read bytes (codecs.h), applies value expressions and precision, publishes one
// data message for the collector's node and closes the connection. A failure that abandons the poll
// publishes nothing, not even the values read before it. Errors are logged (tag "modbusclient.run"),
// written to the collector's memory log while its debug option is on and counted (counters.h).
//
// Writes take the latest value of "/<nodeID>/<resultPath>" from the data cache, read once at the start
// of the poll; a write whose metric has no cached value is passed over.
//
// The worker, the failure report and the frame of a poll (its first steps, and publishData at its end) are
// shared with the LabJack engine (poll.h).
//
// Thread safety: Execute may be called from any thread; the engine's fields do not change after it is
// made. Polls of one engine never overlap. Destroying the engine closes its queue, stops a poll under
// way (nothing of it is published) and waits for the worker to end; the last holder must not be the
// worker itself (it holds no reference).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "datacollectors/modbusclient/internal/config.h"
#include "datacollectors/modbusclient/internal/poll.h"
#include "msg/msg.h"
#include "platform/chan/chan.h"
#include "platform/chan/clock.h"
#include "platform/chan/context.h"
#include "platform/chan/task.h"

namespace vaxo::datacollectors::modbusclient::internal {

class ModbusClient {
 public:
  ModbusClient(const ModbusClient&) = delete;
  ModbusClient& operator=(const ModbusClient&) = delete;
  ~ModbusClient();

  // Offers one poll request to the worker, waiting for room at most (operations × interOperationDelay)
  // milliseconds; when that passes the request is dropped, logged and counted.
  void Execute();

  // The engine's copy of the options (time-out default applied, delay at least 100 ms).
  const ModbusClientConfig& Config() const { return config_; }
  // The result paths of the write operations, in order.
  const std::vector<std::string>& WriteRegisters() const { return write_registers_; }
  const std::string& MemLoggerSignature() const { return signature_; }
  // Polls finished since the engine was made, whatever their outcome (for tests and diagnostics).
  uint64_t Polls() const { return worker_.Polls(); }

 private:
  friend Result<std::shared_ptr<ModbusClient>> NewModbusClientAction(const platform::chan::Context*,
                                                                     std::string_view, std::string_view,
                                                                     Sinks, platform::chan::Clock&);
  ModbusClient(ModbusClientConfig config, std::string signature, Sinks sinks, platform::chan::Clock& clock);
  void execute(std::stop_token stop);
  // Logs `line` as an error, writes `memlog` to the memory log and counts `counter` (when not empty).
  void fail(const std::string& line, const std::string& memlog, std::string_view counter) const;

  ModbusClientConfig config_;
  std::vector<std::string> write_registers_;
  std::string signature_;
  std::shared_ptr<processor::Publisher> out_;  // where the polls' readings go
  std::shared_ptr<types::MetricReadWriter> cache_;  // where the write operations' values come from
  platform::chan::Clock& clock_;
  PollWorker worker_;  // last: stopped and joined first
};

// Makes an engine from the collector's name and options JSON and starts its worker; its polls publish to
// `sinks.out` and read `sinks.cache`. Errors: "context is required" when `ctx` is null,
// or LoadConfig's error unchanged. Sleeps and waits run on `clock`, which must outlive the engine.
Result<std::shared_ptr<ModbusClient>> NewModbusClientAction(const platform::chan::Context* ctx,
                                                            std::string_view collector_name,
                                                            std::string_view options_json,
                                                            Sinks sinks,
                                                            platform::chan::Clock& clock = platform::chan::SystemClock());

}  // namespace vaxo::datacollectors::modbusclient::internal
