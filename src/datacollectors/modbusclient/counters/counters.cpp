/*
 * Gives a collector's signature its fixed set of error counters and forwards counts and debug
 * records to the memory logger. It keeps no state of its own, so Init has to run for a signature
 * before Incr on that signature can count anything.
 */
#include "datacollectors/modbusclient/counters/counters.h"

#include <string>
#include <utility>

#include "memlogger/memlogger.h"
#include "platform/base/time.h"

namespace vaxo::datacollectors::modbusclient::counters {

namespace {

// Row order sets the counter ids, since Init creates them from top to bottom: ErrorScheduling, in
// the ninth row, gets id 9. Keep the array size equal to the number of rows, because a larger size
// still compiles and adds entries with empty names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kCounters = {{
    {ErrorStartingModbus, "Error while starting Modbus Client."},
    {ErrorInvalidModbusType, "Invalid protocol provided for the Modbus operation."},
    {ErrorInvalidValueType, "Invalid data type provided for the Modbus operation"},
    {ErrorReadingModbusRegister, "Error while reading Modbus register"},
    {ErrorExprModbusWriteRegister, "Error while executing expression for Modbus write operation"},
    {ErrorWritingModbusRegister, "Error while writing Modbus register"},
    {ErrorExprModbusReadRegister, "Error while executing expression for Modbus read operation"},
    {ErrorInvalidConfiguration, "Error Invalid configuration provided"},
    {ErrorScheduling, "Error while scheduling"},
}};

}  // namespace

void Init(std::string_view signature) {
  for (const auto& [name, title] : kCounters) memlogger::NewCounter(signature, name, title);
}

void WriteLog(std::string_view signature, int severity, std::string_view text, bool debug, bool save_to_disk) {
  // Returning first spares calls with debug off the clock read and the string copy.
  if (!debug) return;
  memlogger::WriteRecord(signature, platform::base::Time::Now(), severity, std::string(text), save_to_disk);
}

void Incr(std::string_view signature, std::string_view name) { memlogger::IncrCounter(signature, name); }

}  // namespace vaxo::datacollectors::modbusclient::counters
