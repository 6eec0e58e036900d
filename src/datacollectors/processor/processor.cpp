#include "datacollectors/processor/processor.h"

#include <cmath>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "datacollectors/processor/convert.h"
#include "devicemgr/registry.h"
#include "platform/chan/send_many.h"
#include "platform/text/value.h"
#include "rlog/rlog.h"
#include "utils/utils.h"

namespace vaxo::datacollectors::processor {

namespace base = platform::base;
namespace text = platform::text;
using devicemgr::DeviceRecord;
using devicemgr::MetricConfig;

namespace {

constexpr std::string_view kTag = "processor.Process";

// True for the registry's own report of an expired activity time-out: it tells of silence, so it must
// not count as activity of the device.
bool isTimeoutReport(const msg::Msg& m) {
  if (m.SrcID != msg::kSrcRuleAction) return false;
  auto it = m.DataMap.find(std::string(devicemgr::kTimedout));
  return it != m.DataMap.end() && it->second.IsBool() && it->second.AsBool();
}

bool knownType(std::string_view type) {
  return type == devicemgr::kTypeNumber || type == devicemgr::kTypeBool || type == devicemgr::kTypeString ||
         type == devicemgr::kTypeLatLon;
}

// Whether the pass over `table` adds a metric to `rec` (a device that is not registered learns the metrics
// it sends). Under the record's lock.
bool addsMetrics(const DeviceRecord& rec, const msg::ValueTable& table) {
  for (const auto& [key, value] : table) {
    if (!rec.Metrics.contains(key) && (!rec.IsRegistered || key == devicemgr::kTimedout)) return true;
  }
  return false;
}

// The per-metric pass over `table` for `rec`, under the record's lock: the write lock when it adds
// metrics, else the read lock. `name` is the device as the caller named it. The last problem found goes to
// *problem_out (the record's last error is the caller's to set). Returns the number of entries dropped.
int metricsPass(devicemgr::Registry& registry, DeviceRecord& rec, std::string_view name, msg::ValueTable& table,
                std::string* problem_out) {
  // The keys as they arrived (the pass moves entries to aliases). Kept by the calling thread from one
  // call to the next; nothing below comes back here.
  thread_local std::vector<std::string> keys;
  keys.clear();
  for (const auto& [key, value] : table) keys.push_back(key);

  int dropped = 0;
  for (const auto& key : keys) {
    auto slot = table.find(key);
    if (slot == table.end()) continue;  // moved to an alias or removed earlier in this pass

    auto cit = rec.Metrics.find(key);
    if (cit == rec.Metrics.end()) {
      if (rec.IsRegistered && key != devicemgr::kTimedout) {
        table.erase(slot);
        ++dropped;
        continue;
      }
      const std::string_view type = internal::DiscoverType(slot->second);
      rlog::Trace(1, "processor.processMetrics", "Discovering new metric for device {}: {} of type {}", rec.DeviceID,
                  key, type);
      (void)registry.RegisterMetricForRecord(rec, key, type);
      cit = rec.Metrics.find(key);
    }
    const MetricConfig& config = cit->second;
    const auto* program = config.GetProgram();

    // `slot` holds the value from here on: the arrived one, then each step's result. The expression
    // runs over the value as it arrived, so only then is a copy of it kept.
    std::optional<base::Value> kept;
    if (program != nullptr) kept = slot->second;
    if (!config.Alias.empty()) {
      rlog::Trace(5, "processor.processMetrics", "Mapping metric {} -> {} for device {}", key, config.Alias, name);
      base::Value moved = std::move(slot->second);
      table.erase(slot);
      slot = table.insert_or_assign(config.Alias, std::move(moved)).first;
    }
    const base::Value& arrived = kept ? *kept : slot->second;  // the arrived value until a step replaces it

    std::string problem;
    if (knownType(config.Type)) {
      if (auto converted = internal::Enforce(config.Type, arrived)) {
        slot->second = std::move(*converted);
      } else {
        problem = fmt::format("Type enforcement failed for {}/{}: expected {}, got {} ({})", rec.DeviceID, key,
                              config.Type, text::TypeName(arrived), text::FormatValue(arrived));
      }
    }

    if (problem.empty() && program != nullptr) {
      const base::ValueMap env{{key, *kept}, {config.Alias, *kept}, {"value", *kept}};
      auto result = program->Run(env);
      if (!result) {
        problem = fmt::format("Expression error for {}/{}: {}", rec.DeviceID, key, result.error().Text());
      } else if (auto number = internal::ToNumber(*result)) {
        if (std::isinf(*number)) {
          problem = fmt::format("Expression error for {}/{}: value is infinity", rec.DeviceID, key);
        } else if (std::isnan(*number)) {
          problem = fmt::format("Expression error for {}/{}: value is not a number", rec.DeviceID, key);
        } else {
          slot->second = *number;
        }
      } else {
        slot->second = std::move(*result);
      }
    }

    if (!problem.empty()) {
      rlog::Error(kTag, "{}", problem);
      *problem_out = std::move(problem);
      table.erase(slot);
      ++dropped;
      continue;
    }

    // Precision applies to the final number, whatever the value arrived as.
    if (config.SetPrecision && config.Type == devicemgr::kTypeNumber && slot->second.IsFloat()) {
      slot->second = utils::TruncateFloat(slot->second.AsFloat(), static_cast<int>(config.Precision));
    }
  }

  return dropped;
}

// The per-metric pass over `table` for `rec`. `name` is the device as the caller named it. With
// `whole_message`, `table` is a message's data: a pass that drops nothing clears the last error, and one
// that drops every entry refuses the message. Returns the number of entries dropped, or that refusal.
//
// Most passes only read the record and run under its read lock, so that messages of one device are
// normalised on several threads at once; a pass that adds metrics runs under the write lock, and the last
// error is written under it afterwards, only when it changes.
base::Result<int> processMetrics(devicemgr::Registry& registry, DeviceRecord& rec, std::string_view name,
                                 msg::ValueTable& table, bool whole_message) {
  const size_t initial = table.size();
  std::string problem;
  int dropped = 0;
  std::unique_lock write(rec.GetLock(), std::defer_lock);
  {
    std::shared_lock read(rec.GetLock());
    if (addsMetrics(rec, table)) {
      read.unlock();
      write.lock();
    }
    dropped = metricsPass(registry, rec, name, table, &problem);
  }
  const bool refused = whole_message && initial > 0 && table.empty() && dropped > 0;
  std::string refusal;
  if (refused) {
    refusal = fmt::format("All metrics dropped for device {}", name);
    rlog::Error(kTag, "{}", refusal);
  }
  // The last error as the pass leaves it, when that changes it: its last problem, else the refusal when
  // there was no error yet, else none after a clean pass of a whole message.
  auto next_error = [&]() -> std::optional<std::string> {
    if (!problem.empty()) return problem;
    if (refused) return rec.LastError.empty() ? std::optional(refusal) : std::nullopt;
    if (whole_message && dropped == 0 && !rec.LastError.empty()) return std::string();
    return std::nullopt;
  };
  bool change = write.owns_lock();
  if (!change) {
    std::shared_lock read(rec.GetLock());
    change = next_error().has_value();
  }
  if (change) {
    if (!write.owns_lock()) write.lock();
    if (auto error = next_error()) rec.LastError = std::move(*error);
  }
  if (refused) return base::Fail(std::move(refusal));
  return dropped;
}

}  // namespace

const base::Error ErrQueueFull = base::Error::Sentinel("processor: queue full");
const base::Error ErrStorageUnavailable = base::Error::Sentinel("processor: storage unavailable");

bool Refused(const base::Error& err) { return err.Is(ErrQueueFull) || err.Is(ErrStorageUnavailable); }

std::string_view RefusedText(const base::Error& err) {
  return err.Is(ErrStorageUnavailable) ? kStorageText : kBusyText;
}

// A message the normaliser refuses carries nothing the data path will keep, so its part of its request's
// acknowledgement is done: the request is answered as it was before the history waited on its writes.
Status Publisher::normalise(msg::Msg* m) const {
  Status st = normaliser_.Process(m);
  if (!st) m->ack.Done();
  return st;
}

Result<std::optional<msg::ValueTable>> Publisher::publish(msg::MsgPtr m, bool copy,
                                                          std::optional<base::Duration> wait, std::stop_token stop,
                                                          std::string* device_id) const {
  MsgChan* out = queue_.get();
  if (out == nullptr) return base::Fail("processor: channel is nil");
  if (auto st = normalise(m.get()); !st) return std::unexpected(st.error());
  std::optional<msg::ValueTable> data;
  if (copy) data = m->DataMap;
  if (device_id != nullptr) *device_id = m->GetCtxString(msg::kCtxDeviceID, "");
  const bool ok = wait ? (out->TrySend(std::move(m)) || out->SendFor(std::move(m), *wait, stop))
                       : out->Send(std::move(m), stop);
  if (!ok) {
    if (out->Closed()) return base::Fail("processor: channel is closed");
    if (stop.stop_requested() || !wait) return base::Fail("processor: send cancelled");
    return base::Fail(ErrQueueFull);
  }
  return data;
}

Result<std::optional<msg::ValueTable>> Publisher::PublishNormalized(msg::MsgPtr m, bool copy, std::stop_token stop,
                                                                    std::string* device_id) const {
  return publish(std::move(m), copy, std::nullopt, std::move(stop), device_id);
}

Result<std::optional<msg::ValueTable>> Publisher::PublishNormalizedWithin(msg::MsgPtr m, bool copy,
                                                                          base::Duration wait, std::stop_token stop,
                                                                          std::string* device_id) const {
  return publish(std::move(m), copy, wait, std::move(stop), device_id);
}

Result<std::optional<msg::ValueTable>> PublishNormalized(const Publisher* out, msg::MsgPtr m, bool copy,
                                                         std::stop_token stop) {
  if (out == nullptr) return base::Fail("processor: channel is nil");
  return out->PublishNormalized(std::move(m), copy, std::move(stop));
}

Status Publisher::TryPublishNormalized(msg::MsgPtr m, msg::MsgPtr* held) const {
  MsgChan* out = queue_.get();
  if (out == nullptr) return base::Fail("processor: channel is nil");
  if (auto st = normalise(m.get()); !st) return st;
  if (out->TrySend(std::move(m))) return base::Ok();
  if (out->Closed()) return base::Fail("processor: channel is closed");
  *held = std::move(m);
  return base::Fail(ErrQueueFull);
}

Status Publisher::SendNormalizedWithin(msg::MsgPtr m, base::Duration wait, std::stop_token stop) const {
  MsgChan* out = queue_.get();
  if (out == nullptr) return base::Fail("processor: channel is nil");
  if (out->SendFor(std::move(m), wait, stop)) return base::Ok();
  if (out->Closed()) return base::Fail("processor: channel is closed");
  if (stop.stop_requested()) return base::Fail("processor: send cancelled");
  return base::Fail(ErrQueueFull);
}

Status Publisher::PublishAllNormalizedWithin(std::vector<msg::MsgPtr>& msgs, base::Duration wait,
                                             const std::function<void(const base::Error&)>& refused,
                                             std::stop_token stop,
                                             const std::function<void(const msg::Msg&)>& normalised) const {
  MsgChan* out = queue_.get();
  if (out == nullptr) {
    msgs.clear();
    return base::Fail("processor: channel is nil");
  }
  size_t kept = 0;
  for (auto& m : msgs) {
    if (auto st = normalise(m.get()); !st) {
      if (refused) refused(st.error());
      m.reset();
      continue;
    }
    if (normalised) normalised(*m);
    if (&msgs[kept] != &m) msgs[kept] = std::move(m);
    ++kept;
  }
  msgs.resize(kept);
  const size_t sent = platform::chan::SendManyFor(*out, std::span(msgs), wait, stop);
  msgs.clear();  // what was not sent goes back to the pool
  if (sent == kept) return base::Ok();
  if (out->Closed()) return base::Fail("processor: channel is closed");
  if (stop.stop_requested()) return base::Fail("processor: send cancelled");
  return base::Fail(ErrQueueFull);
}

Status Normaliser::Process(msg::Msg* m) const {
  auto ctx = m->CtxMap.find(std::string(msg::kCtxDeviceID));
  if (ctx == m->CtxMap.end() || !ctx->second.IsString() || ctx->second.AsString().empty()) {
    return base::Fail("processor: missing DeviceID in message");
  }
  const std::string id = ctx->second.AsString();

  // A message that names the device by its alias is activity of the device too.
  const bool activity = !isTimeoutReport(*m);
  auto rec = activity ? registry_.FindAndMarkSeen(id) : registry_.GetDeviceByIDOrAlias(id);
  if (!rec) {
    auto registered = registry_.RegisterDevice(id);
    if (!registered) return std::unexpected(registered.error());
    rec = std::move(*registered);
    if (activity) registry_.UpdateLastSeen(rec->DeviceID, registry_.NowUnix());
  }

  bool enabled = false;
  std::string alias;
  int64_t timeout = 0;
  {
    std::shared_lock lock(rec->GetLock());
    enabled = rec->IsEnabled;
    alias = rec->Alias;
    timeout = rec->Timeout;
  }
  if (!enabled) {
    std::string text = fmt::format("Device {} is disabled", id);
    rlog::Error(kTag, "{}", text);
    rec->SetLastError(text);
    return base::Fail(std::move(text));
  }
  if (!alias.empty()) {
    rlog::Trace(5, kTag, "Aliasing device {} -> {}", id, alias);
    ctx->second = alias;
  }
  if (timeout > 0) m->DataMap.try_emplace(std::string(devicemgr::kTimedout), false);
  if (auto dropped = processMetrics(registry_, *rec, id, m->DataMap, true); !dropped) return std::unexpected(dropped.error());
  return base::Ok();
}

Status Normaliser::ProcessMetrics(std::string_view device, msg::ValueTable& data) const {
  auto rec = registry_.GetDeviceByIDOrAlias(device);
  if (!rec) return base::Fail(fmt::format("processor: device {} not found for metric processing", device));
  if (auto dropped = processMetrics(registry_, *rec, device, data, false); !dropped) return std::unexpected(dropped.error());
  return base::Ok();
}

}  // namespace vaxo::datacollectors::processor
