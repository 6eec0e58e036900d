// The record check of one line and its hand-off to the data path.
#include <algorithm>

#include <fmt/format.h>

#include "datacollectors/dcinspect/dcinspect.h"
#include "datacollectors/dcutils/fields.h"
#include "datacollectors/processor/processor.h"
#include "datacollectors/tcpcsv/tcpcsv.h"
#include "datainspector/inspector.h"
#include "platform/json/writer.h"
#include "platform/text/escape.h"
#include "platform/text/quote.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::tcpcsv {

namespace {

constexpr std::string_view kCtxSID = "SID";

// The inspector text of a value that fails its column's type.
std::string infoBadValue(std::string_view value, std::string_view name, std::string_view type) {
  return fmt::format(
      "Value {} for column {} is not a valid {}, so the whole line was dropped. Make the device send a {} value "
      "for this column, or change the column's configured type.",
      platform::text::Quote(value), platform::text::Quote(name), type, type);
}

}  // namespace

std::string TCPCSV::label(const Session& s) {
  std::string out = s.isStatic ? "dial" : "listen";
  out += " sid=" + s.id;
  if (auto c = s.Conn()) out += " <- " + c->RemoteAddress();
  return out;
}

// Publishes a line only when every column passes: the message is filled locally and reaches
// sendData after the loop, so one bad value drops the whole line and nothing partial goes out.
void TCPCSV::ProcessData(const SessionPtr& s, std::string_view line, std::stop_token stop) {
  dcutils::RecordInfo info;
  // A blank line leaves info unarmed but still runs through the checks below. The device id
  // recorded here is the one held before a TARGETID column of this same line can replace it.
  if (!platform::text::TrimSpace(line).empty()) info.Arm("tcpcsv", label(*s), line, s->DevID(), s->dcName);
  auto finish = [&](std::string_view text) {
    info.SetText(text);
    info.Finish(false);
  };
  if (!s->decoder) {
    rlog::Error("tcpcsv.processData", "Decoder format is not set, check configuration");
    return finish(dcutils::kInfoNoFieldFormat);
  }
  auto fields = s->decoder->GetFields();
  if (!fields) {
    rlog::Error("tcpcsv.processData", "Decoder format is not set, check configuration");
    return finish(dcutils::kInfoNoFieldFormat);
  }
  std::vector<std::string_view> values = dcutils::SplitRecord(line);
  // Values and fields are paired by position, so the counts must be equal. With three fields, two
  // values give the count mismatch text and a single one gives the no-commas text.
  if (values.size() != fields->size()) {
    std::string list = "[";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) list += ' ';
      list += values[i];
    }
    list += ']';
    rlog::Warning("tcpcsv.processData", "Number of fields in data does not match with spec string {}", list);
    std::string names = dcutils::specFieldNames(*fields);
    if (values.size() < 2) return finish(dcutils::InfoNoCommas(fields->size(), names));
    return finish(dcutils::InfoCountMismatch(fields->size(), names, values.size()));
  }
  msg::MsgPtr m = msg::GetMsg();
  for (size_t i = 0; i < fields->size(); ++i) {
    const dcutils::Field& f = (*fields)[i];
    std::string_view v = values[i];
    // This column names the device: it skips the type check and stays out of DataMap. The id is
    // kept on the session, so it also serves later lines until another TARGETID replaces it.
    if (f.Name == "TARGETID") {
      s->SetDevID(std::string(v));
      continue;
    }
    dcutils::Checked c = dcutils::verifyFieldType(f.Type, v);
    if (!c.ok) {
      rlog::Error("tcpcsv.processData", "Type of field {} does not match with spec field {}", v, f.Type);
      return finish(infoBadValue(v, f.Name, f.Type));
    }
    // The key is fixed whatever the column is called, so with two timestamp columns the later
    // value overwrites the earlier.
    if (f.Type == "timestamp") {
      m->DataMap.insert_or_assign("timestamp", std::move(c.value));
    } else {
      m->DataMap.insert_or_assign(f.Name, std::move(c.value));
    }
  }
  // Success here means the line passed the check; a failed publish is reported through the capture
  // in sendData.
  info.Finish(true);
  sendData(s, std::move(m), line, stop);
}

void TCPCSV::sendData(const SessionPtr& s, msg::MsgPtr m, std::string_view raw, std::stop_token stop) {
  auto conn = s->Conn();
  // The connection may be gone by the time the worker gets to a queued line; the address stored at
  // accept then stands in.
  const std::string ip = conn ? conn->RemoteHost() : s->addr;
  std::string dev = s->DevID();
  m->SetCtx(msg::kCtxDeviceIP, base::Value(ip));
  m->SetCtx(msg::kCtxDeviceID, base::Value(dev.empty() ? ip : dev));
  m->SrcID = msg::kSrcTCPDynamic;
  m->DstID = msg::kDstCollectorResponse;
  m->Opcode = msg::kOpData;
  m->SetCtx(kCtxSID, base::Value(s->id));
  // A timestamp column is counted, since the size is read before TakeTimestamp gets the map; a
  // TARGETID column is not.
  m->SetCtx(msg::kCtxLength, base::Value(static_cast<int64_t>(m->DataMap.size())));
  m->SetCtx(msg::kCtxIsValidRespCh, base::Value(false));
  m->SetCtx(msg::kCtxDataCollectorName, base::Value(s->dcName));
  const std::optional<base::Time> stamped = dcutils::TakeTimestamp(&m->DataMap);
  const base::Time ts = stamped ? *stamped : clock_.NowUTC();
  m->SetCtx(msg::kCtxTimestamp, base::Value(ts));
  // Both flags must be set. The session's was copied at accept, so switching debugging on later
  // has no effect on connections already open.
  if (s->debug && GetDebugStatus()) {
    Debug(fmt::format("received data for target {} at {}- {}", s->id, platform::timefmt::FormatDefault(ts),
                      dcutils::DataJSON(m->DataMap)),
          "");
  }
  // Prepare reads the message, so it has to run before the move into PublishNormalized. The raw
  // line is copied only while the inspector is enabled.
  auto cap = dcinspect::Prepare(
      "tcpcsv", label(*s), "text/csv",
      datainspector::IsEnabled() ? std::make_shared<const base::Bytes>(raw.begin(), raw.end()) : nullptr, *m);
  auto sent = processor::PublishNormalized(output_.get(), std::move(m), cap.Active(), stop);
  if (!sent) {
    cap.Done(sent.error());
    rlog::Trace(4, "tcpcsv.sendDataToRespCh", "Message dropped: {}", sent.error().Text());
    return;
  }
  if (*sent) cap.SetNormalized(**sent);
  cap.Done();
}

}  // namespace vaxo::datacollectors::tcpcsv
