// Asio plumbing shared by the net package's TCP files. Internal: never include it from a public header.
#pragma once

#include <utility>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/chan/pool.h"
#include "platform/net/tcp.h"

namespace boost::asio::ssl {
class context;
}

namespace vaxo::platform::net {

namespace asio = boost::asio;
namespace chan = platform::chan;
using asio::ip::tcp;

struct IoPool::Impl {
  std::vector<asio::io_context*> ios;  // each run by one thread
  std::vector<std::unique_ptr<asio::io_context>> owned;  // empty on the owner's context
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<chan::NamedThread> threads;  // "net-io-N", on an owned pool only
  std::atomic<size_t> next{0};

  std::mutex mu;
  uint64_t next_id = 0;
  std::map<uint64_t, std::function<void()>> closers;  // guarded by mu
  bool stopped = false;                               // guarded by mu

  asio::io_context& Next() { return *ios[next.fetch_add(1, std::memory_order_relaxed) % ios.size()]; }
  // Registers what closes a listener or a connection when the pool stops; 0 once the pool stopped.
  uint64_t Register(std::function<void()> closer);
  void Unregister(uint64_t id);
  // True on a thread running one of the pool's contexts.
  bool OnIoThread() const;
};

// One stream kind (plain TCP, TLS over TCP) behind the connection's common code. Handlers run on the
// socket's context.
struct StreamOps {
  using Handler = std::function<void(const boost::system::error_code&, size_t)>;
  virtual ~StreamOps() = default;
  virtual void ReadSome(char* data, size_t size, Handler h) = 0;
  virtual void WriteAll(const char* data, size_t size, Handler h) = 0;
  virtual tcp::socket& Socket() = 0;
  virtual bool TLS() const = 0;
};

// tcp_plain.cpp
std::unique_ptr<StreamOps> PlainStream(tcp::socket socket);

// tcp_tls.cpp: the server side of TLS.
base::Result<std::shared_ptr<asio::ssl::context>> ServerContext(const std::string& cert_file,
                                                                const std::string& key_file, bool insecure);
// Runs the server handshake on `socket` within `timeout`; `done` gets the stream, or the reason.
void HandshakeServer(tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx, base::Duration timeout,
                     std::function<void(std::unique_ptr<StreamOps>, std::string)> done);

// tcp_conn.cpp
std::shared_ptr<Conn> NewConn(std::shared_ptr<IoPool::Impl> pool, std::unique_ptr<StreamOps> stream);

// The system's reason in lower case ("connection refused"), the way errors are shown.
std::string Reason(const boost::system::error_code& ec);

}  // namespace vaxo::platform::net
