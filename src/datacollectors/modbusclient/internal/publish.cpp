/*
 * Sends the values of one poll as a single data message to a message channel and records the
 * outcome on an inspection capture. The raw replies, turned into hex and then into a JSON object,
 * travel only with the capture as its payload. Operations that were skipped do not hold back the
 * message; they turn the capture's ending into a warning.
 */
#include <fmt/format.h>

#include "datacollectors/dcinspect/dcinspect.h"
#include "datacollectors/modbusclient/internal/engine.h"
#include "datacollectors/processor/processor.h"
#include "datainspector/inspector.h"
#include "platform/json/writer.h"
#include "platform/text/number.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::modbusclient::internal {

namespace base = platform::base;

std::string HexBytes(const base::Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t byte : b) {
    // Each byte gives two digits, upper four bits first: 0x3F becomes "3f".
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

std::optional<std::string> RawRepliesJSON(const std::map<std::string, std::string>& raw) {
  if (raw.empty()) return std::nullopt;
  std::string text;
  platform::json::Writer w(&text);
  w.BeginObject();
  for (const auto& [path, hex] : raw) w.Member(path, hex);
  w.EndObject();
  // Half-written text is never returned: if the writer reports an error, the caller gets nothing,
  // as for an empty map.
  if (!w.Finish()) return std::nullopt;
  return text;
}

void publishData(const std::string& node_id, const std::string& label, const std::map<std::string, double>& values,
                 const std::optional<std::string>& raw, const std::vector<std::string>& skipped, MsgChan* out,
                 std::stop_token stop) {
  msg::MsgPtr m = msg::GetMsg();
  m->SrcID = msg::kSrcPolling;
  m->DstID = msg::kDstDataPath;
  m->Opcode = msg::kOpData;
  m->SetCtx(msg::kCtxDeviceID, base::Value(node_id));
  m->SetCtx(msg::kCtxDeviceIPAsID, base::Value(false));
  m->SetCtx(msg::kCtxTimestamp, base::Value(base::Time::NowUTC()));
  // The values are copied in before the capture is prepared, so the capture is given the complete
  // message.
  for (const auto& [path, v] : values) m->DataMap[path] = base::Value(v);
  rlog::Trace(1, "modbusclient.publishData", "Publishing {} value(s) for device {}", values.size(), node_id);

  std::shared_ptr<const base::Bytes> payload;
  // Stays null without raw replies; otherwise the text is copied into bytes that the capture can
  // share.
  if (raw) payload = std::make_shared<const base::Bytes>(raw->begin(), raw->end());
  auto cap = dcinspect::Prepare("modbus", label, "application/json", std::move(payload), *m);
  // Takes over the message, so `m` must not be used after this line.
  auto sent = processor::PublishNormalized(out, std::move(m), datainspector::IsEnabled(), stop);
  if (!sent) {
    cap.Done(sent.error());
    rlog::Trace(4, "modbusclient.publishData", "Message dropped: {}", sent.error().Text());
    return;
  }
  // The outer test above was for failure; this one is for a success that has no normalised form to
  // show.
  if (*sent) cap.SetNormalized(**sent);
  if (skipped.empty()) {
    cap.Done();
    return;
  }
  std::string joined;
  for (size_t i = 0; i < skipped.size(); ++i) {
    // The separator goes before every entry but the first, so two entries read "a; b" with nothing
    // trailing.
    if (i > 0) joined += "; ";
    joined += skipped[i];
  }
  cap.Warn(fmt::format("{} register operation(s) skipped this poll: {}. The values above are from the registers "
                       "that succeeded. Fix the device/wiring or the operation config, or turn off 'skip errored "
                       "operations' to fail the whole poll instead.",
                       skipped.size(), joined));
}

}  // namespace vaxo::datacollectors::modbusclient::internal
