// Plain TCP streams.
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "platform/net/tcp_internal.h"

namespace vaxo::platform::net {

namespace {

// Adapts a TCP socket to StreamOps: ReadSome completes once some bytes have arrived, WriteAll once
// the whole range is written or an error occurs. Neither copies the bytes, so the caller keeps the
// buffer alive until the handler runs.
class Plain final : public StreamOps {
 public:
  explicit Plain(tcp::socket s) : socket_(std::move(s)) {}
  void ReadSome(char* data, size_t size, Handler h) override {
    socket_.async_read_some(asio::buffer(data, size), std::move(h));
  }
  void WriteAll(const char* data, size_t size, Handler h) override {
    asio::async_write(socket_, asio::buffer(data, size), std::move(h));
  }
  tcp::socket& Socket() override { return socket_; }
  bool TLS() const override { return false; }

 private:
  tcp::socket socket_;
};

}  // namespace

std::unique_ptr<StreamOps> PlainStream(tcp::socket socket) { return std::make_unique<Plain>(std::move(socket)); }

}  // namespace vaxo::platform::net
