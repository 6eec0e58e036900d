#include "datacollectors/modbusclient/internal/engine.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "datacollectors/modbusclient/counters/counters.h"
#include "datacollectors/modbusclient/internal/codecs.h"
#include "memlogger/memlogger.h"
#include "platform/modbus/modbus.h"
#include "platform/text/number.h"
#include "platform/text/value.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::modbusclient::internal {

namespace base = platform::base;
namespace chan = platform::chan;
namespace mb = platform::modbus;
using base::Value;

namespace {

constexpr std::string_view kTag = "modbusclient.run";

// An int64 setting as an int for the serial line; nothing when it does not fit.
std::optional<int> asInt(int64_t v) {
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(v);
}

// The connection of one poll, as the configuration's kind says.
Result<std::unique_ptr<mb::Client>> dial(const ModbusClientConfig& c) {
  Result<std::unique_ptr<mb::Client>> client = base::Fail("no connection settings");
  if (c.ConnectionType == "tcp" && c.TcpConnectionConfig) {
    auto port = asInt(c.TcpConnectionConfig->Port);
    if (!port || *port <= 0 || *port > 65535) return base::Fail(fmt::format("invalid port {}", c.TcpConnectionConfig->Port));
    client = mb::Client::NewTCP(c.TcpConnectionConfig->Host, *port);
  } else if (c.ConnectionType == "rtu" && c.RtuConnectionConfig) {
    const auto& r = *c.RtuConnectionConfig;
    auto baud = asInt(r.BaudRate);
    auto data = asInt(r.DataBits);
    auto stop = asInt(r.StopBits);
    if (!baud || !data || !stop) return base::Fail("invalid serial line settings");
    client = mb::Client::NewRTU(mb::RTUSettings{r.Device, *baud, *data, *stop, ParityLetter(r.Parity)});
  }
  if (!client) return client;
  // A time-out that is not positive (0, or a negative one the check lets through) polls with 5 s.
  int64_t timeout = c.Timeout > 0 ? c.Timeout : 5;
  (*client)->SetTimeout(base::Duration::Seconds(std::min<int64_t>(timeout, 3600)));
  if (auto st = (*client)->Connect(); !st) return std::unexpected(st.error());
  return client;
}

// Coils take the value's bits lowest first: the encoded bytes with the least significant byte first.
Bytes coilBytes(Bytes b, bool little_endian) {
  if (!little_endian) std::reverse(b.begin(), b.end());
  return b;
}

}  // namespace

// ---- The engine ----

Result<std::shared_ptr<ModbusClient>> NewModbusClientAction(const chan::Context* ctx, std::string_view collector_name,
                                                            std::string_view options_json, Sinks sinks,
                                                            chan::Clock& clock) {
  if (ctx == nullptr) return base::Fail("context is required");
  auto cfg = LoadConfig(options_json);
  if (!cfg) return std::unexpected(cfg.error());
  cfg->InterOperationDelay = effectiveDelay(cfg->InterOperationDelay);
  std::shared_ptr<ModbusClient> engine(
      new ModbusClient(std::move(*cfg), memlogger::CollectorSignature(collector_name), std::move(sinks), clock));
  return engine;
}

ModbusClient::ModbusClient(ModbusClientConfig config, std::string signature, Sinks sinks, chan::Clock& clock)
    : config_(std::move(config)),
      signature_(std::move(signature)),
      out_(std::move(sinks.out)),
      cache_(std::move(sinks.cache)),
      clock_(clock) {
  for (const Operation& op : config_.Operations) {
    if (op.IsWrite()) write_registers_.push_back(op.ResultPath);
  }
  worker_.Start("modbus-poll", [this](std::stop_token stop) { execute(stop); });
}

ModbusClient::~ModbusClient() = default;  // worker_ goes first

void ModbusClient::Execute() {
  if (worker_.Offer(static_cast<int64_t>(config_.Operations.size()), effectiveDelay(config_.InterOperationDelay))) {
    return;
  }
  const std::string text = fmt::format(
      "modbus execution error: Cannot schedule operation as another operation is currently executing for device {}",
      config_.NodeID);
  fail(text, text, counters::ErrorReadingModbusRegister);
}

void ModbusClient::fail(const std::string& line, const std::string& memlog, std::string_view counter) const {
  ReportFailure(kTag, signature_, config_, line, memlog, counter);
}

void ModbusClient::execute(std::stop_token stop) {
  const ModbusClientConfig& c = config_;
  const std::string& node = c.NodeID;
  const bool skip = c.SkipErroredOperations;
  const auto delay = base::Duration::Milliseconds(effectiveDelay(c.InterOperationDelay));

  // 1, 2. The cached values of the writes' metrics; whether the inspector is on.
  Poll<Operation> poll(cache_.get(), node, write_registers_);

  // 3. Connect.
  auto client = dial(c);
  if (!client) {
    const std::string text =
        c.ConnectionType == "rtu"
            ? fmt::format("failed to connect to Modbus RTU server for device {}: {}", node, client.error().Text())
            : fmt::format("failed to connect to Modbus TCP server for device {}: {}", node, client.error().Text());
    fail(text, text, counters::ErrorStartingModbus);
    return;
  }
  mb::Client& dev = **client;

  // 4, 5. The operations in order, into the poll's working values.
  for (const Operation& op : c.Operations) {
    dev.SetSlave(op.SlaveID);
    if (!clock_.SleepFor(delay, stop)) return;  // the engine is going away: the poll is abandoned
    const uint16_t quantity = RegisterCount(op.ValueType);

    if (op.IsRead()) {
      Result<Bytes> reply = base::Fail("invalid operation");
      if (op.OpCode == "readCoils") reply = dev.ReadCoils(op.Address, quantity);
      else if (op.OpCode == "readDiscreteInputs") reply = dev.ReadDiscreteInputs(op.Address, quantity);
      else if (op.OpCode == "readHoldingRegisters") reply = dev.ReadHoldingRegisters(op.Address, quantity);
      else reply = dev.ReadInputRegisters(op.Address, quantity);
      if (!reply) {
        rlog::Error(kTag, "{}", fmt::format("failed to execute read operation for device {}: {}", node,
                                            reply.error().Text()));
        if (!skip) return;
        poll.skipped.push_back(fmt::format("{}: read failed: {}", op.ResultPath, reply.error().Text()));
        continue;
      }
      if (poll.inspect) poll.raw[op.ResultPath] = HexBytes(*reply);
      auto v = DecodeValue(op.ValueType, *reply, op.IsLittleEndian);
      if (!v) {
        fail(fmt::format("failed to parse result for device {}: {}", node, v.error().Text()), v.error().Text(),
             counters::ErrorReadingModbusRegister);
        return;
      }
      poll.working[op.ResultPath] = Value(*v);
      poll.reads.push_back(&op);
      continue;
    }

    // A write: only with a cached value for its metric.
    auto it = poll.cached.find(op.ResultPath);
    if (it == poll.cached.end() || it->second.IsNull()) continue;
    Value value = it->second;
    if (op.Expr) {
      auto r = op.Expr->Run(poll.cached);
      if (!r) {
        fail(fmt::format("failed to execute value expression '{}' for device {}: {}", op.ValueExpr, node,
                         r.error().Text()),
             "failed to execute value expression: " + r.error().Text(), counters::ErrorExprModbusWriteRegister);
        if (skip) continue;
        return;
      }
      value = std::move(*r);
    }
    auto bytes = EncodeValue(op.ValueType, value, op.IsLittleEndian);
    if (!bytes) {
      fail(fmt::format("failed to encode value for write register {} for device {}: {}", op.ResultPath, node,
                       bytes.error().Text()),
           fmt::format("failed to encode value for write register {}: {}", op.ResultPath, bytes.error().Text()),
           counters::ErrorWritingModbusRegister);
      if (skip) continue;
      return;
    }
    auto reply = op.OpCode == "writeCoils"
                     ? dev.WriteMultipleCoils(op.Address, quantity, coilBytes(*bytes, op.IsLittleEndian))
                     : dev.WriteMultipleRegisters(op.Address, quantity, *bytes);
    if (!reply) {
      fail(fmt::format("failed to execute write operation: {}", reply.error().Text()),
           fmt::format("failed to execute write operation for device {}: {}", node, reply.error().Text()),
           counters::ErrorWritingModbusRegister);
      continue;
    }
    if (reply->size() != 1 && reply->size() != 2 && reply->size() != 4) {
      const std::string text = fmt::format("invalid operation result length for write register {} for device {}: {}",
                                           op.ResultPath, node, reply->size());
      fail(text, text, counters::ErrorWritingModbusRegister);
      if (skip) continue;
      return;
    }
    poll.working[op.ResultPath] = Value(platform::text::ToFloat(it->second).value_or(0.0));
  }

  // 6 to 10. The pause, the published values and the hand-off; the connection closes after it.
  const std::string label =
      c.ConnectionType == "tcp" && c.TcpConnectionConfig
          ? fmt::format("poll <- tcp {}:{}", c.TcpConnectionConfig->Host, c.TcpConnectionConfig->Port)
          : "poll <- rtu " + (c.RtuConnectionConfig ? c.RtuConnectionConfig->Device : std::string());
  const Poll<Operation>::ReadFailures failures{
      .expr_failed =
          [&](const Operation& op, const base::Error& e) {
            fail(fmt::format("failed to execute value expression '{}' in {} for device {}: {}", op.ValueExpr,
                             op.ResultPath, node, e.Text()),
                 fmt::format("failed to execute value expression: {}", e.Text()),
                 counters::ErrorExprModbusReadRegister);
            return true;
          },
      .not_finite =
          [&](const Operation& op, double v) {
            const std::string text = fmt::format(
                "failed to execute value expression {} in {}: invalid value from expression {} for device {}",
                op.ValueExpr, op.ResultPath, platform::text::FormatFixed(v, 6), node);
            fail(text, text, counters::ErrorExprModbusReadRegister);
            return skip;
          },
  };
  if (poll.Finish(clock_, effectiveDelay(c.InterOperationDelay), stop, node, label, out_.get(), failures)) {
    dev.Close();
  }
}

}  // namespace vaxo::datacollectors::modbusclient::internal
