// The record-info report: the data inspector's record of a line that did not become a message.
#include "datacollectors/capture/capture.h"
#include "datacollectors/dcutils/fields.h"
#include "datainspector/inspector.h"
#include "msg/msg.h"

namespace vaxo::datacollectors::dcutils {

void RecordInfo::Arm(std::string_view source, std::string_view label, std::string_view raw,
                     std::string_view device, std::string_view collector) {
  if (!datainspector::IsEnabled()) return;
  armed_ = true;
  source_.assign(source);
  label_.assign(label);
  raw_.assign(raw);
  device_.assign(device);
  collector_.assign(collector);
  text_.assign(kInfoDefault);
}

void RecordInfo::Finish(bool handed_on) {
  if (!armed_) return;
  armed_ = false;
  if (handed_on) return;
  msg::Msg* m = msg::GetMsg();
  if (!device_.empty()) m->SetCtx(msg::kCtxDeviceID, base::Value(device_));
  if (!collector_.empty()) m->SetCtx(msg::kCtxDataCollectorName, base::Value(collector_));
  auto bytes = std::make_shared<const base::Bytes>(raw_.begin(), raw_.end());
  auto cap = dcinspect::Prepare(source_, label_, dcinspect::ContentTypeFor(raw_), std::move(bytes), *m);
  msg::PutMsg(m);
  cap.Info(text_);
}

}  // namespace vaxo::datacollectors::dcutils
