#include "platform/serial/port.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vaxo::platform::serial {
namespace {

using base::Duration;

// A pseudo-terminal pair: the test holds the master side, the port opens the slave path.
struct Pty {
  int master = -1;
  std::string path;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    path = ptsname(master);
  }
  ~Pty() {
    if (master >= 0) ::close(master);
  }
  void HangUp() {
    ::close(master);
    master = -1;
  }
};

TEST(PortTest, ReadsWritesAndTimesOut) {
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  auto port = Open(pty.path, {.baud = 115200, .data_bits = 8, .parity = Parity::kEven, .stop_bits = StopBits::kTwo});
  ASSERT_TRUE(port) << port.error().Text();
  char buf[64];
  auto n = (*port)->Read(buf, sizeof buf, Duration::Milliseconds(20));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);  // silence is a time-out, not a failure
  ASSERT_EQ(::write(pty.master, "21.5,40\r\n", 9), 9);
  std::string got;
  for (int i = 0; i < 100 && got.size() < 9; ++i) {
    auto r = (*port)->Read(buf, sizeof buf, Duration::Milliseconds(50));
    ASSERT_TRUE(r) << r.error().Text();
    got.append(buf, *r);
  }
  EXPECT_EQ(got, "21.5,40\r\n");  // raw: CR and LF pass untouched
  auto w = (*port)->Write("AT\r");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 3u);
  char back[8] = {};
  ASSERT_EQ(::read(pty.master, back, sizeof back), 3);
  EXPECT_STREQ(back, "AT\r");
}

TEST(PortTest, OpenErrors) {
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  EXPECT_EQ(Open("/dev/nonexistent-serial-port", {}).error().Text(), "Serial port not found");
  auto first = Open(pty.path, {});
  ASSERT_TRUE(first);
  auto second = Open(pty.path, {});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Text().find("busy"), std::string::npos) << second.error().Text();
  ASSERT_TRUE((*first)->Close());
  EXPECT_TRUE(Open(pty.path, {}));  // free again once closed

  Pty other;
  const std::pair<Mode, std::string> bad[] = {
      {{.stop_bits = StopBits::kOnePointFive}, "Invalid serial port mode: 1.5 stop bits are not supported on Linux"},
      {{.baud = 12345}, "Invalid serial port mode: unsupported baud rate 12345"},
      {{.data_bits = 9}, "Invalid serial port mode: unsupported character size 9"},
  };
  for (const auto& [mode, text] : bad) {
    auto r = Open(other.path, mode);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), text);
  }
}

// Fault: the peer goes away under a waiting reader, and a Close from another thread wakes a reader.
TEST(PortTest, HangUpAndCloseAreReadFailures) {
  {
    Pty pty;
    auto port = Open(pty.path, {});
    ASSERT_TRUE(port);
    pty.HangUp();
    char buf[16];
    auto r = (*port)->Read(buf, sizeof buf, Duration::Seconds(5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Serial port hung up");
  }
  {
    Pty pty;
    auto port = Open(pty.path, {});
    ASSERT_TRUE(port);
    std::thread closer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_TRUE((*port)->Close());
    });
    char buf[16];
    auto r = (*port)->Read(buf, sizeof buf, Duration::Seconds(10));
    closer.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), kErrPortClosed);
    EXPECT_FALSE((*port)->Close());
    EXPECT_FALSE((*port)->Write("x"));
  }
  {
    // When Close returns, a reader's poll no longer holds the line: the next opener gets it at once.
    Pty pty;
    auto port = Open(pty.path, {});
    ASSERT_TRUE(port);
    std::atomic<bool> reading{false};
    std::thread reader([&] {
      char buf[16];
      reading = true;
      EXPECT_FALSE((*port)->Read(buf, sizeof buf, Duration::Seconds(10)));
    });
    while (!reading) std::this_thread::yield();
    ASSERT_TRUE((*port)->Close());
    EXPECT_TRUE(Open(pty.path, {}));
    reader.join();
  }
}

}  // namespace
}  // namespace vaxo::platform::serial
