// The LabJack polling engine: one per accepted configuration of a LabJack collector (labjack_config.h).
//
// At every tick of the collector's schedule the scheduler calls Execute, which hands a poll request to
// the engine's own worker (a queue of 2). One poll connects to the device over Modbus TCP (unit 1),
// runs the operations in list order (reads are "read input registers", writes "write multiple
// registers", a pause of interOperationDelay before each and after the last), decodes the replies by
// the catalogue type (big-endian), applies value expressions and precision and publishes one data
// message for the options' node; the connection closes when the poll ends. The worker, the failure
// report and the frame of a poll are shared with the Modbus engine (poll.h).
//
// A write takes its value from the data cache as it was at the start of the poll: its expression is
// evaluated over the cached values of all write paths (never over this poll's reads); without one it
// needs its own cached value. Failures are logged (tag "labjack.run"), written to the collector's memory
// log while its debug option is on and counted (counters.h); in skip mode the poll goes on with the next
// operation, otherwise it ends and publishes nothing.
//
// Thread safety: Execute may be called from any thread; the engine's fields do not change after it is
// made. Polls of one engine never overlap. Destroying the engine closes its queue, stops a poll under
// way and waits for the worker to end.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "datacollectors/modbusclient/internal/labjack_config.h"
#include "datacollectors/modbusclient/internal/ljm.h"
#include "datacollectors/modbusclient/internal/poll.h"
#include "platform/base/error.h"
#include "platform/chan/chan.h"
#include "platform/chan/clock.h"
#include "platform/chan/context.h"
#include "platform/chan/task.h"

namespace vaxo::datacollectors::modbusclient::internal {

// What a poll needs of a Modbus TCP connection.
class LabJackDevice {
 public:
  virtual ~LabJackDevice() = default;
  virtual platform::base::Result<platform::base::Bytes> ReadInputRegisters(uint16_t address, uint16_t quantity) = 0;
  virtual platform::base::Result<platform::base::Bytes> WriteMultipleRegisters(uint16_t address, uint16_t quantity,
                                                                              const platform::base::Bytes& data) = 0;
};

// Opens the connection of one poll: host, port, time-out in seconds (unit id 1).
using LabJackDialer =
    std::function<platform::base::Result<std::unique_ptr<LabJackDevice>>(const std::string&, int64_t, int64_t)>;

// The real dialer: the platform's Modbus TCP client.
LabJackDialer ModbusTCPDialer();

class LabJackClient {
 public:
  LabJackClient(const LabJackClient&) = delete;
  LabJackClient& operator=(const LabJackClient&) = delete;
  ~LabJackClient();

  // Offers one poll request to the worker, waiting for room at most (operations × interOperationDelay)
  // milliseconds; when that passes the request is dropped, logged and counted.
  void Execute();

  // The engine's copy of the options (time-out default, catalogue addresses and types, delay ≥ 100 ms).
  const LabJackClientConfig& Config() const { return config_; }
  const std::vector<std::string>& WriteRegisters() const { return write_registers_; }
  const std::string& MemLoggerSignature() const { return signature_; }
  // Polls finished since the engine was made, whatever their outcome (for tests and diagnostics).
  uint64_t Polls() const { return worker_.Polls(); }

 private:
  friend platform::base::Result<std::shared_ptr<LabJackClient>> NewLabJackClientAction(
      const platform::chan::Context*, std::string_view, std::string_view, Sinks, platform::chan::Clock&,
      LabJackDialer);
  LabJackClient(LabJackClientConfig config, std::string signature, Sinks sinks, platform::chan::Clock& clock,
                LabJackDialer dial);
  void execute(std::stop_token stop);
  void fail(const std::string& line, const std::string& memlog, std::string_view counter,
            const platform::base::Error* cause = nullptr) const;

  LabJackClientConfig config_;
  std::vector<std::string> write_registers_;
  std::string signature_;
  std::shared_ptr<processor::Publisher> out_;  // where the polls' readings go
  std::shared_ptr<types::MetricReadWriter> cache_;  // where the write operations' values come from
  platform::chan::Clock& clock_;
  LabJackDialer dial_;
  PollWorker worker_;  // last: stopped and joined first
};

// Makes an engine from the collector's name and options JSON and starts its worker; its polls publish to
// `sinks.out` and read `sinks.cache`. Errors: "context is required" when `ctx` is null, or LabJackLoadConfig's error unchanged.
platform::base::Result<std::shared_ptr<LabJackClient>> NewLabJackClientAction(
    const platform::chan::Context* ctx, std::string_view collector_name, std::string_view options_json,
    Sinks sinks, platform::chan::Clock& clock = platform::chan::SystemClock(), LabJackDialer dial = ModbusTCPDialer());

}  // namespace vaxo::datacollectors::modbusclient::internal
