// The LabJack collector (type 15, "labjackclient", "Labjack Client"): polls one LabJack device (T4, T7,
// T8 or DIGIT) over Modbus TCP on a schedule and publishes the values it reads as readings of the
// options' node. It keeps the data cache's live-data queue from Init on and never reads it.
//
// Controller JSON: {"status", "dcName", "options": <LabJackClientConfig, internal/labjack_config.h>}. The options
// read back are the ones the user stored (defaults live only in the engine's copy).
//
// UpdateConfig builds a new polling engine (internal/labjack_engine.h) from the options and creates the
// collector's nine error counters under "Data Collectors/<name>" (counters.h). Start registers one
// scheduler job that calls the engine's Execute at every tick; Stop removes it and waits a second. A
// running collector keeps the engine its job was registered with until it is stopped; an engine that
// neither the collector nor a job holds any more ends its worker.
//
// Thread safety: as every Collector. Lock order: the object's lock, then the scheduler's.
#pragma once

#include <memory>
#include <string>

#include "datacollectors/collector.h"
#include "datacache/datacache.h"
#include "datacollectors/modbusclient/internal/labjack_config.h"
#include "datacollectors/modbusclient/internal/labjack_engine.h"
#include "scheduler/scheduler.h"

namespace vaxo::datacollectors::modbusclient::labjack {

class LabjackClient final : public CollectorBase {
 public:
  LabjackClient() = default;
  ~LabjackClient() override;

  // Reads the JSON over the object and builds a new engine. Errors: "Invalid configuration provided"
  // (not JSON, a value of the wrong kind, a null controller or options), or that text, ": " and the
  // configuration check's message (the collector then has no engine and polls nothing).
  base::Status UpdateConfig(const std::string& id, const std::string& json) override;
  // Checks the candidate's options read over a copy of this collector's; the collector is not changed.
  // A refusal is written to the collector's memory log, counted (ErrorInvalidConfiguration) and returned
  // as "Invalid configuration provided: <message>".
  base::Status ValidateConfig(const std::string& json) override;
  // LabJackLoadConfig of the options JSON; its error unchanged.
  base::Status VerifyConfig(const std::string& id, const std::string& options_json);

  // For tests: whether a poll job is registered, and the current engine (null when none).
  bool HasJob() const;
  std::shared_ptr<internal::LabJackClient> Engine() const;

 protected:
  std::shared_ptr<CollectorBase> NewSame() const override { return std::make_shared<LabjackClient>(); }
  void ResetController() override;
  base::Status StartController() override;
  base::Status StopController() override;
  void BindController(platform::json::Binder& b) override;
  void WriteController(platform::json::Writer& w) const override;

 private:
  // Under the exclusive lock.
  void startScheduleCmd();
  void stopScheduleCmd();

  internal::LabJackClientConfig options_;            // guarded by mu_
  std::shared_ptr<internal::LabJackClient> engine_;   // guarded by mu_
  scheduler::JobPtr job_;                            // guarded by mu_
  std::string signature_;                            // guarded by mu_
  std::shared_ptr<datacache::EventQueue> live_;      // kept from Init, never read
  bool started_ = false;                             // the controller's State; guarded by mu_
};

// The maker of type 15 for NewCollector.
CollectorPtr New();

}  // namespace vaxo::datacollectors::modbusclient::labjack
