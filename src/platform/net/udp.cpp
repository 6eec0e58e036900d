/*
 * Wraps a non-blocking IPv4 datagram socket and an eventfd that serves only to wake a waiting
 * receive. Open creates both descriptors, applies the options that must precede bind, then binds.
 * Receive polls the two together against one fixed deadline, and Interrupt makes the eventfd
 * readable for good, which is how another thread ends the wait. Option setters funnel through
 * SetOpt, so a closed socket and a system failure are reported in the same form. LocalAddressFor
 * stands apart and uses a short-lived socket of its own.
 */
#include "platform/net/udp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace vaxo::platform::net {

namespace {

// Reads errno, so it has to run before any cleanup call, such as close, that may overwrite it.
std::string SysError(std::string_view op) { return fmt::format("{}: {}", op, std::strerror(errno)); }

base::Status SetOpt(int fd, int level, int name, const void* value, socklen_t size, std::string_view op) {
  // Checked here so that a closed or moved-from socket gets a clear message instead of the
  // system's text for a bad descriptor.
  if (fd < 0) return base::Fail(fmt::format("{}: socket is closed", op));
  if (setsockopt(fd, level, name, value, size) != 0) return base::Fail(SysError(op));
  return base::Ok();
}

base::Status SetIntOpt(int fd, int level, int name, int value, std::string_view op) {
  return SetOpt(fd, level, name, &value, sizeof value, op);
}

}  // namespace

// The source is left with -1 in both fields, so its destructor closes nothing and each descriptor
// keeps one owner.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), wake_fd_(std::exchange(other.wake_fd_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  // Without this test a self-move would close the very descriptors it is meant to keep.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    wake_fd_ = std::exchange(other.wake_fd_, -1);
  }
  return *this;
}

UdpSocket::~UdpSocket() { Close(); }

base::Result<UdpSocket> UdpSocket::Open(const Options& options) {
  // Non-blocking because poll's answer can be stale by the time of the read; a blocking recvmsg
  // could then hang past the deadline and miss an interrupt.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(SysError("socket"));
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    auto err = SysError("eventfd");
    ::close(fd);
    return base::Fail(err);
  }
  // From here on `sock` owns both descriptors, so the early returns below need no explicit close.
  UdpSocket sock(fd, wake);
  // Address reuse is examined by bind, so setting it afterwards would not help this bind.
  if (options.reuse_address) {
    if (auto st = SetIntOpt(fd, SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt SO_REUSEADDR"); !st) return base::Fail(st.error());
  }
  if (options.packet_info) {
    if (auto st = SetIntOpt(fd, IPPROTO_IP, IP_PKTINFO, 1, "setsockopt IP_PKTINFO"); !st) return base::Fail(st.error());
  }
  sockaddr_in sa = Endpoint{options.address, options.port}.ToSockaddr();
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return base::Fail(SysError("bind"));
  return sock;
}

base::Result<Endpoint> UdpSocket::LocalEndpoint() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (fd_ < 0) return base::Fail("getsockname: socket is closed");
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return base::Fail(SysError("getsockname"));
  return Endpoint::FromSockaddr(sa);
}

// Uses ip_mreqn because it can name the interface by index; its local address field stays zero.
base::Status UdpSocket::JoinGroup(IPv4 group, int ifindex) {
  ip_mreqn mreq{};
  mreq.imr_multiaddr = group.ToInAddr();
  mreq.imr_ifindex = ifindex;
  return SetOpt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq, "setsockopt IP_ADD_MEMBERSHIP");
}

base::Status UdpSocket::SetMulticastInterface(int ifindex) {
  ip_mreqn mreq{};
  mreq.imr_ifindex = ifindex;
  return SetOpt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq, "setsockopt IP_MULTICAST_IF");
}

// The range of `ttl` is not checked here; a value the kernel refuses comes back as a failed
// Status.
base::Status UdpSocket::SetMulticastTTL(int ttl) {
  return SetIntOpt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, ttl, "setsockopt IP_MULTICAST_TTL");
}

base::Status UdpSocket::SetMulticastLoop(bool on) {
  return SetIntOpt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, on ? 1 : 0, "setsockopt IP_MULTICAST_LOOP");
}

// Without this option the system refuses sends to a broadcast address.
base::Status UdpSocket::SetBroadcast(bool on) {
  return SetIntOpt(fd_, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0, "setsockopt SO_BROADCAST");
}

Received UdpSocket::Receive(std::span<uint8_t> buffer, base::Duration timeout) {
  Received r;
  // `r.status` starts as kError, so the failure paths in this method set only the text.
  if (fd_ < 0) {
    r.error = "read udp: socket is closed";
    return r;
  }
  // Fixed once, on a clock that does not jump, so retries after signals or stale wakeups cannot
  // stretch the total wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout.Chrono();
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // The cast drops the fraction: with 2.4 ms left it gives 2, and the added 1 makes poll wait 3
    // ms. Once the deadline is well past, the result is clamped to 0 and poll only looks.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Round up so that a wait of a fraction of a millisecond does not spin.
    int64_t ms = std::max<int64_t>(0, left.count() + 1);
    // The cap keeps the value within int; a longer timeout is served by several rounds of the
    // loop.
    int n = poll(fds, 2, static_cast<int>(std::min<int64_t>(ms, 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = SysError("read udp: poll");
      return r;
    }
    // Tested before the socket, so an interrupt wins over a waiting datagram. The eventfd is not
    // read here, which keeps it readable and makes later calls return at once too.
    if (fds[1].revents != 0) {
      r.status = RecvStatus::kInterrupted;
      return r;
    }
    if (n == 0 || fds[0].revents == 0) {
      // An empty poll is not yet a timeout: it may have ended at the cap above, so the clock
      // decides.
      if (std::chrono::steady_clock::now() >= deadline) {
        r.status = RecvStatus::kTimeout;
        return r;
      }
      continue;
    }
    sockaddr_in from{};
    iovec iov{buffer.data(), buffer.size()};
    // Room for one in_pktinfo message, aligned because the CMSG macros access it as cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got = recvmsg(fd_, &msg, 0);
    if (got < 0) {
      // The datagram may have vanished since poll, for example on a bad checksum; wait again under
      // the same deadline.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      r.error = SysError("read udp");
      return r;
    }
    // An empty datagram is valid and gives kData with size 0.
    r.status = RecvStatus::kData;
    r.size = std::min(static_cast<size_t>(got), buffer.size());
    r.from = Endpoint::FromSockaddr(from);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        // Copied out because the payload of a control message need not be aligned for in_pktinfo.
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        r.ifindex = info.ipi_ifindex;
        r.to = IPv4::FromInAddr(info.ipi_addr);
      }
    }
    return r;
  }
}

base::Status UdpSocket::SendTo(std::span<const uint8_t> data, const Endpoint& to) {
  if (fd_ < 0) return base::Fail(fmt::format("write udp {}: socket is closed", to.String()));
  sockaddr_in sa = to.ToSockaddr();
  for (;;) {
    ssize_t n = sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n >= 0) return base::Ok();
    if (errno == EINTR) continue;
    // Each round waits up to 100 ms; when no room appears in that time the send fails with the
    // system's reason.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The send buffer is full: wait a little for room rather than drop the datagram at once.
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, 100) > 0) continue;
    }
    return base::Fail(fmt::format("write udp {}: {}", to.String(), std::strerror(errno)));
  }
}

void UdpSocket::Interrupt() {
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  // Cannot fail in a way that matters: a full counter is still readable.
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

// Both fields become -1, so a second call, or the destructor after it, does nothing.
void UdpSocket::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (wake_fd_ >= 0) ::close(std::exchange(wake_fd_, -1));
}

base::Result<IPv4> LocalAddressFor(const Endpoint& peer) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(SysError("socket"));
  sockaddr_in sa = peer.ToSockaddr();
  // Connecting a datagram socket sends no packet; it makes the kernel choose a route and with it
  // the source address that getsockname then reports.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    auto err = SysError(fmt::format("dial udp {}", peer.String()));
    ::close(fd);
    return base::Fail(err);
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  int rc = getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  // The text is built before close, which may change errno.
  auto err = rc != 0 ? SysError("getsockname") : std::string();
  ::close(fd);
  if (rc != 0) return base::Fail(err);
  return IPv4::FromInAddr(local.sin_addr);
}

}  // namespace vaxo::platform::net
