// The hand-off of a finished message to the data path.
#include <algorithm>

#include <fmt/format.h>

#include "datacollectors/dcinspect/dcinspect.h"
#include "datacollectors/dcutils/fields.h"
#include "datacollectors/processor/processor.h"
#include "datacollectors/serial/serial.h"
#include "datainspector/inspector.h"
#include "platform/json/writer.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::serial {

// Names the source for messages and captures: port 'COM3' at 9600 baud gives 'COM3@9600', and
// without a port the target ID stands in.
std::string SERIAL::label(const Live& l) const {
  if (l.opts.Port.empty()) return l.opts.TargetID;
  return fmt::format("{}@{}", l.opts.Port, l.opts.BaudRate);
}

void SERIAL::handOff(msg::MsgPtr m, std::string_view raw, const Live& l, std::stop_token stop) {
  m->SetCtx(msg::kCtxDeviceID, base::Value(l.opts.TargetID));
  m->DstID = msg::kDstCollectorResponse;
  m->Opcode = msg::kOpData;
  // Counted before TakeTimestamp runs, so a timestamp entry added by ProcessRecord is included in
  // the length.
  m->SetCtx(msg::kCtxLength, base::Value(static_cast<int64_t>(m->DataMap.size())));
  m->SetCtx(msg::kCtxIsValidRespCh, base::Value(false));
  m->SetCtx(msg::kCtxDataCollectorName, base::Value(l.dc_name));
  // The record's own time wins; the clock is read only when the map yields none, as with server
  // time.
  const std::optional<base::Time> stamped = dcutils::TakeTimestamp(&m->DataMap);
  const base::Time ts = stamped ? *stamped : clock_.NowUTC();
  m->SetCtx(msg::kCtxTimestamp, base::Value(ts));
  if (GetDebugStatus()) {
    Debug(fmt::format("received data for target {} at {}- {}", l.opts.TargetID, platform::timefmt::FormatDefault(ts),
                      dcutils::DataJSON(m->DataMap)),
          "");
  }
  // Must come before PublishNormalized, which takes the message away. The raw bytes are copied
  // only while the inspector is enabled; otherwise a null pointer is passed.
  auto cap = dcinspect::Prepare("serial", label(l), "text/csv",
                                datainspector::IsEnabled() ? std::make_shared<const base::Bytes>(raw.begin(), raw.end())
                                                           : nullptr,
                                *m);
  auto sent = processor::PublishNormalized(output_.get(), std::move(m), cap.Active(), stop);
  if (!sent) {
    cap.Done(sent.error());
    Debug("", sent.error().Text());
    rlog::Trace(4, "serial.sendDataToRespCh", "Message dropped: {}", sent.error().Text());
    return;
  }
  // Success can still come without a normalized result, hence the second test before the double
  // dereference.
  if (*sent) cap.SetNormalized(**sent);
  cap.Done();
}

}  // namespace vaxo::datacollectors::serial
