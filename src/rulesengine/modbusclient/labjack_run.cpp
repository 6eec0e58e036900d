// The LabJack engine: making it and one run (ExecuteAction). Modbus TCP, unit 1, big-endian values;
// reads are "read input registers", writes "write multiple registers".
//
// Outcome of each failure with skipErroredOperations false ("fail") and true ("skip"):
//   read refused by the loop guard (node and metric), read fails, reply not decodable,
//   write expression fails, value not encodable, write reply of another length or not decodable,
//   result expression fails, result infinite or NaN       -> skip: next operation (no result); fail: ends
//   nothing to write                                      -> next operation, whatever the option says
//   the device refuses the write                          -> the run ends, whatever the option says
#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "datacollectors/modbusclient/internal/codecs.h"
#include "datacollectors/modbusclient/internal/labjack_engine.h"
#include "datacollectors/modbusclient/internal/ljm.h"
#include "rlog/rlog.h"
#include "rulesengine/modbusclient/modbusclient.h"
#include "rulesengine/modbusclient/run_support.h"

namespace vaxo::rulesengine::modbusclient {

namespace mi = datacollectors::modbusclient::internal;
namespace mb = platform::modbus;

namespace {

constexpr std::string_view kTag = "labjack.run";

// The echoed quantity of a write, big-endian in 1, 2, 4 or 8 bytes; nothing for another length.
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
    case 8:
      return widen(mi::BinDecodeDDWord(b, false));
    default:
      return std::nullopt;
  }
}

}  // namespace

LabJackClient::LabJackClient(LabJackClientConfig config, chan::Context ctx)
    : config_(std::move(config)), ctx_(std::move(ctx)) {
  for (const LabJackOperation& op : config_.Operations) {
    if (op.OpCode == "write") writeRegisters_.push_back(op.ResultPath);
  }
  config_.InterOperationDelay = std::max(config_.InterOperationDelay, kMinInterOperationDelayMs);
}

base::Result<std::shared_ptr<LabJackClient>> NewLabJackClientAction(const chan::Context* ctx,
                                                                    std::string_view options) {
  auto config = LabJackLoadConfig(options);
  if (!config) return std::unexpected(config.error());
  if (ctx == nullptr) return base::Fail("context is required");
  return std::shared_ptr<LabJackClient>(new LabJackClient(std::move(*config), *ctx));
}

base::Result<ResultTable> LabJackClient::ExecuteAction(const chan::Context& ctx, const base::ValueMap* values,
                                                       const std::vector<std::string>& features) const {
  static const base::ValueMap kNone;
  const base::ValueMap& table = values != nullptr ? *values : kNone;
  const LabJackClientConfig& c = config_;
  const bool skip = c.SkipErroredOperations;
  const base::Duration delay = run::Delay(c.InterOperationDelay);
  const chan::Context runCtx = chan::Context::WithCancel(ctx);

  auto fail = [](const std::string& text) -> base::Result<ResultTable> {
    rlog::Error(kTag, "{}", text);
    return base::Fail(text);
  };
  // A failure that the option decides: logged; true when the run ends with it.
  auto ends = [&](const std::string& text) {
    rlog::Error(kTag, "{}", text);
    return !skip;
  };

  base::Status connected = base::Ok();
  std::unique_ptr<mb::Client> conn;
  if (c.Port <= 0 || c.Port > 65535) {
    connected = base::Fail(fmt::format("invalid port {}", c.Port));
  } else if (auto client = mb::Client::NewTCP(c.Host, static_cast<int>(c.Port)); !client) {
    connected = std::unexpected(client.error());
  } else {
    conn = std::move(*client);
    conn->SetSlave(1);
    connected = run::Connect(*conn, runCtx, c.Timeout);
  }
  if (!connected) {
    return fail(fmt::format("failed to connect to LabJack's server {}: {}", c.NodeID, connected.error().Text()));
  }
  struct Closer {
    mb::Client& c;
    ~Closer() { c.Close(); }
  } closer{*conn};

  base::ValueMap working = table;
  for (const LabJackOperation& op : c.Operations) {
    if (auto st = run::Pause(runCtx, delay); !st) return std::unexpected(st.error());
    const uint16_t qty = mi::LJMRegisterCount(op.ValueType);
    if (op.OpCode == "read") {
      if (run::FeatureNamesNodeMetric(features, c.NodeID, op.ResultPath)) {
        auto text = fmt::format(
            "invalid LabJack read operation code for register {}, {}: loop detected: register is part of trigger "
            "condition",
            op.ResultPath, op.OpCode);
        if (ends(text)) return base::Fail(text);
        continue;
      }
      auto reply = conn->ReadInputRegisters(op.Address, qty);
      if (!reply) {
        auto text = fmt::format("error in reading register {}: {}", op.ResultPath, reply.error().Text());
        if (ends(text)) return base::Fail(text);
        continue;
      }
      auto v = mi::DecodeLJMValue(op.ValueType, *reply);
      if (!v) {
        auto text =
            fmt::format("failed to decode result with given type for register {}: {}", op.ResultPath, v.error().Text());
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
        auto text = fmt::format("failed to evaluate value expression while writing register {}: {}", op.ResultPath,
                                r.error().Text());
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
    auto bytes = mi::EncodeLJMValue(op.ValueType, value);
    if (!bytes) {
      auto text =
          fmt::format("failed to encode binary value for write register {}: {}", op.ResultPath, bytes.error().Text());
      if (ends(text)) return base::Fail(text);
      continue;
    }
    auto reply = conn->WriteMultipleRegisters(op.Address, qty, *bytes);
    if (!reply) return fail(fmt::format("error in writing register {}: {}", op.ResultPath, reply.error().Text()));
    auto echo = decodeEcho(*reply);
    if (!echo) {
      auto text = fmt::format("unknown result length for the value while writing register {}: {}", op.ResultPath,
                              reply->size());
      if (ends(text)) return base::Fail(text);
      continue;
    }
    if (!*echo) {
      auto text = fmt::format("failed to decode binary results from write register {}: {}", op.ResultPath,
                              echo->error().Text());
      if (ends(text)) return base::Fail(text);
      continue;
    }
    working[op.ResultPath] = base::Value(entry != table.end() ? run::ToReal(entry->second) : 0.0);
  }
  if (auto st = run::Pause(runCtx, delay); !st) return std::unexpected(st.error());

  ResultTable results;
  if (working.empty()) return results;
  for (const LabJackOperation& op : c.Operations) {
    if (op.OpCode != "read") continue;
    if (run::FeatureNamesNodeMetric(features, c.NodeID, op.ResultPath)) continue;
    double v = 0;
    if (op.Expr) {
      auto r = op.Expr->Run(working);
      if (!r) {
        auto text =
            fmt::format("failed to execute value expression in read operation {}: {}", op.ResultPath, r.error().Text());
        if (ends(text)) return base::Fail(text);
        continue;
      }
      v = run::ToReal(*r);
    } else if (auto it = working.find(op.ResultPath); it != working.end()) {
      v = run::ToReal(it->second);
    }
    if (!std::isfinite(v)) {
      auto text = fmt::format("failed to execute value expression in read operation {}: invalid value from expression {}",
                              op.ResultPath, run::FormatF(v));
      if (ends(text)) return base::Fail(text);
      continue;
    }
    if (op.IsPrecision) v = run::CutPrecision(v, op.Precision);
    results[op.ResultPath] = v;
  }
  return results;
}

}  // namespace vaxo::rulesengine::modbusclient
