/*
 * Writes and binds the JSON forms of TimeRange and MetricIdentifier. Spans keep absent and zero
 * apart in both directions: an absent one is written as null, and null read back clears the field.
 * The resolved times are not carried, so a freshly bound range has only its texts until Validate
 * runs.
 */
#include <cstdint>

#include <nlohmann/json.hpp>

#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "rulesengine/reportgen/pkg/types/types.h"

namespace vaxo::rulesengine::reportgen::pkg::types {

namespace json = platform::json;

namespace {

void PutSpan(json::Writer& w, std::string_view key, const std::optional<base::Duration>& d) {
  w.Key(key);
  if (d) w.Nanos(*d);
  else w.Null();
}

// A span given as whole nanoseconds; null clears it, absence keeps it.
void BindSpan(json::Binder& b, std::string_view key, std::optional<base::Duration>* out) {
  const nlohmann::json* member = b.Find(key);
  if (member == nullptr) return;
  if (member->is_null()) {
    out->reset();
    return;
  }
  b.Custom(key, "int64", [out](const nlohmann::json& v) {
    // The library stores parsed non-negative integers as unsigned, so this case comes first.
    // 9223372036854775808 is one above the int64_t maximum and is refused instead of turning
    // negative.
    if (v.is_number_unsigned()) {
      if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
      *out = base::Duration{static_cast<int64_t>(v.get<uint64_t>())};
      return true;
    }
    // Refuses fractions such as 1.5 and texts; negative whole numbers pass.
    if (!v.is_number_integer()) return false;
    *out = base::Duration{v.get<int64_t>()};
    return true;
  });
}

}  // namespace

void WriteJSON(json::Writer& w, const TimeRange& r) {
  w.BeginObject().Member("type", r.Type).Member("start", r.Start).Member("end", r.End);
  PutSpan(w, "duration", r.Duration);
  PutSpan(w, "window", r.Window);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const MetricIdentifier& id) {
  w.BeginObject().Member("nodeID", id.NodeID).Member("metricName", id.MetricName).EndObject();
}

void BindJSON(json::Binder& b, TimeRange* r) {
  b.Field("type", &r->Type).Field("start", &r->Start).Field("end", &r->End);
  BindSpan(b, "duration", &r->Duration);
  BindSpan(b, "window", &r->Window);
}

void BindJSON(json::Binder& b, MetricIdentifier* id) {
  b.Field("nodeID", &id->NodeID).Field("metricName", &id->MetricName);
}

}  // namespace vaxo::rulesengine::reportgen::pkg::types
