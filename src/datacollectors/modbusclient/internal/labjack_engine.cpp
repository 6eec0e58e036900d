/*
 * Polls a LabJack device over Modbus TCP. The factory loads the options and makes a client, whose
 * constructor starts the worker; an Execute call only offers a request, and the worker then runs
 * `execute`. That dials a fresh connection, walks the operations in order, collects their values
 * in the Poll frame and lets the frame finish and publish. The client's fields stay as the
 * constructor left them, so caller and worker share them without a lock. Failures go through one
 * report function, and the skip option decides whether the poll goes on after them.
 */
#include "datacollectors/modbusclient/internal/labjack_engine.h"

#include <algorithm>

#include <fmt/format.h>

#include "datacollectors/modbusclient/counters/counters.h"
#include "datacollectors/modbusclient/internal/codecs.h"
#include "datacollectors/modbusclient/internal/ljm.h"
#include "memlogger/memlogger.h"
#include "platform/modbus/modbus.h"
#include "platform/text/number.h"
#include "platform/text/value.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::modbusclient::internal {

namespace base = platform::base;
namespace chan = platform::chan;
namespace mb = platform::modbus;

namespace {

constexpr std::string_view kLabJackTag = "labjack.run";

// Fits the platform's Modbus client to the LabJackDevice interface and owns it, so destroying the
// device closes the connection. The client must not be null, since the destructor calls it without
// a test.
class TCPDevice final : public LabJackDevice {
 public:
  explicit TCPDevice(std::unique_ptr<mb::Client> c) : c_(std::move(c)) {}
  ~TCPDevice() override { c_->Close(); }
  Result<Bytes> ReadInputRegisters(uint16_t address, uint16_t quantity) override {
    return c_->ReadInputRegisters(address, quantity);
  }
  Result<Bytes> WriteMultipleRegisters(uint16_t address, uint16_t quantity, const Bytes& data) override {
    return c_->WriteMultipleRegisters(address, quantity, data);
  }

 private:
  std::unique_ptr<mb::Client> c_;
};

}  // namespace

namespace {

// The write reply decoded by its length; an error for a length other than 1, 2, 4 or 8 is returned
// through `bad_length`.
Result<uint64_t> decodeWriteReply(const Bytes& b) {
  // Any length other than 1, 2 or 4 goes to the eight-byte decoder, so the caller has to sort out
  // the lengths that are not allowed before it calls.
  switch (b.size()) {
    case 1: {
      auto v = BinDecodeByte(b);
      if (!v) return std::unexpected(v.error());
      return *v;
    }
    case 2: {
      auto v = BinDecodeWord(b, false);
      if (!v) return std::unexpected(v.error());
      return *v;
    }
    case 4: {
      auto v = BinDecodeDWord(b, false);
      if (!v) return std::unexpected(v.error());
      return *v;
    }
    default: {
      auto v = BinDecodeDDWord(b, false);
      if (!v) return std::unexpected(v.error());
      return *v;
    }
  }
}

}  // namespace

// The returned function keeps no state, so one dialer serves all polls of an engine. A time-out of
// zero or less becomes 5 seconds and a longer one is held to an hour: 7200 gives 3600. Unit id and
// time-out are set before Connect, so they are in place when the connection is made.
LabJackDialer ModbusTCPDialer() {
  return [](const std::string& host, int64_t port, int64_t timeout) -> Result<std::unique_ptr<LabJackDevice>> {
    // The loader refuses only port 0, so a negative port or 70000 is first caught here, when a
    // poll dials, and before the cast to int.
    if (port <= 0 || port > 65535) return base::Fail(fmt::format("invalid port {}", port));
    auto client = mb::Client::NewTCP(host, static_cast<int>(port));
    if (!client) return std::unexpected(client.error());
    (*client)->SetSlave(1);
    (*client)->SetTimeout(base::Duration::Seconds(std::clamp<int64_t>(timeout > 0 ? timeout : 5, 1, 3600)));
    if (auto st = (*client)->Connect(); !st) return std::unexpected(st.error());
    // The client moves into the device, which closes it from now on; on the returns above it is
    // still owned by the local result and goes away with that.
    return std::unique_ptr<LabJackDevice>(new TCPDevice(std::move(*client)));
  };
}

Result<std::shared_ptr<LabJackClient>> NewLabJackClientAction(const chan::Context* ctx, std::string_view collector_name,
                                                              std::string_view options_json,
                                                              Sinks sinks, chan::Clock& clock, LabJackDialer dial) {
  auto cfg = LabJackLoadConfig(options_json);
  if (!cfg) return std::unexpected(cfg.error());
  // The options are checked before the context, so a faulty record decides the error when both are
  // wrong. The context is only tested for null and not kept.
  if (ctx == nullptr) return base::Fail("context is required");
  // Raised before the record moves into the engine, so that Config() shows the delay in use: 50
  // becomes 100.
  cfg->InterOperationDelay = effectiveDelay(cfg->InterOperationDelay);
  // The constructor is private and open to this function as a friend; std::make_shared could not
  // call it, hence the plain `new`.
  std::shared_ptr<LabJackClient> engine(
      new LabJackClient(std::move(*cfg), memlogger::CollectorSignature(collector_name), std::move(sinks), clock,
                        std::move(dial)));
  return engine;
}

LabJackClient::LabJackClient(LabJackClientConfig config, std::string signature, Sinks sinks, chan::Clock& clock,
                             LabJackDialer dial)
    : config_(std::move(config)),
      signature_(std::move(signature)),
      out_(std::move(sinks.out)),
      cache_(std::move(sinks.cache)),
      clock_(clock),
      dial_(std::move(dial)) {
  // The write paths are gathered before the worker starts, because polls read the list without a
  // lock.
  for (const LabJackOperation& op : config_.Operations) {
    if (op.OpCode == "write") write_registers_.push_back(op.ResultPath);
  }
  // Must stay the last step: from here on the worker can call `execute`, which needs all other
  // fields ready.
  worker_.Start("labjack-poll", [this](std::stop_token stop) { execute(stop); });
}

// A poll reaches the other fields through `this`, so they must outlive the worker. A field
// declared after worker_ would be destroyed before it and break that.
LabJackClient::~LabJackClient() = default;  // worker_ goes first

void LabJackClient::Execute() {
  // The two arguments bound the wait for room: with 3 operations at 100 ms the caller may be held
  // up for 300 ms.
  if (worker_.Offer(static_cast<int64_t>(config_.Operations.size()), effectiveDelay(config_.InterOperationDelay))) {
    return;
  }
  const std::string text = fmt::format(
      "labjack execution error: Cannot schedule operations as another operation is currently executing for device "
      "{}:{}",
      config_.Host, config_.Port);
  // A dropped request adds to the same counter as a failed read, so that counter can rise for a
  // collector that only writes.
  fail(text, text, counters::ErrorReadingModbusRegister);
}

// `line` goes to the log and usually names the device; `memlog` goes to the collector's memory
// log, often without the device. `cause` stays null where there is no underlying error to hand on.
void LabJackClient::fail(const std::string& line, const std::string& memlog, std::string_view counter,
                         const base::Error* cause) const {
  ReportFailure(kLabJackTag, signature_, config_, line, memlog, counter, cause);
}

// Runs one whole poll. Without the skip option a failure returns before Finish, so nothing is
// published, not even values already read. With it, `continue` leaves the failed operation without
// a working value and the next one follows on the same connection.
void LabJackClient::execute(std::stop_token stop) {
  const LabJackClientConfig& c = config_;
  const std::string dev_text = fmt::format("{}:{}", c.Host, c.Port);
  const bool skip = c.SkipErroredOperations;
  const auto delay = base::Duration::Milliseconds(effectiveDelay(c.InterOperationDelay));

  // 1, 2. The cached values of the writes' metrics; whether the inspector is on.
  Poll<LabJackOperation> poll(cache_.get(), c.NodeID, write_registers_);

  // 3. Connect; the connection closes with `dev` on every way out.
  auto dev = dial_(c.Host, c.Port, c.Timeout);
  // A failed connection ends the poll in skip mode too, as no operation can run without a device.
  if (!dev) {
    const std::string text =
        fmt::format("failed to connect to LabJack's server {}, error {}", dev_text, dev.error().Text());
    fail(text, text, counters::ErrorStartingModbus);
    return;
  }

  // 4, 5. The operations in order, into the poll's working values.
  for (const LabJackOperation& op : c.Operations) {
    // The pause also precedes the first operation, so three operations at 100 ms need at least 300
    // ms before Finish is reached.
    if (!clock_.SleepFor(delay, stop)) return;  // the engine is going away: the poll is abandoned
    const uint16_t count = LJMRegisterCount(op.ValueType);
    const bool is_read = op.OpCode == "read";
    // The type is looked up as it is stored, without the loader's change to upper case, so
    // "uint16" gets through the loader and is refused here, before a request is sent.
    if (count == 0) {
      const std::string text = fmt::format("invalid value type for {} register {} for device {}",
                                           is_read ? "read" : "write", op.ResultPath, dev_text);
      fail(text, text, counters::ErrorInvalidValueType);
      if (!skip) return;
      poll.skipped.push_back(fmt::format("{}: unsupported value type \"{}\"", op.ResultPath, op.ValueType));
      continue;
    }

    if (is_read) {
      auto reply = (*dev)->ReadInputRegisters(op.Address, count);
      if (!reply) {
        const auto& e = reply.error();
        fail(fmt::format("error in reading register {} for device {}: {}", op.ResultPath, dev_text, e.Text()),
             fmt::format("error in reading register {}: {}", op.ResultPath, e.Text()),
             counters::ErrorReadingModbusRegister, &e);
        if (!skip) return;
        poll.skipped.push_back(fmt::format("{}: read failed: {}", op.ResultPath, e.Text()));
        continue;
      }
      // Kept before decoding, so that the inspector also has the bytes of a reply that then fails
      // to decode.
      if (poll.inspect) poll.raw[op.ResultPath] = HexBytes(*reply);
      auto v = DecodeLJMValue(op.ValueType, *reply);
      // The reply has to fit the type: two bytes for a FLOAT32, which needs four, end here.
      if (!v) {
        const auto& e = v.error();
        fail(fmt::format("failed to decode result with given type for register {} for devivec {}: {}", op.ResultPath,
                         dev_text, e.Text()),
             fmt::format("failed to decode result with given type for register {}: {}", op.ResultPath, e.Text()),
             counters::ErrorReadingModbusRegister, &e);
        if (!skip) return;
        poll.skipped.push_back(fmt::format("{}: decode failed: {}", op.ResultPath, e.Text()));
        continue;
      }
      poll.working[op.ResultPath] = base::Value(*v);
      // Value expressions of reads are left to Finish, which needs the operation again. The
      // pointer leads into config_.Operations and stays valid because that list does not change
      // while the engine lives.
      poll.reads.push_back(&op);
      continue;
    }

    // A write.
    base::Value value;
    // A path without a cached value shows up as null. This is a reference into the cached values,
    // so they must stay in place until the operation is done.
    const base::Value& own = poll.cached[op.ResultPath];
    // An expression comes before the path's own value, which may then be null. It runs over the
    // cached values only, so a value read earlier in this poll has no effect on what is written.
    if (op.Expr) {
      auto r = op.Expr->Run(poll.cached);
      if (!r) {
        const auto& e = r.error();
        fail(fmt::format("failed to evaluate value expression while writing register {} for device {}: {}",
                         op.ResultPath, dev_text, e.Text()),
             fmt::format("failed to evaluate value expression while writing register {}: {}", op.ResultPath, e.Text()),
             counters::ErrorExprModbusWriteRegister, &e);
        if (!skip) return;
        continue;
      }
      value = std::move(*r);
    } else if (own.IsNull()) {
      fail(fmt::format("failed to execute action while writing register {}: data not available to writefor device {}",
                       op.ResultPath, dev_text),
           fmt::format("failed to execute action while writing register {}: data not available to write", op.ResultPath),
           counters::ErrorWritingModbusRegister);
      if (!skip) return;
      continue;
    } else {
      value = own;
    }
    // A value the type cannot hold fails before anything is sent, for example -5 as UINT16.
    auto bytes = EncodeLJMValue(op.ValueType, value);
    if (!bytes) {
      const auto& e = bytes.error();
      fail(fmt::format("failed to encode binary value for write register {} for device {}: {}", op.ResultPath,
                       dev_text, e.Text()),
           fmt::format("failed to encode binary value for write register {}: {}", op.ResultPath, e.Text()),
           counters::ErrorWritingModbusRegister, &e);
      if (!skip) return;
      continue;
    }
    auto reply = (*dev)->WriteMultipleRegisters(op.Address, count, *bytes);
    if (!reply) {
      const auto& e = reply.error();
      fail(fmt::format("error in writing register {} for device {}: {}", op.ResultPath, dev_text, e.Text()),
           fmt::format("error in writing register {}: {}", op.ResultPath, e.Text()),
           counters::ErrorWritingModbusRegister, &e);
      if (!skip) return;
      continue;
    }
    const size_t n = reply->size();
    // Has to come before decodeWriteReply, which would hand a reply of 3 bytes to its eight-byte
    // decoder.
    if (n != 1 && n != 2 && n != 4 && n != 8) {
      const std::string text = fmt::format("unknown result length for the value while writing register {} for device {}: {}",
                                           op.ResultPath, dev_text, n);
      fail(text, text, counters::ErrorWritingModbusRegister);
      if (!skip) return;
      continue;
    }
    // Only whether the reply decodes matters; the decoded number is not used.
    if (auto d = decodeWriteReply(*reply); !d) {
      const auto& e = d.error();
      fail(fmt::format("failed to decode binary results from write register {} for device {}: {}", op.ResultPath,
                       dev_text, e.Text()),
           fmt::format("failed to decode binary results from write register {}: {}", op.ResultPath, e.Text()),
           counters::ErrorWritingModbusRegister, &e);
      if (!skip) return;
      continue;
    }
    poll.working[op.ResultPath] = base::Value(platform::text::ToFloat(own).value_or(0.0));
  }

  // 6 to 10. The pause, the published values and the hand-off.
  const Poll<LabJackOperation>::ReadFailures failures{
      .expr_failed =
          [&](const LabJackOperation& op, const base::Error& e) {
            fail(fmt::format("failed to execute value expression in read operation {} for device {}: {}",
                             op.ResultPath, dev_text, e.Text()),
                 fmt::format("failed to execute value expression in read operation {}: {}", op.ResultPath, e.Text()),
                 counters::ErrorExprModbusReadRegister, &e);
            // The result tells Finish whether to go on: true drops this value and keeps the
            // others, false gives up the poll without publishing.
            return skip;
          },
      .not_finite =
          [&](const LabJackOperation& op, double v) {
            // Reads without an expression can end here as well: a FLOAT32 reply holding NaN is
            // reported with this text. There is no error object behind it, so no cause is passed.
            const std::string text =
                fmt::format("failed to execute value expression in read operation {} for device {}: invalid value "
                            "from expression {}",
                            op.ResultPath, dev_text, platform::text::FormatFixed(v, 6));
            fail(text, text, counters::ErrorExprModbusReadRegister);
            return skip;
          },
  };
  (void)poll.Finish(clock_, effectiveDelay(c.InterOperationDelay), stop, c.NodeID,
                    fmt::format("poll <- tcp {}:{}", c.Host, c.Port), out_.get(), failures);
}

}  // namespace vaxo::datacollectors::modbusclient::internal
