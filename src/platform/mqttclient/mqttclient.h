// An outbound MQTT client: one connection to one broker, over TCP, TLS, WebSocket or secure WebSocket,
// built on the Paho MQTT C++ library (and the Paho C library beneath it). No Paho type or exception
// leaves this package: failures are Errors with the library's text.
//
// Settings the library does not have, and what becomes of them here:
//   - a write time-out and a ping time-out: over "tcp", the library talks to the broker through a relay
//     of this package on a loopback port, which closes the connection when bytes for the broker are not
//     taken within the write time-out, or when the broker says nothing for the ping time-out after a
//     ping (the library alone waits a whole keep-alive interval). Over "ssl", "ws" and "wss" the bytes
//     cannot be read on the way, and the library's own keep-alive check is all there is;
//   - a dial time-out apart from the connect time-out: the connect time-out covers the whole attempt.
//
// Scheme names follow the library: "tcp", "ssl" (TLS over TCP), "ws", "wss". LibraryScheme turns the
// other common name of TLS over TCP, "tcps", into "ssl".
//
// Threads: the library runs the connection on threads of its own and calls the handlers there, one
// call at a time. A handler may call Subscribe and Publish (neither waits), but must not call Connect,
// Disconnect or the destructor of its own client. Every other call may come from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vaxo::platform::mqttclient {

namespace base = platform::base;

// TLS settings of a "ssl" or "wss" connection.
struct TLSOptions {
  // A PEM file of authorities trusted beside the system's own store (empty: the system store only).
  std::string ca_file;
  // Check the broker's certificate chain and that it names the host. Off: any certificate is taken.
  bool verify = true;
  // The client's certificate and private key (PEM files), sent when the broker asks for one. Both or
  // neither: a pair with one half missing is not used.
  std::string cert_file;
  std::string key_file;
};

struct Options {
  std::string uri;        // scheme "://" host ":" port, in the library's scheme names
  std::string client_id;  // kept in memory only: the client keeps no files
  bool clean_session = true;
  int keep_alive = 60;    // seconds; 0 sends no pings
  // The user name is sent when it is not empty, the password only with a user name.
  std::string user_name;
  std::string password;
  int mqtt_version = 0;   // 3 (MQTT 3.1), 4 (MQTT 3.1.1), or 0: 3.1.1 first, then 3.1
  int connect_timeout = 0;  // seconds for one connection attempt; 0: the library's 30
  int write_timeout = 0;    // seconds a write to the broker may take; 0: no limit ("tcp" only)
  std::chrono::milliseconds ping_timeout{0};  // the broker's answer to a ping; 0: the library's ("tcp" only)
  bool auto_reconnect = false;  // after a lost connection (not after a failed first connect)
  int max_reconnect_interval = 0;  // seconds, the longest wait between attempts; at least 1
  std::optional<TLSOptions> tls;
};

// One received message; the views live only during the handler's call.
struct Message {
  std::string_view topic;
  std::string_view payload;
  int qos = 0;
  bool retained = false;
};

struct Handlers {
  // After every successful connect, the first and each automatic reconnect.
  std::function<void()> connected;
  // When an established connection is lost (not after Disconnect); `cause` may be empty.
  std::function<void(const std::string& cause)> connection_lost;
  // Every received message, in arrival order.
  std::function<void(const Message&)> message;
};

// One library client. Not copyable. Destroying it disconnects it first and waits for a handler that is
// still running to return.
class Client {
 public:
  // Makes a client; nothing connects yet. Fails on a URI the library refuses.
  static base::Result<std::unique_ptr<Client>> New(const Options& options, Handlers handlers);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects and waits for the outcome (at most the connect time-out and a little more). The error is
  // the library's ("MQTT error [5]: CONNACK return code", ...); when nothing listens at the broker's
  // address it ends in ": connection refused" and its Code() is ECONNREFUSED (the library's own text
  // does not tell). An unexpected failure inside the library wrapper gives an error that
  // Is(ErrUnexpected).
  base::Status Connect();

  // Asks for a subscription without waiting; `done` (may be empty) gets the outcome on a library thread.
  void Subscribe(const std::string& filter, int qos, std::function<void(const base::Status&)> done);

  // Publishes and waits at most `wait` for the library to finish sending.
  base::Status Publish(const std::string& topic, std::string_view payload, int qos, bool retained,
                       std::chrono::milliseconds wait);

  // Disconnects, letting work in progress finish for at most `quiesce`; stops automatic reconnection.
  // Not connected: nothing happens and success.
  base::Status Disconnect(std::chrono::milliseconds quiesce);

  bool IsConnected() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Returned by Connect for a failure that is not a connection error.
extern const base::Error ErrUnexpected;

// The library's scheme name for `scheme`: "tcps" becomes "ssl", any other is kept.
std::string LibraryScheme(std::string_view scheme);

// Whether `cert_file` and `key_file` hold a PEM certificate (chain) and its matching private key.
// Fails with the reason ("open cert.pem: No such file or directory", "private key does not match").
base::Status CheckKeyPair(const std::string& cert_file, const std::string& key_file);

// Whether the topic filter `filter` ("a/+/c", "a/#") matches the topic name `topic` by the MQTT rules:
// "+" is one level, "#" the rest (the parent level included), and a wildcard in the first level does
// not match a topic that starts with "$".
bool TopicMatches(std::string_view filter, std::string_view topic);

// The number of PEM certificates in `file`; fails when it cannot be read or holds none.
base::Result<int> CountCertificates(const std::string& file);

}  // namespace vaxo::platform::mqttclient
