/*
 * Sends ICMP echo requests over raw IPv4 sockets and times the answers, and turns host names into
 * IPv4 addresses through a replaceable resolver. Echo::Run builds one request, sends it, then
 * parses incoming datagrams until one matches its address, identifier, sequence number and token.
 * Identifier and token are set when the Echo is constructed, while the sequence number advances
 * with each run. The resolver, the random generator and the identifier counter are shared by the
 * whole process, so they sit behind mutexes or are atomic.
 */
#include "platform/net/icmp.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

#include <fmt/format.h>

namespace vaxo::platform::net {

namespace {

constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;
constexpr size_t kICMPHeader = 8;
constexpr size_t kTokenSize = 8;
constexpr size_t kPayloadSize = 16;  // the token, then zero bytes: a small, common request size

std::mutex resolver_mu;
Resolver resolver;  // under resolver_mu; empty: the system's

// Text that already parses as an address skips the lookup; otherwise the first IPv4 entry
// getaddrinfo lists is taken.
base::Result<IPv4> SystemResolve(std::string_view host) {
  if (auto ip = IPv4::Parse(host)) return *ip;
  if (host.empty()) return base::Fail("empty host name");
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_RAW;
  addrinfo* res = nullptr;
  std::string name(host);
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Fail(fmt::format("lookup {}: {}", name, gai_strerror(rc)));
  std::optional<IPv4> found;
  for (addrinfo* a = res; a != nullptr && !found; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      found = IPv4::FromInAddr(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
    }
  }
  freeaddrinfo(res);
  if (!found) return base::Fail(fmt::format("lookup {}: no IPv4 address", name));
  return *found;
}

uint64_t RandomU64() {
  // The generator changes its state on each draw, so concurrent callers must take turns.
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return gen();
}

// Identifiers start at a random value per process and then count, so the handles of one process never
// share one (until 65536 handles) and two processes rarely do; the token settles the rest.
uint16_t NextID() {
  static std::atomic<uint16_t> next{static_cast<uint16_t>(RandomU64())};
  // Unsigned wrap-around is intended: after 65535 comes 0.
  return next.fetch_add(1);
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

std::string IcmpSysError(std::string_view op) { return fmt::format("{}: {}", op, std::strerror(errno)); }

}  // namespace

void SetResolver(Resolver r) {
  std::lock_guard lock(resolver_mu);
  resolver = std::move(r);
}

base::Result<IPv4> ResolveIPv4(std::string_view host) {
  Resolver r;
  {
    // Only the copy is made under the lock: a slow lookup then holds up neither SetResolver nor
    // other lookups.
    std::lock_guard lock(resolver_mu);
    r = resolver;
  }
  return r ? r(host) : SystemResolve(host);
}

// Ones' complement sum of big-endian 16-bit words; an odd last byte counts as a high byte. Carries
// are folded back in: FF FF 00 02 sums to 0x10001, folds to 0x0002 and gives 0xFFFD.
uint16_t Checksum(std::span<const uint8_t> data) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += Get16(&data[i]);
  if (i < data.size()) sum += static_cast<uint32_t>(data[i]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::vector<uint8_t> BuildEchoRequest(uint16_t id, uint16_t seq, std::span<const uint8_t> payload) {
  std::vector<uint8_t> pkt(kICMPHeader + payload.size());
  pkt[0] = kEchoRequest;
  pkt[1] = 0;
  Put16(&pkt[4], id);
  Put16(&pkt[6], seq);
  if (!payload.empty()) std::memcpy(pkt.data() + kICMPHeader, payload.data(), payload.size());
  // Must come last: it covers the whole message, with the checksum field itself still zero.
  Put16(&pkt[2], Checksum(pkt));
  return pkt;
}

std::optional<EchoReply> ParseEchoReply(std::span<const uint8_t> packet) {
  if (packet.size() < 20) return std::nullopt;
  if ((packet[0] >> 4) != 4) return std::nullopt;
  // The header length is counted in 4-byte words: 5 means 20 bytes, more means IP options follow.
  size_t ihl = static_cast<size_t>(packet[0] & 0x0F) * 4;
  if (ihl < 20 || ihl > packet.size()) return std::nullopt;
  if (packet[9] != IPPROTO_ICMP) return std::nullopt;
  // The kernel hands raw sockets the total length as sent; a shorter buffer means a cut datagram.
  size_t total = Get16(&packet[2]);
  if (total < ihl + kICMPHeader || total > packet.size()) return std::nullopt;
  auto icmp = packet.subspan(ihl, total - ihl);
  if (icmp[0] != kEchoReply || icmp[1] != 0) return std::nullopt;
  // Summing an intact message together with its stored checksum gives 0.
  if (Checksum(icmp) != 0) return std::nullopt;
  EchoReply r;
  std::memcpy(r.from.bytes.data(), &packet[12], 4);
  r.id = Get16(&icmp[4]);
  r.seq = Get16(&icmp[6]);
  // A view into the caller's buffer, valid only while that buffer is kept unchanged.
  r.payload = icmp.subspan(kICMPHeader);
  return r;
}

Echo::Echo(IPv4 addr) : addr_(addr), id_(NextID()), token_(RandomU64()) {}

base::Status Echo::Run(const std::function<void(base::Duration rtt)>& on_reply, base::Duration wait,
                       std::stop_token stop) {
  // Non-blocking, so that the receive loop below ends with EAGAIN instead of hanging once the
  // queue is empty.
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
  if (fd < 0) return base::Fail(IcmpSysError("socket"));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  uint8_t payload[kPayloadSize] = {};
  std::memcpy(payload, &token_, kTokenSize);
  const uint16_t seq = seq_.fetch_add(1);
  std::vector<uint8_t> req = BuildEchoRequest(id_, seq, payload);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = addr_.ToInAddr();

  using Clock = std::chrono::steady_clock;
  const auto sent = Clock::now();
  if (sendto(fd, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    return base::Fail(IcmpSysError("sendto"));
  }
  const auto deadline = sent + std::chrono::nanoseconds(wait.ns);
  uint8_t buf[1500];
  while (!stop.stop_requested()) {
    auto now = Clock::now();
    if (now >= deadline) break;
    // Short slices, so that a stop request is seen within a tenth of a second.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // At least 1 ms, since a remainder of 0.4 ms truncates to 0 and poll would spin; 250 ms left
    // gives 100.
    int slice = static_cast<int>(std::min<int64_t>(std::max<int64_t>(left, 1), 100));
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, slice);
    if (rc < 0 && errno != EINTR) return base::Fail(IcmpSysError("poll"));
    // A time-out or an interrupted poll goes back to check the stop request and the deadline.
    if (rc <= 0) continue;
    while (true) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0) break;  // EAGAIN: drained
      auto reply = ParseEchoReply(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      // A raw ICMP socket also receives replies meant for other handles and processes, so
      // strangers are skipped and the wait goes on.
      if (!reply || reply->from != addr_ || reply->id != id_ || reply->seq != seq) continue;
      if (reply->payload.size() < kTokenSize || std::memcmp(reply->payload.data(), &token_, kTokenSize) != 0) continue;
      auto rtt = Clock::now() - sent;
      if (on_reply) on_reply(base::Duration{std::chrono::duration_cast<std::chrono::nanoseconds>(rtt).count()});
      return base::Ok();
    }
  }
  // Running out of time or being stopped is also success; only a call of on_reply tells that an
  // answer came.
  return base::Ok();
}

}  // namespace vaxo::platform::net
