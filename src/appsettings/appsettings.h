// The application settings record: one record (id 1) in the node "appsettings" of the database file,
// with a process-wide copy, and the two web handlers that read and change it.
//
// RegisterRoutes mounts the handlers on GET and POST /v1/application/settings (token group).
//
// Thread safety: every function may be called from any thread; the record and its copy are guarded by
// one reader-writer lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/router.h"
#include "platform/kvdb/kvdb.h"

namespace vaxo::appsettings {

using platform::base::Result;
using platform::base::Status;

inline constexpr std::string_view kNode = "appsettings";

struct AppSettings {
  int8_t ID = 0;                               // "id", the record key, always 1
  std::string DataloggerTimeStampFormat;       // "saveTimeStampFormat": "unixmilli" or "iso8601"
  std::string NotificationTimeStampFormatStr;  // "NotificationTimeStampFormatStr": stored and returned only

  static const platform::kvdb::Schema<AppSettings>& RecordSchema();
};

// Opens the node on the database handle (db::Handle()). On a new file stores {1, "unixmilli", ""}; on an
// existing one reads record 1, and stores {1, "iso8601", ""} when it cannot (a file from before the
// record existed). The record becomes the process-wide copy. Returns the store's failure.
Status Init(bool new_file);

// Stores `settings` as record 1 (whatever its id) and reads it back into the process-wide copy.
Status SetAppSettings(AppSettings settings);

// Record 1 as JSON ({"id":1,"saveTimeStampFormat":...,"NotificationTimeStampFormatStr":...}), also made
// the process-wide copy; when it cannot be read, Init(false) runs first (which stores "iso8601" when the
// record is missing).
Result<std::string> GetAppSettings();

// The process-wide copy.
AppSettings Current();

// POST /v1/application/settings with a JSON AppSettings body: 204 and no body on success; 500
// "Invalid request data provided" when the body does not bind, 500 "Error while setting Application
// configuration" when it cannot be stored.
platform::http::Response SetAppSettingsHandler(std::string_view body);

// GET /v1/application/settings: 200 and the record as JSON; 500 "Error while getting Application
// settings" when it cannot be read.
platform::http::Response GetAppSettingsHandler();

// Mounts the two routes in the token group `v1`.
void RegisterRoutes(platform::http::Router& root, platform::http::RouteGroup& v1);

}  // namespace vaxo::appsettings
