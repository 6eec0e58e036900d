// The machine's processes: list them with their name, parent and executable file, and send signals.
//
// Lister is the interface the callers take, so that tests can hand in a fixed process list; System()
// reads Linux's /proc. Thread safety: System() and its operations may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace vaxo::platform::proc {

struct ProcessInfo {
  int pid = 0;
  int parent = 0;    // the parent's pid
  std::string name;  // the short name the kernel keeps (at most 15 bytes)
  std::string exe;   // the executable file's path; "" when it cannot be read (another user's process)
  uint32_t uid = 0;  // the real user id

  bool operator==(const ProcessInfo&) const = default;
};

class Lister {
 public:
  virtual ~Lister() = default;
  // The pids of the machine's processes, in ascending order.
  virtual base::Result<std::vector<int>> Pids() = 0;
  // One process; fails when it has ended or cannot be read.
  virtual base::Result<ProcessInfo> Info(int pid) = 0;
  // Sends signal `sig` to `pid`; fails with the system's reason.
  virtual base::Status Signal(int pid, int sig) = 0;
  // This process: its executable file and its user.
  virtual base::Result<std::string> SelfExe() = 0;
  virtual uint32_t SelfUID() = 0;
};

// The machine's processes, read from /proc.
std::shared_ptr<Lister> System();

// Reads the process `pid` under the folder `proc_root` (normally "/proc").
base::Result<ProcessInfo> ReadProcess(const std::string& proc_root, int pid);

}  // namespace vaxo::platform::proc
