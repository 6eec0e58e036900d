// UDP discovery: a plain query and answer for clients on the local network that cannot use multicast DNS.
//
// A client sends the 12 bytes "TRVAXO_DISC?" (usually as a broadcast) to the discovery port; the listener
// answers the sender with "TRVAXO_DISC!" followed at once by the JSON of ServiceInfo, in one datagram.
// Anything else, the query with more bytes around it included, gets no answer.
//
// One listener per Listener object (the process-wide one is Default): one socket on every local address
// and one reader task. Read errors never stop it; they are counted, traced at every tenth, and each is
// followed by a one-second pause.
//
// Thread safety: StartListener and Stop may be called from any thread; they hold the listener's lock for
// their whole run. The reader takes no lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/chan/clock.h"
#include "platform/chan/task.h"
#include "platform/net/ip.h"
#include "platform/net/udp.h"

namespace vaxo::mdns::lib::discovery {

inline constexpr std::string_view kQuery = "TRVAXO_DISC?";
inline constexpr std::string_view kAnswerMarker = "TRVAXO_DISC!";
inline constexpr size_t kReceiveBuffer = 1024;

// Where the web UI is.
struct ServiceInfo {
  std::string Name;  // the instance name of the mDNS settings
  std::string Host;  // the machine's host name; empty when it cannot be read
  int Port = 0;      // the web server's port
  std::string IP;    // the local IPv4 address through which the querier is reached
};

// The answer datagram: the marker, then {"name":…,"host":…,"port":…,"ip":…}.
std::string EncodeAnswer(const ServiceInfo& info);

// The local IPv4 address, dotted, through which the system reaches `sender`; when there is no route, the
// first non-loopback IPv4 address of the machine; else "127.0.0.1".
std::string getOutboundIP(const platform::net::Endpoint& sender);

// What the reader works with, apart from the socket, so that the loop can be driven on its own.
struct ListenerHooks {
  std::function<platform::net::Received(std::span<uint8_t>, platform::base::Duration)> receive;
  std::function<bool()> stopped;
  // Sleeps; false when the listener began stopping meanwhile.
  std::function<bool(platform::base::Duration)> sleep;
  // Answers a query from `sender`.
  std::function<void(const platform::net::Endpoint& sender)> answer;
};

// The reader: waits up to 5 seconds at a time for a datagram, answers exact queries, and ends only when
// stopping or interrupted.
void runListener(const ListenerHooks& hooks);

class Listener {
 public:
  struct Options {
    // Paces the pause after a read error; nullptr means the system clock. Must outlive the Listener.
    platform::chan::Clock* clock = nullptr;
  };

  Listener() : Listener(Options{}) {}
  explicit Listener(Options options);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();  // Stop

  static Listener& Default();

  // Stops a listener that runs, then listens on UDP port `discovery_port` of every local address and
  // answers queries with `instance` and `web_port`. Errors: "discovery: resolve addr: address N: invalid
  // port" for a port outside 0-65535, "discovery: listen on :N: <reason>" when the port cannot be bound.
  platform::base::Status StartListener(std::string_view instance, int web_port, int discovery_port);

  // Ends the reader and closes the socket. Harmless when nothing runs.
  void Stop();

 private:
  void stopLocked();

  platform::chan::Clock& clock_;
  std::mutex mu_;  // the discovery lock
  std::shared_ptr<platform::net::UdpSocket> conn_;
  platform::chan::Task reader_;
};

// The package-level operations, on Listener::Default().
platform::base::Status StartListener(std::string_view instance, int web_port, int discovery_port);
void Stop();

}  // namespace vaxo::mdns::lib::discovery
