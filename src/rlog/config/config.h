// The logging settings: one stored record that says whether debugging is on and at which level, whether
// error events go to the error-event file or to memory, and whether error and warning lines become e-mail
// or SMS notifications. It lives with id 1 in the database node "rlog"; a process-wide copy is what the
// logging facility reads on every line.
//
// Reading the record (GetRlogConfig, at every start and on every GET) may switch debugging on (a stored
// dbgStatus of true) but never off; storing it (UpdateRlogConfig) writes the record, then its six switches
// one by one so that false values are stored too, and reloads the copy. Either way the debug level of the
// logging facility follows the copy's dbgLvl.
//
// Thread safety: every function may be called from any thread. The copy is replaced as a whole, so a
// reader sees one consistent record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/http/router.h"
#include "platform/kvdb/kvdb.h"

namespace vaxo::platform::json {
class Binder;
}

namespace vaxo::rlog::config {

using platform::base::Result;
using platform::base::Status;

struct RlogConfig {
  int8_t ID = 0;
  bool DbgStatus = false;
  std::string RlogFilePath;  // the folder that holds the trace folder; served, never taken from a request
  bool NotifyEmailOnErr = false;
  bool NotifyEmailOnWarn = false;
  bool NotifySMSOnErr = false;
  bool NotifySMSOnWarn = false;
  int8_t DbgLvl = 0;
  bool PersistentLog = false;
  int64_t MaxLogFileSize = 0;  // stored and served only: the trace file's limits are fixed
  int8_t MaxBackups = 0;

  // Stored under the JSON keys, in this order.
  static const platform::kvdb::Schema<RlogConfig>& RecordSchema();
};

// The record a fresh database gets: id 1, dbgStatus = `debug`, persistentLog on, dbgLvl 7, maxLogFileSize
// 10, maxBackups 2, everything else off or empty.
RlogConfig DefaultRecord(bool debug);

// Remembers `node` (the database node "rlog") and loads the record (GetRlogConfig); while debugging is on,
// stores dbgStatus true (UpdateRlogConfig). Returns the first failure; the copy then stays as it was.
// Called by the logging facility's start-up at every start.
Status Init(const platform::kvdb::Node& node);

// Reads record 1. When it is missing or unreadable, the default record is stored and returned (failure to
// store it is returned and leaves the copy alone). A stored dbgStatus of true switches debugging on. The
// result becomes the process-wide copy. Fails with "database not initialized" before Init.
Result<RlogConfig> GetRlogConfig();

// Stores `rec` as record 1: fields holding 0 or an empty text keep their stored values, the six switches
// are written whatever their value, then the stored record becomes the copy. Returns the first failure.
// dbgStatus is stored only: it takes effect when the record is next read.
Status UpdateRlogConfig(RlogConfig rec);

// Writes the six switches of `rec` one by one into the stored record 1.
Status updateBoolVals(const platform::kvdb::Node& node, const RlogConfig& rec);

// The process-wide copy (all zero until the first successful read or store). Never null.
std::shared_ptr<const RlogConfig> Current();

// The record as JSON, members in declared order.
std::string ToJSON(const RlogConfig& rec);

// ---- Routes --------------------------------------------------------------------------------------------

// Binds the request into the fields that `fields` names, the way the web server binds requests (JSON
// bodies, query parameters of a GET); fails with the web server's binding error, whose text goes into
// the answer.
using RequestBinder = std::function<Status(const std::function<void(platform::json::Binder&)>& fields)>;

// The binder of `req`, which must outlive it.
RequestBinder BinderFor(const platform::http::Request& req);

// GET /v1/config/rlog: 200 with the record (GetRlogConfig); 500 "Invalid data provided" followed by the
// binding error's text when the request does not bind; 500 "Failed to get notification data" when the
// record cannot be read.
platform::http::Response HandleGetConfig(const RequestBinder& bind);

// PUT /v1/config/rlog: stores the body's record (its RlogFilePath is ignored). 200 "Config updated
// successfully"; 500 "Invalid data provided" followed by the binding error's text; 500 "Updating
// notification config failed" when storing fails.
platform::http::Response HandleUpdateConfig(const RequestBinder& bind);

// Mounts GET and PUT /v1/config/rlog in the token group `v1`.
void RegisterRoutes(platform::http::Router& root, platform::http::RouteGroup& v1);

}  // namespace vaxo::rlog::config
