/*
 * Tests the TCP, UDP, address and interface code against real sockets, on loopback or in a test
 * network namespace. TCP callbacks run on I/O threads while the test body waits on its own, so
 * results cross over through promises, atomics or a mutex. Several tests depend on the order in
 * which listeners, pools and connections are let go. Time limits are generous bounds for slow
 * machines rather than expected durations.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <vector>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/net/interfaces.h"
#include "platform/net/tcp.h"
#include "platform/net/test_netns.h"
#include "platform/net/udp.h"
#include "platform/testing/eventually.h"

namespace vaxo::platform::net {
namespace {

using base::Duration;

// Linux lists each thread of the process as one entry in /proc/self/task, so counting the entries
// counts the threads.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(IoPoolTest, OnTheOwnersContextAddsNoThreadAndEndsItsConnectionsBeforeItGoes) {
  boost::asio::io_context io(1);
  // Without the guard, run() would return as soon as the context had no work, perhaps before the
  // listener exists.
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  // Taken once the runner exists, so its thread is part of the baseline and any further thread
  // would be the pool's.
  const size_t before = ThreadCount();
  auto pool = IoPool::On(io);
  std::promise<std::string> got;
  std::atomic<bool> server_closed{false};
  std::shared_ptr<Conn> accepted;  // touched on the I/O thread only
  auto ln = Listener::Listen(pool, {.host = "127.0.0.1", .port = "0"}, [&](std::shared_ptr<Conn> c) {
    // Keeps the server side alive beyond this callback, so that it is the pool's end and not a
    // dropped reference that closes it.
    accepted = c;
    c->StartReading({.data = [&](std::string_view d) { got.set_value(std::string(d)); return true; },
                     .closed = [&](const std::string&) { server_closed = true; }},
                    64, Duration{});
  });
  ASSERT_TRUE(ln) << ln.error().Text();
  // Dial blocks, which is fine here because the runner thread drives the context meanwhile.
  auto client = Dial(pool, "127.0.0.1", std::to_string((*ln)->Port()), Duration::Seconds(5));
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_TRUE((*client)->WriteSync("ping", Duration::Seconds(5)));
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), "ping");
  EXPECT_EQ(ThreadCount(), before) << "the pool runs on the owner's thread";

  ln->reset();
  // The runner must still be running here: the pool's destructor closes the connections and waits
  // for their callbacks on this context.
  pool.reset();
  EXPECT_TRUE(server_closed) << "the accepted connection's end ran before the pool was gone";
  // The test still holds the client, so this shows that the pool closes connections even while
  // others refer to them.
  EXPECT_TRUE((*client)->Closed());
  client->reset();
  // Posted because accepted belongs to the I/O thread. It has to be queued before the guard goes,
  // or run() could return without executing it.
  boost::asio::post(io, [&] { accepted.reset(); });
  guard.reset();
  runner.join();
}

// Client sockets made before the soft descriptor limit is lowered to what the process has open plus
// `room`; the limit goes back when the object goes.
class ShortTable {
 public:
  // The clients come first because both ends of each connection live in this process: once the
  // limit is low, only the accepted ends use up new descriptors.
  ShortTable(int clients, int room) {
    for (int i = 0; i < clients; ++i) fds_.push_back(::socket(AF_INET, SOCK_STREAM, 0));
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    size_t open = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
    rlimit low = saved_;
    // The lowest free number is where the table's next descriptor goes.
    int probe = ::dup(0);
    ::close(probe);
    // The soft limit is one above the highest descriptor number allowed. With open at 40, probe at
    // 39 and room at 15 it becomes 55. Taking the larger of the two keeps a gap low in the table
    // from pulling the limit under the count of open descriptors.
    low.rlim_cur = static_cast<rlim_t>(std::max<size_t>(open, static_cast<size_t>(probe)) + static_cast<size_t>(room));
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~ShortTable() {
    ::setrlimit(RLIMIT_NOFILE, &saved_);
    for (int fd : fds_) ::close(fd);
  }
  // Connects every client to `port` (the connection completes in the listen queue, accepted or not).
  void ConnectAll(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int fd : fds_) ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  // How many clients see their connection closed by the server within `limit`.
  int Closed(std::chrono::milliseconds limit) {
    // All clients share one deadline. Once it has passed, the remaining time is clamped to 0 and
    // the other clients are still polled, just without waiting; a negative value would make poll
    // wait forever.
    int n = 0;
    auto end = std::chrono::steady_clock::now() + limit;
    for (int fd : fds_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) == 1) {
        char c;
        // 0 is an orderly end and -1 an error such as a reset; both count as closed. A client
        // whose connection was kept has nothing to read, so its poll runs out instead.
        if (::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) ++n;
      }
    }
    return n;
  }
 private:
  std::vector<int> fds_;
  rlimit saved_{};
};

// A listener closes what it accepts within its reserve of the descriptor limit at once, and goes on
// accepting. (The table is never let run full here: the sanitizers' own checks need descriptors.)
TEST(ListenerTest, KeepsItsDescriptorReserve) {
  auto pool = IoPool::Create(1);
  std::mutex mu;
  std::vector<std::shared_ptr<Conn>> kept;
  std::atomic<int> rejected{0};
  auto keep = [&](std::shared_ptr<Conn> c) {
    std::lock_guard lock(mu);
    kept.push_back(std::move(c));
  };
  auto count = [&] {
    std::lock_guard lock(mu);
    return kept.size();
  };
  {
    auto ln = Listener::Listen(pool, {.host = "127.0.0.1", .port = "0", .descriptor_reserve = 10}, keep, nullptr,
                               [&](const std::string&) { ++rejected; });
    ASSERT_TRUE(ln.has_value());
    // Declared after the listener and so destroyed before it: the old limit is back by the time
    // the listener closes.
    ShortTable table(30, 15);
    table.ConnectAll((*ln)->Port());
    // Every client must end up either kept or refused; a listener that stopped accepting after its
    // first refusal would never reach 30.
    ASSERT_TRUE(platform::testing::Eventually([&] { return count() + static_cast<size_t>(rejected.load()) == 30; }))
        << count() << " kept, " << rejected << " refused";
    // 15 less 10 leaves about 5 connections to keep; the bound of 8 gives some slack for
    // descriptors that come and go.
    EXPECT_LE(count(), 8u) << "15 free, 10 of them the reserve";
    // Compares what the clients see with what the listener reported, so a refusal that left the
    // socket open would show up here.
    EXPECT_EQ(table.Closed(std::chrono::milliseconds(2000)), rejected.load());
  }
  // The I/O thread appends to kept under this lock, so the test takes it too before walking the
  // list.
  std::lock_guard lock(mu);
  for (auto& c : kept) c->Close();
}

TEST(IPv4Test, ParseAcceptsOnlyDottedDecimal) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"192.0.2.1", true}, {"0.0.0.0", true},   {"255.255.255.255", true}, {"256.1.1.1", false},
      {"1.2.3", false},    {"1.2.3.4.", false}, {"01.2.3.4", false},       {" 1.2.3.4", false},
      {"1..3.4", false},   {"", false},         {"1.2.3.4x", false},       {"1234.1.1.1", false},
  };
  for (const auto& c : cases) {
    auto ip = IPv4::Parse(c.text);
    EXPECT_EQ(ip.has_value(), c.ok) << c.text;
    if (ip) {
      // Text that parses must print back unchanged. This works because leading zeros are refused,
      // which leaves each address just one accepted spelling.
      EXPECT_EQ(ip->String(), c.text);
    }
  }
}

TEST(UdpSocketTest, InterruptEndsAWaitingReceivePromptly) {
  auto sock = UdpSocket::Open({.address = IPv4::Of(127, 0, 0, 1)});
  ASSERT_TRUE(sock) << sock.error().Text();
  std::thread waker([&] {
    // Gives the receive time to start waiting. If the interrupt came first, the result would be
    // the same, as the second receive below shows.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sock->Interrupt();
  });
  uint8_t buf[16];
  auto start = std::chrono::steady_clock::now();
  auto r = sock->Receive(buf, Duration::Seconds(60));
  waker.join();
  EXPECT_EQ(r.status, RecvStatus::kInterrupted);
  // Half of the receive's own limit of 60 s, so a wait that simply ran out cannot pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // Once interrupted, later receives do not wait at all.
  EXPECT_EQ(sock->Receive(buf, Duration::Seconds(60)).status, RecvStatus::kInterrupted);
}

TEST(UdpSocketTest, LongDatagramIsCutToTheBuffer) {
  auto a = UdpSocket::Open({.address = IPv4::Of(127, 0, 0, 1)});
  auto b = UdpSocket::Open({.address = IPv4::Of(127, 0, 0, 1)});
  ASSERT_TRUE(a && b);
  std::vector<uint8_t> big(3000, 'x');
  // Neither socket was given a port, so the target is read back from the bound socket.
  ASSERT_TRUE(a->SendTo(big, *b->LocalEndpoint()));
  std::vector<uint8_t> buf(1024);
  auto r = b->Receive(buf, Duration::Seconds(10));
  ASSERT_EQ(r.status, RecvStatus::kData);
  // The size is what the buffer holds, 1024 of the 3000 bytes sent, not the length of the
  // datagram.
  EXPECT_EQ(r.size, 1024u);
  EXPECT_EQ(r.from, *a->LocalEndpoint());
}

TEST(NetnsTest, InterfacesGroupsAndRoutesOfTheTestNamespace) {
  VAXO_IN_TEST_NETNS();
  auto list = Interfaces();
  ASSERT_TRUE(list) << list.error().Text();
  const Interface* lan = nullptr;
  for (const auto& itf : *list) {
    // Points into list, which must stay unchanged for as long as lan is used.
    if (itf.name == testing::kLanInterface) lan = &itf;
    if (itf.name == "lo") {
      EXPECT_TRUE(itf.loopback);
    }
  }
  ASSERT_NE(lan, nullptr);
  EXPECT_TRUE(lan->up && lan->multicast && !lan->loopback);
  EXPECT_EQ(lan->ipv4, std::vector<IPv4>{testing::kLanAddress});
  EXPECT_EQ(lan->index, static_cast<int>(if_nametoindex(testing::kLanInterface)));

  // A group joined on the default multicast interface gets what is sent to it, and tells the interface.
  const IPv4 group = IPv4::Of(239, 1, 2, 3);
  auto rx = UdpSocket::Open({.port = 40000, .reuse_address = true, .packet_info = true});
  ASSERT_TRUE(rx) << rx.error().Text();
  // Joined before anything is sent, since a datagram sent to the group earlier would not be kept
  // for a later member.
  ASSERT_TRUE(rx->JoinGroup(group));
  auto tx = UdpSocket::Open({});
  ASSERT_TRUE(tx);
  const uint8_t hello[] = {'h', 'i'};
  ASSERT_TRUE(tx->SendTo(hello, {group, 40000}));
  uint8_t buf[16];
  auto r = rx->Receive(buf, Duration::Seconds(10));
  ASSERT_EQ(r.status, RecvStatus::kData) << r.error;
  EXPECT_EQ(r.size, 2u);
  EXPECT_EQ(r.ifindex, lan->index);
  EXPECT_EQ(r.to, group);
  // The sender was opened without an address, so the source is the one the system chose for the
  // outgoing interface.
  EXPECT_EQ(r.from.ip, testing::kLanAddress);

  // Each row pairs a peer with the local address expected for reaching it: the host's own address
  // gives itself, another peer gives the LAN address, and a loopback peer gives loopback.
  struct Case {
    IPv4 peer;
    IPv4 local;
  } cases[] = {{testing::kLanAddress, testing::kLanAddress},
               {IPv4::Of(192, 0, 2, 77), testing::kLanAddress},
               {IPv4::Of(127, 0, 0, 1), IPv4::Of(127, 0, 0, 1)}};
  for (const auto& c : cases) {
    auto local = LocalAddressFor({c.peer, 80});
    ASSERT_TRUE(local) << c.peer.String() << ": " << local.error().Text();
    EXPECT_EQ(*local, c.local) << c.peer.String();
  }
  // No route at all.
  EXPECT_FALSE(LocalAddressFor({IPv4::Of(198, 51, 100, 1), 80}));
}

}  // namespace
}  // namespace vaxo::platform::net
