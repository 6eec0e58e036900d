// The record-info report: the data inspector's record of a line that did not become a message; the JSON
// view of one that did, and its time.
#include <algorithm>
#include <vector>

#include "datacollectors/dcinspect/dcinspect.h"
#include "datacollectors/dcutils/fields.h"
#include "datainspector/inspector.h"
#include "msg/msg.h"
#include "platform/json/writer.h"

namespace vaxo::datacollectors::dcutils {

// Sorts pointers to the keys, so equal tables give equal text whatever order the table iterates
// in. The pointers stay valid because the table is not changed meanwhile.
std::string DataJSON(const msg::ValueTable& data) {
  std::vector<const std::string*> keys;
  keys.reserve(data.size());
  for (const auto& [k, v] : data) keys.push_back(&k);
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  std::string out;
  platform::json::Writer w(&out);
  w.BeginObject();
  for (const std::string* k : keys) w.Key(*k).Any(data.find(*k)->second);
  w.EndObject();
  // A writer that fails gives an empty object rather than half-written text.
  if (!w.Finish()) return "{}";
  return out;
}

// Removes the field even when it holds no time; the result is then nullopt, as for a missing
// field.
std::optional<base::Time> TakeTimestamp(msg::ValueTable* data) {
  auto it = data->find(std::string_view("timestamp"));
  if (it == data->end()) return std::nullopt;
  std::optional<base::Time> t;
  if (const base::Time* stamp = it->second.IfTime()) t = stamp->UTC();
  data->erase(it);
  return t;
}

// The views are copied, since Finish reads them later. With the inspector off nothing is stored
// and armed_ is left alone.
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
  // Disarmed before anything else, so a second Finish records nothing until Arm runs again.
  armed_ = false;
  if (handed_on) return;
  msg::MsgPtr m = msg::GetMsg();
  if (!device_.empty()) m->SetCtx(msg::kCtxDeviceID, base::Value(device_));
  if (!collector_.empty()) m->SetCtx(msg::kCtxDataCollectorName, base::Value(collector_));
  auto bytes = std::make_shared<const base::Bytes>(raw_.begin(), raw_.end());
  auto cap = dcinspect::Prepare(source_, label_, dcinspect::ContentTypeFor(raw_), std::move(bytes), *m);
  cap.Info(text_);
}

}  // namespace vaxo::datacollectors::dcutils
