/*
 * Lists serial devices by walking a sysfs tty folder and keeping the entries that have a
 * device/driver link. For entries of the 8250 driver a callback decides as well. The form without
 * arguments passes the real folders and a probe that asks the device for its type.
 */
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "platform/serial/serial.h"

namespace vaxo::platform::serial {

namespace fs = std::filesystem;

namespace {

// An 8250 port whose type reads unknown (or that cannot be opened) is a placeholder.
bool placeholder8250(const std::string& dev) {
  int fd = ::open(dev.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return true;
  struct serial_struct info {};
  bool unknown = ::ioctl(fd, TIOCGSERIAL, &info) != 0 || info.type == PORT_UNKNOWN;
  ::close(fd);
  return unknown;
}

}  // namespace

base::Result<std::vector<std::string>> GetPortsList(const std::string& sys_tty, const std::string& dev_dir,
                                                    const std::function<bool(const std::string&)>& is_placeholder) {
  std::error_code ec;
  fs::directory_iterator it(sys_tty, ec);
  if (ec) return base::Fail(fmt::format("reading {}: {}", sys_tty, ec.message()));
  std::vector<std::string> out;
  // An error in the middle of the walk ends it, and the names found so far are still returned.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    fs::path driver = fs::read_symlink(it->path() / "device" / "driver", e2);
    if (e2) continue;
    const std::string dev = (fs::path(dev_dir) / it->path().filename()).string();
    // Only the last part of the link target counts, so the depth of the driver folder does not
    // matter.
    if (driver.filename() == "serial8250" && is_placeholder(dev)) continue;
    out.push_back(dev);
  }
  // Directory order is unspecified. The sort is by bytes, so ttyS10 comes before ttyS2.
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::vector<std::string>> GetPortsList() {
  return GetPortsList("/sys/class/tty", "/dev", placeholder8250);
}

}  // namespace vaxo::platform::serial
