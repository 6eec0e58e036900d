// The settings of the device page's dashboard: one record ("default") in the database node
// "devicedashboard", read and saved through two routes of the token group:
//
//   GET /device/dashboard   HandleGetDeviceDashboard
//   PUT /device/dashboard   HandleSaveDeviceDashboard
//
// (These fixed routes take precedence over /device/:deviceId.)
//
// Thread safety: every function may be called from any thread; reads of the record are shared, the
// read-then-write of a save is exclusive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "devicemgr/handlers.h"
#include "platform/base/error.h"
#include "platform/base/value.h"
#include "platform/kvdb/schema.h"

namespace vaxo::devicemgr {

// JSON keys "refreshInterval" and "settings"; the ID is only the database key.
struct DashboardConfig {
  std::string ID;                   // always "default"
  int64_t RefreshInterval = 0;
  platform::base::ValueMap Settings;

  static const platform::kvdb::Schema<DashboardConfig>& RecordSchema();
};

// Start-up step: opens the node "devicedashboard" and prepares its record bucket. A failure is logged
// ("Failed to initialize device dashboard DB: ...") and returned; the handlers then answer 500.
platform::base::Status InitializeDeviceDashboard();

// 200 and the stored settings, or {"refreshInterval":5,"settings":{}} when none are stored; 500 with the
// error's text when they cannot be read, "device dashboard manager not initialized" before the start-up
// step.
platform::http::Response HandleGetDeviceDashboard();

// Saves the settings of a JSON body ({"refreshInterval": n, "settings": {...}}). Over stored settings, a
// refreshInterval of 0 and an absent settings object keep the stored values. 200 {"message":"device
// dashboard saved successfully"}; 400 "invalid request body"; 500 "error saving device dashboard".
platform::http::Response HandleSaveDeviceDashboard(std::string_view body);

}  // namespace vaxo::devicemgr
