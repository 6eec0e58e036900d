/*
 * Tells the first error of a statistic from its repeats in two lookups: caller tag to statistic
 * name in the tag table, then name to counter in the current Stats. One Registry object holds both
 * behind a reader-writer lock. Counting takes the shared side, since the counters have their own
 * mutex; swapping the set or tying tags takes the exclusive side. Before the first
 * registerStaticStats the table and the set start out empty, so a static tag is untied until then.
 */
#include "stats/registry.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace vaxo::stats {
namespace {

// The views point at string literals, which live as long as the program; Stats::Reg makes its own
// copies.
struct StaticStat {
  std::string_view name;
  std::string_view dispName;
  std::string_view desc;
};

// Registered in this order at every start.
constexpr StaticStat kStaticStats[] = {
    {"ErrTCPCSVDataFormatMismatch", "TCPCSVDataFormatMismatchErrors",
     "TCPCSV Data Collector errors due to mismatch between data and decoder specification"},
    {"ErrSerialDataFormatMismatch", "SerialDataFormatMismatchErrors",
     "Serial Data Collector errors due to mismatch between data and decoder specification"},
    {"ErrHTTPDataRequestFormat", "HTTPDataRequestErrors", "HTTP data request errors due to missing fields or format"},
    {"ErrRulesEngineActionConfig", "RulesEngineActionConfigErrors",
     "Rules Engine errors due to misconfigured actions for rule(s)"},
    {"ErrRulesEngineActionProcessing", "RulesEngineActionProcessingErrors",
     "Action processing error, earlier Action still in progress"},
    {"ErrRulesEngineDataProcessing", "RulesEngineDataProcessingErrors", "Rules Engine errors while processing data"},
    {"ErrTCPCSVMaxRecord", "TCPCSVMaxRecordWithoutDelimiter", "Maximum record size exceeded without delimeter"},
    {"ErrSerialMaxRecord", "SerialMaxRecordWithoutDelimiter", "Maximum record size exceeded without delimeter"},
    {"ErrDataStorageWrite", "DataStorageWriteErrors", "Errors while writing metric to data storage"},
    {"ErrCustomExecuteCommand", "CustomCommandExecuteErrors", "Errors while executing command"},
    {"ErrCustomDataFormat", "CustomCommandDataErrors", "Errors while processing data from custom commands"},
    {"ErrCustomDaemonRunning", "CustomDaemonRunningErrors", "Error checking running daemon"},
    {"ErrMQTTDataRequestFormat", "MQTTDataRequestErrors", "MQTT data request errors due to missing fields or format"},
    {"ErrCodec", "CodecErrors", "Error while executing javascript codec"},
    {"ErrNodeREDResponse", "NodeREDResponeErrors", "Error in response from the NodeRED decoder response"},
    {"ErrModbusClient", "ModbusClientErrors", "Error in executing Modbus client action"},
    {"ErrLabjackClient", "LabJackClientErrors", "Error in executing Labjack client action"},
    {"ErrTransform", "TransformExecutionErrors", "Error in executing transforms"},
    {"ErrExecutingReport", "ReportErrors", "Errors occurred while executing report"},
    {"ErrDataProcessing", "DataProcessingErrors",
     "Errors occurred while processing device data (expressions, validation, etc.)"},
};

// The tags that subsystems pass when logging errors that repeat; compared byte for byte.
constexpr std::pair<std::string_view, std::string_view> kStaticTags[] = {
    {"tcpcsv.processData", "ErrTCPCSVDataFormatMismatch"},
    {"SERIAL.processData", "ErrSerialDataFormatMismatch"},
    {"dapi.SendDataTR", "ErrHTTPDataRequestFormat"},
    {"dapi.SendData", "ErrHTTPDataRequestFormat"},
    {"dapi.SendDataV2", "ErrHTTPDataRequestFormat"},
    {"rulesengine.processData", "ErrRulesEngineDataProcessing"},
    {"rulesengine.processActions", "ErrRulesEngineActionConfig"},
    {"rulesengine.processActions.action", "ErrRulesEngineActionProcessing"},
    {"tcpcsv.MaxRecordSize", "ErrTCPCSVMaxRecord"},
    {"serial.MaxRecordSize", "ErrSerialMaxRecord"},
    {"datalogger.Write", "ErrDataStorageWrite"},
    {"custom.command.ExecuteCommand", "ErrCustomExecuteCommand"},
    {"custom.commands.processData", "ErrCustomDataFormat"},
    {"command.MonitorDaemon", "ErrCustomDaemonRunning"},
    {"mqtt.publish", "ErrMQTTDataRequestFormat"},
    {"datacache.publish", "ErrDataProcessing"},
    {"codec.execute", "ErrCodec"},
    {"processor.Process", "ErrDataProcessing"},
    {"nodered.data", "ErrNodeREDResponse"},
    {"labjack.run", "ErrLabjackClient"},
    {"modbusclient.run", "ErrModbusClient"},
    {"transforms.execute", "ErrTransform"},
    {"reports.Execute", "ErrExecutingReport"},
};

// `mu` guards the table and the pointer, not the counters behind the pointer. The transparent
// std::less<> lets a string_view be looked up without building a string, and `stats` starts as an
// empty set so that it is never null.
struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::string, std::less<>> tags;  // caller tag -> statistic name
  std::shared_ptr<Stats> stats = std::make_shared<Stats>();
};

// A function-local static is built on first use, by one thread only, so a call made during static
// initialization also finds a finished object.
Registry& registry() {
  static Registry r;
  return r;
}

// Made before main, so that it is destroyed after every object made while the program runs: a thread
// that counts an error while its owner stops it at exit still finds the registry.
[[maybe_unused]] const bool kRegistryMade = (registry(), true);

}  // namespace

// The new set is filled before the lock is taken, so other threads see either the old set or the
// complete new one, and counting is not held up meanwhile. The old set lives on while a caller of
// CurrentStats holds it. insert_or_assign also returns a static tag to its own statistic if
// RegisterStat had tied it to another.
void registerStaticStats() {
  auto fresh = std::make_shared<Stats>();
  for (const auto& s : kStaticStats) fresh->Reg(s.name, s.dispName, s.desc);
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  r.stats = std::move(fresh);
  for (const auto& [tag, name] : kStaticTags) r.tags.insert_or_assign(std::string(tag), std::string(name));
}

// Get gives 0 for a missing counter as well as for an idle one, so one test covers both cases.
// With ErrCodec at 1 the call returns early and a new tag stays untied; at 0 the counter is
// replaced and the tag tied. The exclusive lock spans the test and the replacement, so IncStat and
// CountOccurrence cannot add a count in between that Reg would wipe out.
void RegisterStat(std::string_view tag, std::string_view name, std::string_view dispName,
                  std::string_view desc) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  if (r.stats->Get(name) != 0) return;
  r.stats->Reg(name, dispName, desc);
  r.tags.insert_or_assign(std::string(tag), std::string(name));
}

// The shared lock is kept until Inc returns, so a restart cannot swap the set midway and the count
// lands in the current one.
void IncStat(std::string_view name) {
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  r.stats->Inc(name);
}

// The value is read before the increment: for a counter at 0 the first call sees 0, leaves 1 and
// returns kFirst; the second sees 1, leaves 2 and returns kRepeat. A tied tag whose counter is
// gone reads 0 and increments nothing, hence kFirst every time.
Occurrence CountOccurrence(std::string_view tag) {
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  auto it = r.tags.find(tag);
  if (it == r.tags.end()) return Occurrence::kUntied;
  bool first = r.stats->Get(it->second) == 0;
  r.stats->Inc(it->second);
  return first ? Occurrence::kFirst : Occurrence::kRepeat;
}

// Copying the pointer needs the lock, because registerStaticStats may assign the same shared_ptr
// from another thread.
std::shared_ptr<Stats> CurrentStats() {
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  return r.stats;
}

}  // namespace vaxo::stats
