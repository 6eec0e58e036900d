// Takes an accepted connection into the server: counts it, then starts the connection loop for its
// stream kind (session_plain.cpp, session_tls.cpp).

#include <fmt/format.h>

#include <exception>

#include "platform/base/descriptors.h"
#include "platform/http/internal.h"
#include "platform/http/sessions.h"

namespace vaxo::platform::http {
namespace {

// The peer's address as connections are counted by it: an IPv4 peer of a dual-stack listener as IPv4.
asio::ip::address ClientOf(const Socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::string RemoteText(const Socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  auto a = ClientOf(s);
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// Under st.mu, with the server full: asks the connection that has waited longest for a request header
// to close, and returns whether there was one. A connection that has just got its header meanwhile is
// left alone (and the server holds one connection more than its bound until the next one ends).
bool EvictLongestWaiting(Server::State& st) {
  std::shared_ptr<Conn> oldest;
  int64_t oldest_since = 0;
  for (const auto& c : st.conns) {
    int64_t since = c->waiting_since.load(std::memory_order_relaxed);
    if (since != 0 && (oldest == nullptr || since < oldest_since)) {
      oldest = c;
      oldest_since = since;
    }
  }
  if (oldest == nullptr) return false;
  oldest->waiting_since.store(0, std::memory_order_relaxed);  // not picked twice
  asio::post(oldest->executor, [oldest] {
    if ((oldest->phase == Phase::Idle || oldest->phase == Phase::Reading) && oldest->close) oldest->close();
  });
  return true;
}

}  // namespace

void StartSession(const std::shared_ptr<Server::State>& st, Socket socket, std::shared_ptr<void> lease) {
  const ServerOptions& o = st->options;
  auto refuse = [&socket] {
    boost::system::error_code ec;
    socket.close(ec);
  };
  // Past the reserve of the descriptor table the process would soon open nothing at all, this server's
  // own next connections included.
  if (base::WithinDescriptorReserve(static_cast<int>(socket.native_handle()), o.descriptor_reserve)) {
    refuse();
    return;
  }
  auto conn = std::make_shared<Conn>(socket.get_executor(), ClientOf(socket));
  conn->lease = std::move(lease);
  conn->waiting_since.store(SteadyNanos(), std::memory_order_relaxed);
  {
    std::lock_guard lock(st->mu);
    if (st->stopping) {
      refuse();
      return;
    }
    // A client past its share is refused at once: what it holds already must not lock others out.
    auto mine = st->per_client.find(conn->client);
    if (mine != st->per_client.end() && mine->second >= o.max_connections_per_client) {
      refuse();
      return;
    }
    if (st->conns.size() >= o.max_connections && !EvictLongestWaiting(*st)) {
      refuse();
      return;
    }
    st->conns.insert(conn);
    ++st->per_client[conn->client];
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
