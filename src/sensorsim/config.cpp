/*
 * Keeps the simulator's settings in memory and mirrors them to a single database record.
 * InitConfig fills the in-memory copy at start-up, from the store or from the defaults, and
 * GetConfig then answers from memory alone. UpdateConfig and SetEnabled both hold the exclusive
 * lock across memory and store, but in opposite order: the first changes memory only after the
 * store has accepted the record, the second changes memory before it touches the store.
 */
#include "sensorsim/config.h"

#include <mutex>
#include <shared_mutex>

#include "datastore/adapter.h"
#include "db/db.h"
#include "platform/kvdb/kvdb.h"
#include "platform/record/fields.h"
#include "platform/text/duration.h"
#include "rlog/rlog.h"

namespace vaxo::sensorsim {

namespace kvdb = platform::kvdb;
namespace record = platform::record;

namespace {

using record::F;

// Stored only: the status route answers its own shape.
constexpr auto kSimulatorFields = record::Fields<SimulatorConfig>(
    F("id", "", &SimulatorConfig::ID, record::kKey),
    F("enabled", "", &SimulatorConfig::Enabled),
    F("frequencyNs", "", &SimulatorConfig::FrequencyNs),
    F("deviceID", "", &SimulatorConfig::DeviceID),
    F("updatedAt", "", &SimulatorConfig::UpdatedAt));

constexpr std::string_view kNode = "sensorsim";
constexpr int8_t kKey = 1;

std::shared_mutex settings_mu;
// Holds usable defaults from static initialisation on, so GetConfig has an answer even before
// InitConfig has run.
SimulatorConfig settings = DefaultConfig();  // under settings_mu

// The node "sensorsim" of the open database.
base::Result<kvdb::Node> node() {
  // The handle is asked for on each call and not kept, so every store operation goes through this
  // null check.
  auto handle = db::Handle();
  if (handle == nullptr) return base::Fail("database not initialized");
  return handle->From(kNode);
}

}  // namespace

const kvdb::Schema<SimulatorConfig>& SimulatorConfig::RecordSchema() {
  // Built on the first call and shared by later ones; the language makes this initialisation
  // thread-safe.
  static const auto s = record::MakeSchema<SimulatorConfig>("SimulatorConfig", kSimulatorFields);
  return s;
}

SimulatorConfig DefaultConfig() {
  SimulatorConfig c;
  c.UpdatedAt = base::Time::Now();
  return c;
}

void InitConfig() {
  constexpr std::string_view tag = "sensorsim.InitConfig";
  rlog::Trace(7, tag, "Initializing simulator configuration");
  SimulatorConfig loaded;
  {
    std::unique_lock lock(settings_mu);
    auto n = node();
    // Without a node, its error stands in for the read's, so a closed database also ends up with
    // the defaults; the save below then yields that same error.
    base::Result<SimulatorConfig> stored = n ? n->Get<SimulatorConfig>(kKey) : base::Fail(n.error());
    if (stored) {
      settings = *stored;
    } else {
      rlog::Trace(5, tag, "No existing config found, creating default");
      settings = DefaultConfig();
      // Save works on a copy, so nothing it does to the record can reach the shared settings.
      SimulatorConfig rec = settings;
      base::Status st = n ? n->Save(rec) : base::Fail(n.error());
      if (!st) rlog::Trace(7, tag, "Error saving default config: {}", st.error().Text());
    }
    // Copied out so that the trace and the device registration below run after the lock is
    // released.
    loaded = settings;
  }
  rlog::Trace(5, tag, "Loaded config: Enabled={}, Frequency={}", loaded.Enabled,
              platform::text::FormatDuration(base::Duration::Nanoseconds(loaded.FrequencyNs)));
  // The simulated device's history is always written while history is on, and kept for one day.
  datastore::RegisterSystemSource(loaded.DeviceID, datastore::SourceConfig{.MaxDays = 1});
}

SimulatorConfig GetConfig() {
  std::shared_lock lock(settings_mu);
  return settings;
}

base::Status UpdateConfig(SimulatorConfig cfg) {
  constexpr std::string_view tag = "sensorsim.UpdateConfig";
  std::unique_lock lock(settings_mu);
  // The caller's key and time are overwritten, which keeps the store at one record.
  cfg.ID = kKey;
  cfg.UpdatedAt = base::Time::Now();
  auto n = node();
  if (!n) {
    rlog::Trace(7, tag, "Error saving config: {}", n.error().Text());
    return std::unexpected(n.error());
  }
  // Any failed update leads to the save, whatever its cause, and only the save's error reaches the
  // caller.
  if (!n->Update(cfg)) {
    SimulatorConfig rec = cfg;
    if (auto st = n->Save(rec); !st) {
      rlog::Trace(7, tag, "Error saving config: {}", st.error().Text());
      return st;
    }
  }
  settings = cfg;
  rlog::Trace(5, tag, "Configuration updated successfully");
  return base::Ok();
}

base::Status SetEnabled(bool enabled) {
  constexpr std::string_view tag = "sensorsim.SetEnabled";
  std::unique_lock lock(settings_mu);
  settings.Enabled = enabled;
  settings.UpdatedAt = base::Time::Now();
  auto n = node();
  if (!n) {
    rlog::Trace(7, tag, "Error updating Enabled: {}", n.error().Text());
    return std::unexpected(n.error());
  }
  if (!n->UpdateField<SimulatorConfig>(kKey, "enabled", enabled)) {
    // The field could not be set (no stored record, most likely): store the whole in-memory record, so
    // that the flag persists all the same.
    SimulatorConfig rec = settings;
    rec.ID = kKey;
    if (auto st = n->Save(rec); !st) {
      rlog::Trace(7, tag, "Error updating Enabled: {}", st.error().Text());
      return st;
    }
  }
  rlog::Trace(5, tag, "Enabled set to {}", enabled);
  return base::Ok();
}

}  // namespace vaxo::sensorsim
