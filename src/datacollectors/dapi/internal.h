// Package-internal helpers of dapi.
#pragma once

#include <memory>
#include <string_view>

#include "datacollectors/dapi/dapi.h"

namespace vaxo::datacollectors::dapi {

// The queue set by SetInputQueue, or null.
std::shared_ptr<MsgChan> InputQueue();
// Whether a trace line of `level` would be written (to skip formatting what would be dropped).
bool TraceOn(int level);
// HTTP 200 with `document` carrying "trellivox_context.status" = {code, message}, indented by two spaces;
// 500 with the JSON string "Unknown server error" when an array on the path keeps the status out.
platform::http::Response nodeRedResponse(std::string_view document, std::string_view code, std::string_view message);
// Whether sending readings failed because the data path stayed full for the whole wait or the storage
// cannot write; then busyReply(err) is the answer: 503, the normaliser's text for it, a Retry-After and
// "Connection: close". busyReply() is the answer with the busy text.
bool isBusy(const platform::base::Error& err);
platform::http::Response busyReply(const platform::base::Error& err);
platform::http::Response busyReply();
// `r` with "Connection: close".
inline platform::http::Response closing(platform::http::Response r) {
  r.headers.Set("Connection", "close");
  return r;
}

}  // namespace vaxo::datacollectors::dapi
