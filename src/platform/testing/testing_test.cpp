#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

// Listens on 127.0.0.1:port; -1 when the port is taken.
int Listen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

TEST(WithFreePort, TriesAgainWhenThePortIsTaken) {
  int taken = Listen(FreePort());
  ASSERT_GE(taken, 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int taken_port = ntohs(a.sin_port);

  // The first attempt is handed the taken port, as when another program binds it between the two steps.
  int attempts = 0, fd = -1;
  int port = WithFreePort([&](int p) {
    fd = Listen(++attempts == 1 ? taken_port : p);
    return fd >= 0;
  });
  EXPECT_EQ(attempts, 2);
  EXPECT_NE(port, 0);
  EXPECT_NE(port, taken_port);
  ::close(fd);
  ::close(taken);

  EXPECT_EQ(WithFreePort([](int) { return false; }, 3), 0);
}

}  // namespace
}  // namespace vaxo::platform::testing
