#include "datacollectors/tcp/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <atomic>
#include <thread>

#include "flags/flags.h"
#include "platform/testing/eventually.h"
#include "platform/testing/tempdir.h"

namespace vaxo::datacollectors::tcp {
namespace {

namespace chan = platform::chan;
using base::Duration;

using platform::testing::Eventually;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A socket that reads what arrives within a limit.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  Peer(Peer&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  static Peer Connect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto a = Loopback(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return Peer(fd);
  }
  // Bytes until `want` bytes came or `limit` passed; "EOF" appended when the other side closed.
  std::string Read(size_t want, Duration limit = Duration::Seconds(5)) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit.Chrono();
    while (out.size() < want) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[256];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        out += "EOF";
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  void Send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A listening socket on a free loopback port.
class Server {
 public:
  Server() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    auto a = Loopback(0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Server() { ::close(fd_); }
  uint16_t port() const { return port_; }
  Peer Accept(Duration limit = Duration::Seconds(5)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.Milli())) <= 0) return Peer(-1);
    return Peer(::accept(fd_, nullptr, nullptr));
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port with nobody listening.
uint16_t ClosedPort() {
  Server s;
  return s.port();
}

class TcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    flags::Get().AppDir = dir_;
  }
  void TearDown() override {
    for (auto& c : made_) (void)c->Stop();
    made_.clear();
  }

  std::shared_ptr<DataCollector> Make(int type, const std::string& controller = "{}") {
    auto c = std::make_shared<DataCollector>(clock_, Duration::Seconds(5), Duration{});
    c->Init(type);
    c->SetName("tcp");
    auto st = c->UpdateConfig("", R"({"controller":)" + controller + "}");
    EXPECT_TRUE(st) << st.error().Text();
    c->Status(true);
    made_.push_back(c);
    return c;
  }
  static std::string Target(uint16_t port, const std::string& more = "") {
    return R"({"addr":"127.0.0.1","port":")" + std::to_string(port) + "\"" + more + "}";
  }

  chan::FakeClock clock_;
  platform::testing::TempDir tmp_{"tcp"};
  std::string dir_ = tmp_.Path();
  std::vector<std::shared_ptr<DataCollector>> made_;
};

TEST_F(TcpTest, RetriesAgainstAClosedPortThenGivesUp) {
  auto c = Make(1);
  auto id = c->AddTarget(false, "t", Target(ClosedPort(), R"(,"maxRetries":3,"isPersistent":true)"));
  ASSERT_TRUE(id);
  ASSERT_TRUE(c->Start());
  // The manager's own first pass is over once it sleeps on the clock; the passes below are the test's.
  ASSERT_TRUE(clock_.AwaitWaiters(1, Duration::Seconds(5)));
  EXPECT_EQ(c->SessionState(*id), 0);  // added targets wait until enabled
  ASSERT_TRUE(c->EnableTarget(*id));
  ASSERT_TRUE(Eventually([&] { return c->SessionState(*id) == 2; }));
  for (int pass = 1; pass <= 3; ++pass) {
    c->ManagePass();
    EXPECT_EQ(c->SessionRetries(*id), pass);
    EXPECT_EQ(c->SessionState(*id), 2);
  }
  c->ManagePass();
  EXPECT_EQ(c->SessionState(*id), 3);
  EXPECT_EQ(c->EnableTarget("nope").error().Text(), "session not found");
  EXPECT_EQ(c->DisableTarget("nope").error().Text(), "session not found");
}

TEST_F(TcpTest, DialledSessionOffsetCommandsAndIdleClose) {
  Server srv;
  auto c = Make(1, R"({"responseDecoderProfile":"prof"})");
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> seen;  // Offset, Buffer
  c->SetObserver([&](const msg::Msg& m) {
    std::lock_guard l(mu);
    const auto* off = m.CtxMap.find(std::string_view("Offset"))->second.IfBool();
    const auto* buf = m.DataMap.find(std::string_view("Buffer"))->second.IfBytes();
    ASSERT_NE(off, nullptr);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(m.SrcID, msg::kSrcTCPStatic);
    EXPECT_EQ(m.GetCtxString("DID", "?"), "prof");
    seen.emplace_back(*off, std::string(buf->begin(), buf->end()));
  });
  auto cmd = c->AddCommand(R"({"name":"hello","type":1,"commandString":"HELLO\r\n","isEnabled":true})");
  ASSERT_TRUE(cmd);
  EXPECT_NE(c->GetCommand(*cmd)->find(R"("responseDecoderProfile":"prof")"), std::string::npos);
  auto id = c->AddTarget(true, "t", Target(srv.port()));
  ASSERT_TRUE(id);
  ASSERT_TRUE(c->Start());
  ASSERT_TRUE(c->EnableTarget(*id));
  Peer p = srv.Accept();
  ASSERT_GE(p.fd(), 0);
  EXPECT_EQ(p.Read(7), "HELLO\r\n");
  ASSERT_TRUE(Eventually([&] { return c->SessionState(*id) == 1; }));
  p.Send("one");
  ASSERT_TRUE(Eventually([&] { std::lock_guard l(mu); return seen.size() == 1; }));
  p.Send("two");
  ASSERT_TRUE(Eventually([&] { std::lock_guard l(mu); return seen.size() == 2; }));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(seen[0], std::make_pair(true, std::string("one")));
    EXPECT_EQ(seen[1], std::make_pair(false, std::string("two")));
  }
  // Not persistent: closed once idle longer than the command time-out (5 s when 0).
  c->ManagePass();
  EXPECT_EQ(c->SessionState(*id), 1);
  // The manager's own pass wakes with the clock too: whichever of the two closes it, the other may see
  // it half closed.
  clock_.Advance(Duration::Seconds(6));
  c->ManagePass();
  EXPECT_TRUE(Eventually([&] { return c->SessionState(*id) == 3; }));
  EXPECT_EQ(p.Read(1), "EOF");
}

// A retry count that has reached maxRetries (always so with 0) concerns only sessions whose connect
// failed: connected ones, accepted or dialled, are shown as connected across manager passes.
TEST_F(TcpTest, ConnectedSessionsStayConnectedWithNoRetries) {
  auto srv = Make(2, R"({"options":{"addr":"127.0.0.1","port":"0","maxRetries":0,"isPersistent":false}})");
  ASSERT_TRUE(srv->Start());
  const std::string addr = srv->ListenAddress();
  Peer accepted = Peer::Connect(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  ASSERT_TRUE(Eventually([&] { return srv->SessionCount() == 1; }));

  Server peer;
  auto cli = Make(1);
  auto id = cli->AddTarget(true, "t", Target(peer.port(), R"(,"maxRetries":0,"isPersistent":true)"));
  ASSERT_TRUE(id);
  ASSERT_TRUE(cli->Start());
  ASSERT_TRUE(cli->EnableTarget(*id));
  Peer dialled = peer.Accept();
  ASSERT_TRUE(Eventually([&] { return cli->SessionState(*id) == 1; }));

  for (int pass = 0; pass < 3; ++pass) {
    clock_.Advance(Duration::Seconds(6));
    srv->ManagePass();
    cli->ManagePass();
  }
  for (auto* c : {srv.get(), cli.get()}) {
    auto targets = c->ListTargets();
    ASSERT_TRUE(targets);
    ASSERT_EQ(targets->size(), 1u);
    EXPECT_NE(targets->front().find(R"("state":1)"), std::string::npos) << targets->front();
  }
}

TEST_F(TcpTest, CommandTablesAndSchedules) {
  auto c = Make(2, R"({"options":{"addr":"127.0.0.1","port":"0"}})");
  ASSERT_TRUE(c->Start());
  const std::string addr = c->ListenAddress();
  const uint16_t port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  auto every = c->AddCommand(R"({"name":"tick","type":3,"commandString":"T","duration":1,"unit":1,"isEnabled":true})");
  auto onclose = c->AddCommand(R"({"name":"bye","type":2,"commandString":"B","isEnabled":true})");
  auto daily = c->AddCommand(R"({"name":"day","type":4,"commandString":"D","at":"10:00","isEnabled":true})");
  auto hello = c->AddCommand(R"({"name":"hi","type":1,"commandString":"H","isEnabled":true,"id":"mine","state":true})");
  ASSERT_TRUE(every && onclose && daily && hello);
  EXPECT_NE(*hello, "mine");
  EXPECT_NE(c->GetCommand(*hello)->find(R"("state":false)"), std::string::npos);
  EXPECT_FALSE(c->CommandScheduled(*every));  // added, not scheduled
  ASSERT_TRUE(c->EnableCommand(*every));      // already enabled: unchanged
  EXPECT_FALSE(c->CommandScheduled(*every));
  ASSERT_TRUE(c->UpdateCommand(*every, R"({"duration":1})"));
  EXPECT_TRUE(c->CommandScheduled(*every));
  EXPECT_EQ(c->ListCommands()->size(), 4u);

  Peer p = Peer::Connect(port);
  EXPECT_EQ(p.Read(1), "H");  // the on-connect command first
  ASSERT_TRUE(clock_.AwaitWaiters(2, Duration::Seconds(5)));
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(Duration::Seconds(1));
    EXPECT_EQ(p.Read(1), "T") << i;
  }
  ASSERT_TRUE(c->DisableCommand(*every));
  EXPECT_FALSE(c->CommandScheduled(*every));
  clock_.Advance(Duration::Seconds(3));
  EXPECT_EQ(p.Read(1, Duration::Milliseconds(300)), "");  // stopped; B and D never come either
  ASSERT_TRUE(c->UpdateCommand(*every, R"({"name":"tick2"})"));
  EXPECT_FALSE(c->CommandScheduled(*every));  // a disabled periodic command stays unscheduled
  ASSERT_TRUE(c->EnableCommand(*every));
  EXPECT_TRUE(c->CommandScheduled(*every));
  ASSERT_TRUE(c->DelCommand(*every));
  EXPECT_EQ(c->DelCommand(*every).error().Text(), "command not found");
  EXPECT_EQ(c->UpdateCommand(*every, "{}").error().Text(), "Error getting command");
  EXPECT_EQ(c->GetCommand(*every).error().Text(), "Error getting command");
  EXPECT_EQ(c->AddCommand("[").error().Text(), "Invalid command config");
  clock_.Advance(Duration::Seconds(3));
  EXPECT_EQ(p.Read(1, Duration::Milliseconds(300)), "");
  // What the peer sends lands as an accepted session's data.
  EXPECT_EQ(c->ListTargets()->size(), 1u);
}

// A periodic command that falls due while a peer connects never reaches it ahead of the on-connect text:
// the clock runs on at one tick a millisecond while twelve peers connect.
TEST_F(TcpTest, ANewConnectionHearsTheOnConnectTextFirst) {
  auto c = Make(2, R"({"options":{"addr":"127.0.0.1","port":"0"}})");
  ASSERT_TRUE(c->Start());
  const std::string addr = c->ListenAddress();
  const uint16_t port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  ASSERT_TRUE(c->AddCommand(R"({"name":"hi","type":1,"commandString":"H","isEnabled":true})"));
  auto every = c->AddCommand(R"({"name":"tick","type":3,"commandString":"T","duration":1,"unit":1,"isEnabled":true})");
  ASSERT_TRUE(every);
  ASSERT_TRUE(c->UpdateCommand(*every, R"({"duration":1})"));
  ASSERT_TRUE(c->CommandScheduled(*every));
  std::atomic<bool> done{false};
  std::jthread ticker([&] {
    while (!done) {
      clock_.Advance(Duration::Seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<Peer> peers;
  for (int i = 0; i < 12; ++i) {
    peers.push_back(Peer::Connect(port));
    // What comes after it (ticks, the on-connect texts of later peers) may come in the same read.
    EXPECT_EQ(peers.back().Read(1).substr(0, 1), "H") << "peer " << i;
  }
  done = true;
}

TEST_F(TcpTest, SessionLimitAndStoredStates) {
  auto c = Make(2, R"({"options":{"addr":"127.0.0.1","port":"0"}})");
  ASSERT_TRUE(c->Start());
  const std::string addr = c->ListenAddress();
  const uint16_t port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  std::vector<Peer> peers;
  {
    // Connection manager passes run all the while: a connection being accepted is not yet connected,
    // and a pass must not take it for a closed one and forget it.
    std::atomic<bool> done{false};
    std::jthread manager([&] {
      while (!done) c->ManagePass();
    });
    for (int i = 0; i < 16; ++i) peers.push_back(Peer::Connect(port));
    EXPECT_TRUE(Eventually([&] { return c->SessionCount() == 16; }));
    done = true;
  }
  ASSERT_EQ(c->SessionCount(), 16u);
  Peer extra = Peer::Connect(port);
  EXPECT_EQ(extra.Read(1), "EOF");  // the 17th is closed
  EXPECT_EQ(c->AddTarget(true, "t", Target(1)).error().Text(), "Adding target failed");

  // A client loaded with a session stored as connected reconnects it at its first start.
  Server srv;
  auto stored = Make(1, R"({"sessions":{"s1":{"name":"t","isStatic":true,"addr":"127.0.0.1","port":")" +
                            std::to_string(srv.port()) + R"(","state":1,"isEnabled":true,"isPersistent":true}}})");
  EXPECT_EQ(stored->SessionState("s1"), 1);
  ASSERT_TRUE(stored->Start());
  Peer p = srv.Accept();
  EXPECT_GE(p.fd(), 0);
  EXPECT_TRUE(Eventually([&] { return stored->SessionState("s1") == 1; }));
  // A server's stored sessions go at the first pass.
  auto srv2 = Make(2, R"({"options":{"addr":"127.0.0.1","port":"0"},"sessions":{"x":{"state":1}}})");
  ASSERT_TRUE(srv2->Start());
  srv2->ManagePass();
  EXPECT_EQ(srv2->SessionCount(), 0u);
  // Starting with status false fails.
  auto off = Make(1);
  off->Status(false);
  EXPECT_EQ(off->Start().error().Text(), "Error starting datacollector");
  // A taken port fails the start and clears the status.
  auto taken = Make(2, R"({"options":{"addr":"127.0.0.1","port":")" + std::to_string(port) + R"("}})");
  auto failed = taken->Start();
  EXPECT_EQ(failed.error().Text(), "Error starting datacollector");
  EXPECT_EQ(failed.error().Code(), EADDRINUSE);  // the manager answers "Port already in use" by it
  EXPECT_NE(taken->GetConfig()->find(R"("status":false)"), std::string::npos);
}

}  // namespace
}  // namespace vaxo::datacollectors::tcp
