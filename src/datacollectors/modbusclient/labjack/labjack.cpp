/*
 * Fills the polling collector's template with the LabJack parts: how options are read, written and
 * checked, how an engine is made, and what is logged when scheduling fails or a job is removed.
 * New makes a collector whose base class calls these functions through kLabJack.
 */
#include "datacollectors/modbusclient/labjack/labjack.h"

#include <fmt/format.h>

#include "rlog/rlog.h"

namespace vaxo::datacollectors::modbusclient::labjack {

namespace {

Result<std::shared_ptr<internal::LabJackClient>> makeEngine(const platform::chan::Context* ctx,
                                                           std::string_view dc_name, std::string_view options,
                                                           const CollectorDeps& deps) {
  // The engine gets the publisher for its readings and the cache for its write operations; the
  // live-data queue stays with the collector.
  return internal::NewLabJackClientAction(ctx, dc_name, options, {deps.publisher, deps.cache});
}

// The LabJack collector logs its scheduling failure as an error too.
void schedulingFailed(std::string_view signature, const std::string& dc_name,
                      const internal::LabJackClientConfig& c) {
  const std::string text = fmt::format("Failed to schedule labjack collector {}", dc_name);
  rlog::Error("labjack.run", "{}", text);
  counters::WriteLog(signature, counters::kSeverity, text, c.Debug, c.SaveToDisk);
}

// Runs on the stop of a started collector even when the scheduler had refused its job, because
// stopScheduleCmd calls it before looking at job_.
void removingJob(const std::string& name) {
  rlog::Trace(7, "labjackclient.StopScheduleCmd", "Removing the poll job of collector {}", name);
}

// ValidateConfig traces under the tag of UpdateConfig.
const poller::Kind<internal::LabJackClientConfig, internal::LabJackClient> kLabJack{
    "labjackclient", "labjackclient.UpdateConfig", internal::BindLabJackConfig, internal::WriteLabJackConfig,
    internal::LabJackConfigJSON, internal::LabJackLoadConfig, makeEngine, schedulingFailed, removingJob};

}  // namespace

// The base class keeps a reference to kLabJack, not a copy, so the kind must outlive the
// collectors; its static lifetime ensures that.
LabjackClient::LabjackClient(const CollectorDeps& deps) : PollingCollector(kLabJack, deps), live_(deps.live) {}

CollectorPtr New(const CollectorDeps& deps) { return std::make_shared<LabjackClient>(deps); }

}  // namespace vaxo::datacollectors::modbusclient::labjack
