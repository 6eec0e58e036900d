// The action kinds that hand a value on as a reading: set-metric (10), the node counter (101) and the
// event counter (102).
//
// Each writes its value into the data cache and hands it on to the rules engine through the
// data-result message (action_frame.h).
//
// Set-metric: a computed value (value/value.h) from the firing's context snapshot, converted to the
// metric's declared type. Templates may call metric(node, name), which answers a record with NodeID,
// Value, Time and Valid read from the snapshot (GetMetric).
//
// Counters keep their count in the metric "/" + id + "/" + metricName and read it back from the data
// cache they were made with (ActionDeps) on each run (its newest value when that is a 64-bit float, else 0). The node counter counts the
// distinct devices whose condition became true; the event counter counts firings and is set back to 0
// by a scheduler job.
//
// Thread safety: one object may run in several rule workers at once; each kind guards what it binds or
// counts with a lock of its own, held across the read, the decision and the cache write, so rules that
// share an object never lose a count nor evaluate with another firing's snapshot.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

#include "rulesengine/action_frame.h"
#include "rulesengine/actions/kinds.h"
#include "scheduler/scheduler.h"
#include "value/value.h"

namespace vaxo::rulesengine::actions {

struct SetMetricOptions {
  std::string nodeID;
  std::string metricName;
  std::string datatype;  // "number", "bool", "string" or "JSON", exactly
  std::string rhs;
};

class SetMetric final : public ActionFrame {
 public:
  explicit SetMetric(const ActionDeps& deps) : deps_(deps) {}
  base::Status Init(std::string_view options, ActionCacheEntry& entry) override;
  base::Status Run(std::string_view trig_id, ActionCacheEntry& entry, dcParameters& params) override;

 private:
  ActionDeps deps_;
  SetMetricOptions options_;
  std::mutex mu_;  // binding `metric` and evaluating
  value::ComputedValue value_;
};

struct CountNodesOptions {
  std::string id;
  std::string metricName;
};

struct CountEventsOptions {
  std::string id;
  std::string metricName;
  bool hasResetConfig = false;
  scheduler::SchedulerConfig resetConfig;
};

class CountNodes final : public ActionFrame {
 public:
  explicit CountNodes(const ActionDeps& deps) : deps_(deps) {}
  base::Status Init(std::string_view options, ActionCacheEntry& entry) override;
  base::Status Run(std::string_view trig_id, ActionCacheEntry& entry, dcParameters& params) override;
  // Forgets the counted devices and writes a zero into the counter metric.
  base::Status Reset() override;
  // Removes the counter metric from the data cache.
  base::Status Delete() override;

 private:
  ActionDeps deps_;
  CountNodesOptions options_;
  std::string path_;
  std::mutex mu_;  // the two sets and the read-decide-write of the count
  std::unordered_set<std::string> counted_;
  std::unordered_set<std::string> uncounted_;
};

class CountEvents final : public ActionFrame {
 public:
  explicit CountEvents(const ActionDeps& deps) : deps_(deps) {}
  base::Status Init(std::string_view options, ActionCacheEntry& entry) override;
  base::Status Run(std::string_view trig_id, ActionCacheEntry& entry, dcParameters& params) override;
  base::Status Reset() override;
  base::Status Delete() override;
  // Registers the reset job. Error "Error scheduling reset counter" when the scheduler refuses the
  // schedule; then there is no job.
  base::Status Start() override;
  // Removes the reset job, if any; returns at once.
  base::Status Stop() override;

 private:
  ActionDeps deps_;
  CountEventsOptions options_;
  std::string path_;
  std::mutex mu_;  // the read-decide-write of the count
  std::mutex jobMu_;
  scheduler::JobPtr job_;
};

// The counter's current value: the newest value of node/metric in `cache` when it is a 64-bit float,
// else 0 (also without a cache).
double ReadCount(types::MetricReadWriter* cache, std::string_view node, std::string_view metric);

}  // namespace vaxo::rulesengine::actions
