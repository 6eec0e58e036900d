// Serial lines. This part lists the machine's serial ports; port.h opens and reads one.
//
// Thread safety: the functions may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace vaxo::platform::serial {

// The serial ports: every tty under /sys/class/tty that has a device driver, as "/dev/<name>", in name
// order. The 8250 driver registers placeholder ports for hardware that may not exist; those whose port
// type reads unknown are left out. Fails only when /sys/class/tty cannot be read.
base::Result<std::vector<std::string>> GetPortsList();

// The same over another sysfs tty folder and device folder (tests). `is_placeholder` decides for a
// port of the 8250 driver, given its device path.
base::Result<std::vector<std::string>> GetPortsList(const std::string& sys_tty, const std::string& dev_dir,
                                                    const std::function<bool(const std::string&)>& is_placeholder);

}  // namespace vaxo::platform::serial
