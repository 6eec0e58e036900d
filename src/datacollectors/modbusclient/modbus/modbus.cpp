/*
 * Fills the polling collector's template with the Modbus parts: its options functions, its engine
 * maker and its report of a refused schedule. New makes a collector whose base class calls them
 * through kModbus.
 */
#include "datacollectors/modbusclient/modbus/modbus.h"

namespace vaxo::datacollectors::modbusclient::modbus {

namespace {

Result<std::shared_ptr<internal::ModbusClient>> makeEngine(const platform::chan::Context* ctx,
                                                          std::string_view dc_name, std::string_view options,
                                                          const CollectorDeps& deps) {
  return internal::NewModbusClientAction(ctx, dc_name, options, {deps.publisher, deps.cache});
}

// The Modbus collector writes its scheduling failure to the memory log only.
void schedulingFailed(std::string_view signature, const std::string&, const internal::ModbusClientConfig& c) {
  // The debug and save-to-disk settings come from the collector's stored options, not from the
  // engine, which may be null here.
  counters::WriteLog(signature, counters::kSeverity, "Error occurred while scheduling modbus client operations",
                     c.Debug, c.SaveToDisk);
}

// The last member is null, so stopScheduleCmd removes the job without a trace of it. Collectors
// refer to this object for their whole life.
const poller::Kind<internal::ModbusClientConfig, internal::ModbusClient> kModbus{
    "modbusclient", "modbusclient.ValidateConfig", internal::BindConfig, internal::WriteConfig, internal::ConfigJSON,
    internal::LoadConfig, makeEngine, schedulingFailed, nullptr};

}  // namespace

ModbusClient::ModbusClient(const CollectorDeps& deps) : PollingCollector(kModbus, deps) {}

CollectorPtr New(const CollectorDeps& deps) { return std::make_shared<ModbusClient>(deps); }

}  // namespace vaxo::datacollectors::modbusclient::modbus
