// The ping monitor with a scripted echo: statistics of one ping, the target operations, the
// configuration text and its refusals, and the behaviour without raw-socket rights.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "monitor/pinger/test_util.h"

namespace vaxo::monitor::pinger::testing {
namespace {

using nlohmann::json;

// Looks the metric up with at(), so a misspelt or absent key is an error and never reads as zero.
double Num(const msg::MsgPtr& m, const char* key) { return m->DataMap.at(key).AsFloat(); }

// Reads a target the way a client does, through GetTarget, which copies the fields under the short
// lock and so works during a ping. A failed lookup is recorded as a test failure and gives a null
// value, so a later comparison fails instead of parsing nothing.
json Target(PINGER& p, const std::string& id) {
  auto text = p.GetTarget(id);
  EXPECT_TRUE(text);
  return text ? json::parse(*text) : json();
}

class PingTest : public PingerFixture {};

// One ping by adding a target: its message and its statistics.
TEST_F(PingTest, StatisticsOfOnePing) {
  // The average round trip is divided by the requests sent, not by the replies: 10 + 20 + 30 over
  // 5 requests gives 12, and a single 7 over 3 requests gives 2.33. The message carries the loss
  // unrounded (66.66...), while the target's statistics cut it to 66. With numPackets 0 five
  // requests go out, so the sixth scripted reply is left over.
  struct Case {
    const char* name;
    int numPackets;
    // Round trips in milliseconds, one per request in order. An empty entry, or a request past the
    // end of the list, is a lost packet.
    std::vector<std::optional<int>> replies;
    int sent, recv;
    double loss, rtt;
    int avgPercLoss, state;
  } cases[] = {
      {"three of five", 5, {10, 20, 30}, 5, 3, 40, 12, 40, 3},
      {"one of three", 3, {std::nullopt, 7}, 3, 1, 100 - 100.0 / 3, 2.33, 66, 3},
      {"none", 2, {}, 2, 0, 100, 0, 100, 4},
      {"numPackets 0 means 5", 0, {1, 1, 1, 1, 1, 1}, 5, 5, 0, 1, 0, 3},
  };
  int host = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string addr = "127.0.0." + std::to_string(++host);
    // The script must be in place before AddTarget, which starts the ping by itself.
    net_.Script(addr, c.replies);
    auto p = NewPinger();
    auto id = p->AddTarget(true, c.name, R"({"addr":")" + addr + R"(","numPackets":)" + std::to_string(c.numPackets) + "}");
    ASSERT_TRUE(id) << id.error().Text();
    msg::MsgPtr m = NextPublished();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Opcode, 3);
    EXPECT_EQ(m->SrcID, 14);
    EXPECT_EQ(m->DstID, 10);
    EXPECT_EQ(m->GetCtxString("DeviceIP", ""), addr);
    EXPECT_EQ(m->GetCtxString("Name", ""), c.name);
    EXPECT_TRUE(m->CtxMap.at("Timestamp").IsTime());
    EXPECT_EQ(Num(m, "sentPackets"), c.sent);
    EXPECT_EQ(Num(m, "recvPackets"), c.recv);
    EXPECT_DOUBLE_EQ(Num(m, "percentageLoss"), c.loss);
    EXPECT_DOUBLE_EQ(Num(m, "rtt"), c.rtt);
    // The message is moved away here, so every read of it has to come before this line.
    msg::PutMsg(std::move(m));
    // The ping runs on a pool thread. Once none is queued or running, the request count and the
    // target's fields no longer change and can be compared.
    ASSERT_TRUE(Eventually([] { return PendingPings() == 0; }));
    EXPECT_EQ(net_.Runs(addr), static_cast<size_t>(c.sent));
    json t = Target(*p, *id);
    EXPECT_EQ(t["state"], c.state);
    // For the case with 0 in the options this expects 5: the default is stored in the target, not
    // just applied while pinging.
    EXPECT_EQ(t["numPackets"], c.sent);
    EXPECT_EQ(t["stats"]["avgPercLoss"], c.avgPercLoss);
    EXPECT_EQ(t["stats"]["packetsRecv"], c.recv);
    EXPECT_DOUBLE_EQ(t["stats"]["avgRTT"].get<double>(), c.rtt);
    // The time itself varies, so only the length of the format is compared: 24 characters,
    // including an offset without a colon.
    EXPECT_EQ(t["timestamp"].get<std::string>().size(), std::string("2024-05-01T13:45:10+0200").size());
  }
}

TEST_F(PingTest, TargetOperationsAndTheirErrors) {
  auto p = NewPinger();
  EXPECT_EQ(p->AddTarget(true, "x", "x").error().Text(), "Invalid target configuration provided");
  // The options parse here, so the refusal comes from resolving the name.
  EXPECT_EQ(p->AddTarget(true, "x", R"({"addr":"nowhere.invalid"})").error().Text(), "Error in resolving address");
  // The options are valid, which leaves the unknown id as the only reason to refuse.
  EXPECT_EQ(p->UpdateTarget("none", true, "x", R"({"addr":"host-2"})").error().Text(), "session not found");
  EXPECT_EQ(p->EnableTarget("none").error().Text(), "session not found");
  EXPECT_EQ(p->DisableTarget("none").error().Text(), "session not found");
  // GetTarget reports an unknown id with a text of its own, unlike the update, enable and disable
  // calls above.
  EXPECT_EQ(p->GetTarget("none").error().Text(), "Getting target information failed");
  p->DelTarget("none");  // no error

  // Added disabled: pinged once at once all the same.
  auto id = p->AddTarget(false, "a", R"({"addr":"host-2","numPackets":2})");
  ASSERT_TRUE(id);
  msg::MsgPtr m = NextPublished();
  ASSERT_NE(m, nullptr);
  msg::PutMsg(std::move(m));
  ASSERT_TRUE(Eventually([] { return PendingPings() == 0; }));
  // No reply is scripted for host-2, so the ping ends in state 4. The result of the ping shows
  // even though the target was added disabled.
  EXPECT_EQ(Target(*p, *id)["state"], 4);

  // The same unreadable options give a different text here than in AddTarget.
  EXPECT_EQ(p->UpdateTarget(*id, false, "b", "x").error().Text(), "Error updating target");
  EXPECT_EQ(p->UpdateTarget(*id, false, "b", R"({"addr":"nowhere.invalid"})").error().Text(),
            "Error in resolving address");
  ASSERT_TRUE(p->UpdateTarget(*id, false, "b", R"({"addr":"host-3","numPackets":9})"));
  json t = Target(*p, *id);
  EXPECT_EQ(t["name"], "b");
  EXPECT_EQ(t["addr"], "host-3");
  EXPECT_EQ(t["numPackets"], 2) << "an update never changes numPackets";

  // Enabling a target in state 4 starts no ping; in state 5 it does.
  const size_t before = net_.TotalRuns();
  ASSERT_TRUE(p->EnableTarget(*id));
  // The state goes from 4 back to 1 and stays there until a cycle pings the target.
  EXPECT_EQ(Target(*p, *id)["state"], 1);
  // Waiting first means a ping wrongly queued by EnableTarget would have run and would show in the
  // total below.
  ASSERT_TRUE(Eventually([] { return PendingPings() == 0; }));
  EXPECT_EQ(net_.TotalRuns(), before);
  ASSERT_TRUE(p->DisableTarget(*id));
  EXPECT_EQ(Target(*p, *id)["state"], 5);
  ASSERT_TRUE(p->EnableTarget(*id));
  m = NextPublished();
  ASSERT_NE(m, nullptr);
  msg::PutMsg(std::move(m));

  std::vector<std::string> list;
  ASSERT_TRUE(p->ListTargets(&list));
  // One entry also shows that the two refused AddTarget calls at the top left nothing in the
  // table.
  EXPECT_EQ(list.size(), 1u);
  p->DelTarget(*id);
  list.clear();
  ASSERT_TRUE(p->ListTargets(&list));
  EXPECT_TRUE(list.empty());
}

// A reader never waits for a running ping, which holds the target's lock for seconds.
TEST_F(PingTest, ReadersDoNotWaitForARunningPing) {
  // The delay passes inside the ping, with the target's long lock held. A reader that needed that
  // lock would take nearly 3 seconds and miss the 2 second limit below.
  SetStartDelay([] { return Duration::Seconds(3); });
  auto p = NewPinger();
  auto id = p->AddTarget(true, "slow", R"({"addr":"host-4","numPackets":1})");
  ASSERT_TRUE(id);
  // State 2 exists only while the ping runs, so seeing it proves the lock is held before the clock
  // starts.
  ASSERT_TRUE(Eventually([&] { return Target(*p, *id)["state"] == 2; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(p->GetConfig());
  EXPECT_TRUE(p->GetTarget(*id));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  msg::MsgPtr m = NextPublished();
  ASSERT_NE(m, nullptr);
  msg::PutMsg(std::move(m));
}

// Threads of the pool for pings outside cycles ("pinger-0" to "pinger-3"; not the cycles' "pinger-cycle").
int PingThreads() {
  int n = 0;
  // Linux lists each thread of the process as a directory here, with the thread's name in its comm
  // file.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    // Stays empty when a thread ends between the listing and the read; such a thread is not
    // counted.
    std::string name;
    std::getline(f, name);
    // The prefix is 7 characters long, so index 7 is the first one after it: a digit for the pool,
    // 'c' for "pinger-cycle". The size check keeps that index in range, and the cast is needed
    // because isdigit is undefined for negative values.
    if (name.starts_with("pinger-") && name.size() > 7 && std::isdigit(static_cast<unsigned char>(name[7]))) ++n;
  }
  return n;
}

// The monitor's stop ends a ping still waiting to begin: nothing is pinged or published and no ping
// thread is left; the next ping runs on new threads.
TEST_F(PingTest, StopPingsEndsAWaitingPingAndJoinsItsThreads) {
  // With an hour to wait, the test can only finish if StopPings cuts the delay short.
  SetStartDelay([] { return Duration::Seconds(3600); });
  auto p = NewPinger();
  auto id = p->AddTarget(true, "waiting", R"({"addr":"host-4","numPackets":1})");
  ASSERT_TRUE(id);
  // Makes sure the ping is already running and inside its delay. A ping still in the queue would
  // merely be dropped, which is another path.
  ASSERT_TRUE(Eventually([&] { return Target(*p, *id)["state"] == 2; }));
  // Shows that the count can see the pool's threads, so the zero expected later means something.
  EXPECT_GT(PingThreads(), 0);

  StopPings();
  EXPECT_EQ(PendingPings(), 0u);
  // Polled because a thread's entry under /proc can outlast its join for a moment.
  EXPECT_TRUE(Eventually([] { return PingThreads() == 0; }));
  // The scripted network counts by resolved address: host-4 is 127.0.0.4.
  EXPECT_EQ(net_.Runs("127.0.0.4"), 0u);
  EXPECT_EQ(input_->Len(), 0u);

  // Without this the next ping would wait an hour as well.
  SetStartDelay([] { return Duration{}; });
  ASSERT_TRUE(p->AddTarget(true, "next", R"({"addr":"host-5","numPackets":1})"));
  msg::MsgPtr m = NextPublished();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->GetCtxString("DeviceIP", ""), "host-5");
  msg::PutMsg(std::move(m));
}

TEST_F(PingTest, ConfigurationTextOrderAndMerge) {
  net_.SetFail(true);  // unprivileged, so no pings: the text stays still
  auto p = NewPinger();
  p->SetID("M1");
  auto a = p->AddTarget(true, "a", R"({"addr":"host-5"})");
  auto b = p->AddTarget(false, "b", R"({"addr":"host-6","numPackets":3})");
  ASSERT_TRUE(a && b);
  auto text = p->GetConfig();
  ASSERT_TRUE(text);
  json j = json::parse(*text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // nlohmann sorts keys: check the order in the text itself.
  const std::string& t = *text;
  auto pos = [&](const char* s) { return t.find(s); };
  EXPECT_LT(pos(R"("id":"M1")"), pos(R"("name":"P")"));
  EXPECT_LT(pos(R"("name":"P")"), pos(R"("isEnabled")"));
  EXPECT_LT(pos(R"("isEnabled")"), pos(R"("type":1)"));
  // find gives npos, the largest value, when the text is absent, so "less than npos" means found.
  // The long literal pins the order of the options as well as their values.
  EXPECT_LT(pos(R"("controller":{"status":true,"options":{"addr":"","type":3,"at":"","duration":3,"unit":2,)"
                R"("readTimeout":10,"numPackets":5,"maxPercentageLoss":50,"maxRTT":20,"isNotifyEmail":false,)"
                R"("isNotifySMS":false,"emailList":"","smsList":""},"sessions":{)"),
            std::string::npos);
  // The table is a map keyed by id, so the text follows the string order of the ids.
  EXPECT_LT(pos(("\"" + *a + "\":{").c_str()), pos(("\"" + *b + "\":{").c_str())) << "ascending ids";
  EXPECT_NE(t.find(R"(,"priviliged":false}})"), std::string::npos);
  // A target added disabled starts in state 1, not 5. Its numPackets comes from its own options,
  // its readTimeout of 10 from the monitor's.
  EXPECT_NE(t.find(R"({"id":")" + *b + R"(","name":"b","addr":"host-6","isEnabled":false,"state":1,"rtt":0,)"
                   R"("numPackets":3,"readTimeout":10,"timestamp":"","stats":{"avgRTT":0,"avgPercLoss":0,)"
                   R"("packetsRecv":0}})"),
            std::string::npos);

  // Absent members keep their values; listed targets replace theirs; unlisted ones stay.
  ASSERT_TRUE(p->UpdateConfig("", R"({"controller":{"options":{"DURATION":7},"sessions":{")" + *b +
                                      R"(":{"id":")" + *b + R"(","name":"b2","addr":"host-6","stats":{"packetsRecv":4}}}}})"));
  j = json::parse(*p->GetConfig());
  EXPECT_EQ(j["name"], "P");
  // The text said "DURATION": member names match whatever their case, and unit, which was not
  // given, keeps its 2.
  EXPECT_EQ(j["controller"]["options"]["duration"], 7);
  EXPECT_EQ(j["controller"]["options"]["unit"], 2);
  EXPECT_EQ(j["controller"]["sessions"][*b]["name"], "b2");
  EXPECT_EQ(j["controller"]["sessions"][*b]["stats"]["packetsRecv"], 4);
  EXPECT_EQ(j["controller"]["sessions"][*a]["name"], "a");

  // Refused texts change nothing.
  const std::string before = *p->GetConfig();
  // In order: not JSON, not an object, a name of the wrong type, a unit outside 1 to 4, a type
  // other than 3 or 4, and a target that is not an object.
  for (const char* bad : {"x", "[]", R"({"name":5})", R"({"controller":{"options":{"unit":5}}})",
                          R"({"controller":{"options":{"type":2}}})", R"({"controller":{"sessions":{"s":7}}})"}) {
    auto st = p->UpdateConfig("", bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Text(), "Updating collector config failed") << bad;
  }
  // A monitor that was only initialised has no options to merge into, so a controller part without
  // them is refused; the same text sent to p would find options already there.
  auto fresh = std::make_shared<PINGER>();
  fresh->Init(kMonitorType);
  EXPECT_FALSE(fresh->UpdateConfig("", R"({"controller":{"status":true}})")) << "no options";
  // Comparing the whole text works because no ping runs to change a state or timestamp.
  EXPECT_EQ(*p->GetConfig(), before);
}

// Without raw-socket rights: targets are kept and switched, states stay 1 or 5, nothing is published.
TEST_F(PingTest, WithoutPrivilegeNothingIsPinged) {
  // Set before the monitor is made, since the right to ping is checked when it is configured.
  net_.SetFail(true);
  auto p = NewPinger();
  EXPECT_FALSE(p->controller().Privileged());
  auto id = p->AddTarget(true, "a", R"({"addr":"host-7"})");
  ASSERT_TRUE(id);
  // Calls the cycle directly, so the test needs no schedule.
  p->controller().ExecuteCommand();
  ASSERT_TRUE(p->DisableTarget(*id));
  EXPECT_EQ(Target(*p, *id)["state"], 5);
  ASSERT_TRUE(p->EnableTarget(*id));
  EXPECT_EQ(Target(*p, *id)["state"], 1);
  p->controller().ExecuteCommand();
  ASSERT_TRUE(Eventually([] { return PendingPings() == 0; }));
  EXPECT_EQ(net_.Runs("127.0.0.7"), 0u);
  EXPECT_EQ(input_->Len(), 0u);
  EXPECT_EQ(Target(*p, *id)["state"], 1);
}

// InitState after loading: states back to 1 (5 when disabled), statistics cleared but packetsRecv.
TEST_F(PingTest, InitStateAfterLoading) {
  net_.SetFail(true);
  auto p = NewPinger();
  // Targets loaded this way keep the ids and states of the text, which gives InitState something
  // to reset: A from 3 to 1, B from 4 to 5.
  ASSERT_TRUE(p->UpdateConfig("", R"({"controller":{"sessions":{
      "A":{"id":"A","addr":"host-8","isEnabled":true,"state":3,"timestamp":"t","numPackets":1,
           "stats":{"avgRTT":5,"avgPercLoss":20,"packetsRecv":4}},
      "B":{"id":"B","addr":"host-9","isEnabled":false,"state":4,"numPackets":1}}}})"));
  p->InitState();
  json a = Target(*p, "A"), b = Target(*p, "B");
  EXPECT_EQ(a["state"], 1);
  EXPECT_EQ(a["timestamp"], "");
  EXPECT_EQ(a["stats"]["avgRTT"], 0);
  EXPECT_EQ(a["stats"]["avgPercLoss"], 0);
  EXPECT_EQ(a["stats"]["packetsRecv"], 4);
  EXPECT_EQ(b["state"], 5);

  // Privileged: the enabled one is pinged at once (its echo handle made on the way).
  net_.SetFail(false);
  // An empty object changes no setting but still repeats the privilege check, which now succeeds.
  ASSERT_TRUE(p->UpdateConfig("", "{}"));
  p->InitState();
  msg::MsgPtr m = NextPublished();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->GetCtxString("DeviceIP", ""), "host-8");
  msg::PutMsg(std::move(m));
}

// The cycle: only enabled targets, each once.
TEST_F(PingTest, CyclePingsEnabledTargetsOnce) {
  // The short delay keeps pings overlapping, so the 12 enabled targets exceed the 10 a cycle runs
  // at once and two must wait for a free thread.
  SetStartDelay([] { return Duration::Milliseconds(20); });
  net_.SetFail(true);  // unprivileged while the targets are added: no pings yet
  auto p = NewPinger();
  std::vector<std::string> ids;
  for (int i = 20; i < 35; ++i) {
    // Of the numbers 20 to 34, those divisible by 5 (20, 25 and 30) are added disabled, leaving 12
    // enabled.
    auto id = p->AddTarget(i % 5 != 0, "t", R"({"addr":"host-)" + std::to_string(i) + R"(","numPackets":1})");
    ASSERT_TRUE(id);
  }
  net_.SetFail(false);
  ASSERT_TRUE(p->UpdateConfig("", "{}"));  // privileged again
  p->controller().ExecuteCommand();
  // Read without waiting: the cycle returns only after its pings have ended and published.
  EXPECT_EQ(input_->Len(), 12u);
  for (int i = 20; i < 35; ++i) EXPECT_EQ(net_.Runs("127.0.0." + std::to_string(i)), i % 5 != 0 ? 1u : 0u) << i;
}

}  // namespace
}  // namespace vaxo::monitor::pinger::testing
