// The advertisement of the web server on the local network: a DNS-SD registration of the instance as
// `_http._tcp` in `local.`, and a host-name responder of its own that answers address queries for the
// instance name followed by ".local." with the machine's IPv4 addresses.
//
// The responder listens on 224.0.0.251:5353, joined on the system's default multicast interface. A reader
// task hands the datagrams it receives to a worker task over a queue of 100 (more waiting packets are
// dropped); the worker answers each matching question by unicast to the sender. When the socket keeps
// failing the reader ends and calls the error callback, so that the owner can start everything again.
// Stop multicasts a goodbye (the address records with TTL 0) before it closes the socket.
//
// There is one process-wide Service (Default); tests make their own. Every method may be called from any
// thread; Start and Stop hold the Service's lock for their whole run. The error callback is called from
// the reader task without the lock held and must not wait for Stop.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mdns/lib/mdns/dns_message.h"
#include "mdns/lib/mdns/registration.h"
#include "mdns/lib/mdns/responder.h"
#include "platform/base/error.h"
#include "platform/chan/chan.h"
#include "platform/chan/clock.h"
#include "platform/chan/task.h"
#include "platform/net/ip.h"
#include "platform/net/udp.h"

namespace vaxo::mdns::lib::mdns {

// The TXT entries of the registration, in order, for an instance name as configured.
std::vector<std::string> TxtEntries(std::string_view instance);

// The IPv4 addresses of the interfaces that are up and multicast-capable, loopback addresses left out,
// in the order the system lists them; empty when the interfaces cannot be listed.
std::vector<platform::net::IPv4> getLocalIPs();

class Service {
 public:
  struct Options {
    // Paces the pauses after socket errors and after the goodbye; nullptr means the system clock. Must
    // outlive the Service.
    platform::chan::Clock* clock = nullptr;
  };

  Service() : Service(Options{}) {}
  explicit Service(Options options);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();  // Stop

  // The process-wide Service.
  static Service& Default();

  // Stops what runs, then advertises `instance` (as configured; the address records use it in lower
  // case) with the web port `port`: registers the instance and starts the host-name responder. Fails
  // with "mdns: no active, non-loopback IPv4 addresses found" or "mdns: failed to register service: ...";
  // a responder that cannot open its socket is only traced, and Start still succeeds.
  platform::base::Status Start(std::string_view instance, int port);

  // Ends the responder's tasks, sends the goodbye and closes its socket, and shuts the registration down.
  // Harmless when nothing runs.
  void Stop();

  // The function to call when the responder's socket keeps failing; empty for none.
  void SetErrorCallback(std::function<void()> callback);

 private:
  // Opens the responder's socket and starts its reader and worker. Called with mu_ held.
  platform::base::Status startHostnameResponder(const Name& name, const std::vector<platform::net::IPv4>& addresses);
  void stopLocked();
  void sendGoodbye();

  platform::chan::Clock& clock_;

  // Field order as the design names them; mu_ guards all but the callback, which has a lock of its own
  // so that the reader can read it while Stop waits for the reader. Lock order: mu_ before callback_mu_
  // (Stop holds mu_ while the reader takes callback_mu_); callback_mu_ is held only to copy the callback,
  // which runs with no lock of this service held.
  std::unique_ptr<Registration> server_;
  std::shared_ptr<platform::net::UdpSocket> dnsConn_;
  std::shared_ptr<platform::chan::Chan<Packet>> queue_;  // reader -> worker
  platform::chan::Task reader_;
  platform::chan::Task worker_;
  std::string localName_;
  mutable std::mutex mu_;
  std::vector<platform::net::IPv4> lastIPs_;
  std::mutex callback_mu_;
  std::function<void()> OnNetworkError;
};

}  // namespace vaxo::mdns::lib::mdns
