#include "platform/testing/port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace vaxo::platform::testing {

namespace {

// The layout of the blocks is tests/e2e/lib.sh's (port_lease): change it there, in
// tests/e2e/mcp/support.mjs and here together.
constexpr int kBlockSize = 40;

std::string LeaseFolder() {
  const char* env = std::getenv("VAXO_TEST_PORT_LEASES");
  return env != nullptr && *env != '\0' ? env : "/tmp/vaxo-test-ports";
}

// The first port of the range and how many it has: the ports above the ephemeral range, or 10000 up to
// it when too few are above.
void Range(int* first, int* count) {
  int low = 32768, high = 60999;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  if (!(in >> low >> high)) {
    low = 32768;
    high = 60999;
  }
  if (65535 - high >= 1000) {
    *first = high + 1;
    *count = 65535 - high;
  } else {
    *first = 10000;
    *count = low - 10000;
  }
}

bool Listenable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

struct Block {
  std::mutex mu;
  int next = 0;  // 0 until a block is leased
  int last = 0;
};

// Leases a block; its lock stays on the descriptor, open (and closed on exec) until the program ends.
bool Lease(Block& b) {
  int first = 0, count = 0;
  Range(&first, &count);
  const int blocks = count / kBlockSize;
  if (blocks <= 0) return false;
  const std::string folder = LeaseFolder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::mt19937 rng(std::random_device{}());
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (true) {
    const int start = static_cast<int>(rng() % static_cast<unsigned>(blocks));
    for (int i = 0; i < blocks; ++i) {
      const int base = first + ((start + i) % blocks) * kBlockSize;
      const std::string path = folder + "/" + std::to_string(base);
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        b.next = base;
        b.last = base + kBlockSize - 1;
        return true;
      }
      ::close(fd);
    }
    if (std::chrono::steady_clock::now() >= end) {
      std::fprintf(stderr, "no block of test ports came free in %s within a minute\n", folder.c_str());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

}  // namespace

int TestPort() {
  static Block block;
  std::lock_guard lock(block.mu);
  if (block.next == 0 && !Lease(block)) return 0;
  while (block.next <= block.last) {
    const int port = block.next++;
    if (Listenable(port)) return port;
  }
  std::fprintf(stderr, "the test's ports (up to %d) are used up\n", block.last);
  return 0;
}

}  // namespace vaxo::platform::testing
