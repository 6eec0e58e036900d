/*
 * Bounds the waiting in a device run and turns raw replies and values into plain reals. Connect
 * must succeed before operations can use the client. The loop in Execute then calls Pause before
 * each operation and once after the last, checks write replies through DecodeEcho, and passes
 * results through ToReal and CutPrecision. Nothing here keeps state between calls; cancellation
 * arrives through the context the caller passes.
 */
#include "rulesengine/modbusclient/run_support.h"

#include "datacollectors/modbusclient/registers/codecs.h"
#include "rulesengine/modbusclient/run_loop.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/text/number.h"
#include "platform/text/value.h"
#include "rulesengine/modbusclient/modbusclient.h"
#include "utils/utils.h"

namespace vaxo::rulesengine::modbusclient::run {

namespace {

// A connection attempt that hangs (an absent host) is retried in steps of this length, so a stop of the
// rules engine is never held longer.
constexpr base::Duration kConnectStep = base::Duration::Milliseconds(200);
// Caps a configured time-out, so 7200 becomes 3600.
constexpr int64_t kMaxTimeoutSeconds = 3600;

// Empty parts are kept: "/node/metric" gives "", "node" and "metric", hence the indexes 1 and 2
// below. The views point into `s` and must not outlive it.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    parts.push_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

}  // namespace

base::Duration Delay(int64_t ms) {
  // Durations count nanoseconds, so a larger millisecond count would overflow when multiplied by
  // 1000000. Negative delays become 0.
  constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 1000000;
  return base::Duration::Milliseconds(std::clamp<int64_t>(ms, 0, kMaxMs));
}

base::Status Pause(const chan::Context& ctx, base::Duration d) {
  // The second test catches a context that became done just as the wait ran out.
  if (ctx.WaitFor(d) || ctx.Done()) return base::Fail(*ctx.Err());
  return base::Ok();
}

base::Status Connect(platform::modbus::Client& client, const chan::Context& ctx, int64_t timeout_s) {
  const int64_t secs = std::clamp<int64_t>(timeout_s > 0 ? timeout_s : kDefaultTimeoutSeconds, 1, kMaxTimeoutSeconds);
  const base::Duration timeout = base::Duration::Seconds(secs);
  const auto deadline = std::chrono::steady_clock::now() + timeout.Chrono();
  for (;;) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    // With 50 ms left the step is 50 ms, not 200; the 1 ms floor keeps it positive once the
    // deadline has passed.
    const base::Duration step{std::clamp<int64_t>(left.count(), 1000000, kConnectStep.ns)};
    client.SetTimeout(step);
    auto st = client.Connect();
    if (st) break;
    // Only a connection that did not answer within the step is tried again (the client reports it as
    // still in progress or timed out); a refusal is final.
    const std::string& why = st.error().Text();
    // Matched on exact message text, so a client that words these errors differently gets no
    // retry.
    const bool timedOut = why == std::strerror(EINPROGRESS) || why == std::strerror(ETIMEDOUT);
    if (!timedOut || std::chrono::steady_clock::now() >= deadline) return st;
    client.Close();
  }
  // Without this, replies would be held to the last connection step, at most 200 ms.
  client.SetTimeout(timeout);
  return base::Ok();
}

bool FeatureNamesMetric(const std::vector<std::string>& features, std::string_view metric) {
  for (const auto& f : features) {
    auto parts = split(f);
    // Further parts are ignored: "/n1/temp/x" still names "temp".
    if (parts.size() >= 3 && parts[2] == metric) return true;
  }
  return false;
}

bool FeatureNamesNodeMetric(const std::vector<std::string>& features, std::string_view node, std::string_view metric) {
  for (const auto& f : features) {
    auto parts = split(f);
    if (parts.size() >= 3 && parts[1] == node && parts[2] == metric) return true;
  }
  return false;
}

double ToReal(const base::Value& v) { return platform::text::ToFloat(v).value_or(0); }

double CutPrecision(double v, int64_t precision) {
  const int digits = static_cast<int>(std::clamp<int64_t>(precision, -400, 400));
  const double cut = utils::TruncateFloat(v, digits);
  // A finite input that came out non-finite overflowed while being scaled.
  if (std::isfinite(cut) || !std::isfinite(v)) return cut;
  return digits > 0 ? v : 0.0;
}

std::string FormatF(double v) { return platform::text::FormatFixed(v, 6); }

// The outer optional reports an unsupported length, the inner result a failed decode; Execute
// words the two differently.
std::optional<base::Result<uint64_t>> DecodeEcho(const base::Bytes& b, size_t max) {
  namespace mr = datacollectors::modbusclient::registers;
  auto widen = [](auto r) -> base::Result<uint64_t> {
    if (!r) return std::unexpected(r.error());
    return static_cast<uint64_t>(*r);
  };
  if (b.size() > max) return std::nullopt;
  switch (b.size()) {
    case 1:
      return widen(mr::BinDecodeByte(b));
    case 2:
      return widen(mr::BinDecodeWord(b, false));
    case 4:
      return widen(mr::BinDecodeDWord(b, false));
    case 8:
      return widen(mr::BinDecodeDDWord(b, false));
    default:
      return std::nullopt;
  }
}

}  // namespace vaxo::rulesengine::modbusclient::run
