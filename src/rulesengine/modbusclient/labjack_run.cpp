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

#include <fmt/format.h>

#include "datacollectors/modbusclient/registers/ljm.h"
#include "rulesengine/modbusclient/modbusclient.h"
#include "rulesengine/modbusclient/run_loop.h"
#include "rulesengine/modbusclient/run_support.h"

namespace vaxo::rulesengine::modbusclient {

namespace mr = datacollectors::modbusclient::registers;
namespace mb = platform::modbus;

namespace {

// Supplies the LabJack side of a run that run::Execute drives: opening the connection, the
// requests and the coding of values, the wording of errors and the answers to policy questions
// such as whether a refused write ends the run. LabJackClient holds the config, and each
// ExecuteAction wraps it in a fresh LabJackKind, which keeps no state of its own between runs. The
// config must have come through the loader, since op codes and value types are not tested again
// here.
class LabJackKind {
 public:
  using Op = LabJackOperation;
  explicit LabJackKind(const LabJackClientConfig& c) : c_(c) {}

  std::string_view Tag() const { return "labjack.run"; }
  bool Skip() const { return c_.SkipErroredOperations; }
  const std::string& Node() const { return c_.NodeID; }
  base::Duration Delay() const { return run::Delay(c_.InterOperationDelay); }
  const std::vector<Op>& Operations() const { return c_.Operations; }

  // A port out of range becomes a failed client instead of an early return, so it gets the same
  // prefix as a connection failure: 70000 ends in "failed to connect to LabJack's server", the
  // node and "invalid port 70000". The range test also keeps the cast to int from changing the
  // number.
  base::Result<std::unique_ptr<mb::Client>> Open(const chan::Context& ctx) const {
    auto client = c_.Port <= 0 || c_.Port > 65535
                      ? base::Result<std::unique_ptr<mb::Client>>(base::Fail(fmt::format("invalid port {}", c_.Port)))
                      : mb::Client::NewTCP(c_.Host, static_cast<int>(c_.Port));
    base::Status st = base::Ok();
    if (client) {
      (*client)->SetSlave(1);
      st = run::Connect(**client, ctx, c_.Timeout);
    } else {
      st = std::unexpected(client.error());
    }
    if (!st) {
      return base::Fail(fmt::format("failed to connect to LabJack's server {}: {}", c_.NodeID, st.error().Text()));
    }
    return client;
  }

  bool IsRead(const Op& op) const { return op.OpCode == "read"; }
  uint16_t Quantity(const Op& op) const { return mr::LJMRegisterCount(op.ValueType); }
  // Returns the reason to refuse a read, or nullopt to go ahead. Storing a value that the rule's
  // own condition looks at could fire the rule again, without end. Node and path both count, so
  // the same metric on another node does not stop the read.
  std::optional<std::string> Guard(const Op& op, const std::vector<std::string>& features) const {
    if (!run::FeatureNamesNodeMetric(features, c_.NodeID, op.ResultPath)) return std::nullopt;
    return fmt::format(
        "invalid LabJack read operation code for register {}, {}: loop detected: register is part of trigger condition",
        op.ResultPath, op.OpCode);
  }
  // A failed request and an undecodable reply both come back as an error; decode_failed tells them
  // apart, so that the matching message can be chosen. It is set just before decoding and not
  // cleared on success, so the caller must start it at false and look at it only beside an error.
  base::Result<double> Read(mb::Client& conn, const Op& op, uint16_t qty, bool* decode_failed) const {
    auto reply = conn.ReadInputRegisters(op.Address, qty);
    if (!reply) return std::unexpected(reply.error());
    *decode_failed = true;
    return mr::DecodeLJMValue(op.ValueType, *reply);
  }
  base::Result<base::Bytes> Encode(const Op& op, const base::Value& v) const {
    return mr::EncodeLJMValue(op.ValueType, v);
  }
  base::Result<base::Bytes> Write(mb::Client& conn, const Op& op, uint16_t qty, const base::Bytes& b) const {
    return conn.WriteMultipleRegisters(op.Address, qty, b);
  }
  size_t MaxEcho() const { return 8; }

  std::string ReadFailed(const Op& op, const base::Error& e) const {
    return fmt::format("error in reading register {}: {}", op.ResultPath, e.Text());
  }
  std::string DecodeFailed(const Op& op, const base::Error& e) const {
    return fmt::format("failed to decode result with given type for register {}: {}", op.ResultPath, e.Text());
  }
  std::string WriteExprFailed(const Op& op, const base::Error& e) const {
    return fmt::format("failed to evaluate value expression while writing register {}: {}", op.ResultPath, e.Text());
  }
  std::string EncodeFailed(const Op& op, const base::Error& e) const {
    return fmt::format("failed to encode binary value for write register {}: {}", op.ResultPath, e.Text());
  }
  std::string WriteFailed(const Op& op, const base::Error& e) const {
    return fmt::format("error in writing register {}: {}", op.ResultPath, e.Text());
  }
  bool WriteFailureEnds() const { return true; }
  std::string EchoLength(const Op& op, size_t n) const {
    return fmt::format("unknown result length for the value while writing register {}: {}", op.ResultPath, n);
  }
  std::string EchoDecode(const Op& op, const base::Error& e) const {
    return fmt::format("failed to decode binary results from write register {}: {}", op.ResultPath, e.Text());
  }
  std::string ResultExprFailed(const Op& op, const base::Error& e) const {
    return fmt::format("failed to execute value expression in read operation {}: {}", op.ResultPath, e.Text());
  }
  bool ResultExprDecided() const { return true; }
  std::string NotFinite(const Op& op, double v) const {
    return fmt::format("failed to execute value expression in read operation {}: invalid value from expression {}",
                       op.ResultPath, run::FormatF(v));
  }

 private:
  // Refers to the client's config, so an instance must not outlive that client. ExecuteAction
  // keeps to this by making a temporary for one call.
  const LabJackClientConfig& c_;
};

}  // namespace

LabJackClient::LabJackClient(LabJackClientConfig config, chan::Context ctx)
    : config_(std::move(config)), ctx_(std::move(ctx)) {
  for (const LabJackOperation& op : config_.Operations) {
    if (op.OpCode == "write") writeRegisters_.push_back(op.ResultPath);
  }
  // Raises a zero, negative or too short delay to the minimum once, so Delay need not check;
  // longer ones stay.
  config_.InterOperationDelay = std::max(config_.InterOperationDelay, kMinInterOperationDelayMs);
}

base::Result<std::shared_ptr<LabJackClient>> NewLabJackClientAction(const chan::Context* ctx,
                                                                    std::string_view options) {
  auto config = LabJackLoadConfig(options);
  if (!config) return std::unexpected(config.error());
  // Tested after the options, so with both wrong the options error is the one reported, and before
  // the dereference below.
  if (ctx == nullptr) return base::Fail("context is required");
  return std::shared_ptr<LabJackClient>(new LabJackClient(std::move(*config), *ctx));
}

base::Result<ResultTable> LabJackClient::ExecuteAction(const chan::Context& ctx, const base::ValueMap* values,
                                                       const std::vector<std::string>& features) const {
  // Stands in for a null values pointer. Being static, it gives the reference something that
  // lasts, and no map is built per run.
  static const base::ValueMap kNone;
  return run::Execute(LabJackKind(config_), ctx, values != nullptr ? *values : kNone, features);
}

}  // namespace vaxo::rulesengine::modbusclient
