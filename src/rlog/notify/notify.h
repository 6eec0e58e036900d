// E-mail and SMS notifications of logged errors and warnings, and the notification block's reports back.
//
// The notification writer turns an error or warning line into a command for the notification block when
// the logging settings ask for it (notifyEmailOnError and the like) and e-mail or SMS can currently be
// delivered. The command goes to the notification block's command queue without waiting: when the block
// has not handed its queue over yet, or its queue is full, the notification is dropped and counted, so a
// logging caller is never held by a slow or stopped notification block.
//
// The notification block reports on three unbuffered queues made here: e-mail availability, SMS
// availability and texts of notifications that failed. A task (processNotificationEvents) receives them:
// availability is recorded (true at process start), a return to service is logged, and failure texts go
// to the error-event store.
//
//   notify::StartReports(westore::DBWriter);            // at every start; returns the three queues
//   notify::SetCommandQueue(notificationBlockQueue);    // when the start sequence wires the block in
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "msg/msg.h"
#include "platform/base/error.h"
#include "platform/chan/chan.h"
#include "rlog/rlog.h"

namespace vaxo::rlog::notify {

using platform::base::Status;

// The notification block's command queue; it owns the messages it receives.
using CommandQueue = platform::chan::Chan<msg::MsgPtr>;

// The queues on which the notification block reports to logging.
struct Reports {
  std::shared_ptr<platform::chan::Chan<bool>> email;            // e-mail can (true) or cannot be delivered
  std::shared_ptr<platform::chan::Chan<bool>> sms;              // likewise for SMS
  std::shared_ptr<platform::chan::Chan<std::string>> failures;  // texts of notifications that failed
};

// The notification writer, destination of the info, warning and error loggers. Lines starting "E" (errors)
// and "W" (warnings) may become a command: Opcode 1, SrcID 11, DstID 6, and the context "CMD" "Send",
// "TriggerID" "RLOG", "TriggerName" "ERROR" or "WARNING", "GroupList" ["Group1"], "Email" and "SMS" (wanted
// for the level and available), "Content" the whole line. Nothing is sent when neither is wanted or
// neither is available. Never blocks; never fails.
Status NotificationWriter(std::string_view line);

// Hands the notification block's command queue to the writer; nullptr takes it away (no notification is
// sent until a queue is set again).
void SetCommandQueue(std::shared_ptr<CommandQueue> queue);

// Notifications dropped because no queue was set or the queue was full, since process start.
uint64_t Dropped();

// Whether e-mail and SMS can be delivered, as last reported (true at process start, kept across restarts).
bool EmailAvailable();
bool SMSAvailable();

// Makes the three report queues anew and starts the task that receives them, writing failure texts as
// "Error:" + text to `store`. A task of an earlier start is stopped first and its queues closed, so a
// sender still holding them fails instead of waiting for ever. Returns the new queues for the start
// sequence to hand to the notification block.
Reports StartReports(LineWriter store);

// The queues of the last StartReports (empty pointers before).
Reports CurrentReports();

// Stops the receiving task and closes its queues (for the end of the process and tests).
void StopReports();

}  // namespace vaxo::rlog::notify
