// A loopback relay between the MQTT library and a broker reached over plain TCP, for the two limits the
// library does not have: how long a write to the broker may take, and how long the broker may stay silent
// after a ping. The library connects to the relay's loopback port; for each of its connections the relay
// dials the broker and copies the bytes both ways. It closes both sides when
//   - bytes for the broker are not taken within the write time-out, or
//   - a PINGREQ from the library is followed by nothing from the broker for the ping time-out,
// and the library then sees a lost connection (and reconnects when told to).
//
// Internal to the package. The relay's sockets live on the shared I/O pool; one task of its own dials the
// broker, so that no I/O thread blocks. Destroying it closes the listener and every connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/base/time.h"

namespace vaxo::platform::mqttclient::internal {

struct RelayOptions {
  std::string host;  // the broker
  std::string port;
  base::Duration dial_timeout;   // <= 0: the system's
  base::Duration write_timeout;  // <= 0: none
  base::Duration ping_timeout;   // <= 0: none
};

class Relay {
 public:
  // Listens on a loopback port of its own. Fails when it cannot.
  static base::Result<std::unique_ptr<Relay>> Start(const RelayOptions& options);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  uint16_t Port() const;

  struct State;

 private:
  explicit Relay(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vaxo::platform::mqttclient::internal
