// The DNS-SD registration of one service instance: the records that name it (PTR from the service type,
// SRV with port and host, TXT) and a small multicast DNS responder that announces them, answers the
// questions browsers ask about them, and says goodbye when the registration is shut down.
//
// The registration listens on port 5353 of every local address together with other responders of the
// machine, joined to 224.0.0.251 on every interface that is up and multicast-capable and has a
// non-loopback IPv4 address. It answers queries for the service type, the instance and the service-type
// enumeration name; the address records of the host go along as additional records (the addresses of the
// interface the query came in on), but address queries themselves are the host-name responder's.
// Only queries sent to the group are answered, never those sent to one of the machine's addresses.
// Queries from a port other than 5353 and queries that ask for it get a unicast answer (for the first,
// with their ID and questions and TTLs of at most 10 seconds); others a multicast answer on the interface
// the query came in on. Answers the querier already holds are left out.
//
// Thread safety: Register and Shutdown from any one thread at a time; the receive task is the
// registration's own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mdns/lib/mdns/dns_message.h"
#include "platform/chan/clock.h"
#include "platform/chan/task.h"
#include "platform/net/interfaces.h"
#include "platform/net/udp.h"

namespace vaxo::mdns::lib::mdns {

// What is registered.
struct ServiceEntry {
  std::string instance;            // the instance's label, as configured ("trvaxo")
  std::string service;             // "_http._tcp"
  std::string domain;              // "local."
  int port = 0;                    // 1 to 65535
  std::vector<std::string> txt;    // "key=value" entries, in order
  Name host;                       // the SRV target, answered by the host-name responder
};

inline constexpr uint32_t kHostTTL = 120;     // seconds: SRV and address records
inline constexpr uint32_t kServiceTTL = 4500; // seconds: PTR and TXT records
inline constexpr uint32_t kLegacyTTL = 10;    // seconds: the most a unicast querier on another port gets

// The records of one entry and the answers made from them; no I/O.
class ServiceRecords {
 public:
  // Fails when a name cannot be formed (empty or over-long labels) or the port is outside 1-65535.
  static Result<ServiceRecords> Make(const ServiceEntry& entry);

  const Name& ServiceName() const { return service_; }   // _http._tcp.local.
  const Name& InstanceName() const { return instance_; } // trvaxo._http._tcp.local.

  // The answer to `query` with the host addresses `addresses`; a message without answers when there is
  // nothing to say. `legacy`: the querier is not a multicast DNS responder (its source port is not 5353).
  Message Answer(const Message& query, bool legacy, const std::vector<platform::net::IPv4>& addresses) const;

  // The unsolicited announcement of PTR, SRV, TXT and the host addresses; with `goodbye` the same
  // records of the instance with TTL 0 and no addresses.
  Message Announcement(const std::vector<platform::net::IPv4>& addresses, bool goodbye) const;

 private:
  ServiceRecords() = default;
  std::vector<Record> AddressRecords(const std::vector<platform::net::IPv4>& addresses) const;

  Name service_;
  Name instance_;
  Name enumeration_;  // _services._dns-sd._udp.local.
  Name host_;
  Record ptr_;
  Record srv_;
  Record txt_;
  Record enum_ptr_;
};

class Registration {
 public:
  // Opens the socket, joins the group on the interfaces, sends the first announcement and starts the
  // receive task (which sends the second one a second later). Fails when the records cannot be formed,
  // the socket cannot be opened, or no interface could join the group. `clock` must outlive the
  // registration.
  static Result<std::unique_ptr<Registration>> Register(const ServiceEntry& entry, platform::chan::Clock& clock);

  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();  // Shutdown

  // Stops the receive task, sends the goodbye on every interface and closes the socket. Harmless twice.
  void Shutdown();

 private:
  struct Link {
    int index = 0;
    std::string name;
    std::vector<platform::net::IPv4> addresses;
  };

  Registration(ServiceRecords records, platform::chan::Clock& clock)
      : records_(std::move(records)), clock_(clock) {}
  void Run(std::stop_token stop);
  void Handle(std::span<const uint8_t> packet, const platform::net::Received& from);
  // Sends `msg` to the group on the link `index` (every link for an unknown one).
  void Multicast(const Message& msg, int index);
  std::vector<platform::net::IPv4> AddressesOf(int index) const;

  ServiceRecords records_;
  platform::chan::Clock& clock_;
  std::vector<Link> links_;
  platform::net::UdpSocket sock_;
  platform::chan::Task task_;
  bool shut_ = false;
};

}  // namespace vaxo::mdns::lib::mdns
