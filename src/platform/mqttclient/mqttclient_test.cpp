#include "platform/mqttclient/mqttclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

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

// The library says "TCP/TLS connect failure" whatever went wrong: a refused connection is told by its
// system error, against a loopback port where nothing listens; a peer that takes the connection and then
// says nothing is not refused.
TEST(Connect, TellsARefusedConnectionByItsCode) {
  const int closed = testing::FreePort();
  auto client = Client::New({.uri = "tcp://127.0.0.1:" + std::to_string(closed), .client_id = "t", .connect_timeout = 2}, {});
  ASSERT_TRUE(client);
  auto st = (*client)->Connect();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Code(), ECONNREFUSED);
  EXPECT_NE(st.error().Text().find(": connection refused"), std::string::npos) << st.error().Text();

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  auto silent = Client::New({.uri = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), .client_id = "t",
                             .connect_timeout = 1}, {});
  ASSERT_TRUE(silent);
  auto timed_out = (*silent)->Connect();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().Code(), 0) << timed_out.error().Text();
  ::close(fd);
}

}  // namespace
}  // namespace vaxo::platform::mqttclient
