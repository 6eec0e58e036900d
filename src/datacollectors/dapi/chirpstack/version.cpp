// Telling ChirpStack version 3 events from version 4 ones, and bringing version 3 into the version 4 shape.
#include <nlohmann/json.hpp>

#include "datacollectors/dapi/chirpstack/chirpstack.h"

namespace vaxo::datacollectors::dapi::chirpstack {

std::string DetectVersion(std::string_view body) {
  // The last argument turns exceptions off, so broken text gives a discarded value that the next
  // line reports as "unknown".
  nlohmann::json doc = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return "unknown";
  // Version 4 keys are tested first, so a body with keys of both versions counts as v4. Key names
  // are matched exactly, including case.
  if (doc.contains("deviceInfo") || doc.contains("deduplicationId")) return "v4";
  if (doc.contains("applicationID") || doc.contains("objectJSON")) return "v3";
  return "unknown";
}

// Fields without a version 3 source, such as the tenant, keep their starting values.
UplinkEvent ConvertV3ToV4Uplink(const UplinkEventV3& v3) {
  UplinkEvent e;
  e.DeviceInfo.ApplicationID = v3.ApplicationID;
  e.DeviceInfo.ApplicationName = v3.ApplicationName;
  e.DeviceInfo.DeviceName = v3.DeviceName;
  e.DeviceInfo.DevEUI = v3.DevEUI;
  e.DeviceInfo.DeviceProfileID = v3.DeviceProfileID;
  e.DeviceInfo.Tags = v3.Tags;
  e.ADR = v3.ADR;
  e.DR = v3.DR;
  e.FCnt = v3.FCnt;
  e.FPort = v3.FPort;
  e.Data = v3.Data;
  e.Time = v3.PublishedAt;
  // Wraps the map even when it is empty, so the transformer sees an object with no entries and
  // adds nothing from it.
  e.Object = platform::base::Value(v3.Object);
  for (const RxInfoV3& r : v3.RxInfo) {
    e.RxInfo.push_back(RxInfo{.GatewayID = r.GatewayID, .Rssi = r.Rssi, .Snr = r.LoRaSNR, .Location = r.Location});
  }
  e.TxInfo.Frequency = v3.TxInfo.Frequency;
  return e;
}

// Sets neither tenant nor profile, which is why TransformJoin leaves those metrics out for version
// 3.
JoinEvent ConvertV3ToV4Join(const JoinEventV3& v3) {
  JoinEvent e;
  e.DeviceInfo.ApplicationID = v3.ApplicationID;
  e.DeviceInfo.ApplicationName = v3.ApplicationName;
  e.DeviceInfo.DeviceName = v3.DeviceName;
  e.DeviceInfo.DevEUI = v3.DevEUI;
  e.DeviceInfo.Tags = v3.Tags;
  e.DevAddr = v3.DevAddr;
  e.Time = v3.PublishedAt;
  return e;
}

}  // namespace vaxo::datacollectors::dapi::chirpstack
