// SenseCAP integration events as the SenseCAP platform posts them: the uplink and join events of the
// LoRaWAN application server's v3 HTTP integration, in the JSON mapping of their protocol messages.
//
//   {"applicationID":"7","deviceName":"sc-1","devEUI":"AQIDBAUGBwg=","fPort":2,
//    "objectJSON":"{\"data\":{\"messages\":[...]}}","rxInfo":[{"rssi":-80,"loRaSNR":9.5}],
//    "publishedAt":"2024-05-01T10:20:30Z"}
//
// Reading rules (those of the mapping): a key is the field's JSON name ("devEUI") or its protocol name
// ("dev_eui"), matched exactly; keys the event does not define are ignored; a field given twice is
// refused; null leaves a field at its default; byte fields are base64 (standard or URL-safe, padding
// optional); integers may be numbers or decimal text; the publication time is RFC 3339 text; any other
// kind of value for a known field refuses the whole event. Only the first JSON value of the body is read.
// "rxInfo" elements and "txInfo" are kept as the JSON objects they are.
//
// All functions are safe to call from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/base/value.h"

namespace vaxo::datacollectors::sensecap {

namespace base = platform::base;

using TagMap = std::map<std::string, std::string>;

struct UplinkEvent {
  uint64_t ApplicationID = 0;
  std::string ApplicationName;
  std::string DeviceName;
  base::Bytes DevEUI;
  base::ValueList RxInfo;  // each element an object (a map)
  base::Value TxInfo;      // an object, or null when absent
  bool ADR = false;
  uint32_t DR = 0;
  uint32_t FCnt = 0;
  uint32_t FPort = 0;
  base::Bytes Data;
  std::string ObjectJSON;
  TagMap Tags;
  bool ConfirmedUplink = false;
  base::Bytes DevAddr;
  std::optional<base::Time> PublishedAt;  // UTC
  std::string DeviceProfileID;
  std::string DeviceProfileName;
};

struct JoinEvent {
  uint64_t ApplicationID = 0;
  std::string ApplicationName;
  std::string DeviceName;
  base::Bytes DevEUI;
  base::Bytes DevAddr;
  base::ValueList RxInfo;
  base::Value TxInfo;
  uint32_t DR = 0;
  TagMap Tags;
  std::optional<base::Time> PublishedAt;
};

// Decodes `body` into `out` by the rules above. On failure `out` is unspecified and the error says which
// field was wrong and why (or where the text stopped being JSON).
base::Status unmarshal(std::string_view body, UplinkEvent* out);
base::Status unmarshal(std::string_view body, JoinEvent* out);

// The event as a session keeps it: one JSON object under the protocol names, fields at their default
// left out, bytes as padded standard base64, "published_at" as {"seconds","nanos"} (each left out when 0).
std::string RawDataJSON(const UplinkEvent& e);
std::string RawDataJSON(const JoinEvent& e);

// The bytes as lower-case hexadecimal, two digits per byte ("" for none).
std::string HexOf(const base::Bytes& b);

// The metric name of a SenseCAP measurement identifier: its name in the measurement table, or the
// identifier's own decimal digits.
std::string MeasurementName(int64_t id);

// The measurement table: 54 identifiers. Its names are stored metric names and are kept exactly as they
// have always been written, misspellings included ("liguid_level").
extern const std::map<int64_t, std::string_view> measurementNames;

}  // namespace vaxo::datacollectors::sensecap
