/*
 * Turns notification commands and report requests into e-mails and SMS. One loop thread receives
 * both kinds: processMsg resolves a command's recipients, holds back repeats and stores an element
 * in the queue of each channel, which pool senders empty, while processReport mails directly.
 * Failures and channel status leave through a process-wide sink that outlives any one Block.
 * Initialize needs an open database and replaces a running Block; stopping signals close and joins
 * the loop and the senders before the Block is let go. Repeat tables, counters and client
 * factories are shared by successive Blocks.
 */
#include <algorithm>
#include <atomic>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "db/db.h"
#include "notifications/config/config.h"
#include "notifications/data/data.h"
#include "notifications/internal.h"
#include "platform/chan/pool.h"
#include "platform/chan/task.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/rlog.h"
#include "users/users.h"

namespace vaxo::notifications {

namespace chan = platform::chan;
using platform::base::Fail;
using platform::base::Ok;
using platform::base::Value;

namespace {

constexpr std::string_view kTag = "notifications";

// ---- Process-wide state ----------------------------------------------------------------------------

std::atomic<chan::Clock*> clockPtr{nullptr};
// Counts over the life of the process; a restart does not reset it.
std::atomic<uint64_t> processed{0};

// An empty function stands for the default client, mail::Init or sms::Init; mu guards both.
struct Factories {
  std::mutex mu;
  MailFactory mail;
  SMSFactory sms;
};
Factories& factories() {
  static Factories f;
  return f;
}

// The repeat-suppression tables: trigger id -> Unix nanoseconds of the last notification let through.
// They live for the process: a restart keeps them.
struct RepeatState {
  // Guards both maps. isNotificationFired takes it itself, so its caller passes a map by reference
  // without holding the lock.
  std::shared_mutex mu;
  std::map<std::string, int64_t, std::less<>> email;
  std::map<std::string, int64_t, std::less<>> sms;
};
RepeatState& repeats() {
  static RepeatState r;
  return r;
}

// Where the senders, the loop and the pollers' helpers find the current report queues. Each start
// swaps `reports` under mu and signals cv; the condition variable is the _any kind because its
// wait also ends on a stop token.
struct ReportSink {
  std::mutex mu;
  std::condition_variable_any cv;
  rlog::notify::Reports reports;
};
ReportSink& sink() {
  static ReportSink s;
  return s;
}

// One running block.
//
// The two senders take turns on no thread of their own while their queues are empty: storing an element
// hands the channel's sender to a small pool, where it empties the queue in order and then gives the
// thread back. At most one sender per channel runs at a time (`sending`), and the pool has a thread for
// each channel, so the e-mail and the SMS sender still run side by side.
struct Block {
  std::stop_source close;  // the one close signal every task of this start sees
  std::shared_ptr<MsgChan> in = std::make_shared<MsgChan>(1);
  std::shared_ptr<MsgChan> report = std::make_shared<MsgChan>(1);
  std::optional<queue::StormQueue> emailQ;
  std::optional<queue::StormQueue> smsQ;
  std::atomic<bool> sending[2] = {false, false};  // per channel (1 e-mail, 2 SMS): its sender is handed out
  // A hand-off that is still queued holds its channel's `sending` flag, so at most one per channel
  // can wait here and two places are enough.
  chan::WorkerPool senders{{.name = "notify-send",
                            .threads = 2,
                            .max_queued = 2,
                            .stack_bytes = chan::kDefaultStack,
                            .lazy = true,
                            .idle_exit = std::chrono::seconds(5)}};
  // Declared last and so destroyed first, while the queues and the pool that the loop uses still
  // exist.
  chan::Task loop;
};

// Runs channel `channel`'s sender until its queue is empty or the block closes.
void runSender(Block& b, int channel) {
  const std::stop_token close = b.close.get_token();
  std::atomic<bool>& sending = b.sending[channel - 1];
  for (;;) {
    if (channel == 1) {
      internal::EmailSenderLoop(*b.emailQ, close);
    } else {
      internal::SMSSenderLoop(*b.smsQ, close);
    }
    // Cleared before the count is read. If the count were read first, an element stored between
    // the two steps would find the flag set, submit nothing, and stay in the queue until the next
    // store.
    sending = false;
    // An element stored after the loop saw an empty queue found the sender still handed out: look again.
    if (close.stop_requested() || internal::counter().Read(channel) == 0) return;
    if (sending.exchange(true)) return;  // a newer hand-off has it
  }
}

// Hands channel `channel`'s sender to the pool unless it is out already.
void wakeSender(Block& b, int channel) {
  std::atomic<bool>& sending = b.sending[channel - 1];
  // The exchange both tests and claims the flag, so of two callers at the same moment only one
  // submits a sender.
  if (sending.exchange(true)) return;
  if (!b.senders.TrySubmit([&b, channel] { runSender(b, channel); })) sending = false;  // closed
}

// Serialises Initialize and Stop, and must be held when stopLocked is called. Where both are
// needed it is taken before blockMu. The queue getters take only blockMu, so they never wait for a
// stop that is joining threads.
std::mutex lifeMu;
void stopLocked();
void setReports(const rlog::notify::Reports& reports);
std::mutex blockMu;  // guards `current` for the queue getters
std::shared_ptr<Block> current;

// Delivers `value` to the report queue that `which` selects, waiting as long as none is installed
// or the queue is full. It returns false only when `stop` is requested, so a caller without a live
// stop token could wait for ever.
template <typename T>
bool sinkSend(std::shared_ptr<chan::Chan<T>> rlog::notify::Reports::*which, T value, std::stop_token stop) {
  ReportSink& s = sink();
  // Holding the closed channel by shared_ptr keeps its address from being reused, so a new queue
  // can't be mistaken for it in the comparison below.
  std::shared_ptr<chan::Chan<T>> last_closed;
  for (;;) {
    std::shared_ptr<chan::Chan<T>> ch;
    {
      std::unique_lock lock(s.mu);
      s.cv.wait(lock, stop, [&] {
        const auto& c = s.reports.*which;
        return c != nullptr && c != last_closed;
      });
      if (stop.stop_requested()) return false;
      // Copied out so that Send runs without the lock: a full queue would otherwise block
      // setReports, which has to install the next one.
      ch = s.reports.*which;
    }
    if (ch->Send(std::move(value), stop)) return true;
    if (stop.stop_requested()) return false;
    last_closed = ch;  // closed by a later start: wait for that start's queue
  }
}

// ---- Command processing ----------------------------------------------------------------------------

const Value* ctx(const msg::Msg& m, std::string_view key) {
  // The pointer is into the message's own map and is good only while the message is held and its
  // entry is not removed.
  auto it = m.CtxMap.find(key);
  return it == m.CtxMap.end() ? nullptr : &it->second;
}

// Keeps "absent or not a string" apart from an empty string: processMsg drops a command without a
// TriggerID but accepts an empty one.
std::optional<std::string> ctxText(const msg::Msg& m, std::string_view key) {
  const Value* v = ctx(m, key);
  if (v == nullptr || !v->IsString()) return std::nullopt;
  return v->AsString();
}

// Items that are not strings are dropped, so a list of "a", 5, "b" gives two entries. An empty
// list gives an empty vector, not nullopt, and therefore still counts as a list for the repeat
// check in processMsg.
std::optional<std::vector<std::string>> ctxList(const msg::Msg& m, std::string_view key) {
  const Value* v = ctx(m, key);
  if (v == nullptr || !v->IsList()) return std::nullopt;
  std::vector<std::string> out;
  for (const Value& item : *v->IfList()) {
    if (item.IsString()) out.push_back(item.AsString());
  }
  return out;
}

// Whether the last notification of `trigger` on this channel went through at most `window` seconds ago;
// when not, the present moment is recorded for it.
bool isNotificationFired(std::map<std::string, int64_t, std::less<>>& table, const std::string& trigger,
                         int64_t window) {
  RepeatState& r = repeats();
  const int64_t now = internal::clock().NowUTC().UnixNanoseconds();
  {
    std::shared_lock lock(r.mu);
    auto it = table.find(trigger);
    // With a window of 60 and a last pass at second 100, a command at 160 is still held back and
    // one at 161 passes. A held-back command does not move the recorded time, so a steadily firing
    // trigger gets through again once the window is over. A window of 0 or less holds nothing
    // back, but the time is recorded all the same.
    if (window > 0 && it != table.end() && now - it->second <= window * 1'000'000'000LL) return true;
  }
  std::unique_lock lock(r.mu);
  table[trigger] = now;
  return false;
}

struct GroupDetails {
  std::vector<std::string> emails;
  std::vector<std::string> phones;
};

// A failed lookup gives empty lists, so the group is passed over without a failure report. A user
// with both an address and a phone number appears in both lists.
GroupDetails getGroupDetails(const std::string& group) {
  GroupDetails out;
  auto members = users::GetUsersByGroup(group);
  if (!members) return out;
  for (const auto& u : *members) {
    if (!u.Email.empty()) out.emails.push_back(u.Email);
    if (!u.Phone.empty()) out.phones.push_back(u.Phone);
  }
  return out;
}

// Queues one element for all recipients of the channel and sees that a sender is running. When the
// queue refuses it, the notification is reported as failed and no sender is woken.
void store(Block& b, int channel, const data::Notification& n) {
  const bool email = channel == 1;
  const queue::StormQueue& q = email ? *b.emailQ : *b.smsQ;
  auto st = q.Enqueue({.Priority = 1, .Val = email ? data::EncodeEmail(n) : data::EncodeSMS(n)});
  if (!st) {
    internal::SendFailure(email ? fmt::format("Error Could not send Email notification - Email Queue full - {}", n.Payload)
                                : fmt::format("Error Could not send SMS notification- SMS Queue full - {}", n.Payload),
                          b.close.get_token());
    return;
  }
  // The count follows the queue: a store that dropped the oldest element leaves it as it was.
  internal::counter().Set(channel, q.Size());
  // Comes after the count is set, because a sender about to finish decides by the count. If it
  // still holds the flag, this call does nothing and the sender finds the count above 0 and goes
  // on; if it has cleared the flag, this call submits a new one.
  wakeSender(b, channel);
}

// Recipients from the direct lists and from the groups are gathered first, then stored as at most
// one element per channel. The repeat check covers the direct lists only; group members are added
// whatever it says.
void processMsg(Block& b, const msg::Msg& m) {
  const std::stop_token stop = b.close.get_token();
  const Value* cmd = ctx(m, "CMD");
  if (cmd == nullptr || !cmd->IsString()) {
    internal::SendFailure("Error invalid command to the notification", stop);
    return;
  }
  // Any other command is ignored silently; only a missing or non-text CMD is reported.
  if (cmd->AsString() != "Send") return;
  // Taken once, so that the whole command is judged by the same settings even if they change
  // meanwhile.
  const config::NotificationConfig cfg = config::Current();
  auto trigger = ctxText(m, "TriggerID");
  if (!trigger) return;
  RepeatState& r = repeats();

  const std::string kEmailNotConfigured = "Error Could not send Email notification, settings not configured";
  const std::string kSMSNotConfigured = "Error Could not send SMS notification, settings not configured";
  std::vector<std::string> emails, phones;
  if (auto list = ctxList(m, "EmailList")) {
    // Checked before the settings, so a channel that is not configured reports its failure once
    // per window instead of at every firing. The pass is recorded even when nothing is sent in the
    // end.
    if (!isNotificationFired(r.email, *trigger, cfg.EmailCfg.FiredStateTimeout)) {
      // An empty list asks for nothing, so missing settings are no failure for it.
      if (cfg.EmailCfg.Protocol.empty() && !list->empty()) {
        internal::SendFailure(kEmailNotConfigured, stop);
      } else {
        emails = std::move(*list);
      }
    }
  }
  if (auto list = ctxList(m, "SMSList")) {
    if (!isNotificationFired(r.sms, *trigger, cfg.SMSCfg.FiredStateTimeout)) {
      if (cfg.SMSCfg.Provider.empty() && !list->empty()) {
        internal::SendFailure(kSMSNotConfigured, stop);
      } else {
        phones = std::move(*list);
      }
    }
  }
  if (auto groups = ctxList(m, "GroupList")) {
    // A command without a Boolean Email or SMS key (the notification action sets none) reaches the
    // members on that channel.
    const Value* wantEmail = ctx(m, "Email");
    const Value* wantSMS = ctx(m, "SMS");
    // Only a Boolean false turns the channel off: with Email false and SMS absent, the members get
    // an SMS and no e-mail.
    const bool email = wantEmail == nullptr || !wantEmail->IsBool() || wantEmail->AsBool();
    const bool sms = wantSMS == nullptr || !wantSMS->IsBool() || wantSMS->AsBool();
    for (const auto& g : *groups) {
      GroupDetails d = getGroupDetails(g);
      if (!d.emails.empty() && email) {
        if (!cfg.EmailCfg.Protocol.empty()) {
          emails.insert(emails.end(), d.emails.begin(), d.emails.end());
        } else {
          // Reported for each group that has members with an address, so two such groups give two
          // failures.
          internal::SendFailure(kEmailNotConfigured, stop);
          emails.clear();
        }
      }
      if (!d.phones.empty() && sms) {
        if (!cfg.SMSCfg.Provider.empty()) {
          phones.insert(phones.end(), d.phones.begin(), d.phones.end());
        } else {
          internal::SendFailure(kSMSNotConfigured, stop);
          phones.clear();
        }
      }
    }
  }
  const std::string content = ctxText(m, "Content").value_or("");
  const std::string reportData = ctxText(m, "ReportData").value_or("");
  const std::string name = ctxText(m, "TriggerName").value_or("");
  rlog::Trace(7, kTag, "Received notification {} for trigger {}: {}", name, *trigger, content);
  // The report data goes with the e-mail only; the SMS element carries it empty. A channel without
  // recipients gets no element.
  if (!emails.empty()) store(b, 1, {.ToList = emails, .Payload = content, .TriggerName = name, .ReportData = reportData});
  if (!phones.empty()) store(b, 2, {.ToList = phones, .Payload = content, .TriggerName = name, .ReportData = ""});
}

// Items that are not maps are skipped, and a missing field becomes an empty string, so one
// incomplete attachment does not hold up the others.
std::vector<mail::Attachment> attachments(const msg::Msg& m) {
  std::vector<mail::Attachment> out;
  const Value* v = ctx(m, "Attachments");
  if (v == nullptr || !v->IsList()) return out;
  for (const Value& item : *v->IfList()) {
    const auto* rec = item.IfMap();
    if (rec == nullptr) continue;
    mail::Attachment a;
    // Accepts text or bytes; bytes are copied by length, so zero bytes in binary content survive.
    auto text = [rec](std::string_view key) -> std::string {
      auto it = rec->find(key);
      if (it == rec->end()) return "";
      if (const auto* s = it->second.IfString()) return *s;
      if (const auto* bytes = it->second.IfBytes()) return std::string(bytes->begin(), bytes->end());
      return "";
    };
    a.Content = text("Content");
    a.ContentType = text("ContentType");
    a.Filename = text("Filename");
    out.push_back(std::move(a));
  }
  return out;
}

// Sends on the loop's own thread, past the e-mail queue and the repeat check. The loop takes no
// further message until EmailSend returns, and a failed report is reported but not queued again
// here.
void processReport(const Block& b, const msg::Msg& m) {
  if (m.CtxMap.empty()) return;
  const std::stop_token stop = b.close.get_token();
  const std::string reportData = ctxText(m, "ReportData").value_or("");
  const std::string name = ctxText(m, "TriggerName").value_or("");
  const std::string content = ctxText(m, "Content").value_or("");
  auto to = ctxList(m, "EmailList");
  if (!to) {
    internal::SendFailure(fmt::format("recipient list cannot be empty {}", name), stop);
    return;
  }
  // Only a text Timestamp is used as it stands; with none, or one of another type, the present UTC
  // time is formatted.
  std::string generated = ctxText(m, "Timestamp")
                              .value_or(platform::timefmt::Format(internal::clock().NowUTC(), "2006-01-02T15:04:05-0700"));
  std::string body = fmt::format(
      "\n<dt><b>Event</b>: {}</dt>\n<dt><b>Report Generated At</b>: {}</dt>\n<dt><b>Description</b>: {}</dt>\n<br>\n\n\n{}\t\n",
      name, generated, content, reportData);
  std::string html = RenderMail(body);
  const config::NotificationConfig cfg = config::Current();
  auto client = internal::mailFactory()(cfg.EmailCfg.Protocol, *to, html,
                                        fmt::format("Trellivox VAXO Report for '{}'", name), attachments(m));
  if (!client) {
    rlog::Trace(7, kTag, "Email client is not set");
    internal::SendFailure(fmt::format("Error Could not send Email notification to {} trigger '{}' - setting not configured",
                                      data::ListText(*to), name),
                          stop);
    return;
  }
  if (auto st = internal::EmailSend(client, stop); !st) {
    internal::SendFailure(
        fmt::format("Email alert to {} for trigger '{}' failed\n\t\tStatus: {}", data::ListText(*to), name, st.error().Text()),
        stop);
  }
}

void runLoop(Block& b) {
  const std::stop_token stop = b.close.get_token();
  for (;;) {
    // The block is the last consumer: each message goes back to the pool once it is processed.
    std::optional<msg::MsgPtr> cmd, rep;
    auto s = chan::SelectWithin({.stop = stop}, chan::Recv(*b.in, &cmd), chan::Recv(*b.report, &rep));
    // A negative index means that no channel was ready before the stop, and a false ok that the
    // channel was closed; either ends the loop.
    if (s.index < 0 || !s.ok) return;
    if (s.index == 0) {
      const msg::Msg& m = **cmd;
      // A wrongly addressed message is logged and dropped, yet still counted below. Reports are
      // not checked for their addressee.
      if (m.DstID != kBlockID) {
        rlog::Error(kTag, "Received message for {} at {}", m.DstID, kBlockID);
      } else {
        processMsg(b, m);
      }
    } else {
      processReport(b, **rep);
    }
    // Raised after the work, so whoever sees Processed grow knows that the message's queue
    // elements and failure reports have been dealt with.
    processed.fetch_add(1);
  }
}

}  // namespace

// ---- internal ----------------------------------------------------------------------------------------

namespace internal {

// The pointer from SetClock is not owned: the clock must live as long as it is set. Null brings
// back the system clock.
chan::Clock& clock() {
  chan::Clock* c = clockPtr.load();
  return c != nullptr ? *c : chan::SystemClock();
}

// Returns a copy made under the lock, so that the client is built without holding it and a later
// SetClientFactories doesn't disturb a call in progress.
MailFactory mailFactory() {
  Factories& f = factories();
  std::lock_guard lock(f.mu);
  if (f.mail) return f.mail;
  return [](const std::string& p, std::vector<std::string> to, std::string html, std::string subject,
            std::vector<mail::Attachment> a) {
    return mail::Init(p, std::move(to), std::move(html), std::move(subject), std::move(a));
  };
}

SMSFactory smsFactory() {
  Factories& f = factories();
  std::lock_guard lock(f.mu);
  if (f.sms) return f.sms;
  return [](const std::string& p, std::vector<std::string> to, std::string text, std::string subject) {
    return sms::Init(p, std::move(to), std::move(text), std::move(subject));
  };
}

// Channels other than 1 and 2 read as 0.
int Counter::Read(int channel) const {
  std::shared_lock lock(mu_);
  return channel == 1 ? emailCnt_ : channel == 2 ? smsCnt_ : 0;
}

void Counter::Set(int channel, int n) {
  {
    std::unique_lock lock(mu_);
    if (channel == 1) emailCnt_ = n;
    if (channel == 2) smsCnt_ = n;
  }
  // Taking waitMu_ before notifying closes the gap between a waiter's test and its sleep, in which
  // the signal would be lost. mu_ is released by then, because a waiter holds waitMu_ while Read
  // takes mu_, and the opposite order here could deadlock.
  std::lock_guard wake(waitMu_);
  changed_.notify_all();
}

// Returns at once if the count already differs from `seen`, else on a change, after `d` or on a
// stop. It doesn't say which, so the caller reads the count again.
void Counter::WaitChange(int channel, int seen, platform::base::Duration d, std::stop_token stop) {
  std::unique_lock lock(waitMu_);
  changed_.wait_for(lock, stop, std::chrono::nanoseconds(d.ns), [&] { return Read(channel) != seen; });
}

Counter& counter() {
  static Counter c;
  return c;
}

bool SendFailure(std::string text, std::stop_token stop) {
  return sinkSend(&rlog::notify::Reports::failures, std::move(text), std::move(stop));
}
bool SendEmailStatus(bool online, std::stop_token stop) {
  return sinkSend(&rlog::notify::Reports::email, online, std::move(stop));
}
bool SendSMSStatus(bool online, std::stop_token stop) {
  return sinkSend(&rlog::notify::Reports::sms, online, std::move(stop));
}

}  // namespace internal

// ---- Public ------------------------------------------------------------------------------------------

Status Initialize(bool /*new_db*/, Deps deps) {
  std::lock_guard life(lifeMu);
  // The old block is fully stopped before the queues are opened again, so two sets of senders
  // never work on the same stored elements.
  stopLocked();
  // Set before any sender or the loop starts, so that their first failure finds its queue.
  setReports(deps.reports);
  auto handle = db::Handle();
  if (!handle) return Fail("database not open");
  auto node = handle->From("notifications");
  if (!node) return Fail(node.error());
  config::Init(*node);

  auto b = std::make_shared<Block>();
  auto emailNode = handle->From("EMAIL");
  if (!emailNode) return Fail(emailNode.error());
  auto smsNode = handle->From("SMS");
  if (!smsNode) return Fail(smsNode.error());
  auto emailQ = queue::StormQueue::New(*emailNode, 1, kQueueDepth);
  if (!emailQ) return Fail(emailQ.error());
  auto smsQ = queue::StormQueue::New(*smsNode, 1, kQueueDepth);
  if (!smsQ) return Fail(smsQ.error());
  b->emailQ = *emailQ;
  b->smsQ = *smsQ;
  // The counter outlives blocks, so it is set afresh from what the queues hold; the wake-up below
  // relies on it.
  internal::counter().Set(1, b->emailQ->Size());
  internal::counter().Set(2, b->smsQ->Size());

  // The loop and the senders use the block without owning it, which holds because stopLocked joins
  // both before it lets the block go.
  Block* raw = b.get();
  // Elements left by the last run are sent now.
  for (int channel : {1, 2}) {
    if (internal::counter().Read(channel) > 0) wakeSender(*raw, channel);
  }
  b->loop = chan::Task::Start("notify-loop", [raw](std::stop_token) { runLoop(*raw); });
  {
    std::lock_guard lock(blockMu);
    // Published once the loop is running, and only when every step before has succeeded; after a
    // failed start the getters return null.
    current = std::move(b);
  }
  internal::ResumePollers();
  return Ok();
}

namespace {
void stopLocked() {
  std::shared_ptr<Block> b;
  {
    std::lock_guard lock(blockMu);
    // From here on the getters return null, so no new producer reaches the queues being shut down.
    b = std::move(current);
  }
  internal::StopPollers();
  if (!b) return;
  // Must come before the joins: the loop or a sender may be waiting in a select or for a report
  // queue, and only this signal wakes it.
  b->close.request_stop();
  // Joined before the database closes: no task reads a queue afterwards.
  b->loop = chan::Task();
  // The loop is joined first because it is the one that submits senders while the block runs.
  b->senders.Close();
  b->senders.Join();
  // Commands still waiting are lost; their messages go back to the pool.
  for (auto* ch : {b->in.get(), b->report.get()}) {
    // Closed before it is emptied, so a producer that still holds the channel can't put in another
    // message after the last one is taken out.
    ch->Close();
    while (ch->TryReceive()) {
    }
  }
  config::Close();
}

void setReports(const rlog::notify::Reports& reports) {
  ReportSink& s = sink();
  {
    std::lock_guard lock(s.mu);
    s.reports = reports;
  }
  // Wakes all waiters, since several threads may be waiting, each for a different queue of the
  // set.
  s.cv.notify_all();
}

}  // namespace

void Stop() {
  std::lock_guard life(lifeMu);
  stopLocked();
  // With no queues installed, a later status or failure waits in sinkSend for the next Initialize
  // or its own stop.
  setReports({});
}

// Null when no block runs. The caller shares the channel, so it stays valid past a stop but is
// closed by then; after a restart it has to be fetched again.
std::shared_ptr<MsgChan> CommandQueue() {
  std::lock_guard lock(blockMu);
  return current ? current->in : nullptr;
}

std::shared_ptr<MsgChan> ReportQueue() {
  std::lock_guard lock(blockMu);
  return current ? current->report : nullptr;
}

void SetClock(chan::Clock* c) { clockPtr = c; }

// An empty function restores the default client for its channel. Clients already built are not
// affected.
void SetClientFactories(MailFactory mail, SMSFactory sms) {
  Factories& f = factories();
  std::lock_guard lock(f.mu);
  f.mail = std::move(mail);
  f.sms = std::move(sms);
}

uint64_t Processed() { return processed.load(); }

int Count(int channel) { return internal::counter().Read(channel); }

// Afterwards the next command of every trigger passes the repeat check, whatever its window.
void ResetRepeatState() {
  RepeatState& r = repeats();
  std::unique_lock lock(r.mu);
  r.email.clear();
  r.sms.clear();
}

}  // namespace vaxo::notifications
