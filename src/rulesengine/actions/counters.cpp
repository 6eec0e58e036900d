// Kinds 101 and 102: the node counter and the event counter.
#include <fmt/format.h>

#include "rulesengine/dcparams.h"
#include "rlog/rlog.h"
#include "rulesengine/actions/metrics.h"
#include "rulesengine/records.h"

namespace vaxo::rulesengine::actions {

namespace {

// Run uses the first two keys as the source name of the messages it sends and of its trace lines;
// the third tags the warnings about a firing that cannot be counted.
constexpr std::string_view kNodesKey = "countNodes.run";
constexpr std::string_view kEventsKey = "countEvents.run";
constexpr std::string_view kProcessKey = "rulesengine.processData";

const base::Error kCountersOptionsError("Error in action configuration");
const base::Error kCountersMandatory("Error in action configuration - 'TargetID' and 'Metric Name' are mandatory");
const base::Error kNoSchedule("Error in action configuration - schedular config is mandatory");
const base::Error kScheduleRefused("Error scheduling reset counter");
const base::Error kInvalidDevice("error while processing data - invalid device ID");
const base::Error kInvalidResult("error in condition evaluation while processing data");

// The id "line1" and the metric "running" give "/line1/running". Init keeps this path for the
// stream calls and the scheduled reset, while Run addresses the same metric by its two names.
std::string counterPath(const std::string& id, const std::string& metric) { return "/" + id + "/" + metric; }

// The firing's device and result, or the error that ends the run (warnings logged here).
struct Firing {
  std::string device;
  bool result = false;
};

// The device is checked before the result, so a firing that lacks both ends with the device error.
// The caller passes in the device warning because the two counters word it differently; the result
// warning is the same for both.
base::Result<Firing> readFiring(dcParameters& params, const std::function<void()>& warnDevice) {
  auto target = params.GetContextKey(kKeyTargetID);
  if (!target || !target->IsString() || target->AsString().empty()) {
    warnDevice();
    return base::Fail(kInvalidDevice);
  }
  auto result = params.GetContextKey(kKeyCurrentResult);
  if (!result || !result->IsBool()) {
    rlog::Warning(kProcessKey, "Error in condition evaluation while processing data");
    return base::Fail(kInvalidResult);
  }
  return Firing{target->AsString(), result->AsBool()};
}

// The counters' metrics live in the data cache the action was made with.
void resetStream(types::MetricReadWriter* cache, const std::string& path) {
  // Without a cache this does nothing, and the caller's Reset still succeeds.
  if (cache != nullptr) cache->ResetDataStream(path);
}

void deleteStream(types::MetricReadWriter* cache, const std::string& path) {
  if (cache != nullptr) cache->DelDataStream(path);
}

}  // namespace

// A missing cache, a missing metric and a value that is not a double all read as 0, so counting
// starts from 0. An integer 5 in the cache would also read as 0.
double ReadCount(types::MetricReadWriter* cache, std::string_view node, std::string_view metric) {
  if (cache == nullptr) return 0;
  auto m = cache->ReadMetric(node, metric);
  if (!m) return 0;
  const double* f = std::get_if<double>(&m->Data());
  return f != nullptr ? *f : 0;
}

// ---- Node counter ----

base::Status CountNodes::Init(std::string_view options, ActionCacheEntry&) {
  auto st = DecodeOptions(options, [this](platform::json::Binder& b) {
    b.Field("id", &options_.id).Field("metricName", &options_.metricName);
  });
  if (!st) return base::Fail(kCountersOptionsError);
  // Checked before the path is built, so after a successful Init neither part of path_ is empty.
  if (options_.id.empty() || options_.metricName.empty()) return base::Fail(kCountersMandatory);
  path_ = counterPath(options_.id, options_.metricName);
  return base::Ok();
}

base::Status CountNodes::Run(std::string_view trig_id, ActionCacheEntry&, dcParameters& params) {
  rlog::Trace(2, kNodesKey, "Called function");
  auto firing = readFiring(params, [this] {
    rlog::Warning(kProcessKey, "Error while processing data for Count Node action with metric name {}:{}- invalid device ID",
                  options_.id, options_.metricName);
  });
  if (!firing) return std::unexpected(firing.error());
  const std::string& d = firing->device;

  // Rule workers may run this object at the same time. The lock makes the membership test and the
  // move between the two sets one step, so two firings of one device cannot both count it.
  std::lock_guard lock(mu_);
  double count = ReadCount(deps_.cache, options_.id, options_.metricName);
  if (firing->result) {
    // Only a change of state moves the count. With 2 in the cache, a true result for a new device
    // sends 3, and a repeated true for that device sends nothing.
    if (counted_.contains(d)) return base::Ok();
    uncounted_.erase(d);
    counted_.insert(d);
    count += 1;
  } else {
    // A device that was not counted has nothing to take back: its false result is only remembered.
    // A counted device goes on to the subtraction, so 3 in the cache becomes 2.
    if (!counted_.contains(d)) {
      uncounted_.insert(d);
      return base::Ok();
    }
    counted_.erase(d);
    uncounted_.insert(d);
    count -= 1;
  }
  // The cached count can read as 0 while the device is still in counted_, which gives -1. That
  // value is not sent, but the sets have already changed, so the device is uncounted from here on.
  if (count < 0) return base::Ok();
  SendDataResult(deps_, {options_.id, options_.metricName, base::Value(count), true, kNodesKey, RuleName(trig_id)});
  return base::Ok();
}

base::Status CountNodes::Reset() {
  {
    // The sets have to be emptied along with the stream: a device left in counted_ would return
    // early in Run and be missing from the new count. The lock is released before the cache is
    // called.
    std::lock_guard lock(mu_);
    counted_.clear();
    uncounted_.clear();
  }
  resetStream(deps_.cache, path_);
  return base::Ok();
}

base::Status CountNodes::Delete() {
  deleteStream(deps_.cache, path_);
  return base::Ok();
}

// ---- Event counter ----

base::Status CountEvents::Init(std::string_view options, ActionCacheEntry&) {
  auto st = DecodeOptions(options, [this](platform::json::Binder& b) {
    b.Field("id", &options_.id).Field("metricName", &options_.metricName);
    b.Object("resetConfig", [this](platform::json::Binder& o) {
      // Set inside the object's callback, so the check below can tell a missing schedule from one
      // whose fields hold their default values.
      options_.hasResetConfig = true;
      BindSchedule(o, &options_.resetConfig);
    });
  });
  if (!st) return base::Fail(kCountersOptionsError);
  if (options_.id.empty() || options_.metricName.empty()) return base::Fail(kCountersMandatory);
  if (!options_.hasResetConfig) return base::Fail(kNoSchedule);
  path_ = counterPath(options_.id, options_.metricName);
  return base::Ok();
}

base::Status CountEvents::Run(std::string_view trig_id, ActionCacheEntry&, dcParameters& params) {
  rlog::Trace(2, kEventsKey, "Called function");
  auto firing = readFiring(params, [] { rlog::Warning(kProcessKey, "Error while processing data - invalid device ID"); });
  if (!firing) return std::unexpected(firing.error());

  std::lock_guard lock(mu_);
  const double count = ReadCount(deps_.cache, options_.id, options_.metricName);
  // Each true result adds one, whichever device it came from: with 4 in the cache the message
  // carries 5. The device is needed only to pass readFiring.
  if (!firing->result) return base::Ok();
  SendDataResult(deps_, {options_.id, options_.metricName, base::Value(count + 1), true, kEventsKey, RuleName(trig_id)});
  return base::Ok();
}

base::Status CountEvents::Reset() {
  resetStream(deps_.cache, path_);
  return base::Ok();
}

base::Status CountEvents::Delete() {
  deleteStream(deps_.cache, path_);
  return base::Ok();
}

base::Status CountEvents::Start() {
  // The job has a mutex of its own, so Start and Stop do not wait for a Run that holds mu_.
  std::lock_guard lock(jobMu_);
  // A Start without a Stop in between keeps one job.
  scheduler::UnRegisterTask(std::exchange(job_, nullptr));
  // The job captures copies of the path and the cache pointer instead of this, so its callback
  // does not touch the action object. The cache itself must outlive the job.
  const std::string path = path_;
  job_ = scheduler::RegisterTaskWithParams(
      options_.resetConfig,
      [path, cache = deps_.cache] {
        // Written as a double, the type ReadCount looks for.
        if (cache != nullptr) cache->Set(path, 0.0);
      },
      "reset counter " + path);
  if (job_ == nullptr) return base::Fail(kScheduleRefused);
  return base::Ok();
}

base::Status CountEvents::Stop() {
  std::lock_guard lock(jobMu_);
  scheduler::UnRegisterTask(std::exchange(job_, nullptr));
  return base::Ok();
}

}  // namespace vaxo::rulesengine::actions
