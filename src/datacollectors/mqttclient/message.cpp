// One received message: decoding into a reading, the hand-off to the data path, and what the data
// inspector is shown.
#include <algorithm>

#include <fmt/format.h>

#include "datacollectors/mqttclient/mqttclient.h"
#include "datacollectors/processor/processor.h"
#include "datainspector/inspector.h"
#include "platform/text/value.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::mqttclient {

namespace {

std::string label(const BoundSubscription& sub, std::string_view topic) {
  // Bind joins address and port with a colon, so a configuration with neither gives ":0", and the
  // label is then the topic alone.
  if (sub.parentBroker.empty() || sub.parentBroker == ":0") return std::string(topic);
  return fmt::format("{} <- {}", topic, sub.parentBroker);
}

}  // namespace

void OnMessage(const BoundSubscription& sub, std::string_view topic, std::string_view payload, const processor::Publisher* out,
               std::stop_token stop, const base::Ack* ack) {
  // Taken before decoding, since it becomes the reading's time when the payload gives none that
  // can be used.
  const base::Time received = base::Time::Now().UTC();
  // Read once, so every step below agrees even if the inspector is switched while this message is
  // handled.
  const bool inspect = datainspector::IsEnabled();
  std::string status(datainspector::kStatusOK);
  std::string message;
  std::shared_ptr<const base::ValueMap> normalized;
  std::string device;
  bool has_device = false;

  msg::MsgPtr m = msg::GetMsg();
  Decoded d = Decode(sub, topic, payload, received, m.get());
  // The device text is copied out now because the message is moved away when it is published.
  if (d.hasDevice && inspect) {
    if (auto it = m->CtxMap.find(std::string(msg::kCtxDeviceID)); it != m->CtxMap.end()) {
      device = platform::text::FormatValue(it->second);
      has_device = true;
    }
  }
  if (!d.ok) {
    // The log line is chosen by how Decode's error text begins, so rewording that text there
    // changes which one is written.
    if (d.error.starts_with("Cannot read the device ID")) {
      rlog::Error("mqtt.publish", "Invalid device ID topic index for topic");
    } else {
      rlog::Error("mqtt.publish", "Error in parsing mqtt request data for device");
    }
    status = std::string(datainspector::kStatusError);
    message = std::move(d.error);
  } else {
    // The share must be attached before the move below, and only when there is a queue to take the
    // message.
    if (ack != nullptr && out != nullptr && out->Queue() != nullptr) m->ack = ack->Share();
    auto sent = processor::PublishNormalized(out, std::move(m), inspect, stop);
    if (!sent) {
      status = std::string(datainspector::kStatusError);
      message = sent.error().Text();
      rlog::Trace(4, "mqtt.SendData", "Message dropped: {}", message);
    } else if (*sent) {
      // Copies the entries into a map of the event's own, which is shared as read-only.
      normalized = std::make_shared<const base::ValueMap>((*sent)->begin(), (*sent)->end());
    }
  }
  if (!inspect) return;

  datainspector::Event e;
  e.Source = "mqtt";
  e.Label = label(sub, topic);
  // Not the time received: publishing may have waited on a full queue since then.
  e.Timestamp = base::Time::Now().UTC();
  e.Status = std::move(status);
  e.Message = std::move(message);
  e.ContentType = "application/json";
  // The payload is only a view, so the event gets its own copy of the bytes.
  e.RawPayload = std::make_shared<const base::Bytes>(payload.begin(), payload.end());
  e.Normalized = std::move(normalized);
  e.Metadata["topic"] = std::string(topic);
  if (!sub.parentName.empty()) e.Metadata["dataCollector"] = sub.parentName;
  if (has_device) e.Metadata["deviceID"] = std::move(device);
  datainspector::Capture(std::move(e));
}

}  // namespace vaxo::datacollectors::mqttclient
