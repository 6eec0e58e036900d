/*
 * Turns kept events into the views shown to the user and writes those as JSON. RecordLiteOf and
 * RecordOf build the badge and the master part with the same helpers, so a row and the opened
 * event agree; RecordOf then adds the panes, taking titles from the source and kinds from the
 * content type. The views own copies of their data and stay valid after the event is gone. Both
 * WriteJSON forms start with writeHead, and the full one adds the details.
 */
#include "datainspector/records.h"

#include <map>

#include "platform/json/codec.h"
#include "platform/json/writer.h"
#include "platform/text/ascii.h"

namespace vaxo::datainspector {

namespace {

// An empty display means there is no fixed choice: RecordOf then uses the content type's display
// for the raw pane and "json" for the metrics pane.
struct DetailLabels {
  std::string rawTitle;
  std::string rawDisplay;
  std::string normTitle;
  std::string normDisplay;
};

// Chosen by the event's own source, not the collector name shown in the master part, so a modbus
// event keeps its register titles whatever its collector is called.
const DetailLabels& labelsFor(std::string_view source) {
  static const DetailLabels registers{"Untransformed registers", "table", "Decoded values", "application/json"};
  static const DetailLabels other{"Raw payload", "", "Normalized metrics", ""};
  return source == "modbus" || source == "labjack" ? registers : other;
}

// Changes ASCII letters only and without regard to locale; digits, punctuation and bytes above 127
// pass through.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A missing key gives a reference to one static empty string, so the result can be bound without a
// copy. Callers therefore cannot tell a missing entry from an empty one, and treat both alike.
const std::string& metadata(const std::map<std::string, std::string>& m, const char* key) {
  static const std::string empty;
  auto it = m.find(key);
  return it == m.end() ? empty : it->second;
}

std::optional<Badge> statusBadge(const std::string& status, const std::string& message) {
  if (status.empty() || status == kStatusOK) return std::nullopt;
  return Badge{status, message};
}

Master masterOf(const base::Time& ts, const std::string& source, const std::string& label,
                const std::map<std::string, std::string>& meta) {
  const std::string& collector = metadata(meta, "dataCollector");
  return Master{ts, collector.empty() ? source : collector, metadata(meta, "deviceID"), label};
}

void writeBadge(platform::json::Writer& w, const Badge& b) {
  w.BeginObject().Member("label", b.Label).MemberOmitEmpty("tooltip", b.Tooltip).EndObject();
}

// Writes members into an object the caller has already opened and will close, which lets the full
// view add "details" after them.
void writeHead(platform::json::Writer& w, uint64_t seq, const std::optional<Badge>& badge, const Master& m) {
  w.Member("sequenceNumber", seq);
  if (badge) writeBadge(w.Key("badge"), *badge);
  w.Key("master")
      .BeginObject()
      .Member("timestamp", m.Timestamp)
      .Member("source", m.Source)
      .MemberOmitEmpty("deviceID", m.DeviceID)
      .MemberOmitEmpty("channel", m.Channel)
      .EndObject();
}

std::string hex(const base::Bytes& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    // High half first, then the low half, so 0x01 becomes "01" and each byte takes exactly two
    // digits.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

}  // namespace

std::pair<std::string, std::string> ClassifyContentType(std::string_view content_type) {
  // Trimmed and lowered once here; the prefix tests below then accept parameters such as ";
  // charset=utf-8" without parsing them.
  const std::string ct = platform::text::ASCIILower(platform::text::ASCIITrimSpace(content_type));
  if (ct.empty()) return {"bytes", "hex"};
  if (ct.starts_with("application/json")) return {"json", "json"};
  // Must come before the general "text/" test, which would otherwise claim csv as plain text.
  if (ct.starts_with("text/csv")) return {"csv", "text"};
  if (ct.starts_with("text/")) return {"text", "text"};
  if (ct.starts_with("image/")) return {ct, "image"};
  if (ct.starts_with("application/octet-stream")) return {"bytes", "hex"};
  if (ct.starts_with("application/x-msgpack") || ct.starts_with("application/msgpack")) return {"msgpack", "hex"};
  if (ct.starts_with("application/x-protobuf") || ct.starts_with("application/protobuf")) return {"protobuf", "hex"};
  return {ct, ""};
}

std::string RawBadgeMessage(std::string_view kind) {
  // Six is the length of "image/", so "image/png" leaves "PNG".
  if (kind.starts_with("image/")) return upper(kind.substr(6));
  if (kind.empty()) return "BYTES";
  return upper(kind);
}

RecordLite RecordLiteOf(const Summary& s) {
  return RecordLite{s.ID, statusBadge(s.Status, s.Message), masterOf(s.Timestamp, s.Source, s.Label, s.Metadata)};
}

Record RecordOf(const Event& e) {
  Record r{e.ID, statusBadge(e.Status, e.Message), masterOf(e.Timestamp, e.Source, e.Label, e.Metadata), {}};
  const DetailLabels& labels = labelsFor(e.Source);
  // A message on an "ok" event makes no pane, and statusBadge gives such an event no badge either.
  if (e.Status != kStatusOK && !e.Message.empty()) {
    r.Details.push_back(Detail{e.Status == kStatusInfo ? "Info" : "Failure reason", Badge{upper(e.Status), e.Message},
                               "text", "text", base::Bytes(e.Message.begin(), e.Message.end())});
  }
  if (e.RawPayload != nullptr && !e.RawPayload->empty()) {
    auto [kind, display] = ClassifyContentType(e.ContentType);
    // The fixed display, when there is one, replaces only how the bytes are shown: a modbus
    // payload without a content type is still kind "bytes", but displayed as "table".
    r.Details.push_back(Detail{labels.rawTitle, Badge{RawBadgeMessage(kind), ""}, kind,
                               labels.rawDisplay.empty() ? display : labels.rawDisplay, *e.RawPayload});
  }
  if (e.Normalized != nullptr && !e.Normalized->empty()) {
    base::Bytes payload;
    // A failed encoding leaves the payload empty, yet the pane is still added, so the user sees
    // that metrics were present.
    if (auto text = platform::json::Encode(base::Value(*e.Normalized)); text) payload.assign(text->begin(), text->end());
    r.Details.push_back(Detail{labels.normTitle, Badge{"DATA", ""}, "json",
                               labels.normDisplay.empty() ? "json" : labels.normDisplay, std::move(payload)});
  }
  return r;
}

void WriteJSON(platform::json::Writer& w, const RecordLite& r) {
  w.BeginObject();
  writeHead(w, r.SequenceNumber, r.Badge, r.Master);
  w.EndObject();
}

void WriteJSON(platform::json::Writer& w, const Record& r) {
  w.BeginObject();
  writeHead(w, r.SequenceNumber, r.Badge, r.Master);
  w.Key("details").BeginArray();
  for (const auto& d : r.Details) {
    w.BeginObject();
    w.Key("summary").BeginObject().Member("title", d.Title);
    writeBadge(w.Key("badge"), d.Badge);
    w.EndObject();
    w.Key("contentType").BeginObject().Member("payload", d.Payload).MemberOmitEmpty("display", d.Display).EndObject();
    // The bytes become hex only at this point; until then the record carries them raw.
    w.Member("payload", hex(d.Data));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace vaxo::datainspector
