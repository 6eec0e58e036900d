// The LabJack collector (type 15, "labjackclient", "Labjack Client"): polls one LabJack device (T4, T7,
// T8 or DIGIT) over Modbus TCP on a schedule and publishes the values it reads as readings of the
// options' node. It keeps the data cache's live-data queue from Init on and never reads it.
//
// Controller JSON: {"status", "dcName", "options": <LabJackClientConfig, internal/labjack_config.h>}. The
// collector object is the polling collector of poller.h with the LabJack options and engine
// (internal/labjack_engine.h); it traces under "labjackclient" and the operation.
//
// Thread safety: as every Collector. Lock order: the object's lock, then the scheduler's.
#pragma once

#include <memory>

#include "datacache/events.h"
#include "datacollectors/collector.h"
#include "datacollectors/typelist.h"
#include "datacollectors/modbusclient/internal/labjack_config.h"
#include "datacollectors/modbusclient/internal/labjack_engine.h"
#include "datacollectors/modbusclient/poller/poller.h"

namespace vaxo::datacollectors::modbusclient::labjack {

class LabjackClient final
    : public poller::PollingCollector<internal::LabJackClientConfig, internal::LabJackClient> {
 public:
  explicit LabjackClient(const CollectorDeps& deps = {});

 protected:
  std::shared_ptr<CollectorBase> NewSame() const override { return std::make_shared<LabjackClient>(Deps()); }

 private:
  const std::shared_ptr<datacache::EventQueue> live_;  // the data cache's live-data queue, kept, never read
};

// The maker of type 15 for NewCollector.
CollectorPtr New(const CollectorDeps& deps);

// The description of its type for the server's type list (typelist.h).
TypeDescription Description();

}  // namespace vaxo::datacollectors::modbusclient::labjack
