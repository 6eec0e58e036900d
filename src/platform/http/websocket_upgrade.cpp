// The WebSocket upgrade: checks the handshake request and picks the subprotocol; the connection itself
// runs in websocket_run.h.

#include "platform/http/sessions.h"
#include "platform/http/websocket.h"

namespace vaxo::platform::http {
namespace {

// Looks for token in a comma-separated header without regard to case: "keep-alive, Upgrade" is
// split into two trimmed items, and the second matches "upgrade".
bool HasToken(std::string_view header, std::string_view token) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    // Without a comma, find gives npos and substr takes the whole rest, the last item.
    std::string_view item = header.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (beast::iequals(beast::string_view(item.data(), item.size()), beast::string_view(token.data(), token.size()))) {
      return true;
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

Response UpgradeWebSocket(const Request& req, WebSocketOptions options, WebSocketOpen open) {
  // Connection and Upgrade are searched as lists since they may name several values; the version
  // must be exactly 13.
  if (req.method != "GET" || !HasToken(req.Header("Connection"), "upgrade") ||
      !HasToken(req.Header("Upgrade"), "websocket") || req.Header("Sec-WebSocket-Key").empty() ||
      req.Header("Sec-WebSocket-Version") != "13") {
    return StatusError(400);
  }
  auto up = std::make_shared<WebSocketUpgrade>();
  if (options.echo_subprotocol) {
    std::vector<std::string> offered;
    for (auto h : req.headers.Values("Sec-WebSocket-Protocol")) {
      while (!h.empty()) {
        size_t comma = h.find(',');
        std::string_view item = h.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (!item.empty()) offered.emplace_back(item);
        if (comma == std::string_view::npos) break;
        h.remove_prefix(comma + 1);
      }
    }
    // Offers are counted across all header lines together, so two lines with one name each are
    // refused like one line with two.
    if (offered.size() > 1) return StatusError(400);
    if (!offered.empty()) up->subprotocol = offered.front();
  }
  // The route's order decides: with {"a", "b"} and a client offering "b, a", "a" is chosen.
  // Without a match the name stays empty.
  for (const auto& want : options.subprotocols) {
    if (options.echo_subprotocol) break;
    bool offered = false;
    for (auto h : req.headers.Values("Sec-WebSocket-Protocol")) offered = offered || HasToken(h, want);
    if (offered) {
      up->subprotocol = want;
      break;
    }
  }
  // Moved only now, because the loops above still read options.
  up->options = std::move(options);
  up->open = std::move(open);
  Response r;
  r.status = 101;
  r.upgrade = std::move(up);
  return r;
}

}  // namespace vaxo::platform::http
