#include "platform/mqttclient/mqttclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/testing/port.h"

namespace vaxo::platform::mqttclient {
namespace {

TEST(TopicMatches, FollowsTheMqttRules) {
  struct {
    const char* filter;
    const char* topic;
    bool want;
  } cases[] = {
      {"site/+/telemetry", "site/dev9/telemetry", true},
      {"site/+/telemetry", "site/dev9/x/telemetry", false},
      {"site/+/telemetry", "site//telemetry", true},  // an empty level is a level
      {"site/+", "site", false},
      {"site/+", "site/", true},
      {"site/#", "site", true},  // "#" takes the parent level too
      {"site/#", "site/a/b/c", true},
      {"site/#", "sites/a", false},
      {"#", "a/b", true},
      {"#", "$SYS/broker", false},  // wildcards in the first level skip "$" topics
      {"+/broker", "$SYS/broker", false},
      {"$SYS/#", "$SYS/broker", true},
      {"a/b", "a/b", true},
      {"a/b", "a/b/", false},
      {"a/b", "a", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, TopicMatches(c.filter, c.topic)) << c.filter << " ~ " << c.topic;
  }
}

TEST(LibraryScheme, NamesTlsOverTcpAsTheLibraryDoes) {
  EXPECT_EQ("ssl", LibraryScheme("tcps"));
  EXPECT_EQ("wss", LibraryScheme("wss"));
  EXPECT_EQ("tcp", LibraryScheme("tcp"));
}

TEST(CheckKeyPair, ReportsWhatIsWrong) {
  auto st = CheckKeyPair("/nonexistent/c.pem", "/nonexistent/k.pem");
  ASSERT_FALSE(st);
  EXPECT_NE(std::string::npos, st.error().Text().find("/nonexistent/c.pem")) << st.error().Text();
  EXPECT_FALSE(CountCertificates("/nonexistent/ca.pem"));
}

// A listening socket on a free loopback port (-1 when it cannot be made), and the broker URI naming it.
int listenLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) return -1;
  return fd;
}
std::string brokerURI(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// The library says "TCP/TLS connect failure" whatever went wrong: a refused connection is told by its
// system error, against a loopback port where nothing listens; a peer that takes the connection and then
// says nothing is not refused.
TEST(Connect, TellsARefusedConnectionByItsCode) {
  const int closed = testing::TestPort();
  auto client = Client::New({.uri = "tcp://127.0.0.1:" + std::to_string(closed), .client_id = "t", .connect_timeout = 2}, {});
  ASSERT_TRUE(client);
  auto st = (*client)->Connect();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Code(), ECONNREFUSED);
  EXPECT_NE(st.error().Text().find(": connection refused"), std::string::npos) << st.error().Text();

  const int fd = listenLoopback();
  ASSERT_GE(fd, 0);
  auto silent = Client::New({.uri = brokerURI(fd), .client_id = "t", .connect_timeout = 1}, {});
  ASSERT_TRUE(silent);
  auto timed_out = (*silent)->Connect();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().Code(), 0) << timed_out.error().Text();
  ::close(fd);
}

// A broker that takes the connection, accepts the session and then goes silent: with a ping time-out the
// connection is given up soon after the first unanswered ping, not a whole keep-alive interval later.
TEST(Connect, GivesUpABrokerThatStopsAnswering) {
  const int fd = listenLoopback();
  ASSERT_GE(fd, 0);
  std::jthread peer([fd] {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[512];
    if (::read(c, buf, sizeof buf) > 0) {
      const char connack[] = {0x20, 0x02, 0x00, 0x00};
      (void)::write(c, connack, sizeof connack);
      while (::read(c, buf, sizeof buf) > 0) {
      }  // reads what comes and answers nothing
    }
    ::close(c);
  });

  std::atomic<bool> lost{false};
  auto client = Client::New({.uri = brokerURI(fd),
                             .client_id = "silent",
                             .keep_alive = 6,
                             .mqtt_version = 4,
                             .connect_timeout = 5,
                             .ping_timeout = std::chrono::milliseconds(1000)},
                            {.connection_lost = [&](const std::string&) { lost = true; }});
  ASSERT_TRUE(client);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE((*client)->Connect());
  // The first ping goes after 6 quiet seconds; the library alone would wait 6 more for its answer.
  while (!lost && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(lost);
  EXPECT_LT(took, std::chrono::milliseconds(10500));
  client->reset();
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// A broker that accepts the session and then takes no more bytes: with a write time-out, writes that
// wait longer end the connection instead of piling up.
TEST(Connect, GivesUpABrokerThatTakesNothing) {
  const int fd = listenLoopback();
  ASSERT_GE(fd, 0);
  std::atomic<bool> done{false};
  std::jthread peer([fd, &done] {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    int small = 4096;
    ::setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    char buf[512];
    if (::read(c, buf, sizeof buf) > 0) {
      const char connack[] = {0x20, 0x02, 0x00, 0x00};
      (void)::write(c, connack, sizeof connack);
    }
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // reads nothing more
    ::close(c);
  });

  std::atomic<bool> lost{false};
  auto client = Client::New({.uri = brokerURI(fd),
                             .client_id = "stuck",
                             .keep_alive = 0,
                             .mqtt_version = 4,
                             .connect_timeout = 5,
                             .write_timeout = 1},
                            {.connection_lost = [&](const std::string&) { lost = true; }});
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Connect());
  const std::string payload(256 * 1024, 'x');
  const auto start = std::chrono::steady_clock::now();
  while (!lost && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    (void)(*client)->Publish("big", payload, 0, false, std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(lost);
  done = true;
  client->reset();
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace
}  // namespace vaxo::platform::mqttclient
