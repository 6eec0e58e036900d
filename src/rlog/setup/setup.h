// Bringing the logging facility up with all its destinations: the settings record, the sealed trace log and
// the JSON error log, the error-event store, and e-mail and SMS notifications.
//
// The start sequence calls Initialize once per start (again after each in-process restart), right after the
// database is open and before anything else logs:
//
//   auto node = db::Handle()->From("rlog");
//   rlog::setup::Options opts{.app_dir = flags::Get().AppDir, .console = flags::Get().ConsoleDebug == "1"};
//   if (auto st = rlog::setup::Initialize(*node, opts); !st) {
//     // standard log (date and time) "Log DB Init failed..." and exit status 1
//   }
//   ...
//   auto reports = rlog::notify::CurrentReports();          // hand to the notification block
//   rlog::notify::SetCommandQueue(notificationCommandQueue);  // the block's command queue
//
// and the stop sequence ends it all with rlog::setup::Close() just before the database closes.
//
// Thread safety: Initialize is called by the start sequence only, never twice at once; logging from other
// threads may go on meanwhile.
#pragma once

#include <string>

#include "platform/base/error.h"
#include "platform/kvdb/kvdb.h"

namespace vaxo::rlog::setup {

struct Options {
  // The application directory: it holds the trace folder, the trace key file and "excache.dat".
  std::string app_dir;
  // The console-debug value is "1": standard output becomes a destination of every logger.
  bool console = false;
};

// In this order: loads the logging settings from `node` (the database node "rlog"), creating them when
// missing, and points their RlogFilePath at the application directory; prepares the trace folder, its
// writers and the trace key; opens the error-event store; fills the logging facility's destinations and
// makes its loggers and statistics anew (rlog::Initialize); logs "Error initializing trace log: ..." when
// the trace folder could not be prepared; starts the task that receives the notification block's reports.
//
// Fails only when the error-event store cannot be opened, with the text "Log DB Init failed" directly
// followed by the reason; the caller writes it to the standard log and ends the process with status 1.
platform::base::Status Initialize(const platform::kvdb::Node& node, const Options& options);

// The mirror of Initialize at a stop: the task receiving the notification block's reports ends (its
// queues are closed), the error-event file closes and the trace and error-log writers are taken out of
// service, their background work joined. Logging goes on afterwards; lines for the closed destinations
// are dropped until a later Initialize opens them again.
void Close();

}  // namespace vaxo::rlog::setup
