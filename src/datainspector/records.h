// The record views of kept events that the web interface shows: a row per event (RecordLite) and one
// event opened with its panes (Record): a failure or information text, the raw payload, the normalised
// metrics.
//
// JSON forms (keys as written; "?" marks keys left out when empty or absent):
//   Record      {"sequenceNumber", "badge"?, "master", "details": [Detail...]}
//   RecordLite  {"sequenceNumber", "badge"?, "master"}
//   Master      {"timestamp" (RFC 3339, fraction when present), "source", "deviceID"?, "channel"?}
//   Badge       {"label", "tooltip"?}
//   Detail      {"summary": {"title", "badge"}, "contentType": {"payload", "display"?}, "payload": hex}
// A payload is written as one text of lower-case hexadecimal digits, two per byte.
//
// Plain values and pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datainspector/inspector.h"

namespace vaxo::platform::json {
class Writer;
}

namespace vaxo::datainspector {

struct Badge {
  std::string Label;
  std::string Tooltip;
};

struct Master {
  base::Time Timestamp;
  std::string Source;    // metadata "dataCollector" when not empty, else the event's source
  std::string DeviceID;  // metadata "deviceID"
  std::string Channel;   // the event's label
};

struct Detail {
  std::string Title;
  datainspector::Badge Badge;
  std::string Payload;  // the kind of payload: "text", "json", "bytes", ...
  std::string Display;  // how to show it: "text", "json", "hex", "table", ... or empty
  base::Bytes Data;
};

struct RecordLite {
  uint64_t SequenceNumber = 0;
  std::optional<datainspector::Badge> Badge;  // none for status "ok" or no status
  datainspector::Master Master;
};

struct Record {
  uint64_t SequenceNumber = 0;
  std::optional<datainspector::Badge> Badge;
  datainspector::Master Master;
  std::vector<Detail> Details;
};

// The list row of a summary.
RecordLite RecordLiteOf(const Summary& s);

// The full view of an event. Its panes, in this order, each only when it applies:
//   1. status: status not "ok" and a message: title "Info" (status "info") or "Failure reason", badge
//      the upper-cased status with the message as tooltip, kind "text" shown as "text", the message;
//   2. raw: a payload: the kind and display by its content type (ClassifyContentType; modbus and
//      labjack events show "Untransformed registers" as a "table"), title "Raw payload", badge
//      RawBadgeMessage(kind);
//   3. normalised: at least one metric: title "Normalized metrics" ("Decoded values" shown as
//      "application/json" for modbus and labjack), badge "DATA", kind "json", the metrics as JSON with
//      sorted keys (an empty payload when they cannot be encoded).
Record RecordOf(const Event& e);

// The kind of payload and its default display for a content type (trimmed, any letter case):
// "" -> bytes/hex; application/json... -> json/json; text/csv... -> csv/text; text/... -> text/text;
// image/... -> the lowered type/image; application/octet-stream... -> bytes/hex; application/(x-)msgpack
// -> msgpack/hex; application/(x-)protobuf -> protobuf/hex; anything else -> the lowered type/"".
std::pair<std::string, std::string> ClassifyContentType(std::string_view content_type);

// The raw pane's badge for a kind: "image/png" gives "PNG", "json" "JSON", "" "BYTES".
std::string RawBadgeMessage(std::string_view kind);

void WriteJSON(platform::json::Writer& w, const RecordLite& r);
void WriteJSON(platform::json::Writer& w, const Record& r);

}  // namespace vaxo::datainspector
