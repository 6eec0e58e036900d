// UDP over IPv4: one socket, bound to a port, with multicast membership, receives that wait with a time
// limit and can be interrupted from another thread, and sends to any endpoint.
//
// Thread safety: one thread receives at a time; sends may come from any thread, also while another
// receives (a change of the multicast interface applies to the socket as a whole, so the sends that
// depend on it must come from one thread). Interrupt may be called from any thread at any time.
// Close, the destructor and moving must not race with any other call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/net/ip.h"

namespace vaxo::platform::net {

enum class RecvStatus { kData, kTimeout, kInterrupted, kError };

struct Received {
  RecvStatus status = RecvStatus::kError;
  size_t size = 0;   // bytes placed in the buffer (a longer datagram is cut to the buffer's size)
  Endpoint from;     // the sender
  int ifindex = 0;   // the interface it arrived on, with packet information on; else 0
  IPv4 to;           // the address it was sent to (a group for multicast), with packet information on
  std::string error; // the system's reason, for kError
};

class UdpSocket {
 public:
  struct Options {
    IPv4 address;                // the local address to bind; 0.0.0.0 binds every local address
    uint16_t port = 0;           // 0 lets the system choose
    bool reuse_address = false;  // share the port with other sockets that ask the same (multicast groups)
    bool packet_info = false;    // report the interface each datagram arrived on
  };

  UdpSocket() = default;  // no socket; every operation fails
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // Opens and binds a socket. Errors carry the system's reason ("bind: Address already in use").
  static base::Result<UdpSocket> Open(const Options& options);

  bool IsOpen() const { return fd_ >= 0; }
  // The bound address and port (the port the system chose for port 0).
  base::Result<Endpoint> LocalEndpoint() const;

  // Joins `group` on the interface `ifindex`; 0 lets the system pick its default multicast interface
  // (the route to the group).
  base::Status JoinGroup(IPv4 group, int ifindex = 0);
  // The interface that multicast sends leave through; 0 returns to the system's choice.
  base::Status SetMulticastInterface(int ifindex);
  base::Status SetMulticastTTL(int ttl);
  base::Status SetMulticastLoop(bool on);
  base::Status SetBroadcast(bool on);

  // Waits up to `timeout` for one datagram and copies it into `buffer`. Returns kInterrupted at once
  // once Interrupt has been called, kTimeout when nothing came in time, kError with the reason when the
  // socket failed.
  Received Receive(std::span<uint8_t> buffer, base::Duration timeout);

  // Sends one datagram. The error names the destination and the system's reason.
  base::Status SendTo(std::span<const uint8_t> data, const Endpoint& to);

  // Makes the Receive in progress, and every later one, return kInterrupted. Cannot be undone.
  void Interrupt();

  void Close();

 private:
  UdpSocket(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}

  int fd_ = -1;
  int wake_fd_ = -1;  // an eventfd, readable once Interrupt was called
};

// The local address through which the system would send to `peer` (a UDP association is made and
// dropped; nothing is sent). An error when no route leads there.
base::Result<IPv4> LocalAddressFor(const Endpoint& peer);

}  // namespace vaxo::platform::net
