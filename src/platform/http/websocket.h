// Handing a connection over to the WebSocket protocol.
//
// A route answers with UpgradeWebSocket; after the handshake the server calls `open` with the
// connection, and delivers the messages that arrive to the callbacks `open` returns:
//
//   router->GET("/mqtt", [broker](http::Request& req) {
//     return http::UpgradeWebSocket(req, {.subprotocols = {"mqtt"}},
//         [broker](std::shared_ptr<http::WebSocket> ws) {
//           auto session = broker->Attach(ws);  // keeps ws to send
//           return http::WebSocketCallbacks{
//               .on_message = [session](std::string_view data, bool) { session->Feed(data); },
//               .on_close = [session] { session->Gone(); }};
//         });
//   });
//
// `open`, `on_message` and `on_close` run on the server's I/O threads, one at a time per connection
// and in order: they must not block (hand longer work to a worker of your own).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/message.h"

namespace vaxo::platform::http {

// One upgraded connection. Thread safe: any thread may send or close.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Queues one message (binary or text). Returns false once the connection is closed; a peer that falls
  // so far behind that the queue passes its bound is disconnected rather than let memory grow.
  virtual bool Send(std::string data, bool binary = true) = 0;
  // Starts the closing handshake; on_close follows.
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
  // The subprotocol agreed in the handshake, "" when none.
  virtual const std::string& Subprotocol() const = 0;
  virtual const std::string& RemoteAddr() const = 0;
};

struct WebSocketCallbacks {
  std::function<void(std::string_view message, bool binary)> on_message;
  // Once, when the connection has ended for any reason.
  std::function<void()> on_close;
};

using WebSocketOpen = std::function<WebSocketCallbacks(std::shared_ptr<WebSocket>)>;

struct WebSocketOptions {
  // Subprotocols this route speaks, preferred first; the first one the client offers is agreed.
  std::vector<std::string> subprotocols;
  // Instead: name back the one subprotocol the client offers, whatever it is (none when it offers
  // none); a handshake that offers more than one is refused 400.
  bool echo_subprotocol = false;
  // Longest message accepted; a longer one closes the connection.
  size_t max_message_bytes = 1u << 20;
  // Most bytes queued for sending before the peer counts as too slow and is disconnected.
  size_t max_queued_bytes = 4u << 20;
};

// The answer that upgrades `req`'s connection. A request that is not a WebSocket upgrade is answered
// 400 {"message":"Bad Request"}.
Response UpgradeWebSocket(const Request& req, WebSocketOptions options, WebSocketOpen open);

// What the server needs to finish an upgrade (internal to the http package).
class WebSocketUpgrade {
 public:
  WebSocketOptions options;
  std::string subprotocol;  // chosen from the client's offer
  WebSocketOpen open;
};

}  // namespace vaxo::platform::http
