// The ping monitor over real ICMP echo, to 127.0.0.1 only. The unprivileged case runs when the process
// cannot open raw ICMP sockets: CTest runs it again under
// `setpriv --inh-caps=-net_raw --bounding-set=-net_raw` (see CMakeLists.txt).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "monitor/pinger/test_util.h"

namespace vaxo::monitor::pinger::testing {
namespace {

// Tries the kind of socket the pings need and closes it at once, so the tests follow what the
// process may really do, not its user id. A failure for some other reason also counts as having no
// right.
bool CanOpenRaw() {
  int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) return false;
  close(fd);
  return true;
}

class RawEchoTest : public PingerFixture {
 protected:
  void SetUp() override {
    PingerFixture::SetUp();
    // Comes after the base SetUp so that this choice is the last one made, and before a test
    // creates its monitor, whose configuration already tries an echo.
    SetEchoFactory(nullptr);  // the real raw socket
  }
};

TEST_F(RawEchoTest, PingsLoopback) {
  // The two tests skip on opposite conditions, so a single run covers one of them.
  if (!CanOpenRaw()) GTEST_SKIP() << "no raw-socket rights";
  auto p = NewPinger();
  EXPECT_TRUE(p->controller().Privileged());
  auto id = p->AddTarget(true, "lo", R"({"addr":"127.0.0.1","numPackets":2})");
  ASSERT_TRUE(id) << id.error().Text();
  msg::MsgPtr m = NextPublished();
  ASSERT_NE(m, nullptr);
  // Loopback should answer both requests. The round trip is not compared because real times vary.
  EXPECT_EQ(m->DataMap.at("recvPackets").AsFloat(), 2);
  EXPECT_EQ(m->DataMap.at("percentageLoss").AsFloat(), 0);
  msg::PutMsg(std::move(m));
  ASSERT_TRUE(Eventually([] { return PendingPings() == 0; }));
  auto t = nlohmann::json::parse(*p->GetTarget(*id));
  EXPECT_EQ(t["state"], 3);
  EXPECT_EQ(t["stats"]["packetsRecv"], 2);
}

TEST_F(RawEchoTest, UnprivilegedKeepsTargetsAndPingsNothing) {
  if (CanOpenRaw()) GTEST_SKIP() << "has raw-socket rights (CTest also runs this without CAP_NET_RAW)";
  auto p = NewPinger();
  EXPECT_FALSE(p->controller().Privileged());
  // Starting succeeds without the right to ping; only the cycles do nothing.
  ASSERT_TRUE(p->Start());
  auto id = p->AddTarget(true, "lo", R"({"addr":"127.0.0.1","numPackets":2})");
  ASSERT_TRUE(id);
  p->controller().ExecuteCommand();  // returns at once
  ASSERT_TRUE(p->DisableTarget(*id));
  EXPECT_EQ(nlohmann::json::parse(*p->GetTarget(*id))["state"], 5);
  ASSERT_TRUE(p->EnableTarget(*id));
  p->controller().ExecuteCommand();
  ASSERT_TRUE(Eventually([] { return PendingPings() == 0; }));
  // Enabling moved the target from 5 to 1, and with no ping to follow it stays there.
  EXPECT_EQ(nlohmann::json::parse(*p->GetTarget(*id))["state"], 1);
  std::vector<std::string> list;
  ASSERT_TRUE(p->ListTargets(&list));
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(input_->Len(), 0u);
  // Removes the scheduler job, so no cycle comes due after the test.
  ASSERT_TRUE(p->Stop());
}

}  // namespace
}  // namespace vaxo::monitor::pinger::testing
