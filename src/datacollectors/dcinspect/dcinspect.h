// The collectors' capture helper (package and namespace dcinspect): shows the data inspector what a collector received
// and what became of it, as one inspector event per payload.
//
//   auto cap = dcinspect::Prepare("serial", port, dcinspect::ContentTypeFor(line), raw, *m);
//   auto copy = processor::PublishNormalized(queue, std::move(m), datainspector::IsEnabled());
//   if (!copy) { cap.Done(copy.error()); return; }  // the message went back to the pool
//   if (*copy) cap.SetNormalized(**copy);
//   cap.Done();
//
// While the inspector is switched off Prepare gives an inactive capture on which every call does nothing,
// so collectors call these unconditionally. A capture belongs to the collector task that prepared it and
// is not shared; the payload and the normalised copy go to the inspector without being copied again.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "datainspector/inspector.h"
#include "msg/msg.h"
#include "platform/base/error.h"
#include "platform/base/value.h"

namespace vaxo::datacollectors::dcinspect {

namespace base = platform::base;

class Capture {
 public:
  // An inactive capture.
  Capture() = default;

  // True when the capture will produce an event.
  bool Active() const { return state_ != nullptr; }

  // Keeps a copy of the normalised data table (its values shared, not copied).
  void SetNormalized(const msg::ValueTable& data);

  // Completes the capture: "error" with the error's text, or "ok" with no message.
  void Done(const base::Error& err);
  void Done();
  // Completes the capture with status "error", "warning" or "info" and `text`.
  void Error(std::string_view text);
  void Warn(std::string_view text);
  void Info(std::string_view text);

 private:
  friend Capture Prepare(std::string_view source, std::string_view label, std::string_view content_type,
                         std::shared_ptr<const base::Bytes> raw, const msg::Msg& m);
  struct State {
    std::string source;
    std::string label;
    std::string contentType;
    std::shared_ptr<const base::Bytes> raw;
    std::shared_ptr<const base::ValueMap> normalized;
    std::string deviceID;
    std::string dataCollector;
  };
  // Builds the event and hands it to the inspector; the capture is spent afterwards.
  void record(std::string_view status, std::string_view message);

  std::unique_ptr<State> state_;
};

// A capture of `raw` (the payload as received) arriving on `label` of the producer `source`, for the
// message `m` built from it; inactive while the inspector is off. The device is the context's DeviceID
// in its default text form (the label when there is none), the collector the context's
// DataCollectorName (empty when there is none).
Capture Prepare(std::string_view source, std::string_view label, std::string_view content_type,
                std::shared_ptr<const base::Bytes> raw, const msg::Msg& m);

// "text/plain" when `data` is valid UTF-8 and every character is a tab, line feed, carriage return or
// above 31 other than 127 (so the empty payload too); otherwise "application/octet-stream".
std::string ContentTypeFor(std::string_view data);

}  // namespace vaxo::datacollectors::dcinspect
