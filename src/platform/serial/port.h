// Serial lines: one open port in raw mode (termios), for a collector that reads records from a device.
// Pseudo-terminals work like any port, which is how the tests drive it.
//
//   auto port = serial::Open("/dev/ttyUSB0", {.baud = 9600});
//   char buf[4096];
//   auto n = (*port)->Read(buf, base::Duration::Seconds(5));  // 0: time-out; error: the line is gone
//
// Thread safety: Read and Write may each be called from one thread while another calls Close; Close
// wakes a Read that waits and makes every later call fail. Open may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/error.h"
#include "platform/base/time.h"

namespace vaxo::platform::serial {

enum class Parity { kNone, kOdd, kEven, kMark, kSpace };
enum class StopBits { kOne, kOnePointFive, kTwo };

struct Mode {
  int baud = 9600;          // a standard rate from 50 to 4000000
  int data_bits = 8;        // 5 to 8
  Parity parity = Parity::kNone;
  StopBits stop_bits = StopBits::kOne;  // Linux has no 1.5 stop bits: Open refuses them
};

// The error text of Close and of calls on a closed port.
inline constexpr std::string_view kErrPortClosed = "Port has been closed";

class Port {
 public:
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  ~Port();

  const std::string& Path() const { return path_; }

  // Waits up to `timeout` for bytes and reads what has come, at most `size`. Returns 0 when nothing came
  // in time. A line that hung up (end of file, EIO, POLLHUP: a pty whose peer is gone) fails with
  // "Serial port hung up"; a closed port with kErrPortClosed; other failures name the cause.
  base::Result<size_t> Read(char* buf, size_t size, base::Duration timeout);

  // Writes all of `data` (waiting while the line is busy). Returns the count written.
  base::Result<size_t> Write(std::string_view data);

  // Closes the port; a second Close fails with kErrPortClosed. Wakes a waiting Read or Write and waits
  // for it to leave, so that the line is free for the next opener when Close returns. Must not be called
  // from within Read or Write.
  base::Status Close();

 private:
  friend base::Result<std::unique_ptr<Port>> Open(const std::string& path, const Mode& mode);
  Port(std::string path, int fd, int wake_fd) : path_(std::move(path)), fd_(fd), wake_fd_(wake_fd) {}

  std::string path_;
  std::mutex mu_;      // guards fd_, closed_ and busy_
  std::condition_variable idle_;  // busy_ dropped to zero
  int busy_ = 0;       // reads and writes waiting in poll: they hold the open file until they return
  int fd_;
  int wake_fd_;        // eventfd that Close signals; closed with the object
  bool closed_ = false;
};

// Opens `path` for exclusive use (TIOCEXCL and an advisory lock) in raw mode with `mode`.
// Errors: "Serial port not found", "Serial port busy", "Permission denied", "Invalid serial port mode: ..."
// (a baud rate, data bit count or stop bits the line cannot take), or the system's text.
base::Result<std::unique_ptr<Port>> Open(const std::string& path, const Mode& mode);

}  // namespace vaxo::platform::serial
