// The Modbus collector (type 14, "modbusclient", "Modbus Client"): polls one Modbus TCP or RTU device on
// a schedule and publishes the values it reads as readings of the options' node.
//
// Controller JSON: {"status", "dcName", "options": <ModbusClientConfig, internal/config.h>}. The options
// read back are the ones the user stored (defaults live only in the engine's copy).
//
// UpdateConfig builds a new polling engine (internal/engine.h) from the options and creates the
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
#include "datacollectors/modbusclient/internal/config.h"
#include "datacollectors/modbusclient/internal/engine.h"
#include "scheduler/scheduler.h"

namespace vaxo::datacollectors::modbusclient::modbus {

class ModbusClient final : public CollectorBase {
 public:
  ModbusClient() = default;
  ~ModbusClient() override;

  // Reads the JSON over the object and builds a new engine. Errors: "Invalid configuration provided"
  // (not JSON, a value of the wrong kind, a null controller or options), or that text, ": " and the
  // configuration check's message (the collector then has no engine and polls nothing).
  base::Status UpdateConfig(const std::string& id, const std::string& json) override;
  // Checks the candidate's options read over a copy of this collector's; the collector is not changed.
  // A refusal is written to the collector's memory log, counted (ErrorInvalidConfiguration) and returned
  // as "Invalid configuration provided: <message>".
  base::Status ValidateConfig(const std::string& json) override;
  // LoadConfig of the options JSON; its error unchanged.
  base::Status VerifyConfig(const std::string& id, const std::string& options_json);

  // For tests: whether a poll job is registered, and the current engine (null when none).
  bool HasJob() const;
  std::shared_ptr<internal::ModbusClient> Engine() const;

 protected:
  std::shared_ptr<CollectorBase> NewSame() const override { return std::make_shared<ModbusClient>(); }
  void ResetController() override;
  base::Status StartController() override;
  base::Status StopController() override;
  void BindController(platform::json::Binder& b) override;
  void WriteController(platform::json::Writer& w) const override;

 private:
  // Under the exclusive lock.
  void startScheduleCmd();
  void stopScheduleCmd();

  internal::ModbusClientConfig options_;             // guarded by mu_
  std::shared_ptr<internal::ModbusClient> engine_;   // guarded by mu_
  scheduler::JobPtr job_;                            // guarded by mu_
  std::string signature_;                            // guarded by mu_
  bool started_ = false;                             // the controller's State; guarded by mu_
};

// The maker of type 14 for NewCollector.
CollectorPtr New();

}  // namespace vaxo::datacollectors::modbusclient::modbus
