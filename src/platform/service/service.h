// The system service manager, as seen by the server: install, uninstall, start, stop, restart and status
// of a systemd unit, and running the process as a service (start hook, wait for a stop signal, stop hook).
//
// The unit folder and the systemctl command are settings, so tests use a temporary folder and a stand-in
// command. Commands run with an argument vector, never through a shell.
//
// A Service is used from the main thread only.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace vaxo::platform::service {

using base::Result;
using base::Status;

struct Description {
  std::string Name;         // unit name without ".service", e.g. "TRVAXO"
  std::string DisplayName;  // used in messages
  std::string Description;  // the unit's Description=
  // Extra [Service] entries such as {"Restart", "on-success"}; written in key order.
  std::map<std::string, std::string> Options;
  std::string Executable;               // absolute path; empty: this process's executable
  std::vector<std::string> Arguments;   // arguments of ExecStart
  std::string WorkingDirectory;         // empty: the executable's folder
};

struct Settings {
  std::string UnitDir = "/etc/systemd/system";
  std::string Systemctl = "systemctl";  // looked up on PATH when it has no slash
};

enum class State { Unknown, Running, Stopped };

class Service {
 public:
  Service(Description desc, Settings settings = {});

  // Writes the unit file (refused when it already exists) and enables it.
  Status Install();
  // Disables the unit and removes its file (refused when it is not installed).
  Status Uninstall();
  Status Start();
  Status Stop();
  Status Restart();
  // Running or stopped as the manager reports it; an error when it cannot tell (not installed, command
  // failed).
  Result<State> GetStatus();

  // The unit file text Install writes.
  std::string UnitText() const;
  std::string UnitPath() const;

  // Runs the process as a service: blocks SIGINT and SIGTERM for every thread (call it before starting
  // any thread that should not take them), calls `start`, waits until one of those signals arrives (or
  // RequestStop is called), calls `stop` and returns. An error of `start` is returned without waiting.
  Status Run(const std::function<Status()>& start, const std::function<Status()>& stop);

  // Asks a running Run() to stop, as a terminate signal would; `exit_status` is what ExitStatus gives
  // from then on (the status the program ends with).
  static void RequestStop(int exit_status = 0);
  // 0, or the status of the last RequestStop.
  static int ExitStatus();

  // True when the process was not started by the service manager (or that cannot be told).
  static bool Interactive();

 private:
  Status Systemctl(const std::vector<std::string>& args, std::string* output = nullptr);
  Description desc_;
  Settings settings_;
};

// Runs `argv` (argv[0] looked up on PATH when it has no slash), waits for it, and gives its exit status
// (or an error when it cannot start or is killed). Standard output and error are captured into
// `output` when not null.
Result<int> RunCommand(const std::vector<std::string>& argv, std::string* output);

// Path of the running executable.
std::string ExecutablePath();

}  // namespace vaxo::platform::service
