#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/eventually.h"
#include "platform/testing/port.h"
#include "platform/testing/tempdir.h"

namespace vaxo::platform::testing {
namespace {

using namespace std::chrono_literals;

TEST(Eventually, WaitsForTheConditionAndGivesUpAtTheLimit) {
  std::atomic<bool> flag{false};
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    flag = true;
  });
  EXPECT_TRUE(Eventually([&] { return flag.load(); }));
  t.join();

  int asked = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Eventually([&] { return ++asked < 0; }, 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_GT(asked, 1);
  EXPECT_TRUE(Eventually([] { return true; }, 0ms));
}

TEST(TempDir, IsRemovedWithItsFiles) {
  std::string path;
  {
    TempDir dir("vaxo-testing");
    path = dir.Path();
    ASSERT_TRUE(std::filesystem::is_directory(path));
    std::filesystem::create_directories(dir.File("a/b"));
    std::ofstream(dir.File("a/b/c.txt")) << "x";
    EXPECT_NE(TempDir("vaxo-testing").Path(), path);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Listens on 127.0.0.1:port as servers do (SO_REUSEADDR: an earlier test's closed connection may still
// linger on a port of the block in TIME_WAIT); -1 when the port is taken.
int Listen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Ports come from one block outside the ephemeral range, whose lease file no other program can lock
// while this one runs; a port something listens on is passed over.
TEST(TestPort, HandsOutItsOwnBlockOnly) {
  const int a = TestPort();
  ASSERT_NE(a, 0);
  int low = 0, high = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  EXPECT_TRUE(a < low || a > high) << a << " in " << low << "-" << high;

  const int taken = Listen(a + 1);
  ASSERT_GE(taken, 0);
  const int b = TestPort();
  EXPECT_GT(b, a + 1);
  ::close(taken);

  const char* env = std::getenv("VAXO_TEST_PORT_LEASES");
  const std::filesystem::path folder = env != nullptr && *env != '\0' ? env : "/tmp/vaxo-test-ports";
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const int first = std::atoi(entry.path().filename().c_str());
    if (first > a || a >= first + 40) continue;
    int fd = ::open(entry.path().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << entry.path();
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(fd);
    ++checked;
  }
  EXPECT_EQ(checked, 1);
}

}  // namespace
}  // namespace vaxo::platform::testing
