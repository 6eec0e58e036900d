// The built-in MQTT broker (MQTT 3.1.1, and 3.1 "MQIsdp"): listeners, the CONNECT exchange, the client
// protocol, the worker pool, the topic tree and the session store of one run of the broker collector.
//
// A Broker is built (NewBroker), started once (Start: one accept loop per enabled listener) and stopped
// once (Stop: every connection and listener closed, the worker pool joined, every coroutine and handler
// of the broker on the I/O context ended, the topic and session providers dropped from their
// registries). The collector builds a new one at
// every start, so retained messages and kept sessions do not outlive a stop.
//
// Runtime: the I/O thread of the runtime given to NewBroker (shared with the other listeners) runs every
// socket (a read loop per connection and one writer per client);
// packets are handled in `workerNum` worker slots (clamped to 1..16), each client's in the slot picked
// by the XXH64 hash (seed 0) of its client identifier, in the order they arrived. A pool of as many
// threads serves the slots, one thread per slot at a time; its threads start as packets arrive and end
// once idle. Each client has a bounded outbound queue of its own, and nobody waits for room in it: a
// QoS 0 publication that finds a subscriber's queue full is dropped for that subscriber (counted in
// Dropped); a QoS 1 or 2 one never goes missing for a connected subscriber: one that has fallen behind
// past its queue is disconnected instead (counted in FellBehind), as is a client that lets even its own
// acknowledgements pile up. A slow subscriber delays no other client.
//
// Delivery: every subscriber receives min(publication QoS, granted QoS) with a fresh packet identifier of
// its own for QoS 1 and 2; QoS 2 runs both ways (PUBREC, PUBREL, PUBCOMP). Retained messages are sent with
// the retain flag only right after the SUBSCRIBE that asked for them. A share group ("$share/<group>/...")
// receives each publication once, by one member picked at random.
//
// Thread safety: Start and Stop are called by one task (the collector's); SessionManager and TcpPort from
// any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "datacache/events.h"
#include "datacollectors/mqttBroker/broker/lib/sessions/sessions.h"
#include "datacollectors/mqttBroker/plugins/bridge/bridge.h"
#include "platform/base/error.h"
#include "platform/base/time.h"

namespace vaxo::platform::http {
class Runtime;
}

namespace vaxo::datacollectors::mqttbroker {

namespace base = platform::base;

struct TLSInfo {
  bool Verify = false;
  std::string CaFile;
  std::string CertFile;
  std::string KeyFile;
  std::string CertDir;
};

// The broker options (the collector's "options").
struct Config {
  std::string Username;
  std::string Password;
  int64_t Worker = 0;
  bool IsHost = false;
  std::string Host;
  std::string Port;
  bool IsTls = false;
  std::string TlsHost;
  std::string TlsPort;
  bool IsWS = false;
  std::string WsPort;
  std::string WsHost;
  std::string WsTlsHost;
  std::string WsTlsPort;
  bool IsWSTls = false;
  TLSInfo TlsInfo;
  std::string TSKey;
};

// Limits and waits; tests shorten them.
struct Tunables {
  base::Duration connect_timeout = base::Duration::Seconds(5);  // accepted connection without CONNECT
  size_t max_per_address = 256;  // connections open at once from one client address, clients or not yet
  // Connections waiting for their CONNECT (or in their TLS handshake) at once, from any address: one
  // more closes the one that has waited longest.
  size_t max_awaiting_connect = 1024;
  size_t out_bytes = 1u << 20;                                   // outbound queue per client
  size_t inflight_qos2 = 1024;                                   // QoS 2 ids awaiting PUBREL per client
  size_t worker_queue = 1024;
};

class Broker {
 public:
  struct Impl;

  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Opens the enabled listeners (a host name is looked up here) and starts accepting. A listener that
  // cannot open is printed and logged ("Error in starting mqtt tcp listener") and the others run on.
  void Start();
  // Closes the clients, the connections not yet clients and the listeners, ends the broker's threads and
  // waits (up to 10 s, then logs) until none of its work is left on the I/O context. A second call does
  // nothing. Not on the runtime's I/O thread.
  base::Status Stop();
  sessions::Manager& SessionManager();
  const std::string& ID() const;
  // A listener's bound port once it listens, else 0.
  int TcpPort() const;
  int TlsPort() const;
  int WsPort() const;
  int WssPort() const;
  // QoS 0 publications dropped so far because a subscriber's outbound queue was full.
  uint64_t Dropped() const;
  // Clients disconnected so far because they fell behind past their outbound queue: a QoS 1 or 2
  // publication to them, or their own acknowledgements, found it full.
  uint64_t FellBehind() const;

 private:
  friend base::Result<std::shared_ptr<Broker>> NewBroker(const std::optional<Config>&,
                                                        std::shared_ptr<datacache::EventQueue>,
                                                        std::shared_ptr<processor::Publisher>, Tunables,
                                                        std::shared_ptr<platform::http::Runtime>);
  explicit Broker(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Builds a broker from the options (none: built-in ones, every listener off) and starts its data pump.
// `live` is the data cache's live-data queue (may be null); what clients publish becomes readings on
// `readings` (the bridge's output queue; null drops them). With a TLS listener enabled it builds the
// TLS configuration from the files ChooseCertFiles picks; a failed TLS set-up fails the construction.
// `runtime`'s I/O context serves the MQTT connections and it carries the WebSocket listeners (start-up:
// the runtime shared by every listener); null: the broker makes one of its own. The broker lets go of it
// at its stop.
base::Result<std::shared_ptr<Broker>> NewBroker(const std::optional<Config>& config,
                                               std::shared_ptr<datacache::EventQueue> live,
                                               std::shared_ptr<processor::Publisher> readings, Tunables tunables = {},
                                               std::shared_ptr<platform::http::Runtime> runtime = nullptr);

// A TLS server configuration (what it holds stays inside the broker).
struct TLSConfig;

// The TLS set-up of the TLS and secure WebSocket listeners: the certificate, key and CA files (names
// inside `cert_dir`; the CA may be empty: none), TLS 1.2 at least. With `verify`, every client must
// present a certificate that verifies against the CA file's certificates. Errors: "error parsing X509
// certificate/key pair: <cause>", "error parsing certificate: <cause>", the CA file's read error (an
// empty file too), "failed to parse root ca certificate".
base::Result<std::shared_ptr<TLSConfig>> NewTLSConfig(bool verify, const std::string& ca_file,
                                                      const std::string& cert_file, const std::string& key_file,
                                                      const std::string& cert_dir);

// The certificate, CA and key file names of a broker with a TLS listener: each configured name reduced
// by CertName, else the default ("server.crt", "root.crt", "server.key") when `CertDir` holds such a
// file, else "". The collector keeps the names chosen in its options.
void ChooseCertFiles(TLSInfo& t);

// The last element of a configured certificate file name; "" when it has none ("", ".", "..", "a/").
std::string CertName(const std::string& name);

// A new random (version 4) UUID, 36 lower-case characters.
std::string GenUniqueId();

}  // namespace vaxo::datacollectors::mqttbroker
