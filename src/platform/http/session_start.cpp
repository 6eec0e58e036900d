// Takes an accepted connection into the server: counts it, then starts the connection loop for its
// stream kind (session_plain.cpp, session_tls.cpp).

#include <fmt/format.h>

#include <exception>

#include "platform/http/internal.h"
#include "platform/http/sessions.h"

namespace vaxo::platform::http {
namespace {

std::string RemoteText(const Socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

}  // namespace

void StartSession(const std::shared_ptr<Server::State>& st, Socket socket, std::shared_ptr<void> lease) {
  auto conn = std::make_shared<Conn>(socket.get_executor());
  conn->lease = std::move(lease);
  {
    std::lock_guard lock(st->mu);
    if (st->stopping || st->conns.size() >= st->options.max_connections) {
      boost::system::error_code ec;
      socket.close(ec);
      return;
    }
    st->conns.insert(conn);
  }
  std::string remote = RemoteText(socket);
  auto done = [st, conn](std::exception_ptr e) {
    if (!e) return;
    st->Log("http: connection ended by an exception");
    st->Remove(conn);
  };
  if (st->tls) {
    asio::co_spawn(conn->executor, Serve(st, conn, TlsStream(std::move(socket), *st->tls), std::move(remote)), done);
  } else {
    asio::co_spawn(conn->executor, Serve(st, conn, PlainStream(std::move(socket)), std::move(remote)), done);
  }
}

}  // namespace vaxo::platform::http
