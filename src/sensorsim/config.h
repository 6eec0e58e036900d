// The simulator's persistent settings: one record in the database node "sensorsim" under the key 1, with
// an in-memory copy behind one reader-writer lock (the settings lock).
//
// Reads return copies; each change holds the write lock across its store operation. No function here
// calls another while holding the lock. Every function is safe from any thread; all of them need the
// process's database (db::Handle) for storing, and fail or fall back as described when it is not open.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/kvdb/schema.h"

namespace vaxo::sensorsim {

namespace base = platform::base;

struct SimulatorConfig {
  int8_t ID = 1;  // always 1
  bool Enabled = false;  // the simulator should run; read at start-up by AutoStartIfEnabled
  int64_t FrequencyNs = 1000000000;  // tick period
  std::string DeviceID = "vSensor";
  base::Time UpdatedAt;

  static const platform::kvdb::Schema<SimulatorConfig>& RecordSchema();
};

// The defaults: key 1, disabled, one second, "vSensor", updated now.
SimulatorConfig DefaultConfig();

// Called once per server start: loads the stored record into memory, or makes the defaults the in-memory
// copy and stores them when there is none (a failed save is traced only); then registers the device with
// the storage adapter (when one exists) as a system source kept for one day.
void InitConfig();

// A copy of the in-memory settings.
SimulatorConfig GetConfig();

// Stores `cfg` (key set to 1, updated now): updates the stored record, or saves it as a new one when
// that fails. On success the in-memory copy becomes `cfg`; on failure the error is returned and the
// in-memory copy is unchanged. Like every record update, fields of `cfg` that are empty, 0 or false keep
// the stored value.
base::Status UpdateConfig(SimulatorConfig cfg);

// Sets the in-memory enabled flag (and the update time) at once, then stores the flag: the single field,
// else the whole in-memory record. Returns the store's error; the in-memory flag stays changed.
base::Status SetEnabled(bool enabled);

}  // namespace vaxo::sensorsim
