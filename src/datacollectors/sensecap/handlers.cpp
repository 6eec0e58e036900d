// The two event handlers: an uplink's SenseCAP messages become metrics; a join gives the signal values.
#include <cmath>

#include <fmt/format.h>

#include "datacollectors/sensecap/internal.h"
#include "datacollectors/sensecap/sensecap.h"
#include "platform/json/codec.h"
#include "platform/text/value.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::sensecap {

namespace json = platform::json;

namespace {

// Every error of both handlers is logged under this key, which the collector ties to the statistic
// "ErrSenseCapDataRequestFormat": only the first one of a run is written.
constexpr std::string_view kTag = "sensecap.up";

// The event's publication time in UTC; the current time when it has none (or the zero time).
base::Time eventTime(const std::optional<base::Time>& published) {
  if (!published || published->IsZero()) return base::Time::NowUTC();
  return published->UTC();
}

std::string lastUpdated(const base::Time& t) { return platform::timefmt::Format(t, platform::timefmt::kOffsetTime); }

const base::Value* member(const base::Value& v, std::string_view key) {
  const base::ValueMap* m = v.IfMap();
  if (m == nullptr) return nullptr;
  auto it = m->find(key);
  return it == m->end() ? nullptr : &it->second;
}

// "rssi" and "loRaSNR" of the first reception record of the body, when they are numbers.
void signalValues(const base::Value& body, base::ValueMap* metrics) {
  const base::Value* rx = member(body, "rxInfo");
  const base::ValueList* list = rx == nullptr ? nullptr : rx->IfList();
  if (list == nullptr || list->empty()) return;
  for (std::string_view name : {"rssi", "loRaSNR"}) {
    double d = 0;
    if (const base::Value* v = member((*list)[0], name); v != nullptr && v->ToDouble(&d)) {
      (*metrics)[std::string(name)] = d;
    }
  }
}

// The name of a measurement identifier given as a JSON number: its whole part looked up in the table,
// else that whole part's decimal digits.
std::string nameOf(double id) {
  const double whole = std::trunc(id);
  // Within ±2^63 the whole part is an int64; beyond it (no real identifier) it is written out in full.
  if (whole >= -9223372036854775808.0 && whole < 9223372036854775808.0) {
    return MeasurementName(static_cast<int64_t>(whole));
  }
  return fmt::format("{:.0f}", whole);
}

// The metrics of one SenseCAP message; a message that cannot be read is skipped (and logged).
void readMessage(const base::Value& message, base::ValueMap* metrics) {
  const base::Value* type_value = member(message, "type");
  const std::string* type = type_value == nullptr ? nullptr : type_value->IfString();
  if (type == nullptr) return;
  double number = 0;
  if (*type == "upload_battery") {
    const base::Value* battery = member(message, "battery");
    if (battery == nullptr || !battery->ToDouble(&number)) {
      rlog::Error(kTag, "Invalid request payload for up event, cannot parse upload_battery");
      rlog::Trace(5, kTag, "Invalid request payload for up event, cannot parse upload_battery {}",
                  TraceOn(5) ? platform::text::FormatValue(message) : std::string());
      return;
    }
    (*metrics)["battery"] = number;
    return;
  }
  if (*type == "report_telemetry") {
    const base::Value* id = member(message, "measurementId");
    double id_number = 0;
    if (id == nullptr || !id->ToDouble(&id_number)) {
      rlog::Error(kTag, "Invalid request payload for up event, cannot parse measurementId");
      rlog::Trace(5, kTag, "Invalid request payload for up event, cannot parse measurementId");
      return;
    }
    const base::Value* value = member(message, "measurementValue");
    if (value == nullptr || !value->ToDouble(&number)) {
      rlog::Error(kTag, "Invalid request payload for up event, cannot parse measurementValue");
      rlog::Trace(5, kTag, "Invalid request payload for up event, cannot parse measurementValue");
      return;
    }
    (*metrics)[nameOf(id_number)] = number;
    return;
  }
  rlog::Trace(5, kTag, "Invalid request payload for up event, cannot parse ObjectJSON");
}

// The messages at "data", then "messages", of the decoded payload, in order (an object's values in key
// order); none when that place holds neither a list nor an object.
void readMessages(const base::Value& object, base::ValueMap* metrics) {
  const base::Value* data = member(object, "data");
  const base::Value* messages = data == nullptr ? nullptr : member(*data, "messages");
  if (messages == nullptr) return;
  if (const base::ValueList* list = messages->IfList()) {
    for (const auto& m : *list) readMessage(m, metrics);
  } else if (const base::ValueMap* map = messages->IfMap()) {
    for (const auto& [key, m] : *map) readMessage(m, metrics);
  }
}

}  // namespace

base::Status Controller::up(std::string_view body, const std::string& address, base::Ack* ack) {
  UplinkEvent ev;
  if (auto st = unmarshal(body, &ev); !st) {
    rlog::Error(kTag, "Invalid request payload for up event");
    return st;
  }
  auto plain = json::Decode(body);
  if (!plain) {
    rlog::Error(kTag, "Invalid request payload for up event");
    return std::unexpected(plain.error());
  }
  auto object = json::Decode(ev.ObjectJSON);
  if (!object) {
    rlog::Error(kTag, "Invalid request payload for up event");
    rlog::Trace(5, kTag, "Invalid request payload for up event, cannot process data {}", object.error().Text());
    return std::unexpected(object.error());
  }

  const std::string eui = HexOf(ev.DevEUI);
  const std::string device = ev.DeviceName.empty() ? eui : ev.DeviceName;
  const base::Time when = eventTime(ev.PublishedAt);
  base::ValueMap metrics;
  metrics["timestamp"] = when;
  readMessages(*object, &metrics);
  signalValues(*plain, &metrics);

  setSession(device, Session{.ID = device,
                             .Name = ev.DeviceName,
                             .DCName = {},
                             .AppID = ev.ApplicationID,
                             .AppName = ev.ApplicationName,
                             .Addr = address,
                             .FPort = ev.FPort,
                             .DevAddr = HexOf(ev.DevAddr),
                             .EUI = eui,
                             .LastUpdated = lastUpdated(when),
                             .LastRawData = fmt::format("[{}]", RawDataJSON(ev))});
  sendDataToPubCh(device, address, metrics, body, ack);
  return base::Ok();
}

base::Status Controller::join(std::string_view body, const std::string& address, base::Ack* ack) {
  JoinEvent ev;
  if (auto st = unmarshal(body, &ev); !st) return st;
  auto plain = json::Decode(body);
  if (!plain) {
    // Counted with the uplink's errors.
    rlog::Error(kTag, "Invalid request payload for up event");
    rlog::Trace(5, kTag, "Invalid request payload for up event, cannot process data {}", plain.error().Text());
    return std::unexpected(plain.error());
  }

  const std::string eui = HexOf(ev.DevEUI);
  const base::Time when = eventTime(ev.PublishedAt);
  // The session goes under the name as the event carries it, even an empty one; the message names the
  // device by its EUI when the name is empty.
  setSession(ev.DeviceName, Session{.ID = ev.DeviceName,
                                    .Name = {},
                                    .DCName = {},
                                    .AppID = ev.ApplicationID,
                                    .AppName = ev.ApplicationName,
                                    .Addr = address,
                                    .FPort = 0,
                                    .DevAddr = HexOf(ev.DevAddr),
                                    .EUI = eui,
                                    .LastUpdated = lastUpdated(when),
                                    .LastRawData = fmt::format("[{}]", RawDataJSON(ev))});
  base::ValueMap metrics;
  metrics["timestamp"] = when;
  signalValues(*plain, &metrics);
  sendDataToPubCh(ev.DeviceName.empty() ? eui : ev.DeviceName, address, metrics, body, ack);
  return base::Ok();
}

}  // namespace vaxo::datacollectors::sensecap
