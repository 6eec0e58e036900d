// Kinds 11 and 12: the Modbus and LabJack actions.
#include "rulesengine/actions/devices.h"

#include "rlog/rlog.h"
#include "rulesengine/rulesengine.h"
#include "rulesengine/store.h"

namespace vaxo::rulesengine::actions {

namespace chan = platform::chan;

namespace {

// Run steps shared by both kinds: the missing write values, the condition paths, the rule's name.
struct Prepared {
  // Condition paths that the engine refuses to read back, since such a read could fire the rule
  // again. Empty for a scheduled rule and when there is no store.
  std::vector<std::string> features;
  std::string trigName;
};

// Adds to params in place, so the callers must copy the context after this call, not before it.
Prepared prepare(std::string_view trig_id, const std::string& node, const std::vector<std::string>& writes,
                 dcParameters& params) {
  for (const auto& name : writes) {
    // A key that is present wins even if its value is null; only an absent one is looked up.
    if (params.GetContextKey(name)) continue;
    auto found = params.GetValue("/" + node + "/" + name);
    // For node "plc1" and the write "mode", the value of "/plc1/mode" is stored as "mode". A
    // metric that is not found is stored as null, so afterwards every write name has an entry.
    params.SetContext(name, found.found ? found.value : base::Value());
  }
  Prepared p;
  if (auto store = Store()) {
    if (!store->isScheduledTrigger(trig_id)) p.features = store->getFeaturesForTrigger(trig_id);
    p.trigName = store->getTrigNameFromID(trig_id);
  }
  return p;
}

// The run's context: done when the rules engine stops the worker running this action.
chan::Context runContext(const chan::Context& ctx) { return chan::Context::WithStopToken(ctx, ActionStopToken()); }

void publish(Queues* queues, const std::string& node, const modbusclient::ResultTable& results) {
  // A run that read nothing, such as one with writes only, sends no message.
  if (results.empty()) return;
  HandOffData(queues, NewDeviceResultMsg(node, results));
}

}  // namespace

msg::MsgPtr NewDeviceResultMsg(const std::string& node, const modbusclient::ResultTable& results) {
  msg::MsgPtr m = msg::GetMsg();
  m->Opcode = msg::kOpData;
  m->SrcID = msg::kSrcRuleAction;
  m->DstID = msg::kDstDataPath;
  // Taken before the results are added, which is why it is 0. Below the loop it would become the
  // number of results.
  m->SetCtx(msg::kCtxLength, base::Value(static_cast<int64_t>(m->DataMap.size())));
  m->SetCtx(msg::kCtxIsValidRespCh, base::Value(false));
  m->SetCtx(msg::kCtxDataCollectorName, base::Value(kInternalCollector));
  m->SetCtx(msg::kCtxTimestamp, base::Value(base::Time::Now().UTC()));
  m->SetCtx(msg::kCtxDeviceID, base::Value(node));
  m->SetCtx(msg::kCtxIsUpdateDataToCache, base::Value(true));
  for (const auto& [name, value] : results) m->DataMap[name] = base::Value(value);
  return m;
}

base::Status ModbusClient::Init(std::string_view options, ActionCacheEntry&) {
  // Set before its address goes to the factory. It is a member, so the address stays good as long
  // as this object stays in place, and each run derives its own context from it.
  ctx_ = chan::Context::Background();
  auto client = modbusclient::NewModbusClientAction(&ctx_, options);
  if (!client) return std::unexpected(client.error());
  client_ = std::move(*client);
  return base::Ok();
}

base::Status ModbusClient::Run(std::string_view trig_id, ActionCacheEntry& entry, dcParameters& params) {
  const auto& config = client_->Config();
  Prepared p = prepare(trig_id, config.NodeID, client_->WriteRegisters(), params);
  // Copied after prepare so that it includes the write values filled in there. It is passed by
  // pointer and therefore has to live through ExecuteAction.
  const base::ValueMap values = params.GetContext();
  auto results = client_->ExecuteAction(runContext(ctx_), &values, p.features);
  if (!results) {
    // The cause appears in this trace line and in the returned error; the error line names only
    // the action and the rule.
    rlog::Trace(7, "modbusclient.run", "Error in performing Modbus operation: {}", results.error().Text());
    rlog::Error("modbusclient.run", "Error in executing modbus action {} for trigger {}", entry.Name, p.trigName);
    return base::Fail(base::Error::Wrap("Error in performing Modbus operation", results.error()));
  }
  publish(deps_.queues, config.NodeID, *results);
  return base::Ok();
}

base::Status LabJackClient::Init(std::string_view options, ActionCacheEntry&) {
  ctx_ = chan::Context::Background();
  auto client = modbusclient::NewLabJackClientAction(&ctx_, options);
  if (!client) return std::unexpected(client.error());
  client_ = std::move(*client);
  return base::Ok();
}

base::Status LabJackClient::Run(std::string_view trig_id, ActionCacheEntry& entry, dcParameters& params) {
  const auto& config = client_->Config();
  // The order matters as in the Modbus run: fill in the write values, copy the context, then
  // execute.
  Prepared p = prepare(trig_id, config.NodeID, client_->WriteRegisters(), params);
  const base::ValueMap values = params.GetContext();
  auto results = client_->ExecuteAction(runContext(ctx_), &values, p.features);
  if (!results) {
    rlog::Error("labjack.run", "Error in executing labjack action {} for trigger {}", entry.Name, p.trigName);
    rlog::Trace(7, "labjack.run", "Error in performing LabJack operation: {}", results.error().Text());
    return std::unexpected(results.error());
  }
  publish(deps_.queues, config.NodeID, *results);
  return base::Ok();
}

}  // namespace vaxo::rulesengine::actions
