// The Modbus collector (type 14, "modbusclient", "Modbus Client"): polls one Modbus TCP or RTU device on
// a schedule and publishes the values it reads as readings of the options' node.
//
// Controller JSON: {"status", "dcName", "options": <ModbusClientConfig, internal/config.h>}. The collector
// object is the polling collector of poller.h with the Modbus options and engine (internal/engine.h).
//
// Thread safety: as every Collector. Lock order: the object's lock, then the scheduler's.
#pragma once

#include <memory>

#include "datacollectors/collector.h"
#include "datacollectors/typelist.h"
#include "datacollectors/modbusclient/internal/config.h"
#include "datacollectors/modbusclient/internal/engine.h"
#include "datacollectors/modbusclient/poller/poller.h"

namespace vaxo::datacollectors::modbusclient::modbus {

class ModbusClient final : public poller::PollingCollector<internal::ModbusClientConfig, internal::ModbusClient> {
 public:
  explicit ModbusClient(const CollectorDeps& deps = {});

 protected:
  std::shared_ptr<CollectorBase> NewSame() const override { return std::make_shared<ModbusClient>(Deps()); }
};

// The maker of type 14 for NewCollector.
CollectorPtr New(const CollectorDeps& deps);

// The description of its type for the server's type list (typelist.h).
TypeDescription Description();

}  // namespace vaxo::datacollectors::modbusclient::modbus
