// The machine's network interfaces with their flags and IPv4 addresses.
//
// Interfaces() asks the system afresh on every call; the result is a snapshot owned by the caller.
// Safe to call from any thread.
#pragma once

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/ip.h"

namespace vaxo::platform::net {

struct Interface {
  std::string name;
  int index = 0;  // the system's interface index (0 when unknown)
  bool up = false;
  bool loopback = false;
  bool multicast = false;
  bool broadcast = false;
  // IPv4 addresses in the order the system lists them, also those the system holds in IPv4-mapped IPv6
  // form.
  std::vector<IPv4> ipv4;
};

// Every interface, in the order the system lists them; an error when the list cannot be read.
base::Result<std::vector<Interface>> Interfaces();

}  // namespace vaxo::platform::net
