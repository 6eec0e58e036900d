/*
 * Turns logged error and warning lines into commands on the notification block's queue, and takes
 * in that block's reports on a task of its own. NotificationWriter runs on the logging caller's
 * thread: it reads the settings copy and two availability flags, builds a message and tries to
 * send it. StartReports makes the report queues and the task, whose loop updates the same flags.
 * The command queue and the receiver have separate mutexes, so a logging caller does not wait for
 * a restart of the receiver.
 */
#include "rlog/notify/notify.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "platform/chan/task.h"
#include "rlog/config/config.h"

namespace vaxo::rlog::notify {

using platform::base::Ok;
using platform::base::Value;
using platform::base::ValueList;
namespace chan = platform::chan;

namespace {

// Availability lives for the whole process: a restart does not reset it.
std::atomic<bool> emailAvailable{true};
std::atomic<bool> smsAvailable{true};
std::atomic<uint64_t> dropped{0};

struct Queue {
  std::mutex mu;
  std::shared_ptr<CommandQueue> queue;
  ~Queue() { detail::EndLogging(); }  // the notification writer hands lines to the queue
};

// Its task ends at the owner's StopReports (start-up's stop).
struct Receiver {
  std::mutex mu;
  Reports reports;
  chan::Task task;
};

Queue& commandQueue() {
  static Queue q;
  return q;
}
Receiver& receiver() {
  static Receiver r;
  return r;
}

// The pointers are null before the first start and after StopReports.
void closeAll(const Reports& r) {
  if (r.email) r.email->Close();
  if (r.sms) r.sms->Close();
  if (r.failures) r.failures->Close();
}

// The flag is stored before anything is logged, so the Error line below finds the channel
// available if it comes back through NotificationWriter. A report of true is logged even when the
// flag was already true.
void availabilityChanged(std::string_view what, std::atomic<bool>* flag, bool available) {
  *flag = available;
  if (!available) return;
  if (what == "Email") {
    Info("rlog.processNotificationEvents", "Email Interface online");
    Error("rlog.processNotificationEvents",
          "Some email notifications could not be sent while email server was unreachable");
  } else {
    Info("rlog.processNotificationEvents", "SMS Interface online");
    Error("rlog.processNotificationEvents", "Some sms notifications could not be sent while sms server was unreachable");
  }
}

void processNotificationEvents(std::stop_token stop, Reports r, LineWriter store) {
  Trace(7, "rlog.processNotificationEvents", "Starting rlog process to receive updates via channels");
  for (;;) {
    std::optional<bool> email, sms;
    std::optional<std::string> failure;
    auto s = chan::SelectWithin({.stop = stop}, chan::Recv(*r.failures, &failure), chan::Recv(*r.sms, &sms),
                                chan::Recv(*r.email, &email));
    if (s.index < 0 || !s.ok) return;  // stopped, or the queues were closed by a later start
    // The index follows the argument order of SelectWithin: failures 0, SMS 1, e-mail 2.
    // Reordering the receives means renumbering the cases.
    switch (s.index) {
      case 0:
        Trace(7, "rlog.processNotificationEvents", "Error:Received log entry from Notifications with paload {}",
              *failure);
        // Only the error-event store: not a logger, a notification or the JSON error log.
        if (store) (void)store("Error:" + *failure);
        break;
      case 1:
        Trace(7, "rlog.processNotificationEvents", "Received SMS server change event {}", *sms);
        availabilityChanged("SMS", &smsAvailable, *sms);
        break;
      case 2:
        Trace(7, "rlog.processNotificationEvents", "Received Email server change event {}", *email);
        availabilityChanged("Email", &emailAvailable, *email);
        break;
    }
  }
}

}  // namespace

Status NotificationWriter(std::string_view line) {
  // The level is known only from the first letter of the logger's prefix, so "Info:" lines leave
  // here before any lock or message is taken.
  if (line.empty() || (line[0] != 'E' && line[0] != 'W')) return Ok();
  const bool isError = line[0] == 'E';
  Trace(7, "NotificationWriter.Write", "Receive log entry for notification");

  auto cfg = config::Current();
  const bool wantEmail = isError ? cfg->NotifyEmailOnErr : cfg->NotifyEmailOnWarn;
  const bool wantSMS = isError ? cfg->NotifySMSOnErr : cfg->NotifySMSOnWarn;
  if (!wantEmail && !wantSMS) return Ok();
  // Each flag is loaded once, so the test below and the values put into the command agree even if
  // a report arrives in between.
  const bool email = emailAvailable.load(), sms = smsAvailable.load();
  if (!email && !sms) return Ok();

  msg::MsgPtr m = msg::GetMsg();
  m->Opcode = msg::kOpCommand;
  m->SrcID = msg::kSrcLogging;
  m->DstID = msg::kDstNotification;
  m->RspToID = 0;
  m->CtxMap["CMD"] = Value("Send");
  m->CtxMap["TriggerID"] = Value("RLOG");
  m->CtxMap["TriggerName"] = Value(isError ? "ERROR" : "WARNING");
  m->CtxMap["GroupList"] = Value(ValueList{Value("Group1")});
  m->CtxMap["Email"] = Value(wantEmail && email);
  m->CtxMap["SMS"] = Value(wantSMS && sms);
  m->CtxMap["Content"] = Value(std::string(line));
  Trace(7, "NotifyWriter.Write", "Sending to notification block {}", line);

  std::shared_ptr<CommandQueue> queue;
  {
    // Only the pointer is copied under the lock; the copy keeps the queue alive for the send if
    // SetCommandQueue replaces it meanwhile.
    Queue& q = commandQueue();
    std::lock_guard lock(q.mu);
    queue = q.queue;
  }
  if (!queue || !queue->TrySend(std::move(m))) {
    dropped.fetch_add(1, std::memory_order_relaxed);
  }
  // A dropped notification still counts as success, because Logger::Output stops at the first
  // failing destination and later ones would miss the line.
  return Ok();
}

void SetCommandQueue(std::shared_ptr<CommandQueue> queue) {
  Queue& q = commandQueue();
  std::lock_guard lock(q.mu);
  q.queue = std::move(queue);
}

uint64_t Dropped() { return dropped.load(std::memory_order_relaxed); }
bool EmailAvailable() { return emailAvailable.load(); }
bool SMSAvailable() { return smsAvailable.load(); }

Reports StartReports(LineWriter store) {
  Reports fresh{std::make_shared<chan::Chan<bool>>(), std::make_shared<chan::Chan<bool>>(),
                std::make_shared<chan::Chan<std::string>>()};
  Receiver& r = receiver();
  // Held through the join below, so concurrent starts and stops run one after the other. Nothing
  // the task calls, `store` included, may call StartReports, StopReports or CurrentReports, or the
  // join would never end.
  std::lock_guard lock(r.mu);
  closeAll(r.reports);
  r.task = chan::Task();  // stops and joins the task of the last start
  r.reports = fresh;
  // The task owns copies of the queue pointers and of `store`, so it does not need r.mu to reach
  // them.
  r.task = chan::Task::Start(
      "rlog-notify", [fresh, store = std::move(store)](std::stop_token stop) { processNotificationEvents(stop, fresh, store); },
      chan::kSmallStack);  // writes log lines, nothing deeper
  return fresh;
}

Reports CurrentReports() {
  Receiver& r = receiver();
  std::lock_guard lock(r.mu);
  return r.reports;
}

void StopReports() {
  Receiver& r = receiver();
  std::lock_guard lock(r.mu);
  closeAll(r.reports);
  r.task = chan::Task();
  r.reports = Reports{};
}

}  // namespace vaxo::rlog::notify
