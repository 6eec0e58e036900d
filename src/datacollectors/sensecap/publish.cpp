// The publish step every event ends in, and the session's JSON.
#include <fmt/format.h>

#include "datacollectors/dcinspect/dcinspect.h"
#include "datacollectors/processor/processor.h"
#include "datacollectors/sensecap/internal.h"
#include "datacollectors/sensecap/sensecap.h"
#include "datainspector/inspector.h"
#include "platform/json/codec.h"
#include "platform/json/writer.h"
#include "platform/text/value.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::sensecap {

namespace json = platform::json;

namespace {

constexpr std::string_view kSource = "sensecap";
// Both handlers store the event's time under this same text. If the two differed, the time would
// go out as a metric and the message would be stamped with the current time.
constexpr std::string_view kTimestampKey = "timestamp";
constexpr std::string_view kIDKey = "ID";

// Encode gets a copy of the map, so the map is still whole for the fallback text when encoding
// fails.
std::string dataText(const msg::ValueTable& data) {
  base::ValueMap map(data.begin(), data.end());
  auto text = json::Encode(base::Value(map));
  return text ? *text : platform::text::FormatValue(base::Value(std::move(map)));
}

}  // namespace

// The shared helper writes the members common to all listeners (id, name, dcName) and then calls
// this function for the rest. The order of the calls is the order of the keys in the stored
// record.
std::string SessionJSON(const Session& s) {
  return listener::SessionObjectJSON(s, [&](json::Writer& w) {
    w.Member("appID", s.AppID)
        .Member("appName", s.AppName)
        .Member("addr", s.Addr)
        .Member("port", s.FPort)
        .Member("devAddr", s.DevAddr)
        .Member("eui", s.EUI)
        .Member("lastUpdated", s.LastUpdated)
        .Key("lastRawData");
    // A key needs a value after it, so an empty text is written as null; this is the case for a
    // session that has had no event yet.
    if (s.LastRawData.empty()) {
      w.Null();
    } else {
      // Raw puts the text in as it stands, so LastRawData must already be valid JSON. The handlers
      // keep to this by wrapping RawDataJSON in brackets.
      w.Raw(s.LastRawData);
    }
    w.Key("Features").Null();
  });
}

void Controller::sendDataToPubCh(const std::string& id, const std::string& address, const base::ValueMap& metrics,
                                 std::string_view body, base::Ack* ack) {
  if (TraceOn(3)) {
    rlog::Trace(3, "sensecap.sendDataToPubCh", "Sending data to the rulesengine with args {}, {}, {}", id, address,
                platform::text::FormatValue(base::Value(metrics)));
  }
  msg::MsgPtr m = msg::GetMsg();
  m->Opcode = msg::kOpData;
  m->SrcID = msg::kSrcHTTP;
  m->DstID = msg::kDstDataPath;
  // The handlers pass an empty id only when the event has neither a device name nor an EUI; the
  // client address then stands in for it.
  m->SetCtx(msg::kCtxDeviceID, base::Value(id.empty() ? address : id));
  m->SetCtx(msg::kCtxDeviceIP, base::Value(address));
  m->SetCtx(msg::kCtxDataCollectorName, base::Value(DCName()));
  m->SetCtx(msg::kCtxDeviceIPAsID, base::Value(false));
  // Without a data path nothing is stored, and nothing is waited for.
  if (ack != nullptr && Output() != nullptr && Output()->Queue() != nullptr) m->ack = ack->Share();

  // The handlers supply a time, so the current time serves just callers whose metrics lack one or
  // hold another kind under that key.
  base::Time stamp = base::Time::NowUTC();
  if (auto it = metrics.find(kTimestampKey); it != metrics.end() && it->second.IsTime()) {
    stamp = it->second.AsTime().UTC();
  }
  m->SetCtx(msg::kCtxTimestamp, base::Value(stamp));
  for (const auto& [name, value] : metrics) {
    if (name == kTimestampKey || name == kIDKey) continue;
    m->DataMap[name] = value;
  }
  const std::string device = id.empty() ? address : id;

  if (TraceOn(1)) rlog::Trace(1, "sensecap.sendDataToPubCh", "Sending message {} {}", device, dataText(m->DataMap));
  // The hook's state is asked first, so the data is not turned into text when nobody listens.
  if (debug_on_()) {
    debug_(fmt::format("received data for target {} at {}- {}", device, platform::timefmt::FormatDefault(stamp),
                       dataText(m->DataMap)),
           "");
  }

  // The setting is read once, so the copy of the body and the normaliser's flag agree even if it
  // is switched during the call.
  const bool inspect = datainspector::IsEnabled();
  std::shared_ptr<const base::Bytes> raw;
  // The body is only a view of the request, so the record needs bytes of its own.
  if (inspect) raw = std::make_shared<const base::Bytes>(body.begin(), body.end());
  // This must come before the publish call, which takes the message away.
  auto cap = dcinspect::Prepare(kSource, address.empty() ? std::string(kSource) : "sensecap <- " + address,
                                "application/json", std::move(raw), *m);
  // A collector without an output passes null here and gets an error back. The stop token lets a
  // forced stop end a hand-off that waits on a full queue.
  auto sent = processor::PublishNormalized(Output().get(), std::move(m), inspect, stopToken());
  // From here on the message is not touched: it belongs to the data path, or went back to the pool.
  if (!sent) {
    // The refusal goes to the inspector record and the trace. The handler does not learn of it, so
    // the client still gets its success reply.
    cap.Done(sent.error());
    rlog::Trace(4, "sensecap.sendDataToPubCh", "Message dropped: {}", sent.error().Text());
    return;
  }
  if (*sent) cap.SetNormalized(**sent);
  cap.Done();
}

}  // namespace vaxo::datacollectors::sensecap
