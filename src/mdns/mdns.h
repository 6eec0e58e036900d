// LAN discovery: starts and stops the advertisement of the web server by multicast DNS and the UDP
// discovery listener from the settings of the section "mdns", watches the network interfaces, and reports
// the status row "mDNS Beacon".
//
// Settings, read at every Initialize (a key that cannot be read takes the value after the slash):
//   "Enabled"             Boolean, default true / true: false keeps both mDNS and UDP discovery off
//   "HostName"            text, "trvaxo" / "trvaxo": the instance name
//   "Domain"              text, "local." / "local.": only for the address shown to people
//   "UDPDiscoveryEnabled" Boolean, true / false
//   "UDPDiscoveryPort"    integer, 9125 / 0 (0 with discovery on means 9125)
//
// Every 30 seconds a watch task compares the machine's IPv4 addresses with those seen at the last start
// and starts everything again when they changed; a responder socket that keeps failing does the same
// through the Service's error callback.
//
// The Beacon is the package's state; Initialize, Stop and GetStatus below act on the process-wide one.
// Thread safety: every method may be called from any thread. Locks, in the order they are taken: the run
// lock (starting and stopping the services), the state lock (the mdns lock), the Service's and the
// discovery listener's locks; the healing lock stands alone. Initialize holds the state lock only around
// its reads and writes of the state, never across its pause or the starts.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "configs/configs.h"
#include "mdns/lib/discovery/discovery.h"
#include "mdns/lib/mdns/service.h"
#include "platform/base/error.h"
#include "platform/chan/clock.h"
#include "platform/chan/task.h"
#include "platform/net/interfaces.h"
#include "types/service_status.h"

namespace vaxo::mdns {

inline constexpr int kDefaultDiscoveryPort = 9125;
inline constexpr platform::base::Duration kWatchInterval = platform::base::Duration::Seconds(30);
inline constexpr platform::base::Duration kRestartPause = platform::base::Duration::Seconds(2);

struct NetworkHardware {
  // The interfaces that are up and multicast-capable and have an IPv4 address.
  std::vector<platform::net::Interface> interfaces;
  // All their IPv4 addresses, dotted.
  std::vector<std::string> ips;
};

// The machine's multicast interfaces and their addresses; empty when the interfaces cannot be listed.
NetworkHardware getNetworkHardware();

// True when the two lists do not hold the same addresses; the order does not matter.
bool hasIPsChanged(const std::vector<std::string>& old_ips, const std::vector<std::string>& new_ips);

// What the last Initialize was asked to start and what runs, for the lines the start prints. All off
// before the first Initialize and after Stop.
struct Announcement {
  bool mdns_on = false;       // the settings asked for mDNS
  bool mdns_running = false;
  std::string instance;       // the instance name advertised
  int web_port = 0;
  bool discovery_on = false;  // the settings asked for UDP discovery
  bool discovery_running = false;
  int discovery_port = 0;

  bool operator==(const Announcement&) const = default;
};

class Beacon {
 public:
  struct Options {
    const configs::Store* settings = nullptr;       // nullptr: configs::Default()
    platform::chan::Clock* clock = nullptr;         // paces the watch and the restart pause; nullptr: system
    lib::mdns::Service* service = nullptr;          // nullptr: lib::mdns::Service::Default()
    lib::discovery::Listener* listener = nullptr;   // nullptr: lib::discovery::Listener::Default()
  };

  Beacon() : Beacon(Options{}) {}
  explicit Beacon(Options options);  // everything named must outlive the Beacon
  Beacon(const Beacon&) = delete;
  Beacon& operator=(const Beacon&) = delete;
  ~Beacon();  // Stop

  static Beacon& Default();

  // Stops what runs and, when something ran, pauses 2 seconds (on the clock; Stop cuts it short); then
  // starts advertisement and discovery from the settings and the interface watch. Returns the address name ("trvaxo.local": instance name, a dot, the domain without
  // its final dot) when mDNS started, else empty text; also empty at once while another Initialize
  // runs, and when a Stop comes before the start. Never fails: failures are logged as warnings.
  platform::base::Result<std::string> Initialize(int web_port);

  // Stops advertisement, discovery, the interface watch and a re-initialisation in progress.
  void Stop();

  // The row "mDNS Beacon".
  types::ServiceStatus GetStatus();
  // What the last Initialize started.
  Announcement Announced();

 private:
  std::string initialize(int web_port);
  void watchInterfaces(std::stop_token stop);
  void onNetworkError();
  void heal();

  const configs::Store& settings_;
  platform::chan::Clock& clock_;
  lib::mdns::Service& service_;
  lib::discovery::Listener& listener_;

  // Lock order: run_mu_, then mu_, then the locks of service_ and listener_ (their Start and Stop), then
  // heal_mu_; Stop holds all of them in that order. The run lock is held across starting and stopping the
  // services, the mdns lock only for the state, and heal_mu_ is otherwise taken alone (onNetworkError, on
  // the responder's reader task, which the service's Stop waits for: so it takes neither of the others).
  std::mutex run_mu_;  // the run lock
  std::mutex mu_;      // the mdns lock; guards everything below up to heal_mu_
  int web_port_ = 0;
  std::string instance_;
  bool mdns_running_ = false;
  bool discovery_running_ = false;
  bool mdns_on_ = false;       // what the last Initialize was asked to start
  bool discovery_on_ = false;
  int discovery_port_ = 0;
  bool initializing_ = false;
  platform::chan::Task watch_;  // the interface watch; its stop request is the watch's stop queue
  std::vector<std::string> baseline_;
  // Stop counts up `epoch_` and cancels the pause: an Initialize that began before a Stop starts nothing.
  uint64_t epoch_ = 0;
  std::stop_source cancel_;

  std::mutex heal_mu_;  // guards heal_
  platform::chan::Task heal_;
};

// The package-level operations, on Beacon::Default(): what start-up, the stop sequence and the shell call.
platform::base::Result<std::string> Initialize(int web_port);
void Stop();
types::ServiceStatus GetStatus();
Announcement Announced();

}  // namespace vaxo::mdns
