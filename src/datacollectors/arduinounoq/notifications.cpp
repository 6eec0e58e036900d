// What the board sends: metrics notifications become data messages, log notifications log lines.
#include <mutex>

#include <fmt/format.h>

#include "datacollectors/arduinounoq/arduinounoq.h"
#include "datacollectors/dcinspect/dcinspect.h"
#include "datacollectors/processor/processor.h"
#include "datainspector/inspector.h"
#include "platform/json/codec.h"
#include "platform/text/value.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::arduinounoq {

namespace text = platform::text;

namespace {

constexpr std::string_view kSource = "arduino";
constexpr std::string_view kCtxMethod = "Method";

// Options may be null, and the device id is then empty text.
std::string devID(const Snapshot& snap) { return snap.Options ? snap.Options->DevID : std::string(); }

// The method, and " <- <socket>" when the options name a socket.
std::string labelFor(const Snapshot& snap, const std::string& method) {
  if (snap.Options && !snap.Options->SocketPath.empty()) return method + " <- " + snap.Options->SocketPath;
  return method;
}

base::Bytes bytesOf(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// The members of a map as data entries; "device_id" names the device instead.
void takeMembers(const base::ValueMap& map, msg::Msg& m) {
  for (const auto& [key, value] : map) {
    // The caller has already set the configured device id, so this later call puts the board's own
    // id in its place. For {"device_id": "uno1", "temp": 21} only temp reaches DataMap.
    if (key == "device_id") {
      m.SetCtx(msg::kCtxDeviceID, Value(text::V(value)));
    } else {
      m.DataMap[key] = value;
    }
  }
}

// The first param decides how the data is read: a map gives its members, a text is tried as JSON,
// and anything else makes every param an entry by position. With a map or a text in front, later
// params do not reach DataMap.
void handleMetricsNotification(const Snapshot& snap, const std::string& method, const ValueList& params,
                               std::stop_token stop) {
  msg::MsgPtr m = msg::GetMsg();
  m->Opcode = msg::kOpData;
  m->SrcID = msg::kSrcUnoQ;
  m->DstID = msg::kDstDataPath;
  m->SetCtx(msg::kCtxDataCollectorName, Value(snap.DCName));
  m->SetCtx(msg::kCtxDeviceID, Value(devID(snap)));
  m->SetCtx(msg::kCtxTimestamp, Value(base::Time::NowUTC()));  // the time of receipt
  m->SetCtx(kCtxMethod, Value(method));

  if (!params.empty()) {
    const Value& first = params[0];
    if (const base::ValueMap* map = first.IfMap()) {
      takeMembers(*map, *m);
    } else if (const std::string* s = first.IfString()) {
      // A text holding a JSON object is spread like a map. Other text, JSON or not, is kept
      // unparsed under p0, so "21.5" stays text, while the text "null" adds nothing.
      auto doc = platform::json::Decode(*s);
      if (doc && doc->IsMap()) {
        takeMembers(*doc->IfMap(), *m);
      } else if (!doc || !doc->IsNull()) {
        m->DataMap["p0"] = first;
      }
    } else {
      // Params [21, 40] become p0 = 21 and p1 = 40.
      for (size_t i = 0; i < params.size(); ++i) m->DataMap[fmt::format("p{}", i)] = params[i];
    }
  }

  const bool inspecting = datainspector::IsEnabled();
  std::shared_ptr<const base::Bytes> raw;
  // The payload is encoded only while inspection is on; otherwise raw stays a null pointer.
  if (inspecting) raw = std::make_shared<const base::Bytes>(rawNotificationPayload(params));
  // Prepare needs the filled message, so it has to run before the publish below moves m away.
  auto cap = dcinspect::Prepare(kSource, labelFor(snap, method), "application/json", raw, *m);
  // Reached with no params, an empty map, a map holding only device_id, or the text "null". Such a
  // message is not published.
  if (m->DataMap.empty()) {
    cap.Warn("no metrics extracted from notification params");
    return;
  }
  rlog::Trace(5, "arduinounoq.handleMetricsNotification", "Publishing message to Rules Engine");
  // m is given up here and must not be used afterwards; the capture takes its normalized form from
  // the returned copy.
  auto copy = processor::PublishNormalized(snap.Output.get(), std::move(m), inspecting, stop);
  if (!copy) {
    cap.Done(copy.error());
    rlog::Trace(4, "arduinounoq.handleMetricsNotification", "Message dropped: {}", copy.error().Text());
    return;
  }
  // A successful publish may still return an empty copy, so it is tested before being
  // dereferenced.
  if (*copy) cap.SetNormalized(**copy);
  cap.Done();
}

void handleLogNotification(const Snapshot& snap, const std::string& method, const ValueList& params,
                           std::string_view level) {
  const std::string msgText = logMessageFrom(params);
  // Any level other than error or warning ends up as a trace line. Logging comes before the
  // inspector check, so the line does not depend on inspection.
  if (level == datainspector::kStatusError) {
    rlog::Error("arduinounoq.handleLogNotification", "arduino {}: {}", snap.DCName, msgText);
  } else if (level == datainspector::kStatusWarning) {
    rlog::Warning("arduinounoq.handleLogNotification", "arduino {}: {}", snap.DCName, msgText);
  } else {
    rlog::Trace(5, "arduinounoq.handleLogNotification", "arduino {}: {}", snap.DCName, msgText);
  }
  if (!datainspector::IsEnabled()) return;

  base::Bytes raw = rawNotificationPayload(params);
  datainspector::Event e;
  e.Source = std::string(kSource);
  e.Label = labelFor(snap, method);
  e.Timestamp = base::Time::NowUTC();
  e.Status = std::string(level);
  e.Message = msgText;
  e.ContentType = dcinspect::ContentTypeFor(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  // The payload is attached only when it says more than the message: a single text param gives
  // identical bytes, a map gives its JSON. This moves raw, so the content type has to be worked
  // out first.
  if (raw != bytesOf(msgText)) e.RawPayload = std::make_shared<const base::Bytes>(std::move(raw));
  if (const std::string dev = devID(snap); !dev.empty()) e.Metadata["deviceID"] = dev;
  if (!snap.DCName.empty()) e.Metadata["dataCollector"] = snap.DCName;
  datainspector::Capture(std::move(e));
}

std::string logMessageFromMap(const base::ValueMap& map) {
  std::string out;
  // The order is the priority: {"msg": "a", "text": "b"} gives "a". A null value is passed over,
  // but an empty text ends the search and leads to the fallback below.
  for (const char* key : {"message", "msg", "text"}) {
    auto it = map.find(key);
    if (it != map.end() && !it->second.IsNull()) {
      out = text::V(it->second);
      break;
    }
  }
  // Without usable text the whole map is shown as JSON, or as its default text if it cannot be
  // encoded.
  if (out.empty()) {
    auto encoded = platform::json::Encode(Value(map));
    out = encoded ? *encoded : text::V(Value(map));
  }
  auto tag = map.find("tag");
  // For example, {"tag": "wifi", "msg": "up"} gives "[wifi] up".
  if (tag != map.end() && !tag->second.IsNull()) return fmt::format("[{}] {}", text::V(tag->second), out);
  return out;
}

}  // namespace

void handleNotification(const Snapshot& snap, const std::string& method, const ValueList& params,
                        std::stop_token stop) {
  rlog::Trace(5, "arduinounoq.handleNotification", "Received notification: {} with params: {}", method,
              text::V(Value(params)));
  // Methods are matched exactly, and an unknown one is only traced. The stop token matters only to
  // the metrics path, which publishes.
  if (method == "tr/v1/metrics") {
    handleMetricsNotification(snap, method, params, stop);
  } else if (method == "tr/v1/log/info") {
    handleLogNotification(snap, method, params, datainspector::kStatusInfo);
  } else if (method == "tr/v1/log/warning") {
    handleLogNotification(snap, method, params, datainspector::kStatusWarning);
  } else if (method == "tr/v1/log/error") {
    handleLogNotification(snap, method, params, datainspector::kStatusError);
  } else {
    rlog::Trace(5, "arduinounoq.handleNotification", "Unknown notification method: {}", method);
  }
}

std::string logMessageFrom(const ValueList& params) {
  if (params.empty()) return "";
  const Value& first = params[0];
  if (const base::ValueMap* map = first.IfMap()) return logMessageFromMap(*map);
  if (const std::string* s = first.IfString()) return *s;
  return text::V(first);
}

base::Bytes rawNotificationPayload(const ValueList& params) {
  // A single param stands for itself, without the list around it: ["hi"] gives hi without quotes,
  // and [{"a": 1}] gives {"a":1}. Two or more give a JSON array. If encoding fails, the code falls
  // through to the next form and ends with plain text.
  if (params.size() == 1) {
    if (const std::string* s = params[0].IfString()) return bytesOf(*s);
    if (auto encoded = platform::json::Encode(params[0])) return bytesOf(*encoded);
  }
  const Value all(params);
  if (auto encoded = platform::json::Encode(all)) return bytesOf(*encoded);
  return bytesOf(text::V(all));
}

}  // namespace vaxo::datacollectors::arduinounoq
