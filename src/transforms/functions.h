// What the engine's files share: the metric functions handed to every kind, and the scope of a pass.
#pragma once

#include <string>
#include <vector>

#include "metric/metric.h"
#include "transforms/kinds.h"
#include "types/metric_read_writer.h"

namespace vaxo::transforms::internal {

// metric(node, name) and delta(node, name), typed as functions of two texts.
const CompileOptions& MetricFunctions();

// A result value in the form the data cache stores.
metric::Any ToMetricValue(const Value& v);

// A result of the pass in progress, not yet in the cache.
struct PendingResult {
  std::string node;
  std::string metric;
  metric::Any value;  // as ToMetricValue made it
};

// While one is alive, metric() and delta() on this thread read the engine's data cache `cache` (none: they
// fail) and see `results` (newest last; may be null) as written after the cache's samples: the engine
// writes a pass's results into the cache together at the end of the pass, and a later transform of the
// pass reads an earlier one's result as though it were cached already.
class PassScope {
 public:
  PassScope(types::MetricReadWriter* cache, const std::vector<PendingResult>* results);
  ~PassScope();
  PassScope(const PassScope&) = delete;
  PassScope& operator=(const PassScope&) = delete;

 private:
  types::MetricReadWriter* previous_cache_;
  const std::vector<PendingResult>* previous_;
};

}  // namespace vaxo::transforms::internal
