// ChirpStack webhook events on the HTTP data listener: POST /v1/chirpstack[/*]?event=up|join|<other>.
//
// A ChirpStack network server of version 3 or 4 posts one JSON event per request. The Handler tells the
// two versions apart (DetectVersion), brings a version 3 event into the version 4 shape, has the
// Transformer turn it into a target (device name, else DevEUI) and a map of metrics, and hands those to
// its DataSender (the listener's publish step). Every request is answered with a small Response record.
//
//   uplink:  timestamp (+0000 form), the decoded object's entries (or one entry per SenseCAP message),
//            rssi and snr of the first reception
//   join:    timestamp, event = "join", dev_addr, tenant_id / app_id / profile_id when given
//
// Events bind strictly: a value of the wrong JSON kind, or a number out of its field's range (a fraction
// for an integer, a negative number for an unsigned one), refuses the whole event.
//
// Thread safety: Handler, Transformer and the measurement table are read-only; any thread may use them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/ack.h"
#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/base/value.h"
#include "platform/http/message.h"

namespace vaxo::platform::json {
class Binder;
}

namespace vaxo::datacollectors::dapi::chirpstack {

using Tags = std::map<std::string, std::string>;

// ---- Version 4 events ----

struct DeviceInfo {
  std::string TenantID;
  std::string TenantName;
  std::string ApplicationID;
  std::string ApplicationName;
  std::string DeviceProfileID;
  std::string DeviceProfileName;
  std::string DeviceName;
  std::string DevEUI;
  std::string DeviceClassEnabled;
  chirpstack::Tags Tags;
};

struct Location {
  double Latitude = 0;
  double Longitude = 0;
  double Altitude = 0;
};

struct RxInfo {
  std::string GatewayID;
  uint32_t UplinkID = 0;
  int32_t Rssi = 0;
  double Snr = 0;
  chirpstack::Location Location;
  std::string Context;
  std::string CrcStatus;
};

struct LoRaModulation {
  uint32_t Bandwidth = 0;
  uint32_t SpreadingFactor = 0;
  std::string CodeRate;
};

struct TxInfo {
  uint32_t Frequency = 0;
  LoRaModulation Lora;  // modulation.lora
};

struct UplinkEvent {
  std::string DeduplicationID;
  std::string Time;
  chirpstack::DeviceInfo DeviceInfo;
  std::string DevAddr;
  bool ADR = false;
  uint32_t DR = 0;
  uint32_t FCnt = 0;
  uint32_t FPort = 0;
  bool Confirmed = false;
  std::string Data;
  platform::base::Value Object;  // the decoded payload; null when absent or null
  std::vector<chirpstack::RxInfo> RxInfo;
  chirpstack::TxInfo TxInfo;
  std::string RegionConfigID;
};

struct JoinEvent {
  std::string DeduplicationID;
  std::string Time;
  chirpstack::DeviceInfo DeviceInfo;
  std::string DevAddr;
  std::string RegionConfigID;
};

// ---- Version 3 events ----

struct RxInfoV3 {
  std::string GatewayID;
  int32_t Rssi = 0;
  double LoRaSNR = 0;
  chirpstack::Location Location;
};

struct TxInfoV3 {
  uint32_t Frequency = 0;
  uint32_t DR = 0;
};

struct UplinkEventV3 {
  std::string ApplicationID;
  std::string ApplicationName;
  std::string DeviceName;
  std::string DevEUI;
  std::string DeviceProfileID;
  std::vector<chirpstack::RxInfoV3> RxInfo;
  chirpstack::TxInfoV3 TxInfo;
  bool ADR = false;
  uint32_t DR = 0;
  uint32_t FCnt = 0;
  uint32_t FPort = 0;
  std::string Data;
  std::string ObjectJSON;
  platform::base::ValueMap Object;  // filled from ObjectJSON only
  chirpstack::Tags Tags;
  std::string PublishedAt;
};

struct JoinEventV3 {
  std::string ApplicationID;
  std::string ApplicationName;
  std::string DeviceName;
  std::string DevEUI;
  std::string DevAddr;
  chirpstack::Tags Tags;
  std::string PublishedAt;
};

// Reading events from JSON text (keys matched without regard to case, unknown keys ignored). Errors name
// the first field that did not bind. ParseUplinkEventV3 also fills Object from a valid objectJSON.
platform::base::Result<UplinkEvent> ParseUplinkEvent(std::string_view body);
platform::base::Result<UplinkEventV3> ParseUplinkEventV3(std::string_view body);
platform::base::Result<JoinEvent> ParseJoinEvent(std::string_view body);
platform::base::Result<JoinEventV3> ParseJoinEventV3(std::string_view body);

// "v4" when the body is a JSON object with the key "deviceInfo" or "deduplicationId" (exact), else "v3"
// when it has "applicationID" or "objectJSON", else "unknown".
std::string DetectVersion(std::string_view body);

// The version 4 shape of a version 3 uplink (only the fields both versions share).
UplinkEvent ConvertV3ToV4Uplink(const UplinkEventV3& v3);
// The version 4 shape of a version 3 join.
JoinEvent ConvertV3ToV4Join(const JoinEventV3& v3);

// ---- Transformer ----

// The SenseCAP measurement identifiers and their metric names (54 rows).
extern const std::map<int32_t, std::string_view> measurementNames;

class Transformer {
 public:
  // (target, metrics); never fails.
  std::pair<std::string, platform::base::ValueMap> TransformUplink(const UplinkEvent& ev) const;
  std::pair<std::string, platform::base::ValueMap> TransformJoin(const JoinEvent& ev) const;
  // Adds the decoded object's entries to `metrics` (or one entry per SenseCAP message).
  void extractObjectData(const platform::base::Value& object, platform::base::ValueMap* metrics) const;
};

// One metric per recognised SenseCAP message (battery, upload_interval, named measurements).
void ExtractSenseCapMessages(const platform::base::ValueList& messages, platform::base::ValueMap* metrics);

// RFC 3339 time ("+00:00" read as Z; a four-digit offset also taken), keeping its offset; the current
// local time when the text does not parse.
platform::base::Time parseTimestamp(std::string_view text);

// ---- Webhook ----

// Where the metrics go: the listener's publish step. Fails only for a bad "timestamp" entry.
class DataSender {
 public:
  virtual ~DataSender() = default;
  // `ack`, when given, is the request's acknowledgement: the readings carry parts of it.
  virtual platform::base::Status SendDataToPubCh(const std::string& target, const std::string& address,
                                                 const platform::base::ValueMap& metrics,
                                                 platform::base::Ack* ack) = 0;
};

// The JSON reply of every webhook request; every member but status left out when empty.
struct Response {
  std::string Status;
  std::string Target;
  std::string Metrics;
  std::string Event;
  std::string Version;
  std::string Error;

  std::string JSON() const;
};

class Handler {
 public:
  explicit Handler(DataSender* sender) : dataSender_(sender) {}

  // POST /v1/chirpstack and /v1/chirpstack/*.
  platform::http::Response HandleWebhook(platform::http::Request& req) const;

 private:
  platform::http::Response handleUplink(const platform::http::Request& req, std::string_view body) const;
  platform::http::Response handleJoin(const platform::http::Request& req, std::string_view body) const;

  Transformer transformer_;
  DataSender* dataSender_;
};

}  // namespace vaxo::datacollectors::dapi::chirpstack
