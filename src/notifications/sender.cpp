// The two senders, the e-mail send step and the availability pollers.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "notifications/config/config.h"
#include "notifications/data/data.h"
#include "notifications/internal.h"
#include "platform/chan/task.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/rlog.h"

namespace vaxo::notifications {

namespace chan = platform::chan;
using platform::base::Duration;
using platform::base::Time;

namespace {

// Tag given to rlog for the trace lines written here.
constexpr std::string_view kSenderTag = "notifications.sender";
constexpr Duration kIdle = Duration::Seconds(1);
constexpr Duration kPollEvery = Duration::Seconds(10);

// One poller per channel per process. The block's stop ends it (no poller thread outlives the block) and
// its next start resumes one that had not finished; it reports on the queues of the current start. Its
// job gives true once it has seen the channel back and reported it, false when stopped before.
using PollJob = std::function<bool(std::stop_token)>;
// mu guards task, name and job. The two flags are atomics because the job's own thread writes them
// without mu; it must not take mu, since stopPoller holds it while joining that thread.
struct Poller {
  std::mutex mu;
  chan::Task task;
  std::string name;
  std::shared_ptr<PollJob> job;          // the last job started (under mu)
  std::atomic<bool> running{false};
  std::atomic<bool> unfinished{false};  // its job was stopped before it finished
};
// A function-local static: built on first use, and its address stays valid until process exit for
// the task that captures it.
Poller& emailPoller() {
  static Poller p;
  return p;
}
Poller& smsPoller() {
  static Poller p;
  return p;
}

// Needs p.mu held. The flags are set before the task starts; set afterwards, they could overwrite
// what a quick job has already stored.
void runLocked(Poller& p) {
  p.running = true;
  p.unfinished = false;
  // The task holds its own reference to the job, so replacing p.job cannot destroy a function that
  // is still returning.
  p.task = chan::Task::Start(p.name, [&p, job = p.job](std::stop_token stop) {
    // Stored before running is cleared: whoever sees running as false then also sees whether the
    // job was cut short.
    if (!(*job)(stop)) p.unfinished = true;
    p.running = false;
  });
}

void startPoller(Poller& p, std::string name, PollJob fn) {
  std::lock_guard lock(p.mu);
  // A poll already under way goes on with the client it was started with, and the new job is
  // dropped.
  if (p.running) return;
  p.name = std::move(name);
  p.job = std::make_shared<PollJob>(std::move(fn));
  runLocked(p);
}

void stopPoller(Poller& p) {
  std::lock_guard lock(p.mu);
  // p.job is kept, because resumePoller runs that same job again. Holding mu through the join
  // keeps a new start out until the old thread has ended.
  p.task = chan::Task();  // requests the stop and joins
}

void resumePoller(Poller& p) {
  std::lock_guard lock(p.mu);
  // Only a job that gave false is run again. Its captured variables live in the shared PollJob, so
  // the second run goes on from the stage the first one reached.
  if (p.running || !p.unfinished || !p.job) return;
  runLocked(p);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Works in one pass over the input, so an ampersand that it adds itself is never escaped a second
// time.
std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

namespace internal {

// Makes one attempt and gives its result back unchanged. An error whose text points to a refused
// login or an unreachable server also takes the interface offline, but only while Status() is
// still true, so later failures don't repeat the reports or ask for another poller.
Status EmailSend(const std::shared_ptr<mail::Client>& client, std::stop_token stop) {
  auto st = client->Send();
  if (st) return st;
  const std::string text = st.error().Text();
  const bool auth = contains(text, "Username and Password not accepted");
  const bool offline = auth || contains(text, "i/o timeout") || contains(text, "no such host");
  if (offline && client->Status()) {
    SendEmailStatus(false, stop);
    // The flag goes down before the poller starts, because the poller raises it again and could
    // otherwise be overwritten by this line.
    client->SetStatus(false);
    SendFailure(fmt::format("Email Interface offline - {}", auth ? "Authentication error" : "Server not reachable"), stop);
    StartEmailPoller(client);
  }
  return st;
}

void StartEmailPoller(std::shared_ptr<mail::Client> client) {
  // The first check runs at once, the next ones kPollEvery apart. back survives a stop: if only
  // the final status report was interrupted, a resumed run skips the checks and repeats just that
  // report.
  startPoller(emailPoller(), "notify-epoll", [client, back = false](std::stop_token stop) mutable {
    while (!back && !client->Alive()) {
      if (!clock().SleepFor(kPollEvery, stop)) return false;
    }
    if (!back) client->SetStatus(true);
    back = true;
    return SendEmailStatus(true, stop);
  });
}

void StartSMSPoller(std::shared_ptr<sms::Client> client) {
  // Has one stage more than the e-mail poller: the offline message is sent from here. reported is
  // set only after that succeeded, so a resumed run neither loses the message nor sends it twice.
  startPoller(smsPoller(), "notify-spoll", [client, reported = false, back = false](std::stop_token stop) mutable {
    if (!reported && !SendFailure("SMS Interface offline - Server not reachable", stop)) return false;
    reported = true;
    while (!back && !client->Alive()) {
      if (!clock().SleepFor(kPollEvery, stop)) return false;
    }
    if (!back) client->SetStatus(true);
    back = true;
    return SendSMSStatus(true, stop);
  });
}

void StopPollers() {
  stopPoller(emailPoller());
  stopPoller(smsPoller());
}

void ResumePollers() {
  resumePoller(emailPoller());
  resumePoller(smsPoller());
}

void EmailSenderLoop(const queue::StormQueue& q, std::stop_token close) {
  while (!close.stop_requested()) {
    const int count = counter().Read(1);
    // A count of zero ends the loop. The loop gets there by itself: after the last element it
    // stores the queue size, 0, and reads it back here.
    if (count == 0) return;
    auto head = q.Get();
    if (!head) {
      counter().WaitChange(1, count, kIdle, close);
      continue;
    }
    data::Notification n;
    // An element that can't be decoded leaves n at its defaults and still runs through to the
    // deletion, so it can't block the queue.
    if (auto d = data::Decode(head->Val)) n = std::move(*d);
    // The producers send plain text: what looks like markup is shown as it is.
    const std::string name = escapeHTML(n.TriggerName);
    // The layout is an example date, not a pattern of letters: a TimeStamp of 0 nanoseconds reads
    // 1970-01-01 12:00:00 AM UTC.
    const std::string when =
        platform::timefmt::Format(Time::UnixNano(head->TimeStamp).UTC(), "2006-01-02 03:04:05 PM MST");
    std::string body = fmt::format(
        "\n<dt><b>Event</b>: {}</dt>\n<dt><b>Time of Occurrence</b>: {}</dt>\n<dt><b>Description</b>: {}</dt>\n<br>\n\n\n{}\t\n",
        name, when, escapeHTML(n.Payload), escapeHTML(n.ReportData));
    std::string html = RenderMail(body);
    // Read anew for each element, so a changed setting applies from the next one on.
    const config::NotificationConfig cfg = config::Current();
    auto client = mailFactory()(cfg.EmailCfg.Protocol, n.ToList, std::move(html),
                                fmt::format("{} Notification: '{}' triggered", kDisplayName, n.TriggerName), {});
    if (!client) {
      SendFailure(fmt::format("Error Could not send Email notification to {} trigger '{}' - setting not configured",
                              data::ListText(n.ToList), n.TriggerName),
                  close);
    } else if (auto st = EmailSend(client, close); !st) {
      SendFailure(fmt::format("Email alert to {} for trigger '{}' failed\n\t\t\t\tStatus: {}", data::ListText(n.ToList),
                              n.TriggerName, st.error().Text()),
                  close);
    }
    // Removed by its key: a drop by a full queue meanwhile may have taken it, and then nothing else goes.
    (void)q.DeleteElement(*head);
    // The element is gone whether or not the send worked; a failed mail is reported and not queued
    // again.
    counter().Set(1, q.Size());
  }
}

// Follows the same steps as EmailSenderLoop on counter slot 2, with the offline handling inline
// instead of in a separate send step.
void SMSSenderLoop(const queue::StormQueue& q, std::stop_token close) {
  while (!close.stop_requested()) {
    const int count = counter().Read(2);
    if (count == 0) return;
    auto head = q.Get();
    if (!head) {
      counter().WaitChange(2, count, kIdle, close);
      continue;
    }
    data::Notification n;
    if (auto d = data::Decode(head->Val)) n = std::move(*d);
    // Of the SMS clients only the test client uses the subject, when it opens its file.
    const std::string subject = fmt::format("Trellivox Notification: '{}' triggered", n.TriggerName);
    const config::NotificationConfig cfg = config::Current();
    auto client = smsFactory()(cfg.SMSCfg.Provider, n.ToList, n.Payload, subject);
    if (!client) {
      SendFailure(fmt::format("Error Could not send SMS notification to {} trigger '{}' - setting not configured",
                              data::ListText(n.ToList), n.TriggerName),
                  close);
    } else {
      std::vector<std::string> failed;
      if (auto st = client->Send(&failed); !st) {
        const std::string text = st.error().Text();
        // While offline, TwilioClient fails with this same text, so the Status() test is what
        // keeps each later message from reporting the outage again.
        if (contains(text, "no such host") && client->Status()) {
          rlog::Trace(7, kSenderTag, "SMS Server is unreachable, polling server");
          SendSMSStatus(false, close);
          client->SetStatus(false);
          StartSMSPoller(client);
        }
        // failed is empty when Send gave up before trying anyone, as it does while offline; the
        // report then names the whole recipient list.
        SendFailure(fmt::format("SMS alert to {} for trigger '{}' failed\nStatus: {}",
                                data::ListText(failed.empty() ? n.ToList : failed), n.TriggerName, text),
                    close);
      }
    }
    (void)q.DeleteElement(*head);
    counter().Set(2, q.Size());
  }
}

}  // namespace internal

// Gives 0, 1 or 2. The flags are read one after the other, so a poller that ends meanwhile may
// still be counted.
int PollersRunning() { return (emailPoller().running ? 1 : 0) + (smsPoller().running ? 1 : 0); }

}  // namespace vaxo::notifications
