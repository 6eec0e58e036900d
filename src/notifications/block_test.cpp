/*
 * Runs the notification block end to end against a temporary store, a fake clock and fake mail and
 * SMS clients. A test puts a message on the command or report queue; the block's run loop handles
 * it and its senders call the fakes, which either record the delivery in a shared World or fail
 * with an error the test chose. Failure texts and online changes come back over three report
 * channels that Logging collects on its own thread. Since the work crosses threads, tests wait for
 * counters to settle before reading results. They move time by advancing the clock, and most reads
 * empty what was collected, so the order of checks matters.
 */
#include "notifications/notifications.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "db/db.h"
#include "notifications/config/config.h"
#include "notifications/data/data.h"
#include "notifications/queue/queue.h"
#include "platform/chan/clock.h"
#include "platform/chan/task.h"
#include "platform/testing/eventually.h"
#include "platform/testing/tempdir.h"
#include "users/users.h"

namespace vaxo::notifications {
namespace {

namespace fs = std::filesystem;
namespace chan = platform::chan;
using platform::base::Duration;
using platform::base::Fail;
using platform::base::Ok;
using platform::base::Value;
using platform::base::ValueList;
using platform::base::ValueMap;

using platform::testing::Eventually;

// One delivery that a fake client accepted. The fakes add it after their error check, so a failed
// send leaves no record here.
struct Sent {
  std::string channel;  // "mail" or "sms"
  std::vector<std::string> to;
  std::string subject;
  std::string body;
};

// What the fake clients did, and what they answer.
struct World {
  // Guards sent and the two error strings, which the test thread sets while sender threads read
  // them. The atomics below are used without it.
  std::mutex mu;
  std::vector<Sent> sent;
  std::string mailError;  // non-empty: every mail send fails with it
  std::string smsError;
  std::atomic<bool> alive{false};
  std::atomic<bool> slow{false};
  std::atomic<int> aliveChecks{0};

  void Add(Sent s) {
    std::lock_guard lock(mu);
    sent.push_back(std::move(s));
  }
  void SetMailError(std::string e) {
    std::lock_guard lock(mu);
    mailError = std::move(e);
  }
  void SetSMSError(std::string e) {
    std::lock_guard lock(mu);
    smsError = std::move(e);
  }
  // Hands over the deliveries and leaves the list empty, so each check sees what arrived since the
  // previous one. An unchecked delivery therefore shows up in the next check.
  std::vector<Sent> Take() {
    std::lock_guard lock(mu);
    return std::exchange(sent, {});
  }
};

// Stands in for the mail client. Status() is not defined here but comes from the base class; once
// the interface is offline it makes Send() fail with "no such host", whatever error the test has
// set. FakeSMS has no such step and reports smsError as it is.
class FakeMail final : public mail::Client {
 public:
  // The constructor takes the body before the subject, while Sent holds the subject before the
  // body. Both are strings, so swapping them in the initializer would still compile.
  FakeMail(World* w, std::vector<std::string> to, std::string html, std::string subject)
      : w_(w), s_{"mail", std::move(to), std::move(subject), std::move(html)} {}
  platform::base::Status Send() override {
    if (!Status()) return Fail("no such host");
    // The delay comes after the Status() check, so a mail turned away as offline returns at once
    // even when slow is set.
    if (w_->slow) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string err;
    {
      // The error is copied in its own scope so that the mutex is free again before Add() locks
      // it. std::mutex is not recursive, and holding it across Add() would be a self-deadlock.
      std::lock_guard lock(w_->mu);
      err = w_->mailError;
    }
    if (!err.empty()) return Fail(err);
    w_->Add(s_);
    return Ok();
  }
  bool Alive() override {
    ++w_->aliveChecks;
    return w_->alive.load();
  }

 private:
  World* w_;
  Sent s_;
};

class FakeSMS final : public sms::Client {
 public:
  FakeSMS(World* w, std::vector<std::string> to, std::string text, std::string subject)
      : w_(w), s_{"sms", std::move(to), std::move(subject), std::move(text)} {}
  // Writes through failed without a null check on the error path, so the caller must pass a valid
  // pointer. The list is left empty even though the send failed: no single recipient is named.
  platform::base::Status Send(std::vector<std::string>* failed) override {
    std::string err;
    {
      std::lock_guard lock(w_->mu);
      err = w_->smsError;
    }
    if (!err.empty()) {
      *failed = {};
      return Fail(err);
    }
    w_->Add(s_);
    return Ok();
  }
  bool Alive() override {
    ++w_->aliveChecks;
    return w_->alive.load();
  }

 private:
  World* w_;
  Sent s_;
};

// Logging's side of the three report queues.
struct Logging {
  // These channels are shared with the block through Initialize(). Tests that restart the block
  // pass the same ones again, so reports from before and after a restart land in the same lists.
  rlog::notify::Reports reports{std::make_shared<chan::Chan<bool>>(), std::make_shared<chan::Chan<bool>>(),
                                std::make_shared<chan::Chan<std::string>>()};
  std::mutex mu;
  std::vector<std::string> texts;
  std::vector<std::string> status;  // "email false", "sms true", ...
  chan::Task task;

  // Starts the collecting thread. Each round receives from one of the channels, so one of the
  // three optionals is filled. The lock is taken after the wait, which lets tests read the lists
  // while the thread is idle. A stop request or a failed receive ends the loop.
  void Start() {
    task = chan::Task::Start("test-logging", [this](std::stop_token stop) {
      for (;;) {
        std::optional<bool> e, s;
        std::optional<std::string> t;
        auto sel = chan::SelectWithin({.stop = stop}, chan::Recv(*reports.failures, &t), chan::Recv(*reports.email, &e),
                                      chan::Recv(*reports.sms, &s));
        if (sel.index < 0 || !sel.ok) return;
        std::lock_guard lock(mu);
        if (t) texts.push_back(*t);
        if (e) status.push_back(*e ? "email true" : "email false");
        if (s) status.push_back(*s ? "sms true" : "sms false");
      }
    });
  }
  // Empties the list, unlike Status(), which returns the whole history since the test began. After
  // a call to Texts(), Size() counts from zero again.
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu);
    return std::exchange(texts, {});
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return texts.size();
  }
  std::vector<std::string> Status() {
    std::lock_guard lock(mu);
    return status;
  }
};

// Gives each test a fresh store, a running block and a configuration with both channels on. ASSERT
// macros inside the helpers return from the helper alone, so a test keeps running after a failed
// wait in Command() or Report().
class BlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::Initialize(dir_ + "/trvaxo.dat"));
    auto& u = users::Initialize(true);
    if (!u.GetUser("admin")) {
      ASSERT_TRUE(u.CreateAdminUser("admin", "adminpw"));
    }
    users::User admin;
    admin.ID = "admin";
    // CommandEdgeCases reaches this address and the phone number below through Group1, so its
    // expected strings have to change together with them.
    admin.Email = "admin@example.org";
    admin.Phone = "+15550001";
    admin.Role = 1;  // the protected account's role, repeated
    ASSERT_TRUE(u.UpdateUser(admin));

    // The online flags, the repeat state, the client factories and the clock are set through free
    // functions and not held by the fixture, so they are reset here before the block starts and no
    // earlier test's state carries over.
    mail::SetOnline(true);
    sms::SetOnline(true);
    SetClock(&clock_);
    ResetRepeatState();
    SetClientFactories(
        [this](const std::string& p, std::vector<std::string> to, std::string html, std::string subject,
               std::vector<mail::Attachment>) -> std::shared_ptr<mail::Client> {
          // Any other protocol name yields no client, which is how the tests bring about the "not
          // configured" texts: an empty name in some cases, "imap" in Reports. The SMS factory
          // does the same for anything but "twilio".
          if (p != "smtp") return nullptr;
          return std::make_shared<FakeMail>(&world_, std::move(to), std::move(html), std::move(subject));
        },
        [this](const std::string& p, std::vector<std::string> to, std::string text,
               std::string subject) -> std::shared_ptr<sms::Client> {
          if (p != "twilio") return nullptr;
          return std::make_shared<FakeSMS>(&world_, std::move(to), std::move(text), std::move(subject));
        });
    // Logging runs before the block starts, so a report sent during Initialize() already has a
    // receiver.
    logging_.Start();
    ASSERT_TRUE(Initialize(true, {.reports = logging_.reports}));
    Configure("smtp", "twilio", 300, 600);
  }

  void TearDown() override {
    // A poller a test left running ends once its check succeeds and logging has taken its report; the
    // stop would only pause it for the next test's start.
    world_.alive = true;
    // EXPECT and not ASSERT: if a poller does not end, the rest of the cleanup must still run.
    EXPECT_TRUE(Eventually([&] {
      clock_.Advance(Duration::Seconds(10));
      return PollersRunning() == 0;
    }));
    Stop();
    logging_.task = chan::Task();
    // The factories capture this fixture and the clock lives inside it, so both are cleared before
    // the fixture is destroyed, and only after Stop() has ended the threads that use them.
    SetClientFactories(nullptr, nullptr);
    SetClock(nullptr);
    db::Close();
  }

  // Sets the two channels' names and their repeat windows in seconds; a window of 0 turns the
  // repeat check off. An empty name means the channel is not configured.
  void Configure(std::string protocol, std::string provider, int64_t emailWindow, int64_t smsWindow) {
    config::NotificationConfig c = config::DefaultRecord();
    c.EmailCfg.Protocol = std::move(protocol);
    c.SMSCfg.Provider = std::move(provider);
    c.EmailCfg.FiredStateTimeout = emailWindow;
    c.SMSCfg.FiredStateTimeout = smsWindow;
    // Stored too: a restart of the block loads the stored settings.
    ASSERT_TRUE(db::Handle()->From("notifications")->Save(c));
    config::SetCurrent(c);
  }

  // Sends a command and waits until the run loop is done with it and the senders have emptied the queues.
  void Command(const std::function<void(msg::Msg*)>& fill, int8_t dst = kBlockID) {
    msg::MsgPtr m = msg::GetMsg();
    m->Opcode = msg::kOpCommand;
    m->SrcID = msg::kSrcRuleAction;
    m->DstID = dst;
    fill(m.get());
    Hand(CommandQueue(), std::move(m));
  }
  void Report(const std::function<void(msg::Msg*)>& fill) {
    msg::MsgPtr m = msg::GetMsg();
    m->Opcode = msg::kOpCommand;
    m->SrcID = msg::kSrcRuleAction;
    m->DstID = kBlockID;
    fill(m.get());
    Hand(ReportQueue(), std::move(m));
  }
  // Processed() is read before the send. Read afterwards, it might already include this message,
  // and the wait for a higher value would run out. The count must also rise for a message the
  // block skips, since Command() is used with a foreign destination. Waiting for both queues to
  // reach zero lets tests check deliveries straight after, which relies on an element being
  // counted until its send is over.
  void Hand(const std::shared_ptr<MsgChan>& q, msg::MsgPtr m) {
    const uint64_t before = Processed();
    ASSERT_TRUE(q->SendFor(std::move(m), Duration::Seconds(10)));
    ASSERT_TRUE(Eventually([&] { return Processed() > before; }));
    ASSERT_TRUE(Eventually([] { return Count(1) == 0 && Count(2) == 0; }));
  }

  static Value List(std::vector<std::string> items) {
    ValueList l;
    for (auto& i : items) l.push_back(Value(std::move(i)));
    return Value(std::move(l));
  }

  // A notification action's command for `trigger`.
  static std::function<void(msg::Msg*)> Notify(std::string trigger, std::vector<std::string> emails,
                                               std::vector<std::string> phones) {
    // Captures by value, because the returned function is kept in tables and runs after the
    // arguments are gone. It sets neither the "Email" nor the "SMS" key, so the address lists
    // alone decide who is reached.
    return [=](msg::Msg* m) {
      m->SetCtx("CMD", Value("Send"));
      m->SetCtx("TriggerID", Value(trigger));
      m->SetCtx("TriggerName", Value("Tank level"));
      m->SetCtx("Content", Value("level high"));
      m->SetCtx("EmailList", List(emails));
      m->SetCtx("SMSList", List(phones));
    };
  }

  std::vector<std::string> Channels() {
    std::vector<std::string> out;
    for (auto& s : world_.Take()) out.push_back(s.channel + ":" + data::ListText(s.to));
    std::sort(out.begin(), out.end());  // the two senders run side by side
    return out;
  }

  platform::testing::TempDir tmp_{"nblock"};
  std::string dir_ = tmp_.Path();
  chan::FakeClock clock_;
  World world_;
  Logging logging_;
};

using Strings = std::vector<std::string>;

// Windows 300 s (e-mail) and 600 s (SMS): fired at 0, 100 and 400 s.
TEST_F(BlockTest, RepeatWindowsUnderFakeClock) {
  Command(Notify("rule1", {"a@x"}, {"+1"}));
  EXPECT_EQ(Channels(), (Strings{"mail:[a@x]", "sms:[+1]"}));
  clock_.Advance(Duration::Seconds(100));
  Command(Notify("rule1", {"a@x"}, {"+1"}));
  EXPECT_EQ(Channels(), Strings{});
  EXPECT_EQ(logging_.Texts(), Strings{});
  // The clock now stands at 400 s. Mail goes out because 400 s have passed since the one at 0,
  // more than 300; SMS is held because 400 is within 600. The held attempt at 100 s did not
  // restart the window: counted from there, 300 s would have passed, and the mail would still be a
  // repeat.
  clock_.Advance(Duration::Seconds(300));
  Command(Notify("rule1", {"a@x"}, {"+1"}));
  EXPECT_EQ(Channels(), (Strings{"mail:[a@x]"}));

  // Exactly the window is a repeat; the window runs from the last one let through.
  Command(Notify("rule2", {"b@x"}, {}));
  // rule2 fires at 400 s and goes out, at 700 s it is held because exactly 300 s have passed, and
  // at 701 s it goes out with 301 s passed. Had the attempt at 700 s restarted the window, the
  // last one would be held too.
  clock_.Advance(Duration::Seconds(300));
  Command(Notify("rule2", {"b@x"}, {}));
  clock_.Advance(Duration::Seconds(1));
  Command(Notify("rule2", {"b@x"}, {}));
  EXPECT_EQ(Channels(), (Strings{"mail:[b@x]", "mail:[b@x]"}));

  // A window of 0 lets every one through.
  Configure("smtp", "twilio", 0, 0);
  Command(Notify("rule3", {"c@x"}, {}));
  Command(Notify("rule3", {"c@x"}, {}));
  EXPECT_EQ(Channels(), (Strings{"mail:[c@x]", "mail:[c@x]"}));
}

TEST_F(BlockTest, CommandEdgeCases) {
  const std::string kEmailOff = "Error Could not send Email notification, settings not configured";
  const std::string kSMSOff = "Error Could not send SMS notification, settings not configured";
  // One row: the configured channels, the message, and the exact deliveries and failure texts
  // expected. The deliveries are compared in sorted order, so mail entries go before SMS entries.
  struct Case {
    std::string name;
    std::string protocol, provider;
    std::function<void(msg::Msg*)> fill;
    Strings sent;
    Strings texts;
  };
  // Builds the kind of message logging sends, addressed to groups. An empty optional leaves the
  // key out, which is not the same as false: without the keys both channels are used, while false
  // switches that channel off.
  auto group = [](std::optional<bool> email, std::optional<bool> sms, Strings groups, Strings emails = {}) {
    return [=](msg::Msg* m) {
      m->SetCtx("CMD", Value("Send"));
      m->SetCtx("TriggerID", Value("RLOG"));
      m->SetCtx("Content", Value("E something failed"));
      m->SetCtx("GroupList", List(groups));
      if (!emails.empty()) m->SetCtx("EmailList", List(emails));
      if (email) m->SetCtx("Email", Value(*email));
      if (sms) m->SetCtx("SMS", Value(*sms));
    };
  };
  std::vector<Case> cases = {
      {"no CMD", "smtp", "twilio", [](msg::Msg* m) { m->SetCtx("TriggerID", Value("t")); }, {},
       {"Error invalid command to the notification"}},
      {"CMD of another type", "smtp", "twilio",
       [](msg::Msg* m) {
         // A number in place of a string is treated like a missing command and gives the same
         // error text. An unknown string such as "Stop" below gives neither a delivery nor a text.
         m->SetCtx("CMD", Value(int64_t{1}));
         m->SetCtx("EmailList", List({"a@x"}));
       },
       {}, {"Error invalid command to the notification"}},
      {"CMD Stop", "smtp", "twilio",
       [](msg::Msg* m) {
         m->SetCtx("CMD", Value("Stop"));
         m->SetCtx("TriggerID", Value("t"));
         m->SetCtx("EmailList", List({"a@x"}));
       },
       {}, {}},
      {"no TriggerID", "smtp", "twilio",
       [](msg::Msg* m) {
         m->SetCtx("CMD", Value("Send"));
         m->SetCtx("EmailList", List({"a@x"}));
       },
       {}, {}},
      {"e-mail not configured, SMS goes on", "", "twilio", Notify("t", {"a@x"}, {"+1"}), {"sms:[+1]"}, {kEmailOff}},
      {"SMS not configured, e-mail goes on", "smtp", "", Notify("t", {"a@x"}, {"+1"}), {"mail:[a@x]"}, {kSMSOff}},
      {"empty lists, nothing configured: no text", "", "", Notify("t", {}, {}), {}, {}},
      {"logging's command reaches Group1 on both", "smtp", "twilio", group(true, true, {"Group1"}),
       {"mail:[admin@example.org]", "sms:[+15550001]"}, {}},
      {"Email false, SMS true", "smtp", "twilio", group(false, true, {"Group1"}), {"sms:[+15550001]"}, {}},
      {"no Boolean keys: members reached", "smtp", "twilio", group(std::nullopt, std::nullopt, {"Group1"}),
       {"mail:[admin@example.org]", "sms:[+15550001]"}, {}},
      {"two groups, protocol empty: one text per group", "", "twilio", group(true, false, {"Group1", "Group1"}), {},
       {kEmailOff, kEmailOff}},
      {"direct and group address: twice in one element", "smtp", "twilio",
       group(true, false, {"Group1"}, {"admin@example.org"}), {"mail:[admin@example.org admin@example.org]"}, {}},
      {"unknown group adds nothing", "smtp", "twilio", group(true, true, {"Operators"}), {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Many rows share the trigger "t" or "RLOG" and the clock does not move between them. Without
    // the reset, a later row would be held as a repeat of an earlier one.
    ResetRepeatState();
    Configure(c.protocol, c.provider, 300, 600);
    Command(c.fill);
    EXPECT_EQ(Channels(), c.sent);
    ASSERT_TRUE(Eventually([&] { return logging_.Size() >= c.texts.size(); }));
    EXPECT_EQ(logging_.Texts(), c.texts);
  }
}

// A command without recipients still starts the window for its trigger on both channels, so the
// second command for "t" at the same moment is held. A command for another destination leaves no
// such mark: "u" goes out when it is sent again to this block.
TEST_F(BlockTest, EmptyListRecordsTheMomentAndOtherDestinationIsSkipped) {
  Command(Notify("t", {}, {}));
  Command(Notify("t", {"a@x"}, {"+1"}));
  EXPECT_EQ(Channels(), Strings{});

  Command(Notify("u", {"a@x"}, {}), 9);  // for another block: dropped, the loop goes on
  Command(Notify("u", {"a@x"}, {}));
  EXPECT_EQ(Channels(), Strings{"mail:[a@x]"});
}

// Producers send plain text: what looks like markup reaches the mail escaped; a Markdown table in the
// report data becomes an HTML table.
TEST_F(BlockTest, QueuedMailEscapesTextAndRendersTables) {
  Command([](msg::Msg* m) {
    m->SetCtx("CMD", Value("Send"));
    m->SetCtx("TriggerID", Value("MONITOR"));
    m->SetCtx("TriggerName", Value("Ping <b>Delays</b>"));
    m->SetCtx("Content", Value("Expected <script>x</script>"));
    m->SetCtx("ReportData", Value("| Target | Loss |\n|---|---|\n| 10.0.0.1 | 50% |\n"));
    m->SetCtx("EmailList", List({"a@x"}));
  });
  auto sent = world_.Take();
  ASSERT_EQ(sent.size(), 1u);
  // The subject keeps the trigger name as it was given, while the same name in the HTML body is
  // escaped.
  EXPECT_EQ(sent[0].subject, "Trellivox VAXO Notification: 'Ping <b>Delays</b>' triggered");
  EXPECT_NE(sent[0].body.find("Ping &lt;b&gt;Delays&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(sent[0].body.find("<script>"), std::string::npos);
  EXPECT_NE(sent[0].body.find("<table"), std::string::npos);
  EXPECT_NE(sent[0].body.find("10.0.0.1</td>"), std::string::npos);
  // 2006-01-02 03:04:05 PM UTC: the moment of storing, in UTC on the 12-hour clock.
  const std::string label = "<b>Time of Occurrence</b>: ";
  auto at = sent[0].body.find(label);
  ASSERT_NE(at, std::string::npos);
  // The stamp is 26 characters long: 10 for the date, a space, 8 for the time, a space, AM or PM,
  // a space and UTC. Only its shape is checked, as the moment itself is not fixed here.
  const std::string when = sent[0].body.substr(at + label.size(), 26);
  EXPECT_TRUE(when.ends_with(" AM UTC") || when.ends_with(" PM UTC")) << when;
  EXPECT_EQ(when[4], '-');
  EXPECT_EQ(when[10], ' ');
  EXPECT_EQ(when[13], ':');
}

TEST_F(BlockTest, Reports) {
  // No recipients.
  Report([](msg::Msg* m) { m->SetCtx("TriggerName", Value("Daily")); });
  // No client for the protocol: the queue and its count stay as they were.
  Configure("imap", "", 300, 600);
  Report([](msg::Msg* m) {
    m->SetCtx("TriggerName", Value("Daily"));
    m->SetCtx("EmailList", List({"a@x"}));
  });
  // The two texts have a fixed order because Report() waits until the first message is processed
  // before the second is handed over.
  ASSERT_TRUE(Eventually([&] { return logging_.Size() >= 2; }));
  EXPECT_EQ(logging_.Texts(), (Strings{"recipient list cannot be empty Daily",
                                       "Error Could not send Email notification to [a@x] trigger 'Daily' - setting not configured"}));
  EXPECT_EQ(Count(1), 0);

  Configure("smtp", "", 300, 600);
  Report([](msg::Msg* m) {
    m->SetCtx("TriggerName", Value("Daily"));
    m->SetCtx("Timestamp", Value("yesterday"));
    m->SetCtx("EmailList", List({"a@x"}));
  });
  Report([](msg::Msg* m) {
    m->SetCtx("TriggerName", Value("Weekly"));
    m->SetCtx("EmailList", List({"a@x"}));
  });
  auto sent = world_.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].subject, "Trellivox VAXO Report for 'Daily'");
  EXPECT_NE(sent[0].body.find("<b>Report Generated At</b>: yesterday"), std::string::npos);
  // "Weekly" carries no Timestamp, so the report falls back to the current time. The fake clock
  // has not been advanced in this test and still shows its starting moment.
  EXPECT_NE(sent[1].body.find("<b>Report Generated At</b>: 2024-01-01T00:00:00+0000"), std::string::npos);

  // This error concerns a mailbox and not the server, so a single failure text is expected and no
  // offline report.
  world_.SetMailError("550 mailbox unavailable");
  Report([](msg::Msg* m) {
    m->SetCtx("TriggerName", Value("Daily"));
    m->SetCtx("EmailList", List({"a@x", "b@x"}));
  });
  ASSERT_TRUE(Eventually([&] { return logging_.Size() > 0; }));
  // The text before "Status:" depends on the path: a newline and two tabs for reports, a newline
  // and four tabs for queued mail, a newline alone for SMS. The comparisons are exact, so the
  // whitespace counts.
  EXPECT_EQ(logging_.Texts(), Strings{"Email alert to [a@x b@x] for trigger 'Daily' failed\n\t\tStatus: 550 mailbox unavailable"});
}

// A refused login takes the e-mail interface offline once, with one poller; later mails fail at once
// until the poller's check succeeds.
TEST_F(BlockTest, OfflineDetectionAndPoller) {
  world_.SetMailError("535 5.7.8 Username and Password not accepted");
  Command(Notify("a", {"a@x"}, {}));
  ASSERT_TRUE(Eventually([&] { return logging_.Size() >= 2; }));
  EXPECT_EQ(logging_.Texts(),
            (Strings{"Email Interface offline - Authentication error",
                     "Email alert to [a@x] for trigger 'Tank level' failed\n\t\t\t\tStatus: 535 5.7.8 Username and Password not accepted"}));
  EXPECT_EQ(logging_.Status(), Strings{"email false"});
  EXPECT_FALSE(mail::Online());
  EXPECT_EQ(PollersRunning(), 1);

  // The fake is still set to the 535 error, but the expected status is "no such host": the mail
  // was stopped by the offline flag and not by a second login. The poller count stays at 1 and no
  // second "email false" appears.
  Command(Notify("b", {"b@x"}, {}));
  ASSERT_TRUE(Eventually([&] { return logging_.Size() > 0; }));
  EXPECT_EQ(logging_.Texts(), Strings{"Email alert to [b@x] for trigger 'Tank level' failed\n\t\t\t\tStatus: no such host"});
  EXPECT_EQ(PollersRunning(), 1);
  EXPECT_EQ(logging_.Status(), Strings{"email false"});

  // The poller checks every 10 s.
  ASSERT_TRUE(Eventually([&] { return world_.aliveChecks.load() >= 1; }));
  world_.alive = true;
  world_.SetMailError("");
  // The clock is advanced on every retry, because the poller may not be waiting on it yet when one
  // step is made.
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(Duration::Seconds(10));
    return PollersRunning() == 0;
  }));
  // The poller may end a moment before its report is logged.
  ASSERT_TRUE(Eventually([&] { return logging_.Status().size() >= 2; }));
  EXPECT_EQ(logging_.Status(), (Strings{"email false", "email true"}));
  EXPECT_TRUE(mail::Online());
  Command(Notify("c", {"c@x"}, {}));
  EXPECT_EQ(Channels(), Strings{"mail:[c@x]"});
}

TEST_F(BlockTest, SMSNoSuchHostStartsPollerThatReportsOffline) {
  world_.SetSMSError("no such host");
  Command(Notify("a", {}, {"+1", "+2"}));
  ASSERT_TRUE(Eventually([&] { return logging_.Size() >= 2; }));
  auto texts = logging_.Texts();
  // Sorted so that the test does not depend on which report arrives first. Uppercase sorts before
  // lowercase, which puts "SMS Interface" ahead of "SMS alert".
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (Strings{"SMS Interface offline - Server not reachable",
                            "SMS alert to [+1 +2] for trigger 'Tank level' failed\nStatus: no such host"}));
  EXPECT_EQ(logging_.Status(), Strings{"sms false"});
  world_.alive = true;
  world_.SetSMSError("");
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(Duration::Seconds(10));
    return PollersRunning() == 0;
  }));
  EXPECT_TRUE(sms::Online());
}

// A failing store reports the full queue with the content.
TEST_F(BlockTest, FailingStoreReportsQueueFull) {
  db::Close();  // every write now fails
  msg::MsgPtr m = msg::GetMsg();
  m->DstID = kBlockID;
  Notify("t", {"a@x"}, {"+1"})(m.get());
  const uint64_t before = Processed();
  ASSERT_TRUE(CommandQueue()->SendFor(std::move(m), Duration::Seconds(10)));
  // Waits for the processed count and for both texts, since the texts are collected on another
  // thread and may arrive after the count has risen.
  ASSERT_TRUE(Eventually([&] { return Processed() > before && logging_.Size() >= 2; }));
  EXPECT_EQ(logging_.Texts(), (Strings{"Error Could not send Email notification - Email Queue full - level high",
                                       "Error Could not send SMS notification- SMS Queue full - level high"}));
}

// Elements stored before a stop are sent after the next start, at once, in order.
TEST_F(BlockTest, QueuedElementsSurviveRestart) {
  // The block is stopped first so that the queue opened below is not used from two sides. That
  // queue goes out of scope before Initialize() opens the store again.
  Stop();
  {
    auto q = queue::StormQueue::New(*db::Handle()->From("EMAIL"), 1, kQueueDepth);
    // All three have the same priority, so nothing but the order of storing separates them.
    for (std::string to : {"1@x", "2@x", "3@x"}) {
      ASSERT_TRUE(q->Enqueue({.Priority = 1, .Val = data::EncodeEmail({.ToList = {to}, .Payload = "p", .TriggerName = "T"})}));
    }
  }
  // The restart loads the settings from the store, where Configure() saved "smtp" during SetUp();
  // without that the stored mails would have no client.
  ASSERT_TRUE(Initialize(false, {.reports = logging_.reports}));
  ASSERT_TRUE(Eventually([] { return Count(1) == 0; }));
  EXPECT_EQ(Channels(), (Strings{"mail:[1@x]", "mail:[2@x]", "mail:[3@x]"}));
}

// Error notifications while the mail server is down and slow: writers that hand over without waiting
// (as logging's writer does) are never held, the queue stays bounded, and the block still stops.
TEST_F(BlockTest, ManyErrorsWhileMailServerIsDownNothingHangs) {
  world_.slow = true;
  world_.SetMailError("dial tcp localhost:25: connect: connection refused");
  std::atomic<int> handed{0}, dropped{0};
  chan::Task writer = chan::Task::Start("test-writer", [&](std::stop_token) {
    for (int i = 0; i < 500; ++i) {
      msg::MsgPtr m = msg::GetMsg();
      m->DstID = kBlockID;
      m->SetCtx("CMD", Value("Send"));
      m->SetCtx("TriggerID", Value("RLOG"));
      m->SetCtx("TriggerName", Value("ERROR"));
      m->SetCtx("GroupList", List({"Group1"}));
      m->SetCtx("Email", Value(true));
      m->SetCtx("Content", Value("E failure " + std::to_string(i)));
      // TrySend() returns at once with false when the queue cannot take the message. Every attempt
      // is counted as handed or dropped, so the sum must come to 500.
      if (CommandQueue()->TrySend(std::move(m))) {
        ++handed;
      } else {
        ++dropped;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  ASSERT_TRUE(writer.JoinFor(Duration::Seconds(30)));
  EXPECT_EQ(handed + dropped, 500);
  EXPECT_GT(handed.load(), 0);
  EXPECT_LE(Count(1), static_cast<int>(kQueueDepth) + 1);
  ASSERT_TRUE(Eventually([] { return Count(1) > 0; }));
  // Measured on the real clock, because the fake one stands still unless advanced. Stop() is
  // called with mails still queued and must return without first sending them all.
  const auto t0 = std::chrono::steady_clock::now();
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// Reads the names of this process's threads from Linux's /proc and keeps those starting with
// "notify-", which leaves out the test's own threads. A thread that ends between the listing and
// the read gives an empty name, which the filter drops. The result is sorted for direct
// comparison.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    std::getline(f, name);
    if (name.starts_with("notify-")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An in-process restart leaves one run loop, at most one sender thread per channel (none once the
// queues are empty) and at most one poller per channel.
TEST_F(BlockTest, RestartLeavesOneSetOfTasks) {
  world_.SetMailError("dial tcp: i/o timeout");
  Command(Notify("a", {"a@x"}, {}));
  for (int i = 0; i < 3; ++i) {
    Stop();
    ASSERT_TRUE(Initialize(false, {.reports = logging_.reports}));
    // Each round uses a new trigger name, so none of the commands is held as a repeat while the
    // clock stands still.
    Command(Notify("b" + std::to_string(i), {"a@x"}, {}));
  }
  Strings names = ThreadNames();
  // Sender threads come and go with the queue, so they are counted apart and up to two are
  // accepted. The remaining names must match exactly: a loop or poller left over from an earlier
  // round would appear as a duplicate.
  const auto senders = std::erase_if(names, [](const std::string& n) { return n.starts_with("notify-send"); });
  EXPECT_LE(senders, 2u);
  EXPECT_EQ(names, (Strings{"notify-epoll", "notify-loop"}));
  EXPECT_EQ(PollersRunning(), 1);
}

// The stop ends a poller still waiting for its channel, so no thread of the block outlives it; the next
// start resumes the poller, which reports the channel back without reporting it offline a second time.
TEST_F(BlockTest, StopEndsThePollerAndTheNextStartResumesIt) {
  world_.SetSMSError("no such host");
  Command(Notify("a", {}, {"+1"}));
  ASSERT_TRUE(Eventually([&] { return logging_.Size() >= 2; }));  // the offline report and the failure
  (void)logging_.Texts();
  ASSERT_EQ(PollersRunning(), 1);

  Stop();
  EXPECT_EQ(PollersRunning(), 0);
  // PollersRunning() is already 0 when Stop() returns, but the system may list a finished thread a
  // moment longer, so this check is allowed to retry.
  EXPECT_TRUE(Eventually([] { return ThreadNames().empty(); }));

  ASSERT_TRUE(Initialize(false, {.reports = logging_.reports}));
  // Checked without a retry: the poller has to be counted as running by the time Initialize()
  // returns.
  EXPECT_EQ(PollersRunning(), 1);
  world_.alive = true;
  world_.SetSMSError("");
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(Duration::Seconds(10));
    return PollersRunning() == 0;
  }));
  ASSERT_TRUE(Eventually([&] { return logging_.Status().size() >= 2; }));
  EXPECT_EQ(logging_.Status(), (Strings{"sms false", "sms true"}));
  EXPECT_TRUE(logging_.Texts().empty());
  EXPECT_TRUE(sms::Online());
}

}  // namespace
}  // namespace vaxo::notifications
