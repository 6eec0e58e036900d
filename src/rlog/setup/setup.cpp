/*
 * Connects the logging facility to its real destinations at a start and closes them at a stop.
 * Trace log and event store are prepared first, then the slots are filled, and the loggers are
 * made last.
 */
#include "rlog/setup/setup.h"

#include "rlog/config/config.h"
#include "rlog/notify/notify.h"
#include "rlog/rlog.h"
#include "rlog/tracelog/tracelog.h"
#include "rlog/westore/westore.h"

namespace vaxo::rlog::setup {

using platform::base::Fail;
using platform::base::Ok;
using platform::base::Status;

Status Initialize(const platform::kvdb::Node& node, const Options& options) {
  // A failure here leaves the copy as it was (all zero at the first start); logging goes on with it.
  (void)config::Init(node);
  config::RlogConfig rec = *config::Current();
  rec.RlogFilePath = options.app_dir;
  (void)config::UpdateRlogConfig(rec);

  // Reported only after rlog::Initialize, because at a first start no line can be written earlier.
  Status traceReady = tracelog::initTrace();

  if (auto st = westore::LogDBInit(options.app_dir); !st) return Fail("Log DB Init failed" + st.error().Text());

  SetTraceRecordWriter(tracelog::FileWriter);
  SetEventStoreWriter(westore::DBWriter);
  SetNotificationWriter(notify::NotificationWriter);
  SetErrorLogWriter(tracelog::ErrorLogWriter);
  rlog::Initialize({.console = options.console});

  if (!traceReady) Error("rlog.Initialize", "Error initializing trace log: {}", traceReady.error());

  notify::StartReports(westore::DBWriter);
  return Ok();
}

void Close() {
  // Stopped before the store closes, because the reports task was given DBWriter.
  notify::StopReports();
  westore::Close();
  (void)tracelog::closeTrace();
}

}  // namespace vaxo::rlog::setup
