// The threshold report against a stand-in for the notification block's queue.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "monitor/pinger/test_util.h"

namespace vaxo::monitor::pinger::testing {
namespace {

// Has to match the two header lines that sendReport starts its table with, character for
// character, since ReportData is compared as one whole string.
const std::string kHeader =
    "| Address| Sent | Received | PercentageLoss  | RTT |\n"
    "| :------:| :-----------: |:-----------: |:-----------:| :-----------: |\n";

class ReportTest : public PingerFixture {
 protected:
  void SetUp() override {
    PingerFixture::SetUp();
    net_.SetFail(true);  // targets come from the configuration text: no pings
    // One slot, so sendReport would wait on a second message while the first is unread; each test
    // takes its message out before asking for the next report.
    queue_ = std::make_shared<MsgChan>(1);
    // Open replaces the whole Deps set by PingerFixture::SetUp, so the publisher has to be passed
    // again or the pings would have none.
    Open({.publisher = publisher_, .notifications = queue_});
  }
  void TearDown() override {
    // Frees the slot of a message that a failed assertion left behind.
    while (queue_->TryReceive()) {
    }
    PingerFixture::TearDown();
  }

  // A monitor with thresholds loss 50 and RTT 20, the given notification options, and targets given as
  // {addr, enabled, numPackets, packetsRecv, avgPercLoss, avgRTT} in the order of their ids.
  struct T {
    std::string addr;
    bool enabled;
    // Whole numbers like the fields they feed: sent becomes numPackets, recv packetsRecv and loss
    // avgPercLoss.
    int sent, recv, loss;
    double rtt;
  };
  // The text in notify is spliced in after a comma, so it must hold at least one JSON member and
  // no trailing comma.
  std::shared_ptr<PINGER> Monitor(const std::string& notify, const std::vector<T>& targets) {
    auto p = NewPinger(R"({"type":3,"duration":3,"unit":2,"maxPercentageLoss":50,"maxRTT":20,)" + notify + "}");
    std::string sessions;
    int n = 0;
    for (const T& t : targets) {
      // The two-target case expects its rows in list order; as text "S10" sorts before "S2", so
      // ids made this way follow the list up to nine targets.
      std::string id = "S" + std::to_string(++n);
      if (!sessions.empty()) sessions += ",";
      sessions += "\"" + id + R"(":{"id":")" + id + R"(","addr":")" + t.addr + R"(","isEnabled":)" +
                  (t.enabled ? "true" : "false") + R"(,"numPackets":)" + std::to_string(t.sent) +
                  R"(,"stats":{"packetsRecv":)" + std::to_string(t.recv) + R"(,"avgPercLoss":)" +
                  std::to_string(t.loss) + R"(,"avgRTT":)" + fmt::format("{}", t.rtt) + "}}";
    }
    // Carries sessions alone; the cases rely on the thresholds and switches given to NewPinger
    // staying in force.
    EXPECT_TRUE(p->UpdateConfig("", R"({"controller":{"sessions":{)" + sessions + "}}}"));
    return p;
  }

  // Needs no waiting: sendReport queues the message on the caller's own thread before it returns,
  // so null means that nothing was sent.
  msg::MsgPtr Sent() { return queue_->TryReceive().value_or(nullptr); }

  static std::vector<std::string> List(const msg::MsgPtr& m, const char* key) {
    std::vector<std::string> out;
    const auto* list = m->CtxMap.at(key).IfList();
    // Without this check a value of another type would come back as an empty list and pass for "no
    // recipients".
    EXPECT_NE(list, nullptr) << key;
    if (list != nullptr) {
      for (const auto& v : *list) out.push_back(v.AsString());
    }
    return out;
  }

  std::shared_ptr<MsgChan> queue_;
};

TEST_F(ReportTest, WhoIsReported) {
  const std::string email = R"("isNotifyEmail":true,"emailList":"a@x")";
  struct Case {
    const char* name;
    std::vector<T> targets;
    std::string lines;  // empty: nothing is sent
  } cases[] = {
      {"loss 50 is not over 50", {{"10.0.0.1", true, 5, 3, 50, 10}}, ""},
      {"loss 51 is", {{"10.0.0.1", true, 5, 2, 51, 10}}, "|10.0.0.1|5|2|51|10.000000|\n"},
      {"RTT 20.01 is over 20", {{"10.0.0.2", true, 4, 4, 0, 20.01}}, "|10.0.0.2|4|4|0|20.010000|\n"},
      {"a disabled target is not", {{"10.0.0.3", false, 5, 0, 100, 99}}, ""},
      {"two targets, one message",
       {{"10.0.0.5", true, 5, 2, 60, 12.5}, {"10.0.0.6", true, 5, 5, 0, 1}, {"10.0.0.7", true, 3, 0, 100, 0}},
       "|10.0.0.5|5|2|60|12.500000|\n|10.0.0.7|3|0|100|0.000000|\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Monitor(email, c.targets);
    // Called directly, so the stored figures are reported as configured: no cycle runs first to
    // overwrite them, and the switch check of ExecuteCommand plays no part.
    p->controller().sendReport();
    msg::MsgPtr m = Sent();
    if (c.lines.empty()) {
      EXPECT_EQ(m, nullptr);
      if (m) msg::PutMsg(std::move(m));
      continue;
    }
    ASSERT_NE(m, nullptr);
    // Plain numbers instead of the msg constants, so a changed constant fails here.
    EXPECT_EQ(m->Opcode, 1);
    EXPECT_EQ(m->SrcID, 14);
    EXPECT_EQ(m->DstID, 6);
    EXPECT_EQ(m->RspToID, 0);
    EXPECT_EQ(m->GetCtxString("CMD", ""), "Send");
    EXPECT_EQ(m->GetCtxString("TriggerName", ""), "Ping Delays Exceeded");
    EXPECT_EQ(m->GetCtxString("TriggerID", ""), "MONITOR");
    EXPECT_EQ(m->GetCtxString("Content", ""), "Expected Ping Round Trip Time or Percentage Packet Loss Exceeded");
    EXPECT_EQ(m->GetCtxString("ReportData", ""), kHeader + c.lines);
    EXPECT_TRUE(m->DataMap.empty());
    msg::PutMsg(std::move(m));
  }
}

TEST_F(ReportTest, Recipients) {
  // Loss 100 is over the limit of 50, so each case sends a report and differs in its recipients
  // alone.
  const std::vector<T> over = {{"10.0.0.9", true, 5, 0, 100, 0}};
  struct Case {
    const char* name;
    std::string notify;
    std::vector<std::string> email, sms;
  } cases[] = {
      {"email on, empty list, SMS off", R"("isNotifyEmail":true,"emailList":"","smsList":"+1")", {}, {}},
      {"blanks and empty pieces stay", R"("isNotifyEmail":true,"emailList":"a@x, b@y,","isNotifySMS":true,"smsList":"+1")",
       {"a@x", " b@y", ""}, {"+1"}},
      {"a list whose switch is off is not used", R"("isNotifySMS":true,"smsList":"+1,+2","emailList":"a@x")", {}, {"+1", "+2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Monitor(c.notify, over);
    p->controller().sendReport();
    msg::MsgPtr m = Sent();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(List(m, "EmailList"), c.email);
    EXPECT_EQ(List(m, "SMSList"), c.sms);
    msg::PutMsg(std::move(m));
  }
}

// The cycle sends the report only when a switch is on; without a queue the report is skipped at once.
TEST_F(ReportTest, CycleSendsWhenSwitchedOnAndNeverBlocksWithoutQueue) {
  const std::vector<T> over = {{"10.0.0.9", true, 2, 0, 0, 0}};  // no replies scripted: loss 100
  // ExecuteCommand returns at once unless Privileged() holds, so echoes must work before the
  // monitors are made.
  net_.SetFail(false);
  auto quiet = Monitor(R"("emailList":"a@x")", over);
  // The cycle joins its slots before it returns, so the queue can be checked right away. The
  // target is over the limit by then, which leaves the switches as the reason for silence.
  quiet->controller().ExecuteCommand();
  EXPECT_EQ(Sent(), nullptr);

  auto loud = Monitor(R"("isNotifyEmail":true,"emailList":"a@x")", over);
  loud->controller().ExecuteCommand();
  msg::MsgPtr m = Sent();
  ASSERT_NE(m, nullptr);
  // The configured loss was 0; the row shows 100 because the cycle's ping stored 100 - 0/2*100
  // before the report read it.
  EXPECT_EQ(m->GetCtxString("ReportData", ""), kHeader + "|10.0.0.9|2|0|100|0.000000|\n");
  msg::PutMsg(std::move(m));

  // Leaving out notifications resets that queue to null, while the test's own pointer keeps the
  // old one alive for the count below.
  Open({.publisher = publisher_});
  loud->controller().sendReport();  // returns: nothing to send it to
  EXPECT_EQ(queue_->Len(), 0u);
}

}  // namespace
}  // namespace vaxo::monitor::pinger::testing
