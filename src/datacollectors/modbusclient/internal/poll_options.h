// What the Modbus and LabJack collectors' configuration records (config.h, labjack_config.h) share: the
// members both end with (the node the values are published for, the schedule and the poll's switches),
// read and written alike, and the writing of a record's end ("operations" and those members) and of a whole
// record as compact JSON.
//
//   ..., "nodeID": "plc1", "schedulerType": 1, "at": "", "duration": 10, "unit": 1,
//   "interOperationDelay": 100, "debug": false, "saveToDisk": false, "skipErroredOperations": false}
//
// Records are plain values; the functions are pure, safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/writer.h"

namespace vaxo::platform::json {
class Binder;
}  // namespace vaxo::platform::json

namespace vaxo::datacollectors::modbusclient::internal {

struct PollOptions {
  std::string NodeID;                  // "nodeID"
  int64_t SchedulerType = 0;           // "schedulerType": 4 daily, else interval
  std::string At;                      // "at"
  int64_t Duration = 0;                // "duration"
  int64_t Unit = 0;                    // "unit"
  int64_t InterOperationDelay = 0;     // "interOperationDelay", milliseconds
  bool Debug = false;                  // "debug"
  bool SaveToDisk = false;             // "saveToDisk"
  bool SkipErroredOperations = false;  // "skipErroredOperations"
};

// Reads the members present in the binder's object over `c`.
void BindPollOptions(platform::json::Binder& b, PollOptions* c);
// Writes the members, in the order of the struct, into the object that `w` has open.
void WritePollOptionsMembers(platform::json::Writer& w, const PollOptions& c);

// Ends the record that `w` has open: "operations", each written by `write_op`, then the members of `c`.
template <class Op>
void WriteOperationsAndClose(platform::json::Writer& w, const std::vector<Op>& ops,
                             void (*write_op)(platform::json::Writer&, const Op&), const PollOptions& c) {
  w.Key("operations").BeginArray();
  for (const Op& op : ops) write_op(w, op);
  w.EndArray();
  WritePollOptionsMembers(w, c);
  w.EndObject();
}

// A record as compact JSON, written by `write`.
template <class Config>
std::string RecordJSON(const Config& c, void (*write)(platform::json::Writer&, const Config&)) {
  std::string out;
  platform::json::Writer w(&out);
  write(w, c);
  (void)w.Finish();
  return out;
}

}  // namespace vaxo::datacollectors::modbusclient::internal
