/*
 * Turns a client's publication into a message for the data path. Publish picks out the publish
 * events; PublishReading parses the payload, names the device, fills a message and sends it
 * through the normaliser. Beside that path runs an optional capture, which collects details at
 * each step and is recorded once, whether the publication succeeds or fails.
 */
#include "datacollectors/mqttBroker/plugins/bridge/bridge.h"

#include <fmt/format.h>

#include "datacollectors/processor/processor.h"
#include "datainspector/inspector.h"
#include "platform/text/quote.h"
#include "platform/text/value.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::mqttbroker::bridge {

namespace {

const base::Error ErrInvalidData("Invalid data provided");

// Lets a caller skip building a costly trace text. Lower levels are more detailed: with DebugLevel
// at 3, level 5 is on and level 1 is off.
bool TraceOn(int level) { return rlog::DebugOn() && level >= rlog::DebugLevel(); }

// The capture of one publication, filled as it goes and recorded once.
struct Capture {
  bool on = false;
  datainspector::Event e;

  void Record() {
    if (!on) return;
    // Cleared before the event is moved out, so a second call cannot record an emptied event.
    on = false;
    e.Timestamp = base::Time::Now().UTC();
    datainspector::Capture(std::move(e));
  }
};

base::Status PublishReading(const processor::Publisher* out, const Elements& el) {
  rlog::Trace(5, "mqtt.publish", "Publishing mqtt element, {}", el.TSKey);
  Capture cap;
  // Asked once and remembered, so a switch of the inspector midway cannot leave a half-filled
  // capture.
  cap.on = datainspector::IsEnabled();
  if (cap.on) {
    cap.e.Source = "mqtt";
    // Topic "a/b" from client "pers1" gives "a/b <- pers1".
    cap.e.Label = el.ClientID.empty() ? el.Topic : el.Topic + " <- " + el.ClientID;
    cap.e.Status = std::string(datainspector::kStatusOK);
    cap.e.ContentType = "application/json";
    // Copied before parsing, so a payload that cannot be read is still there to look at.
    cap.e.RawPayload = std::make_shared<const base::Bytes>(el.Payload.begin(), el.Payload.end());
    cap.e.Metadata["dataCollector"] = "MQTTBroker";
    cap.e.Metadata["topic"] = el.Topic;
    if (!el.ClientID.empty()) cap.e.Metadata["clientID"] = el.ClientID;
  }

  auto reading = ReadPayload(el.Payload, el.TSKey, el.ClientID, base::Time::Now().UTC());
  if (!reading) {
    rlog::Trace(5, "mqtt.SendData", "Sending data failed, error in request data {}", reading.error().Text());
    rlog::Error("mqtt.publish", "Error in parsing mqtt request data for device");
    if (cap.on) {
      cap.e.Status = std::string(datainspector::kStatusError);
      cap.e.Message = fmt::format(
          "Could not read this published message as JSON: {}. The payload on topic {} must be valid JSON. Check what "
          "the publishing client is sending (see the raw payload).",
          reading.error().Text(), platform::text::Quote(el.Topic));
    }
    // This path returns early, so it must record the capture itself.
    cap.Record();
    return std::unexpected(ErrInvalidData);
  }

  // The normaliser reads the device as text: a numeric or Boolean identifier is named by its text.
  const base::Value& id = reading->deviceID;
  // Text is taken as it is; only other kinds of value go through FormatValue.
  std::string device = id.IfString() ? *id.IfString() : platform::text::FormatValue(id);
  if (cap.on && !device.empty()) cap.e.Metadata["deviceID"] = device;

  msg::MsgPtr m = msg::GetMsg();
  m->Opcode = msg::kOpData;
  m->SrcID = msg::kSrcMQTT;
  m->DstID = msg::kDstDataPath;
  m->SetCtx(msg::kCtxDeviceID, base::Value(device));
  m->SetCtx(msg::kCtxDeviceIPAsID, base::Value(false));
  m->SetCtx(msg::kCtxTimestamp, base::Value(reading->time));
  // Without a data path nothing is stored, and nothing is waited for.
  if (el.Ack != nullptr && out != nullptr && out->Queue() != nullptr) m->ack = el.Ack->Share();
  // The values are moved, not copied, so from here on they must be read from DataMap, as the trace
  // below does.
  for (auto& [k, v] : reading->data) m->DataMap[k] = std::move(v);
  if (TraceOn(1)) {
    base::ValueMap data(m->DataMap.begin(), m->DataMap.end());
    rlog::Trace(1, "mqtt.sendDataToPubCh", "Sending message {} {}", device,
                platform::text::FormatValue(base::Value(std::move(data))));
  }

  // The message is given away here. Asking for the normalised values only while capturing avoids
  // needless work otherwise.
  auto sent = processor::PublishNormalized(out, std::move(m), cap.on);
  // A refusal marks the capture as an error, yet the function still returns Ok: its status tells
  // only whether the payload could be read.
  if (!sent) {
    if (cap.on) {
      cap.e.Status = std::string(datainspector::kStatusError);
      cap.e.Message = sent.error().Text();
    }
    rlog::Trace(4, "mqttBroker.publish", "Message dropped: {}", sent.error().Text());
  } else if (cap.on && *sent) {
    cap.e.Normalized = std::make_shared<const base::ValueMap>((*sent)->begin(), (*sent)->end());
  }
  cap.Record();
  return base::Ok();
}

}  // namespace

std::unique_ptr<BridgeMQ> NewBridgeMQ(std::shared_ptr<processor::Publisher> out) { return std::make_unique<Vaxo>(std::move(out)); }

base::Status Vaxo::Publish(const Elements& e) {
  if (e.Action == "publish") return PublishReading(out_.get(), e);
  // These events are accepted without effect. Any other name is an error, so "ping" gives "error
  // action: ping".
  if (e.Action == "connect" || e.Action == "subscribe" || e.Action == "unsubscribe" || e.Action == "disconnect") {
    return base::Ok();
  }
  return base::Fail("error action: " + e.Action);
}

}  // namespace vaxo::datacollectors::mqttbroker::bridge
