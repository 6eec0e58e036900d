// Stream sockets: the router's Unix-domain socket, and socket pairs in tests.
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "datacollectors/arduinounoq/messages.h"

namespace vaxo::datacollectors::arduinounoq {

namespace {

class SocketStream final : public Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override { ::close(fd_); }
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  Result<size_t> Read(char* buf, size_t n) override {
    while (true) {
      if (closed_) return std::unexpected(ErrClosed);
      const ssize_t got = ::recv(fd_, buf, n, 0);
      if (got > 0) return static_cast<size_t>(got);
      // Shutdown by Close also makes a blocked recv return, often with 0. Without this second
      // check a local close would be reported as ErrEOF.
      if (closed_) return std::unexpected(ErrClosed);
      if (got == 0) return std::unexpected(ErrEOF);
      if (errno == EINTR) continue;
      return base::Fail(fmt::format("read: {}", std::strerror(errno)));
    }
  }

  base::Status Write(std::string_view data) override {
    while (!data.empty()) {
      if (closed_) return std::unexpected(ErrClosed);
      // MSG_NOSIGNAL makes a vanished peer show up as an error here instead of a SIGPIPE, which by
      // default ends the process.
      const ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (put < 0) {
        if (errno == EINTR) continue;
        if (closed_) return std::unexpected(ErrClosed);
        return base::Fail(fmt::format("write: {}", std::strerror(errno)));
      }
      // send may take only part of the data: if 60 of 100 bytes go out, the next round offers the
      // remaining 40.
      data.remove_prefix(static_cast<size_t>(put));
    }
    return base::Ok();
  }

  base::Status Close() override {
    // The exchange lets only the first caller reach shutdown. The flag is set before it, so a
    // reader woken by the shutdown already sees closed_. ENOTCONN counts as success because there
    // is no connection left to shut down.
    if (closed_.exchange(true)) return base::Ok();
    // Shutting down wakes a reader blocked in recv; the descriptor itself stays until the object goes.
    if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) {
      return base::Fail(fmt::format("close: {}", std::strerror(errno)));
    }
    return base::Ok();
  }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<Stream> NewSocketStream(int fd) { return std::make_shared<SocketStream>(fd); }

Result<std::shared_ptr<Stream>> DialStream(std::string_view network, std::string_view address) {
  if (network != "unix") return base::Fail(fmt::format("unsupported network: {}", network));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that the zeroed sa supplies; with a 108-byte
  // sun_path the longest path is 107 bytes.
  if (address.empty() || address.size() >= sizeof(sa.sun_path)) {
    return base::Fail(fmt::format("dial unix {}: invalid socket path", address));
  }
  std::memcpy(sa.sun_path, address.data(), address.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(fmt::format("dial unix {}: {}", address, std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
    // errno is saved first because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return base::Fail(fmt::format("dial unix {}: connect: {}", address, std::strerror(err)));
  }
  return NewSocketStream(fd);
}

}  // namespace vaxo::datacollectors::arduinounoq
