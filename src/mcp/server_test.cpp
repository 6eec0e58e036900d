// The MCP server's life over real loopback sockets: the endpoint's answers, the open-stream count, a
// port that is taken, and a stop while a stream is open.
#include "mcp/mcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "flags/flags.h"
#include "mcp/test_support.h"
#include "platform/testing/eventually.h"
#include "platform/testing/port.h"
#include "platform/testing/tempdir.h"

namespace vaxo::mcp {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using platform::testing::Eventually;

// A socket listening on a free loopback port; keeps the port taken while open.
int ListenAny(uint16_t* port) {
  // Port 0, left by the zeroed address, makes the system choose a free port, which getsockname
  // then reads back. The wildcard address is used because the server under test listens on every
  // interface as well.
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin6_port);
  return fd;
}

// Returns -1 when the connection is refused, which the stop test uses to show that the listener is
// gone.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` and reads until `until` appears, the peer closes, or 5 s pass.
std::string Exchange(int fd, const std::string& request, std::string_view until) {
  // With an empty request this only reads, which is how later events are awaited on an open
  // stream. The "!" is there because some compilers still warn about an ignored result after a
  // plain cast to void.
  if (!request.empty()) (void)!::write(fd, request.data(), request.size());
  std::string got;
  auto end = Clock::now() + std::chrono::seconds(5);
  // The whole text is searched each round, since the marker may arrive split over two reads. Bytes
  // read past it are returned with this result, so a later call on the same socket will not see
  // them.
  while (got.find(until) == std::string::npos && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // The short wait lets the loop look at its deadline again, so a silent peer cannot hold the
    // test much beyond five seconds.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Without a line end, find gives npos and the whole text is returned, which then shows up in the
// failed comparison.
std::string Status(const std::string& head) { return head.substr(0, head.find("\r\n")); }

class ServerTest : public testing::Test {
 protected:
  // Creating the server reads AppDir to find the webapps folder, so both must be set up before a
  // test calls Start.
  void SetUp() override {
    fs::create_directories(dir_ + "/webapps");
    flags::Get().AppDir = dir_;
  }
  // The server works on a plain pointer to fake_, so it has to be stopped before the fixture's
  // members are destroyed.
  void TearDown() override { StopMCPServer(); }
  std::string Port() const { return std::to_string(port_); }
  // Starts the server on a port of the test's own; true when it listens (it says nothing then).
  bool Start() {
    port_ = static_cast<uint16_t>(platform::testing::TestPort());
    // StartMCPServer reports success even when it cannot listen. Only the absence of its printed
    // error tells that the port was opened, so the output is captured.
    testing::internal::CaptureStdout();
    const bool started = StartMCPServer(std::to_string(port_), &fake_).has_value();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    return port_ != 0 && started && out.empty();
  }

  testing_util::FakeMetrics fake_;
  platform::testing::TempDir tmp_{"mcp-server"};
  // Initialized from tmp_, so it must stay declared after it.
  std::string dir_ = tmp_.Path();
  uint16_t port_ = 0;
};

TEST_F(ServerTest, EndpointAnswersAndCountsOpenStreams) {
  EXPECT_FALSE(GetStatus().Running);
  ASSERT_TRUE(Start());
  types::ServiceStatus st = GetStatus();
  EXPECT_EQ(st.Name, "MCP Server");
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.Health, "Healthy");
  EXPECT_EQ(st.Info, "http://localhost:" + Port() + "/mcp");
  EXPECT_EQ(st.Details.at("Port"), Port());
  EXPECT_EQ(st.Details.at("Active Connections"), "0");

  // A POST without a session gets 400 and one with an unknown session 404. The last case declares
  // 8,388,609 bytes but sends a single one, so the 413 has to come from the declared length alone.
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}", "HTTP/1.1 400 Bad Request"},
      {"POST /mcp?sessionid=abc HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
       "HTTP/1.1 404 Not Found"},
      {"PUT /mcp HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found"},
      // Bodies are bounded: 8 MiB.
      {"POST /mcp?sessionid=abc HTTP/1.1\r\nHost: x\r\nContent-Length: 8388609\r\nConnection: close\r\n\r\n{",
       "HTTP/1.1 413 Request Entity Too Large"},
  };
  for (const Case& c : cases) {
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Status(Exchange(fd, c.request, "\r\n")), c.status) << c.request;
    ::close(fd);
  }

  int a = Connect(port_), b = Connect(port_);
  const std::string get = "GET /mcp HTTP/1.1\r\nHost: x\r\n\r\n";
  // The HTTP head ends in "\r\n\r\n", which contains no "\n\n", so the read goes on to the end of
  // the first event and returns the session address with it.
  std::string ha = Exchange(a, get, "\n\n");
  std::string hb = Exchange(b, get, "\n\n");
  EXPECT_NE(ha.find("text/event-stream"), std::string::npos) << ha;
  EXPECT_NE(ha.find("event: endpoint\ndata: /mcp?sessionid="), std::string::npos) << ha;
  EXPECT_TRUE(Eventually([] { return GetStatus().Details.at("Active Connections") == "2"; }));

  // A message over one of them is answered on its stream.
  std::string id = ha.substr(ha.find("sessionid=") + 10, 32);
  // The message goes over a connection of its own, where only the 202 is expected; the result is
  // read from stream a below.
  int p = Connect(port_);
  std::string body = R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})";
  EXPECT_EQ(Status(Exchange(p,
                            "POST /mcp?sessionid=" + id + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                            "\r\n")),
            "HTTP/1.1 202 Accepted");
  ::close(p);
  // The list begins with compare_metric_periods although list_metrics is registered first, so the
  // order expected here is not that of registration.
  std::string events = Exchange(a, "", "write_metric_data");
  EXPECT_NE(events.find("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{\"tools\":[{\"name\":\"compare_metric_periods\""),
            std::string::npos)
      << events;

  ::close(a);
  ::close(b);
  // The server notices the closed sockets in its own time, so the count is polled instead of read
  // once.
  EXPECT_TRUE(Eventually([] { return GetStatus().Details.at("Active Connections") == "0"; }));
}

TEST_F(ServerTest, APortThatIsTakenIsReportedAndTheStatusShowsItNotRunning) {
  uint16_t port = 0;
  // The holder must be listening before the start, and stay open until the checks are done, for
  // the port to count as taken.
  int holder = ListenAny(&port);
  ASSERT_GE(holder, 0);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(StartMCPServer(std::to_string(port), &fake_));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "ERROR: MCP Server failed to start - port " + std::to_string(port) + " is already in use\n");
  // The server is recorded but has no listener, so the status keeps the port while Running is
  // false. The stop that follows covers this half-started state.
  EXPECT_FALSE(GetStatus().Running);
  EXPECT_EQ(GetStatus().Details.at("Port"), std::to_string(port));
  StopMCPServer();
  EXPECT_FALSE(GetStatus().Running);
  ::close(holder);
}

TEST_F(ServerTest, StopWithAStreamOpenEndsItPromptly) {
  StopMCPServer();  // without a start: nothing happens
  ASSERT_TRUE(Start());
  int a = Connect(port_);
  ASSERT_NE(Exchange(a, "GET /mcp HTTP/1.1\r\nHost: x\r\n\r\n", "\n\n").find("endpoint"), std::string::npos);
  auto start = Clock::now();
  StopMCPServer();
  // Five seconds is the bound the listener's own stop is given, so staying below it shows that the
  // open stream was ended and not waited out.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  // The stream has ended: the client reads end-of-file.
  Exchange(a, "", "never");
  // The Exchange above has drained what was still buffered; otherwise this read could return
  // leftover event bytes. Zero means end-of-file, and a negative result, such as a reset, is
  // accepted too.
  char c;
  EXPECT_LE(::read(a, &c, 1), 0);
  ::close(a);
  EXPECT_TRUE(Eventually([] { return GetStatus().Details.at("Active Connections") == "0"; }));
  // A refused connection shows that the listener is closed, not just the stream.
  EXPECT_LT(Connect(port_), 0);
  // A restart listens again, once.
  ASSERT_TRUE(StartMCPServer(Port(), &fake_));
  // A successful start does not prove that the port is open, so a real connection is made.
  int b = Connect(port_);
  EXPECT_GE(b, 0);
  ::close(b);
}

}  // namespace
}  // namespace vaxo::mcp
