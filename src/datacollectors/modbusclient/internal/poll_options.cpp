/*
 * Maps the shared poll options to and from JSON, with the same member names in both directions.
 */
#include "datacollectors/modbusclient/internal/poll_options.h"

#include "platform/json/bind.h"

namespace vaxo::datacollectors::modbusclient::internal {

namespace json = platform::json;

// A new option needs an entry here and in WritePollOptionsMembers under the same name, or it is
// lost when a record is written and read back.
void BindPollOptions(json::Binder& b, PollOptions* c) {
  b.Field("nodeID", &c->NodeID)
      .Field("schedulerType", &c->SchedulerType)
      .Field("at", &c->At)
      .Field("duration", &c->Duration)
      .Field("unit", &c->Unit)
      .Field("interOperationDelay", &c->InterOperationDelay)
      .Field("debug", &c->Debug)
      .Field("saveToDisk", &c->SaveToDisk)
      .Field("skipErroredOperations", &c->SkipErroredOperations);
}

// Opens and closes no object itself, so the caller must have one open; WriteOperationsAndClose
// calls it just before ending the record.
void WritePollOptionsMembers(json::Writer& w, const PollOptions& c) {
  w.Member("nodeID", c.NodeID)
      .Member("schedulerType", c.SchedulerType)
      .Member("at", c.At)
      .Member("duration", c.Duration)
      .Member("unit", c.Unit)
      .Member("interOperationDelay", c.InterOperationDelay)
      .Member("debug", c.Debug)
      .Member("saveToDisk", c.SaveToDisk)
      .Member("skipErroredOperations", c.SkipErroredOperations);
}

}  // namespace vaxo::datacollectors::modbusclient::internal
