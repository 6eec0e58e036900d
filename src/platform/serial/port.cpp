/*
 * Opens a tty for exclusive use, puts it in raw mode and moves bytes through it, while another
 * thread may close it. Open locks the descriptor, applies the mode and creates the eventfd last,
 * and closes the descriptor when a later step fails. Read and Write share one pattern: count
 * themselves in busy_ under mu_, poll the line and the eventfd without the lock, then retake it
 * and check closed_ before they use fd_. Close sets closed_, signals the eventfd and waits until
 * busy_ is zero before it closes the descriptor.
 */
#include "platform/serial/port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vaxo::platform::serial {

namespace {

base::Error sysError(std::string_view what, int err) {
  return base::Error(fmt::format("{}: {}", what, std::strerror(err)));
}

// Serves open, flock and ioctl alike, so a line held through TIOCEXCL and a refused lock give the
// caller the same text.
base::Error openError(int err) {
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return base::Error("Serial port not found");
    case EBUSY:
    case EWOULDBLOCK:
      return base::Error("Serial port busy");
    case EACCES:
    case EPERM:
      return base::Error("Permission denied");
    default:
      return sysError("Serial port open failed", err);
  }
}

speed_t speedOf(int baud) {
  switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    // 0 marks a rate outside the table. It is also the value of B0, which tells a line to hang up,
    // so applyMode must refuse it before it sets the speeds.
    default: return 0;
  }
}

base::Status applyMode(int fd, const Mode& mode) {
  const speed_t speed = speedOf(mode.baud);
  if (speed == 0) return base::Fail(fmt::format("Invalid serial port mode: unsupported baud rate {}", mode.baud));
  tcflag_t size = 0;
  switch (mode.data_bits) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default:
      return base::Fail(fmt::format("Invalid serial port mode: unsupported character size {}", mode.data_bits));
  }
  if (mode.stop_bits == StopBits::kOnePointFive) {
    return base::Fail("Invalid serial port mode: 1.5 stop bits are not supported on Linux");
  }
  termios t{};
  if (tcgetattr(fd, &t) != 0) return std::unexpected(sysError("Serial port settings could not be read", errno));
  cfmakeraw(&t);
  // The size bits are one field and must be cleared first: cfmakeraw has set CS8, and CS7 or-ed
  // onto it would still read as CS8.
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  // CLOCAL ignores the modem control lines, so a device that drives no carrier signal still works;
  // CREAD turns the receiver on.
  t.c_cflag |= size | CREAD | CLOCAL;
  t.c_iflag &= ~(INPCK | ISTRIP | IXON | IXOFF | IXANY);
  // CMSPAR makes the parity bit constant, and PARODD then picks its value: set for mark (1), clear
  // for space (0). Without CMSPAR the same bit picks odd or even.
  switch (mode.parity) {
    case Parity::kNone: break;
    case Parity::kOdd: t.c_cflag |= PARENB | PARODD; t.c_iflag |= INPCK; break;
    case Parity::kEven: t.c_cflag |= PARENB; t.c_iflag |= INPCK; break;
    case Parity::kMark: t.c_cflag |= PARENB | PARODD | CMSPAR; t.c_iflag |= INPCK; break;
    case Parity::kSpace: t.c_cflag |= PARENB | CMSPAR; t.c_iflag |= INPCK; break;
  }
  if (mode.stop_bits == StopBits::kTwo) t.c_cflag |= CSTOPB;
  // With a minimum of one byte, a non-blocking read on a silent line gives EAGAIN, not 0. Read
  // depends on this, as it takes 0 for a hang-up.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  if (tcsetattr(fd, TCSANOW, &t) != 0) return std::unexpected(sysError("Serial port settings could not be set", errno));
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<Port>> Open(const std::string& path, const Mode& mode) {
  // O_NONBLOCK keeps open from waiting for a carrier and stays set, so later reads and writes
  // under mu_ cannot block. O_NOCTTY keeps the line from becoming the controlling terminal of the
  // process.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(openError(errno));
  // TIOCEXCL keeps other openers out (except root); the advisory lock also stops a second opener that
  // runs as root, such as a second collector of this server on the same line.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ioctl(fd, TIOCEXCL) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(openError(err == EWOULDBLOCK ? EBUSY : err));
  }
  if (auto st = applyMode(fd, mode); !st) {
    ::close(fd);
    return std::unexpected(st.error());
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(sysError("Serial port open failed", err));
  }
  return std::unique_ptr<Port>(new Port(path, fd, wake));
}

// Works whether or not Close was called before, as a second Close only returns an error. wake_fd_
// must go last because Close writes to it.
Port::~Port() {
  (void)Close();
  ::close(wake_fd_);
}

// May return 0 before the time is up, when a signal interrupts the poll. `size` must be above
// zero, since a count of 0 from read is taken as a hang-up.
base::Result<size_t> Port::Read(char* buf, size_t size, base::Duration timeout) {
  std::unique_lock lock(mu_);
  if (closed_) return base::Fail(std::string(kErrPortClosed));
  const int fd = fd_;
  ++busy_;
  lock.unlock();
  // Rounds up to whole milliseconds, so a short wait does not turn into no wait: 1 ns gives 1 ms
  // and 1500000 ns gives 2 ms. The cap below keeps the cast to int from going negative, which poll
  // takes as no time limit.
  int64_t ms = timeout.ns <= 0 ? 0 : (timeout.ns + 999999) / 1000000;
  if (ms > 0x7fffffff) ms = 0x7fffffff;
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  int n = ::poll(fds, 2, static_cast<int>(ms));
  const int poll_errno = errno;
  lock.lock();
  if (--busy_ == 0) idle_.notify_all();
  // Comes before the poll result is looked at: a wake by Close also gives n > 0, and fd_ may not
  // be used once closed_ is set.
  if (closed_) return base::Fail(std::string(kErrPortClosed));
  if (n < 0) {
    if (poll_errno == EINTR) return size_t{0};
    return std::unexpected(sysError("Serial port read failed", poll_errno));
  }
  if (n == 0) return size_t{0};
  // POLLIN is tested before the hang-up flags, so bytes that arrived before the peer left are
  // still delivered.
  if ((fds[0].revents & POLLIN) == 0) {
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return base::Fail("Serial port hung up");
    return size_t{0};
  }
  const ssize_t got = ::read(fd_, buf, size);
  if (got > 0) return static_cast<size_t>(got);
  if (got == 0 || errno == EIO) return base::Fail("Serial port hung up");
  if (errno == EAGAIN || errno == EINTR) return size_t{0};
  return std::unexpected(sysError("Serial port read failed", errno));
}

base::Result<size_t> Port::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    std::unique_lock lock(mu_);
    if (closed_) return base::Fail(std::string(kErrPortClosed));
    const int fd = fd_;
    ++busy_;
    lock.unlock();
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
    // Has no time limit: a slow line holds the caller here until there is room, an error occurs or
    // Close signals wake_fd_.
    const int n_ready = ::poll(fds, 2, -1);
    const int poll_errno = errno;
    lock.lock();
    if (--busy_ == 0) idle_.notify_all();
    if (closed_) return base::Fail(std::string(kErrPortClosed));
    if (n_ready < 0 && poll_errno != EINTR) return std::unexpected(sysError("Serial port write failed", poll_errno));
    // May take only part of the rest: of 10 bytes with 4 accepted, the next round sends the other
    // 6. After an interrupted poll the write is tried anyway, and EAGAIN leads back to the poll.
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::unexpected(sysError("Serial port write failed", errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

base::Status Port::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return base::Fail(std::string(kErrPortClosed));
  closed_ = true;
  // The eventfd is never read, so it stays readable: one signal wakes a Read and a Write together,
  // and also a call that has released mu_ but not yet reached poll.
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // A poll in progress keeps the open file (and its lock) alive past close: wait for it to return.
  idle_.wait(lock, [&] { return busy_ == 0; });
  if (::close(fd_) != 0) return std::unexpected(sysError("Serial port close failed", errno));
  return base::Ok();
}

}  // namespace vaxo::platform::serial
