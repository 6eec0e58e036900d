// Package-internal helpers of dapi.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "datacollectors/dapi/dapi.h"
#include "datacollectors/processor/processor.h"
#include "platform/http/acked.h"

namespace vaxo::datacollectors::dapi {

// Whether a trace line of `level` would be written (to skip formatting what would be dropped).
using listener::TraceOn;
// HTTP 200 with `document` carrying "trellivox_context.status" = {code, message}, indented by two spaces;
// 500 with the JSON string "Unknown server error" when an array on the path keeps the status out.
platform::http::Response nodeRedResponse(std::string_view document, std::string_view code, std::string_view message);
// Whether sending readings failed because the data path stayed full for the whole wait or the storage
// cannot write; then busyReply(err) is the answer: 503, the normaliser's text for it, a Retry-After and
// "Connection: close". busyReply() is the answer with the busy text.
bool isBusy(const platform::base::Error& err);
platform::http::Response busyReply(const platform::base::Error& err);
platform::http::Response busyReply();
// A message carries at most this many readings: the publish step makes a request with more into
// several messages of the device, handed on in order. The queues between the stages of the data path
// count messages, so this bounds the readings they hold whatever the size of the bodies.
inline constexpr size_t kMaxReadingsPerMsg = 64;
// Messages normalised and handed to the data path together.
inline constexpr size_t kSendRun = 64;
// The publish step's hand-off of a request made into several messages (`first` and `parts`): normalises
// and sends them in runs, waiting at most processor::kBusyWait a run. When any was taken, *device is the
// DeviceID normalisation left on it and, with `inspect`, *normalized the normalised readings of all; a
// request whose every message was refused, or that stopped on a failed send, calls `dropped` with the
// (first) error and leaves *normalized empty.
void publishParts(const processor::Publisher& out, msg::MsgPtr first, std::vector<msg::MsgPtr> parts, bool inspect,
                  std::stop_token stop, std::string* device, std::optional<msg::ValueTable>* normalized,
                  const std::function<void(const platform::base::Error&)>& dropped);
// A data route whose success answer waits until the request's readings are written (their messages
// carry parts of ackOf(req)); when one is lost the answer is busyReply for the storage instead.
platform::http::Handler acked(platform::http::Handler h);
// The acknowledgement of a request served by a route made by acked, or null.
inline platform::base::Ack* ackOf(const platform::http::Request& req) { return platform::http::AckOf(req); }
// `r` with "Connection: close".
inline platform::http::Response closing(platform::http::Response r) {
  r.headers.Set("Connection", "close");
  return r;
}

}  // namespace vaxo::datacollectors::dapi
