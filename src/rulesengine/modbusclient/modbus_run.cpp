// The Modbus engine: making it and one run (ExecuteAction).
//
// Outcome of each failure with skipErroredOperations false ("fail") and true ("skip"):
//   read refused by the loop guard (metric name only), read fails, reply not decodable,
//   write expression fails, value not encodable, write reply of another length or not decodable
//                                                          -> skip: next operation; fail: the run ends
//   nothing to write, the device refuses the write         -> next operation, whatever the option says
//   result expression fails in the final pass              -> no result for that read, whatever the option
//   result infinite or NaN                                 -> skip: no result; fail: the run ends
#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "datacollectors/modbusclient/registers/codecs.h"
#include "rulesengine/modbusclient/modbusclient.h"
#include "rulesengine/modbusclient/run_loop.h"
#include "rulesengine/modbusclient/run_support.h"

namespace vaxo::rulesengine::modbusclient {

namespace mr = datacollectors::modbusclient::registers;
namespace mb = platform::modbus;

namespace {

// Adapts Modbus over TCP or a serial RTU line to the run loop shared with LabJack. The client made
// by Open is passed back into Read and Write, which select the unit themselves, so one connection
// can serve several units. Failures travel as returned errors, and separate methods give them
// their wording. ModbusClient owns the config and adjusts it once in its constructor;
// ExecuteAction then only reads it through a short-lived ModbusKind.
class ModbusKind {
 public:
  using Op = Operation;
  explicit ModbusKind(const ModbusClientConfig& c) : c_(c) {}

  std::string_view Tag() const { return "modbusclient.run"; }
  bool Skip() const { return c_.SkipErroredOperations; }
  const std::string& Node() const { return c_.NodeID; }
  base::Duration Delay() const { return run::Delay(c_.InterOperationDelay); }
  const std::vector<Op>& Operations() const { return c_.Operations; }

  base::Result<std::unique_ptr<mb::Client>> Open(const chan::Context& ctx) const {
    auto client = newClient();
    // The client is dereferenced only if it was made. Otherwise its own error, such as a bad port,
    // takes the place of the connect status and gets the same prefix below.
    base::Status st = client ? run::Connect(**client, ctx, c_.Timeout) : base::Status(std::unexpected(client.error()));
    if (!st) return base::Fail(fmt::format("failed to connect to modbus server {}: {}", c_.NodeID, st.error().Text()));
    return client;
  }

  bool IsRead(const Op& op) const { return op.IsRead(); }
  uint16_t Quantity(const Op& op) const { return mr::RegisterCount(op.ValueType); }
  std::optional<std::string> Guard(const Op& op, const std::vector<std::string>& features) const {
    if (!run::FeatureNamesMetric(features, op.ResultPath)) return std::nullopt;
    return fmt::format("invalid Modbus read operation code for register {}, {}: loop detected", op.ResultPath,
                       op.OpCode);
  }
  base::Result<double> Read(mb::Client& conn, const Op& op, uint16_t qty, bool* decode_failed) const {
    // The unit belongs to the operation, not to the connection: if one operation reads unit 1 and
    // the next unit 3, the second request would still go to unit 1 without this call.
    conn.SetSlave(op.SlaveID);
    // The last branch takes whatever code is left, so a read code newly accepted by the loader but
    // given no branch here would be sent as a read of input registers.
    base::Result<base::Bytes> reply = op.OpCode == "readCoils"            ? conn.ReadCoils(op.Address, qty)
                                      : op.OpCode == "readDiscreteInputs" ? conn.ReadDiscreteInputs(op.Address, qty)
                                      : op.OpCode == "readHoldingRegisters"
                                          ? conn.ReadHoldingRegisters(op.Address, qty)
                                          : conn.ReadInputRegisters(op.Address, qty);
    if (!reply) return std::unexpected(reply.error());
    *decode_failed = true;
    return mr::DecodeValue(op.ValueType, *reply, op.IsLittleEndian);
  }
  base::Result<base::Bytes> Encode(const Op& op, const base::Value& v) const {
    return mr::EncodeValue(op.ValueType, v, op.IsLittleEndian);
  }
  base::Result<base::Bytes> Write(mb::Client& conn, const Op& op, uint16_t qty, const base::Bytes& b) const {
    conn.SetSlave(op.SlaveID);
    // Codes other than writeCoils go out as register writes, so a new write code needs its own
    // branch.
    if (op.OpCode == "writeCoils") return conn.WriteMultipleCoils(op.Address, qty, b);
    return conn.WriteMultipleRegisters(op.Address, qty, b);
  }
  size_t MaxEcho() const { return 4; }

  std::string ReadFailed(const Op&, const base::Error& e) const {
    return fmt::format("failed to execute read operation: {}", e.Text());
  }
  std::string DecodeFailed(const Op&, const base::Error& e) const {
    return fmt::format("failed to parse result: {}", e.Text());
  }
  std::string WriteExprFailed(const Op&, const base::Error& e) const {
    return fmt::format("failed to execute value expression: {}", e.Text());
  }
  std::string EncodeFailed(const Op& op, const base::Error& e) const {
    return fmt::format("failed to encode value for write register {}: {}", op.ResultPath, e.Text());
  }
  std::string WriteFailed(const Op&, const base::Error& e) const {
    return fmt::format("failed to execute write operation: {}", e.Text());
  }
  bool WriteFailureEnds() const { return false; }
  std::string EchoLength(const Op& op, size_t n) const {
    return fmt::format("invalid operation result length for write register {}: {}", op.ResultPath, n);
  }
  std::string EchoDecode(const Op&, const base::Error& e) const {
    return fmt::format("failed to parse result: {}", e.Text());
  }
  std::string ResultExprFailed(const Op&, const base::Error& e) const {
    return fmt::format("failed to execute value expression: {}", e.Text());
  }
  bool ResultExprDecided() const { return false; }
  std::string NotFinite(const Op&, double v) const {
    return fmt::format("failed to execute value expression: invalid value from expression {}", run::FormatF(v));
  }

 private:
  // Anything but the exact text "rtu" means TCP. The chosen settings are dereferenced untested,
  // which relies on CheckConnection in LoadConfig having passed.
  base::Result<std::unique_ptr<mb::Client>> newClient() const {
    if (c_.ConnectionType == "rtu") {
      const RTUConnectionConfig& r = *c_.RtuConnectionConfig;
      mb::RTUSettings s;
      s.device = r.Device;
      // Settings the line cannot take are the serial layer's to refuse; only keep them within an int.
      auto toInt = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
      // A plain cast could wrap into a believable speed: 4294976896 is 2^32 + 9600 and would come
      // out as 9600. Clamped, it becomes 2147483647, which is left for the serial layer to judge.
      s.baud = toInt(r.BaudRate);
      s.data_bits = toInt(r.DataBits);
      s.stop_bits = toInt(r.StopBits);
      s.parity = mr::ParityLetter(r.Parity);
      return mb::Client::NewRTU(s);
    }
    const TCPConnectionConfig& t = *c_.TcpConnectionConfig;
    if (t.Port <= 0 || t.Port > 65535) return base::Fail(fmt::format("invalid port {}", t.Port));
    return mb::Client::NewTCP(t.Host, static_cast<int>(t.Port));
  }

  const ModbusClientConfig& c_;
};

}  // namespace

ModbusClient::ModbusClient(ModbusClientConfig config, chan::Context ctx)
    : config_(std::move(config)), ctx_(std::move(ctx)) {
  // Goes through config_, as the parameter has been moved from. Paths keep the order of the
  // operations, and one written twice is listed twice.
  for (const Operation& op : config_.Operations) {
    if (op.IsWrite()) writeRegisters_.push_back(op.ResultPath);
  }
  // Adjusted here, before the client is handed out, so runs see a fixed delay of at least the
  // minimum.
  config_.InterOperationDelay = std::max(config_.InterOperationDelay, kMinInterOperationDelayMs);
}

base::Result<std::shared_ptr<ModbusClient>> NewModbusClientAction(const chan::Context* ctx, std::string_view options) {
  auto config = LoadConfig(options);
  if (!config) return std::unexpected(config.error());
  if (ctx == nullptr) return base::Fail("context is required");
  // The constructor takes the context by value, so the caller's pointer need not stay valid after
  // this call.
  return std::shared_ptr<ModbusClient>(new ModbusClient(std::move(*config), *ctx));
}

base::Result<ResultTable> ModbusClient::ExecuteAction(const chan::Context& ctx, const base::ValueMap* values,
                                                      const std::vector<std::string>& features) const {
  static const base::ValueMap kNone;
  // The run follows the ctx passed to this call, not the ctx_ kept at construction. The temporary
  // ModbusKind lives until Execute has returned, so its reference to config_ holds.
  return run::Execute(ModbusKind(config_), ctx, values != nullptr ? *values : kNone, features);
}

}  // namespace vaxo::rulesengine::modbusclient
