// WebSocket connections over plain TCP.

#include "platform/http/websocket_run.h"

namespace vaxo::platform::http {

// Returns the task of the Run template for plain TCP without awaiting it, so the referenced
// arguments must outlive it.
Task<void> RunWebSocket(const std::shared_ptr<Server::State>& st, const std::shared_ptr<Conn>& conn, PlainStream& stream,
                        BeastRequest& req, const std::shared_ptr<const WebSocketUpgrade>& up, const std::string& remote) {
  return Run(st, conn, stream, req, up, remote);
}

}  // namespace vaxo::platform::http
