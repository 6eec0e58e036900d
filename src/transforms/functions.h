// What the engine's files share: the metric functions handed to every kind, and the data cache reference.
#pragma once

#include <string>
#include <vector>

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

// A result of the pass in progress, not yet in the cache.
struct PendingResult {
  std::string node;
  std::string metric;
  metric::Any value;  // as ToMetricValue made it
};

// While one is alive, metric() and delta() on this thread see `results` (newest last) as written after the
// cache's samples: the engine writes a pass's results into the cache together at the end of the pass,
// and a later transform of the pass reads an earlier one's result as though it were cached already.
class PendingScope {
 public:
  explicit PendingScope(const std::vector<PendingResult>* results);
  ~PendingScope();
  PendingScope(const PendingScope&) = delete;
  PendingScope& operator=(const PendingScope&) = delete;

 private:
  const std::vector<PendingResult>* previous_;
};

}  // namespace vaxo::transforms::internal
