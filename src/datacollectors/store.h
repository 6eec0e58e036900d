// The stored collector records: one DataCollectorRec per collector in the database node
// "datacollectors" (MessagePack codec, bucket "DataCollectorRec"; the transform records share the node in
// a bucket of their own). Records are keyed by id, and ids sort by creation time, so reading all records
// gives them in creation order. Name and type have no index: a lookup by either reads the records.
//
// The manager (manager.h) is the only writer; its store operations are declared there.
#pragma once

#include <string>

#include "platform/kvdb/kvdb.h"

namespace vaxo::datacollectors {

struct DataCollectorRec {
  std::string ID;     // the collector's id; the record's key
  std::string Name;   // unique among collectors (the manager checks)
  int Type = 0;       // collector type number
  bool IsEnable = false;  // started at start-up when true
  std::string Config;  // the collector's JSON text

  static const platform::kvdb::Schema<DataCollectorRec>& RecordSchema();
  bool operator==(const DataCollectorRec&) const = default;
};

// The node name and its codec.
inline constexpr std::string_view kStoreNode = "datacollectors";

}  // namespace vaxo::datacollectors
