// Kinds 11 and 12: the Modbus and LabJack actions. When their rule fires they write to and read from a
// field device (rulesengine/modbusclient) and hand the values read on as one reading of the configured
// node: a data message through the hand-off task of the Queues they were made with (ActionDeps) to the
// rules engine's input queue, marked for the engine to cache after it has
// evaluated it.
//
// Before a run, every write's value that the firing's context lacks is looked up as the configured
// node's metric (context, else the data cache) and added to the context under its bare name. A rule
// fired by its schedule has no condition paths, so no read is refused as a loop.
//
// A run waits on the device for its pauses and replies; the pauses and the connection attempt end when
// the rules engine stops (ActionStopToken), and the run then fails.
//
// Thread safety: the engine is read-only after Init, so one object may run in several rule workers at
// once, each run on its own connection.
#pragma once

#include <memory>

#include "platform/chan/context.h"
#include "rulesengine/action_frame.h"
#include "rulesengine/actions/kinds.h"
#include "rulesengine/modbusclient/modbusclient.h"

namespace vaxo::rulesengine::actions {

class ModbusClient final : public ActionFrame {
 public:
  explicit ModbusClient(const ActionDeps& deps) : deps_(deps) {}
  // Builds the engine from the options; its error is Init's.
  base::Status Init(std::string_view options, ActionCacheEntry& entry) override;
  // On failure logs "Error in executing modbus action <name> for trigger <rule>" ("modbusclient.run")
  // and returns "Error in performing Modbus operation: <cause>"; nothing is published.
  base::Status Run(std::string_view trig_id, ActionCacheEntry& entry, dcParameters& params) override;

 private:
  ActionDeps deps_;
  platform::chan::Context ctx_;
  std::shared_ptr<const modbusclient::ModbusClient> client_;
};

class LabJackClient final : public ActionFrame {
 public:
  explicit LabJackClient(const ActionDeps& deps) : deps_(deps) {}
  base::Status Init(std::string_view options, ActionCacheEntry& entry) override;
  // On failure logs "Error in executing labjack action <name> for trigger <rule>" ("labjack.run") and
  // returns the engine's error unchanged; nothing is published.
  base::Status Run(std::string_view trig_id, ActionCacheEntry& entry, dcParameters& params) override;

 private:
  ActionDeps deps_;
  platform::chan::Context ctx_;
  std::shared_ptr<const modbusclient::LabJackClient> client_;
};

// The data message of a run's results: data of `node` from the rule actions to the data path, context
// Length 0, IsValidRespCh false, DataCollectorName "internal", Timestamp now in UTC, DeviceID `node`,
// IsUpdateDataToCache true. The caller owns it.
msg::MsgPtr NewDeviceResultMsg(const std::string& node, const modbusclient::ResultTable& results);

}  // namespace vaxo::rulesengine::actions
