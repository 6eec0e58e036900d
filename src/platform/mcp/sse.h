// The MCP transport "HTTP with server-sent events" (protocol revision 2024-11-05) on platform/http.
//
//   GET  <path>                      opens a session: an event stream whose first event "endpoint"
//                                    carries <path>?sessionid=<id>; every reply of the session then
//                                    arrives as an event "message" whose data is the JSON-RPC text.
//   POST <path>?sessionid=<id>       one JSON-RPC message of that session: 202 and an empty body.
//                                    400 "sessionid must be provided", 404 "session not found",
//                                    400 "failed to parse body", 503 when the session already has
//                                    `queue_capacity` messages waiting.
//   any other method                 405 "invalid method".
//
// Session identifiers are 128 random bits from OpenSSL, in hex. The messages of one session are handled
// in arrival order by a small bounded chan::WorkerPool shared by every session (its threads start as
// messages need them and end once idle); a GET hands its stream back to the HTTP server at once and
// holds no thread while it stays open.
//
// An SSEHandler is safe to share between threads. Close (or the destructor) ends every open stream and
// joins the workers; it must not be called from one of them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/message.h"
#include "platform/mcp/server.h"

namespace vaxo::platform::mcp {

struct SSEOptions {
  size_t queue_capacity = 100;  // messages waiting per session
  int workers = 2;              // threads handling messages, shared by every session
  // Longest reply sent as one event (Server::HandleMessage replaces a longer one). It stays well below the
  // stream's queue bound, which would otherwise end the session, leaving room for what is still queued.
  size_t max_reply_bytes = http::kMaxStreamQueued / 4 * 3;
};

class SSEHandler {
 public:
  // Picks the server of a new session; called once per GET.
  using ServerFor = std::function<std::shared_ptr<Server>(const http::Request&)>;

  SSEHandler(ServerFor server_for, SSEOptions options = {});
  ~SSEHandler();
  SSEHandler(const SSEHandler&) = delete;
  SSEHandler& operator=(const SSEHandler&) = delete;

  // Serves one request on the endpoint (any method).
  http::Response Handle(http::Request& req);

  // Open sessions (streams started and not yet ended).
  size_t SessionCount() const;

  // Ends every open stream, refuses new sessions and stops the workers once they finish what they are
  // handling. Later calls do nothing.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vaxo::platform::mcp
