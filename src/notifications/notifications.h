// The notification block: the one component that delivers messages to people by e-mail and SMS.
//
// Writers (rule actions, logging's notification writer, the ping monitor) send commands (msg::Msg,
// Opcode 1, DstID 6) on CommandQueue(); the report action sends report mails on ReportQueue(). The run
// loop checks each command, suppresses repeats per trigger and channel, expands user groups, and stores
// one element per channel in the persistent queues "EMAIL" and "SMS"; two sender tasks send them through
// the client of the configured protocol or provider. Failures and the availability of e-mail and SMS go
// back to logging on the three queues the block is handed when it starts (Deps).
//
//   notifications::Initialize(new_db, {.reports = rlog::notify::CurrentReports()});  // start step 16
//   notifications::Stop();                                  // stop step 9, before the database closes
//
// One close signal (a stop request) ends the run loop and both senders; Stop joins them. Availability
// pollers are per process, at most one per channel, and outlive a restart: Stop ends and joins them too,
// and the next Initialize resumes one that had not finished. They report on the queues of the current
// start. A task that must report while the block has no queues to report on waits for them or for the
// close signal.
//
// Thread safety: every function may be called from any thread; Initialize and Stop are serialised.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "msg/msg.h"
#include "notifications/mail/mail.h"
#include "notifications/sms/sms.h"
#include "platform/base/error.h"
#include "platform/chan/chan.h"
#include "platform/chan/clock.h"
#include "rlog/notify/notify.h"

namespace vaxo::notifications {

using platform::base::Status;
using MsgChan = platform::chan::Chan<msg::MsgPtr>;

inline constexpr int8_t kBlockID = 6;
inline constexpr uint16_t kQueueDepth = 100;

// What the block uses, handed to it when it starts.
struct Deps {
  // Logging's three queues, on which the block reports failures and the availability of e-mail and SMS.
  rlog::notify::Reports reports;
};

// Creates and starts the block, with `deps`, on the database node "notifications" and the queues "EMAIL"
// and "SMS" (stopping a block that runs). `new_db` is not used.
Status Initialize(bool new_db, Deps deps = {});

// Signals the close, joins the run loop, the senders and the pollers, and lets go of what Initialize
// handed over. Queued elements stay for the next start; messages still in the command and report queues
// are lost. Harmless when nothing runs.
void Stop();

// The queues of the running block (null before Initialize). Writers wait while a queue is full.
std::shared_ptr<MsgChan> CommandQueue();
std::shared_ptr<MsgChan> ReportQueue();

// The footer's texts: the year range, the owner's name and web address.
struct Footer {
  std::string Years = "2024-2026";
  std::string Owner = "Trellivox";
  std::string OwnerURL = "https://www.trellivox.com";
};
void SetFooter(Footer f);

// The HTML mail layout: Markdown (HTML lines kept, tables) converted and placed in the fixed page, the
// style sheet moved inline.
std::string RenderMail(std::string_view body);

// ---- For tests ------------------------------------------------------------------------------------

// The clock that repeat windows and sender waits read (the system clock unless set; set before
// Initialize).
void SetClock(platform::chan::Clock* clock);

// Replaces how clients are made (nullptr restores mail::Init / sms::Init).
using MailFactory = std::function<std::shared_ptr<mail::Client>(const std::string& protocol, std::vector<std::string> to,
                                                                std::string html, std::string subject,
                                                                std::vector<mail::Attachment> attachments)>;
using SMSFactory = std::function<std::shared_ptr<sms::Client>(const std::string& provider, std::vector<std::string> to,
                                                              std::string text, std::string subject)>;
void SetClientFactories(MailFactory mail, SMSFactory sms);

// Elements counted per channel (1 e-mail, 2 SMS; else 0).
int Count(int channel);

// Clears the repeat tables (they otherwise live for the process).
void ResetRepeatState();

// Commands and reports the run loop has finished with since process start.
uint64_t Processed();

// Number of availability pollers running now (0 to 2).
int PollersRunning();

}  // namespace vaxo::notifications
