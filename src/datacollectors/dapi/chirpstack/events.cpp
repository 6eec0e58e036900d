// Reading ChirpStack events from JSON text, strictly by field kind.
#include <nlohmann/json.hpp>

#include "datacollectors/dapi/chirpstack/chirpstack.h"
#include "platform/json/bind.h"
#include "platform/json/codec.h"

namespace vaxo::datacollectors::dapi::chirpstack {

namespace base = platform::base;
namespace json = platform::json;

namespace {

// An object of text values; anything else refuses the event.
void bindTags(json::Binder& b, std::string_view key, Tags* out) {
  // Custom hands over the raw JSON value, and returning false makes the whole event fail: {"a":1}
  // as tags ends in a 400 reply.
  b.Custom(key, "map[string]string", [out](const nlohmann::json& v) {
    if (!v.is_object()) return false;
    // Tags are collected in a local map and moved out at the end, so a bad value halfway leaves
    // the event's tags untouched.
    Tags tags;
    for (const auto& [k, item] : v.items()) {
      if (!item.is_string()) return false;
      tags[k] = item.get<std::string>();
    }
    *out = std::move(tags);
    return true;
  });
}

// Shared by the reception records of both versions, which use the same location keys.
void bindLocation(json::Binder& b, Location* l) {
  b.Object("location", [l](json::Binder& o) {
    o.Field("latitude", &l->Latitude).Field("longitude", &l->Longitude).Field("altitude", &l->Altitude);
  });
}

// Serves version 4 uplinks and joins alike, so a key added here is read for both. Version 3 keeps
// the same facts at the top level of the event and binds them separately.
void bindDeviceInfo(json::Binder& b, DeviceInfo* d) {
  b.Object("deviceInfo", [d](json::Binder& o) {
    o.Field("tenantId", &d->TenantID)
        .Field("tenantName", &d->TenantName)
        .Field("applicationId", &d->ApplicationID)
        .Field("applicationName", &d->ApplicationName)
        .Field("deviceProfileId", &d->DeviceProfileID)
        .Field("deviceProfileName", &d->DeviceProfileName)
        .Field("deviceName", &d->DeviceName)
        .Field("devEui", &d->DevEUI)
        .Field("deviceClassEnabled", &d->DeviceClassEnabled);
    // Binds on the nested binder, so the tags are read from inside deviceInfo and not from the
    // event's top level.
    bindTags(o, "tags", &d->Tags);
  });
}

// Common frame of the four parsers: makes an empty event, lets the caller's function name the
// fields, and returns the event or the reason it was refused.
template <typename T>
base::Result<T> bound(std::string_view body, const std::function<void(json::Binder&, T&)>& bind) {
  // A key missing from the body leaves its field at the starting value, which is why
  // {"deviceInfo":{}} is a valid event.
  T ev;
  auto st = json::Bind(body, [&](json::Binder& b) { bind(b, ev); });
  // Passes on the error as text; the handler logs it and answers the client with a fixed message.
  if (!st) return base::Fail(st.error().Text());
  return ev;
}

}  // namespace

// A wrong kind in one field refuses the event as a whole. Examples are an rssi of -57.5, which is
// not an integer, and an fCnt of -1, which is below the field's range.
base::Result<UplinkEvent> ParseUplinkEvent(std::string_view body) {
  return bound<UplinkEvent>(body, [](json::Binder& b, UplinkEvent& e) {
    b.Field("deduplicationId", &e.DeduplicationID).Field("time", &e.Time);
    bindDeviceInfo(b, &e.DeviceInfo);
    b.Field("devAddr", &e.DevAddr)
        .Field("adr", &e.ADR)
        .Field("dr", &e.DR)
        .Field("fCnt", &e.FCnt)
        .Field("fPort", &e.FPort)
        .Field("confirmed", &e.Confirmed)
        .Field("data", &e.Data)
        .Field("object", &e.Object);
    // Appends one record per list entry in the order received; the transformer relies on that
    // order when it takes the first one.
    b.Records<RxInfo>("rxInfo", &e.RxInfo, [](json::Binder& r, RxInfo& x) {
      r.Field("gatewayId", &x.GatewayID).Field("uplinkId", &x.UplinkID).Field("rssi", &x.Rssi).Field("snr", &x.Snr);
      bindLocation(r, &x.Location);
      r.Field("context", &x.Context).Field("crcStatus", &x.CrcStatus);
    });
    // The nesting txInfo, modulation, lora is flattened by one level: the bandwidth under lora
    // lands in TxInfo.Lora.Bandwidth.
    b.Object("txInfo", [&e](json::Binder& t) {
      t.Field("frequency", &e.TxInfo.Frequency);
      t.Object("modulation", [&e](json::Binder& m) {
        m.Object("lora", [&e](json::Binder& l) {
          l.Field("bandwidth", &e.TxInfo.Lora.Bandwidth)
              .Field("spreadingFactor", &e.TxInfo.Lora.SpreadingFactor)
              .Field("codeRate", &e.TxInfo.Lora.CodeRate);
        });
      });
    });
    b.Field("regionConfigId", &e.RegionConfigID);
  });
}

// Works in two stages: the event's own fields first, then the device's decoded payload, which
// version 3 sends as JSON text inside a string.
base::Result<UplinkEventV3> ParseUplinkEventV3(std::string_view body) {
  auto ev = bound<UplinkEventV3>(body, [](json::Binder& b, UplinkEventV3& e) {
    b.Field("applicationID", &e.ApplicationID)
        .Field("applicationName", &e.ApplicationName)
        .Field("deviceName", &e.DeviceName)
        .Field("devEUI", &e.DevEUI)
        .Field("deviceProfileID", &e.DeviceProfileID);
    b.Records<RxInfoV3>("rxInfo", &e.RxInfo, [](json::Binder& r, RxInfoV3& x) {
      // The signal-to-noise value is called loRaSNR here and snr in version 4; the conversion
      // brings the two together.
      r.Field("gatewayID", &x.GatewayID).Field("rssi", &x.Rssi).Field("loRaSNR", &x.LoRaSNR);
      bindLocation(r, &x.Location);
    });
    b.Object("txInfo", [&e](json::Binder& t) { t.Field("frequency", &e.TxInfo.Frequency).Field("dr", &e.TxInfo.DR); });
    b.Field("adr", &e.ADR)
        .Field("dr", &e.DR)
        .Field("fCnt", &e.FCnt)
        .Field("fPort", &e.FPort)
        .Field("data", &e.Data)
        .Field("objectJSON", &e.ObjectJSON);
    bindTags(b, "tags", &e.Tags);
    b.Field("publishedAt", &e.PublishedAt);
  });
  // Decoding has to wait until ObjectJSON is bound. The text {"t":1.5,"err":0} becomes a map with
  // two entries; empty text leaves Object as it started.
  if (ev && !ev->ObjectJSON.empty()) {
    // A decoded payload that is not a JSON object is left out, not refused.
    if (auto obj = json::Decode(ev->ObjectJSON); obj && obj->IfMap() != nullptr) ev->Object = *obj->IfMap();
  }
  return ev;
}

base::Result<JoinEvent> ParseJoinEvent(std::string_view body) {
  return bound<JoinEvent>(body, [](json::Binder& b, JoinEvent& e) {
    b.Field("deduplicationId", &e.DeduplicationID).Field("time", &e.Time);
    bindDeviceInfo(b, &e.DeviceInfo);
    b.Field("devAddr", &e.DevAddr).Field("regionConfigId", &e.RegionConfigID);
  });
}

// Reads no device profile, so a join converted from version 3 yields no profile_id metric.
base::Result<JoinEventV3> ParseJoinEventV3(std::string_view body) {
  return bound<JoinEventV3>(body, [](json::Binder& b, JoinEventV3& e) {
    b.Field("applicationID", &e.ApplicationID)
        .Field("applicationName", &e.ApplicationName)
        .Field("deviceName", &e.DeviceName)
        .Field("devEUI", &e.DevEUI)
        .Field("devAddr", &e.DevAddr);
    bindTags(b, "tags", &e.Tags);
    // Version 3's counterpart of time; the conversion copies it to the event's Time.
    b.Field("publishedAt", &e.PublishedAt);
  });
}

}  // namespace vaxo::datacollectors::dapi::chirpstack
