// What the engine's files share: the metric functions handed to every kind, and the data cache reference.
#pragma once

#include "metric/metric.h"
#include "transforms/kinds.h"
#include "types/metric_read_writer.h"

namespace vaxo::transforms::internal {

// metric(node, name) and delta(node, name), typed as functions of two texts.
const CompileOptions& MetricFunctions();

// The data cache set by SetMetricReadWriter, or nullptr.
types::MetricReadWriter* MetricReadWriterRef();

// A result value in the form the data cache stores.
metric::Any ToMetricValue(const Value& v);

}  // namespace vaxo::transforms::internal
