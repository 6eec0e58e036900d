/*
 * Runs the notification writer and the report task against a settings database in a temporary
 * folder, with the test itself playing the notification block. Switches are set through
 * UpdateRlogConfig and availability is sent over the report queues, so a case passes through the
 * settings copy and the receiving task before a line is written. Flags, settings copy and writer
 * slots belong to the whole process, so what a test changes must be put back or set anew before
 * the next one.
 */
#include "rlog/notify/notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kvdb/kvdb.h"
#include "platform/testing/eventually.h"
#include "platform/testing/tempdir.h"
#include "rlog/config/config.h"
#include "rlog/rlog.h"

namespace vaxo::rlog::notify {
namespace {

namespace fs = std::filesystem;
namespace kvdb = platform::kvdb;
using platform::base::Duration;
using platform::base::Ok;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using platform::testing::Eventually;

// Collects lines behind a mutex, since the receiving task may write while the test reads. The
// writer captures `this`, so the object must outlive its use: TearDown stops the task and empties
// the event-store slot before the fixture's members are destroyed.
class Lines {
 public:
  LineWriter Writer() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      return Ok();
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = kvdb::DB::Open(dir_ + "/trvaxo.dat").value();
    // The fresh database yields a default record with the four notification switches off, which
    // replaces the settings copy left by an earlier test.
    ASSERT_TRUE(config::Init(db_->From("rlog").value()));
    rlog::Initialize({});
    SetEventStoreWriter(logged_.Writer());
    // One slot, so a single command that is not taken makes the queue full.
    queue_ = std::make_shared<CommandQueue>(1);
    SetCommandQueue(queue_);
    reports_ = StartReports(store_.Writer());
    SetAvailable(true, true);
  }
  void TearDown() override {
    // Has to come before StopReports, since it sends through the report queues and waits for the
    // task to record the values.
    SetAvailable(true, true);
    StopReports();
    SetCommandQueue(nullptr);
    SetEventStoreWriter(nullptr);
    while (queue_->TryReceive()) {
    }
    (void)db_->Close();
  }

  // Starts from the current copy, so the other settings keep their values. UpdateRlogConfig
  // reloads the copy before it returns, so the next line written already follows the new switches.
  void Settings(bool emailErr, bool emailWarn, bool smsErr, bool smsWarn) {
    config::RlogConfig rec = *config::Current();
    rec.NotifyEmailOnErr = emailErr;
    rec.NotifyEmailOnWarn = emailWarn;
    rec.NotifySMSOnErr = smsErr;
    rec.NotifySMSOnWarn = smsWarn;
    ASSERT_TRUE(config::UpdateRlogConfig(rec));
  }
  // Reports availability as the notification block does, and waits until it is recorded.
  void SetAvailable(bool email, bool sms) {
    // Sends only a change: a repeated true would be logged again and upset the tests that count
    // lines.
    if (EmailAvailable() != email) {
      ASSERT_TRUE(reports_.email->Send(email));
    }
    if (SMSAvailable() != sms) {
      ASSERT_TRUE(reports_.sms->Send(sms));
    }
    // Send may return once the task has taken the value but before it has stored the flag, hence
    // the wait.
    ASSERT_TRUE(Eventually([&] { return EmailAvailable() == email && SMSAvailable() == sms; }));
  }
  // The command sent for `line`, if any, as "Email=<b> SMS=<b>".
  std::string Sent(const std::string& line) {
    // The writer does its sending on this thread before it returns, so an empty queue here means
    // that no command was made and no wait is needed.
    EXPECT_TRUE(NotificationWriter(line));
    auto m = queue_->TryReceive();
    if (!m) return "nothing";
    std::string out = fmt::format("Email={} SMS={}", (*m)->GetCtxBool("Email", false), (*m)->GetCtxBool("SMS", false));
    msg::PutMsg(std::move(*m));
    return out;
  }

  platform::testing::TempDir tmp_{"notify"};
  std::string dir_ = tmp_.Path();
  std::shared_ptr<kvdb::DB> db_;
  std::shared_ptr<CommandQueue> queue_;
  Reports reports_;
  Lines logged_, store_;
};

// The first two rows share their switches and differ in the line: "E" reads emailErr, which is
// true, and gives "Email=true SMS=false"; "W" reads emailWarn, which is false, and gives
// "nothing".
TEST_F(NotifyTest, SettingsAndAvailabilityDecideWhatIsSent) {
  struct Case {
    bool emailErr, emailWarn, smsErr, smsWarn, emailUp, smsUp;
    std::string line, want;
  } cases[] = {
      {true, false, false, false, true, true, "Error:Cannot open port\n", "Email=true SMS=false"},
      {true, false, false, false, true, true, "Warning:Low disk\n", "nothing"},
      {true, true, true, true, true, true, "Info:Started\n", "nothing"},
      {false, false, false, true, true, true, "Warning:Low disk\n", "Email=false SMS=true"},
      {true, false, true, false, true, true, "Error:x\n", "Email=true SMS=true"},
      // E-mail wanted but down, SMS up but not wanted: a command still goes out, with neither.
      {true, false, false, false, false, true, "Error:x\n", "Email=false SMS=false"},
      {true, true, true, true, false, false, "Error:x\n", "nothing"},
      {false, false, false, false, true, true, "Error:x\n", "nothing"},
  };
  for (const auto& c : cases) {
    Settings(c.emailErr, c.emailWarn, c.smsErr, c.smsWarn);
    SetAvailable(c.emailUp, c.smsUp);
    EXPECT_EQ(Sent(c.line), c.want) << c.line << " emailUp=" << c.emailUp << " smsUp=" << c.smsUp;
  }
}

TEST_F(NotifyTest, CommandCarriesTheWholeLine) {
  Settings(false, true, false, false);
  ASSERT_TRUE(NotificationWriter("Warning:Low disk\n"));
  auto got = queue_->TryReceive();
  ASSERT_TRUE(got);
  msg::MsgPtr m = std::move(*got);
  EXPECT_EQ(m->Opcode, 1);
  EXPECT_EQ(m->SrcID, 11);
  EXPECT_EQ(m->DstID, 6);
  EXPECT_EQ(m->RspToID, 0);
  EXPECT_EQ(m->GetCtxString("CMD", ""), "Send");
  EXPECT_EQ(m->GetCtxString("TriggerID", ""), "RLOG");
  EXPECT_EQ(m->GetCtxString("TriggerName", ""), "WARNING");
  EXPECT_EQ(m->GetCtxString("Content", ""), "Warning:Low disk\n");
  const auto* groups = m->CtxMap.at("GroupList").IfList();
  // IfList is checked for null before the comparison dereferences it.
  ASSERT_NE(groups, nullptr);
  EXPECT_EQ(*groups, platform::base::ValueList{platform::base::Value("Group1")});
  msg::PutMsg(std::move(m));
}

// A notification block that takes nothing (or is not there) never holds a logging caller: the notification
// is dropped, counted, and its message goes back to the pool.
TEST_F(NotifyTest, StalledOrAbsentQueueNeverBlocksALoggingCaller) {
  Settings(true, true, true, true);
  SetEventStoreWriter(nullptr);
  SetNotificationWriter(NotificationWriter);
  // The count runs since process start, so only the difference belongs to this test.
  const uint64_t before = Dropped();
  std::atomic<bool> done{false};
  std::jthread caller([&] {
    for (int i = 0; i < 5; ++i) Error("test.stalled", "cannot open port {}", i);  // the first fills the queue
    SetCommandQueue(nullptr);
    Warning("test.stalled", "no notification block");
    done = true;
  });
  // Checked before the join, so a caller that is held up shows as a failure here.
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
  // Of the five errors the first takes the only slot and four are dropped; the warning finds no
  // queue and makes the fifth.
  EXPECT_EQ(Dropped() - before, 5u);
  EXPECT_EQ(queue_->Len(), 1u);
  SetNotificationWriter(nullptr);
  caller.join();
  // Read after the join, so the caller thread can no longer take or return messages between the
  // two readings.
  const size_t idle = msg::PoolIdle();
  SetCommandQueue(nullptr);
  ASSERT_TRUE(NotificationWriter("Error:x\n"));
  EXPECT_EQ(msg::PoolIdle(), idle);  // taken and returned
}

TEST_F(NotifyTest, FailureTextsGoOnlyToTheStore) {
  SetNotificationWriter(NotificationWriter);
  Settings(true, true, true, true);
  ASSERT_TRUE(reports_.failures->Send(std::string("boom")));
  // Writing to the store is the task's last step for a failure text, so once the line is there the
  // two checks for absence below are not too early.
  ASSERT_TRUE(Eventually([&] { return !store_.Get().empty(); }));
  EXPECT_THAT(store_.Get(), ElementsAre("Error:boom"));
  EXPECT_THAT(logged_.Get(), IsEmpty());
  EXPECT_EQ(queue_->Len(), 0u);
  SetNotificationWriter(nullptr);
}

TEST_F(NotifyTest, ReturnToServiceIsLoggedAndLossToo) {
  SetAvailable(false, true);
  EXPECT_THAT(logged_.Get(), IsEmpty());  // a report of false is only recorded
  SetAvailable(true, true);
  // The flag is set before the two lines are logged, so SetAvailable can return while they are
  // still on their way.
  ASSERT_TRUE(Eventually([&] { return logged_.Get().size() == 2; }));
  EXPECT_THAT(logged_.Get(), ElementsAre("Info:Email Interface online\n",
                                         "Error:Some email notifications could not be sent while email server was "
                                         "unreachable\n"));
  SetAvailable(true, false);
  SetAvailable(true, true);
  // The report of false adds no line and the report of true adds two, which brings the earlier 2
  // to 4.
  ASSERT_TRUE(Eventually([&] { return logged_.Get().size() == 4; }));
  EXPECT_EQ(logged_.Get()[2], "Info:SMS Interface online\n");
  EXPECT_EQ(logged_.Get()[3], "Error:Some sms notifications could not be sent while sms server was unreachable\n");
}

// A new start makes new queues and closes the old ones: a sender still holding an old queue fails rather
// than waiting for a receiver that is gone.
TEST_F(NotifyTest, RestartClosesTheOldQueues) {
  // This copy keeps the old queues alive after the restart, so that sending on them can still be
  // tried.
  Reports old = reports_;
  reports_ = StartReports(store_.Writer());
  EXPECT_FALSE(old.email->Send(false));
  EXPECT_FALSE(old.failures->Send(std::string("late")));
  ASSERT_TRUE(reports_.failures->Send(std::string("fresh")));
  // Exactly one line: "late" was refused by the closed queue and never reached the store.
  ASSERT_TRUE(Eventually([&] { return store_.Get().size() == 1; }));
  EXPECT_EQ(store_.Get()[0], "Error:fresh");
  EXPECT_EQ(CurrentReports().email, reports_.email);
}

}  // namespace
}  // namespace vaxo::rlog::notify
