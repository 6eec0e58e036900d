// The Modbus engine: making it and one run (ExecuteAction).
//
// Outcome of each failure with skipErroredOperations false ("fail") and true ("skip"):
//   read refused by the loop guard, read fails, reply not decodable,
//   write expression fails, value not encodable, write reply of another length or not decodable
//                                                          -> skip: next operation; fail: the run ends
//   nothing to write, the device refuses the write         -> next operation, whatever the option says
//   result expression fails in the final pass              -> no result for that read, whatever the option
//   result infinite or NaN                                 -> skip: no result; fail: the run ends
#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "datacollectors/modbusclient/internal/codecs.h"
#include "platform/text/value.h"
#include "rlog/rlog.h"
#include "rulesengine/modbusclient/modbusclient.h"
#include "rulesengine/modbusclient/run_support.h"

namespace vaxo::rulesengine::modbusclient {

namespace mi = datacollectors::modbusclient::internal;
namespace mb = platform::modbus;

namespace {

constexpr std::string_view kTag = "modbusclient.run";

base::Result<std::unique_ptr<mb::Client>> newClient(const ModbusClientConfig& c) {
  if (c.ConnectionType == "rtu") {
    const RTUConnectionConfig& r = *c.RtuConnectionConfig;
    mb::RTUSettings s;
    s.device = r.Device;
    s.baud = static_cast<int>(std::clamp<int64_t>(r.BaudRate, 1, 4000000));
    s.data_bits = static_cast<int>(std::clamp<int64_t>(r.DataBits, 5, 8));
    s.stop_bits = static_cast<int>(std::clamp<int64_t>(r.StopBits, 1, 2));
    s.parity = mi::ParityLetter(r.Parity);
    return mb::Client::NewRTU(s);
  }
  const TCPConnectionConfig& t = *c.TcpConnectionConfig;
  if (t.Port <= 0 || t.Port > 65535) return base::Fail(fmt::format("invalid port {}", t.Port));
  return mb::Client::NewTCP(t.Host, static_cast<int>(t.Port));
}

base::Result<base::Bytes> readOp(mb::Client& c, const Operation& op, uint16_t qty) {
  if (op.OpCode == "readCoils") return c.ReadCoils(op.Address, qty);
  if (op.OpCode == "readDiscreteInputs") return c.ReadDiscreteInputs(op.Address, qty);
  if (op.OpCode == "readHoldingRegisters") return c.ReadHoldingRegisters(op.Address, qty);
  return c.ReadInputRegisters(op.Address, qty);
}

// The echoed quantity of a write, big-endian in 1, 2 or 4 bytes; nothing for another length.
std::optional<base::Result<uint64_t>> decodeEcho(const base::Bytes& b) {
  auto widen = [](auto r) -> base::Result<uint64_t> {
    if (!r) return std::unexpected(r.error());
    return static_cast<uint64_t>(*r);
  };
  switch (b.size()) {
    case 1:
      return widen(mi::BinDecodeByte(b));
    case 2:
      return widen(mi::BinDecodeWord(b, false));
    case 4:
      return widen(mi::BinDecodeDWord(b, false));
    default:
      return std::nullopt;
  }
}

}  // namespace

ModbusClient::ModbusClient(ModbusClientConfig config, chan::Context ctx)
    : config_(std::move(config)), ctx_(std::move(ctx)) {
  for (const Operation& op : config_.Operations) {
    if (op.IsWrite()) writeRegisters_.push_back(op.ResultPath);
  }
  config_.InterOperationDelay = std::max(config_.InterOperationDelay, kMinInterOperationDelayMs);
}

base::Result<std::shared_ptr<ModbusClient>> NewModbusClientAction(const chan::Context* ctx, std::string_view options) {
  auto config = LoadConfig(options);
  if (!config) return std::unexpected(config.error());
  if (ctx == nullptr) return base::Fail("context is required");
  return std::shared_ptr<ModbusClient>(new ModbusClient(std::move(*config), *ctx));
}

base::Result<ResultTable> ModbusClient::ExecuteAction(const chan::Context& ctx, const base::ValueMap* values,
                                                      const std::vector<std::string>& features) const {
  static const base::ValueMap kNone;
  const base::ValueMap& table = values != nullptr ? *values : kNone;
  const ModbusClientConfig& c = config_;
  const bool skip = c.SkipErroredOperations;
  const base::Duration delay = run::Delay(c.InterOperationDelay);
  const chan::Context runCtx = chan::Context::WithCancel(ctx);

  auto client = newClient(c);
  base::Status connected = client ? run::Connect(**client, runCtx, c.Timeout) : base::Status(std::unexpected(client.error()));
  if (!connected) {
    std::string text = fmt::format("failed to connect to modbus server {}: {}", c.NodeID, connected.error().Text());
    rlog::Error(kTag, "{}", text);
    return base::Fail(text);
  }
  mb::Client& conn = **client;
  struct Closer {
    mb::Client& c;
    ~Closer() { c.Close(); }
  } closer{conn};

  // A failure that the option decides: logged; true when the run ends with it.
  auto ends = [&](const std::string& text) {
    rlog::Error(kTag, "{}", text);
    return !skip;
  };

  base::ValueMap working = table;
  for (const Operation& op : c.Operations) {
    if (auto st = run::Pause(runCtx, delay); !st) return std::unexpected(st.error());
    conn.SetSlave(op.SlaveID);
    const uint16_t qty = mi::RegisterCount(op.ValueType);
    if (op.IsRead()) {
      if (run::FeatureNamesMetric(features, op.ResultPath)) {
        auto text = fmt::format("invalid Modbus read operation code for register {}, {}: loop detected", op.ResultPath,
                                op.OpCode);
        if (ends(text)) return base::Fail(text);
        continue;
      }
      auto reply = readOp(conn, op, qty);
      if (!reply) {
        auto text = fmt::format("failed to execute read operation: {}", reply.error().Text());
        if (ends(text)) return base::Fail(text);
        continue;
      }
      auto v = mi::DecodeValue(op.ValueType, *reply, op.IsLittleEndian);
      if (!v) {
        auto text = fmt::format("failed to parse result: {}", v.error().Text());
        if (ends(text)) return base::Fail(text);
        continue;
      }
      working[op.ResultPath] = base::Value(*v);
      continue;
    }

    // A write.
    base::Value value;
    auto entry = table.find(op.ResultPath);
    if (op.Expr) {
      auto r = op.Expr->Run(table);
      if (!r) {
        auto text = fmt::format("failed to execute value expression: {}", r.error().Text());
        if (ends(text)) return base::Fail(text);
        continue;
      }
      value = std::move(*r);
    } else if (entry != table.end() && !entry->second.IsNull()) {
      value = entry->second;
    } else {
      rlog::Error(kTag, "failed to execute action while writing register {}: data not available to write",
                  op.ResultPath);
      continue;
    }
    auto bytes = mi::EncodeValue(op.ValueType, value, op.IsLittleEndian);
    if (!bytes) {
      auto text = fmt::format("failed to encode value for write register {}: {}", op.ResultPath, bytes.error().Text());
      if (ends(text)) return base::Fail(text);
      continue;
    }
    auto reply = op.OpCode == "writeCoils" ? conn.WriteMultipleCoils(op.Address, qty, *bytes)
                                           : conn.WriteMultipleRegisters(op.Address, qty, *bytes);
    if (!reply) {
      rlog::Error(kTag, "failed to execute write operation: {}", reply.error().Text());
      continue;
    }
    auto echo = decodeEcho(*reply);
    if (!echo) {
      auto text = fmt::format("invalid operation result length for write register {}: {}", op.ResultPath,
                              reply->size());
      if (ends(text)) return base::Fail(text);
      continue;
    }
    if (!*echo) {
      auto text = fmt::format("failed to parse result: {}", echo->error().Text());
      if (ends(text)) return base::Fail(text);
      continue;
    }
    working[op.ResultPath] = base::Value(entry != table.end() ? run::ToReal(entry->second) : 0.0);
  }
  if (auto st = run::Pause(runCtx, delay); !st) return std::unexpected(st.error());

  ResultTable results;
  if (working.empty()) return results;
  for (const Operation& op : c.Operations) {
    if (!op.IsRead()) continue;
    if (run::FeatureNamesNodeMetric(features, c.NodeID, op.ResultPath)) continue;
    double v = 0;
    if (op.Expr) {
      auto r = op.Expr->Run(working);
      if (!r) {
        rlog::Error(kTag, "failed to execute value expression: {}", r.error().Text());
        continue;
      }
      v = run::ToReal(*r);
    } else if (auto it = working.find(op.ResultPath); it != working.end()) {
      v = run::ToReal(it->second);
    }
    if (!std::isfinite(v)) {
      auto text = fmt::format("failed to execute value expression: invalid value from expression {}", run::FormatF(v));
      if (ends(text)) return base::Fail(text);
      continue;
    }
    if (op.IsPrecision) v = run::CutPrecision(v, op.Precision);
    results[op.ResultPath] = v;
  }
  return results;
}

}  // namespace vaxo::rulesengine::modbusclient
