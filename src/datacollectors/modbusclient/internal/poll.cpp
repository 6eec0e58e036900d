/*
 * Runs polls one after another on a background task and turns the readings of each into one data
 * message. A request put in the worker's queue carries no data; it only wakes the loop for one
 * more poll. A poll starts from the cached values of its write paths, the engine adds what it
 * reads, and Finish then works out the number for each read and passes the set to publishData.
 * Either failure callback can end the poll before anything is sent.
 */
#include "datacollectors/modbusclient/internal/poll.h"

#include <cmath>

#include <fmt/format.h>

#include "datacollectors/dcinspect/dcinspect.h"
#include "datacollectors/modbusclient/counters/counters.h"
#include "datacollectors/modbusclient/registers/operations.h"
#include "datacollectors/processor/processor.h"
#include "datainspector/inspector.h"
#include "metric/metric.h"
#include "platform/json/writer.h"
#include "platform/text/number.h"
#include "platform/text/value.h"
#include "rlog/rlog.h"
#include "utils/utils.h"

namespace vaxo::datacollectors::modbusclient::internal {

namespace base = platform::base;
namespace chan = platform::chan;

std::string HexBytes(const base::Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t byte : b) {
    // High half first, with leading zeros kept: byte 0x0A gives "0a", so the text is exactly twice
    // as long as the input.
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

std::optional<std::string> RawRepliesJSON(const std::map<std::string, std::string>& raw) {
  if (raw.empty()) return std::nullopt;
  std::string text;
  platform::json::Writer w(&text);
  w.BeginObject();
  for (const auto& [path, hex] : raw) w.Member(path, hex);
  w.EndObject();
  // A writer error gives the same result as an empty map, so the poll is still published, just
  // without a payload.
  if (!w.Finish()) return std::nullopt;
  return text;
}

// Builds the message, opens a capture on it, then sends it. Every path closes the capture once:
// Done with the error, plain Done, or Warn.
void publishData(const std::string& node_id, const std::string& label, const std::map<std::string, double>& values,
                 const std::optional<std::string>& raw, const std::vector<std::string>& skipped, const processor::Publisher* out,
                 std::stop_token stop) {
  msg::MsgPtr m = msg::GetMsg();
  m->SrcID = msg::kSrcPolling;
  m->DstID = msg::kDstDataPath;
  m->Opcode = msg::kOpData;
  m->SetCtx(msg::kCtxDeviceID, base::Value(node_id));
  m->SetCtx(msg::kCtxDeviceIPAsID, base::Value(false));
  m->SetCtx(msg::kCtxTimestamp, base::Value(base::Time::NowUTC()));
  for (const auto& [path, v] : values) m->DataMap[path] = base::Value(v);
  rlog::Trace(1, "modbusclient.publishData", "Publishing {} value(s) for device {}", values.size(), node_id);

  std::shared_ptr<const base::Bytes> payload;
  if (raw) payload = std::make_shared<const base::Bytes>(raw->begin(), raw->end());
  // Must come before the send, which moves `m` away; here `*m` can still be read.
  auto cap = dcinspect::Prepare("modbus", label, "application/json", std::move(payload), *m);
  auto sent = processor::PublishNormalized(out, std::move(m), datainspector::IsEnabled(), stop);
  if (!sent) {
    cap.Done(sent.error());
    rlog::Trace(4, "modbusclient.publishData", "Message dropped: {}", sent.error().Text());
    return;
  }
  // A successful send may still carry no normalised result, hence the second test before it is
  // unwrapped.
  if (*sent) cap.SetNormalized(**sent);
  if (skipped.empty()) {
    cap.Done();
    return;
  }
  std::string joined;
  for (size_t i = 0; i < skipped.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += skipped[i];
  }
  // The message has already been sent by now, so the warning changes only the capture and not the
  // published values.
  cap.Warn(fmt::format("{} register operation(s) skipped this poll: {}. The values above are from the registers "
                       "that succeeded. Fix the device/wiring or the operation config, or turn off 'skip errored "
                       "operations' to fail the whole poll instead.",
                       skipped.size(), joined));
}

void ReportFailure(std::string_view tag, const std::string& signature, const PollOptions& options,
                   const std::string& line, const std::string& memlog, std::string_view counter,
                   const base::Error* cause) {
  if (cause != nullptr) {
    rlog::Errorf(*cause, tag, "{}", line);
  } else {
    rlog::Error(tag, "{}", line);
  }
  counters::WriteLog(signature, counters::kSeverity, memlog, options.Debug, options.SaveToDisk);
  if (!counter.empty()) counters::Incr(signature, counter);
}

// ---- The worker ----

PollWorker::PollWorker() : queue_(std::make_shared<chan::Chan<Request>>(2)) {}

PollWorker::~PollWorker() {
  // Closing the queue and requesting the stop both come before `task_` is destroyed, as its
  // destructor waits for a loop that must be able to end.
  queue_->Close();
  task_.RequestStop();
  // task_'s destructor waits for the task.
}

void PollWorker::Start(std::string name, std::function<void(std::stop_token)> poll) {
  task_ = chan::Task::Start(std::move(name), [this, poll = std::move(poll)](std::stop_token stop) {
    while (queue_->Receive(stop)) {
      // A request may be received although a stop has been requested; this check keeps it from
      // starting another poll.
      if (stop.stop_requested()) return;
      poll(stop);
      polls_.fetch_add(1);
    }
  });
}

bool PollWorker::Offer(int64_t operations, int64_t delay_ms) {
  // The wait grows with the length of a poll: 5 operations at 100 ms wait at most 500 ms for room.
  return queue_->SendFor(Request{}, base::Duration::Milliseconds(operations * delay_ms));
}

// ---- One poll ----

template <class Op>
Poll<Op>::Poll(types::MetricReadWriter* cache, const std::string& node, const std::vector<std::string>& write_paths) {
  for (const std::string& path : write_paths) {
    // Without a cache a failed result stands in, so the next line treats "no cache" and "no cached
    // metric" alike.
    auto latest = cache != nullptr ? cache->ReadMetric(node, path) : base::Result<metric::Metric>(base::Fail(""));
    cached[path] = latest ? metric::ToValue(latest->Data()) : base::Value();
  }
  inspect = datainspector::IsEnabled();
  // A copy, so `cached` keeps the values from the start of the poll while `working` changes.
  working = cached;
}

template <class Op>
bool Poll<Op>::Finish(chan::Clock& clock, int64_t delay_ms, std::stop_token stop, const std::string& node,
                      const std::string& label, const processor::Publisher* out, const ReadFailures& failures) {
  // 6. The pause after the last operation.
  if (!clock.SleepFor(base::Duration::Milliseconds(delay_ms), stop)) return false;

  // 7. Nothing read or written: nothing to publish.
  if (working.empty()) return false;

  // 8. The published values.
  std::map<std::string, double> published;
  // Results go to `published` and not back into `working`, so an expression sees the values as
  // read, never the outcome of another read's expression.
  for (const Op* op : reads) {
    double v = 0;
    if (op->Expr) {
      auto r = op->Expr->Run(working);
      if (!r) {
        // The callback decides: true drops this read alone, false abandons the whole poll,
        // including numbers already worked out.
        if (failures.expr_failed(*op, r.error())) continue;
        return false;
      }
      v = platform::text::ToFloat(*r).value_or(0.0);
    } else {
      (void)working[op->ResultPath].ToDouble(&v);
    }
    // Checked after the expression, so a division by zero inside it is caught as well as a bad
    // reading.
    if (!std::isfinite(v)) {
      if (failures.not_finite(*op, v)) continue;
      return false;
    }
    if (op->IsPrecision) {
      // The clamp comes before the cast because the precision is 64-bit: 5000000000 would not fit
      // an int, and becomes 308.
      v = utils::TruncateFloat(v, static_cast<int>(std::clamp<int64_t>(op->Precision, -308, 308)));
    }
    // If two reads share a result path, the later one replaces the earlier.
    published[op->ResultPath] = v;
  }

  // 9. The raw replies, keys sorted.
  std::optional<std::string> payload = inspect ? RawRepliesJSON(raw) : std::nullopt;

  // 10. The hand-off.
  publishData(node, label, published, payload, skipped, out, stop);
  // publishData returns nothing, so a message refused there is traced but does not change this
  // result.
  return true;
}

// The member bodies live in this source file, so each operation type needs its own instantiation
// here; a new one without it would fail to link.
template struct Poll<registers::Operation>;
template struct Poll<registers::LabJackOperation>;

}  // namespace vaxo::datacollectors::modbusclient::internal
