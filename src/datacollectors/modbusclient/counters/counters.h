// The error counters and diagnostic lines of the polling collectors (Modbus and LabJack): nine named
// counters per collector in the memory logger, under the collector's signature ("Data Collectors/<name>"),
// and one diagnostic record per event while the collector's debug option is on.
//
// Thread safety: as the memory logger's functions, safe from any thread.
#pragma once

#include <array>
#include <string_view>

namespace vaxo::datacollectors::modbusclient::counters {

// Counter names, in creation order (their ids are 1 to 9).
inline constexpr std::string_view ErrorStartingModbus = "ErrorStartingModbus";
inline constexpr std::string_view ErrorInvalidModbusType = "ErrorInvalidModbusType";
inline constexpr std::string_view ErrorInvalidValueType = "ErrorInvalidValueType";
inline constexpr std::string_view ErrorReadingModbusRegister = "ErrorReadingModbusRegister";
inline constexpr std::string_view ErrorExprModbusWriteRegister = "ErrorExprModbusWriteRegister";
inline constexpr std::string_view ErrorWritingModbusRegister = "ErrorWritingModbusRegister";
inline constexpr std::string_view ErrorExprModbusReadRegister = "ErrorExprModbusReadRegister";
inline constexpr std::string_view ErrorInvalidConfiguration = "ErrorInvalidConfiguration";
inline constexpr std::string_view ErrorScheduling = "ErrorScheduling";

// The severity every polling collector writes its records with ("DEBUG").
inline constexpr int kSeverity = -4;

// Creates the nine counters under `signature`; counters that exist keep their values.
void Init(std::string_view signature);

// With `debug` set, writes `text` as one record (the text as it is, never used as a format) under
// `signature`, also to the signature's debug file when `save_to_disk` is set. Nothing without `debug`.
void WriteLog(std::string_view signature, int severity, std::string_view text, bool debug, bool save_to_disk);

// Adds one to a counter of `signature`; nothing when it has no such counter.
void Incr(std::string_view signature, std::string_view name);

}  // namespace vaxo::datacollectors::modbusclient::counters
