// Package-internal helpers of sensecap.
#pragma once

#include <memory>

#include "datacollectors/sensecap/sensecap.h"

namespace vaxo::datacollectors::sensecap {

// Whether a trace line of `level` would be written (to skip formatting what would be dropped).
using listener::TraceOn;

}  // namespace vaxo::datacollectors::sensecap
