// Package-internal helpers of dapi.
#pragma once

#include <memory>

#include "datacollectors/dapi/dapi.h"

namespace vaxo::datacollectors::dapi {

// The queue set by SetInputQueue, or null.
std::shared_ptr<MsgChan> InputQueue();
// The data listeners' worker runtime, or null when SetRuntime was not given one.
std::shared_ptr<platform::http::Runtime> ListenerRuntime();
// Whether a trace line of `level` would be written (to skip formatting what would be dropped).
bool TraceOn(int level);

}  // namespace vaxo::datacollectors::dapi
