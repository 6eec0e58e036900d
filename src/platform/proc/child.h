// Child processes: start a program from an argument vector (never through a shell), read what it prints
// and end it together with everything it started.
//
//   proc::SpawnOptions o;
//   o.program = "./probe";  o.argv = {"./probe", "a"};  o.dir = "/app/plugins/tools";
//   auto child = proc::Child::Spawn(o);
//   if (!child) return child.error();             // "exec ./probe: No such file or directory"
//   proc::ExitStatus st = (*child)->Communicate({}, [](std::string_view line) { ... });
//   if (!st.Success()) log(st.Text() + ": " + (*child)->Stderr());
//
// Every child leads a process group of its own, so KillGroup reaches the programs it started too (a
// shell script's background jobs). The child is watched through a pidfd: the running check and the wait
// never look a process up by its number, which a reused number could fool, and the group is signalled
// only while the child is not yet reaped (its number, and with it the group's, cannot be reused before).
//
// Standard input is an in-memory file holding the given bytes (or /dev/null), so a child that never
// reads it cannot block the caller. Standard output is read line by line with a line limit; standard
// error is kept up to a bound (its last bytes). File descriptors of this process do not leak into the
// child.
//
// Thread safety: Communicate is called by one thread; Running, KillGroup and Pid may be called from any
// thread at the same time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vaxo::platform::proc {

struct SpawnOptions {
  std::string program;            // the file to execute; a relative path is looked up in `dir`
  std::vector<std::string> argv;  // the whole argument vector, argv[0] included
  std::string dir;                // working folder ("" keeps this process's)
  std::vector<std::string> env;   // "NAME=value" entries, the child's whole environment
  std::string stdin_data;         // standard input; empty: /dev/null
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); `code` holds the status
  int code = 0;
  int signal = 0;       // the signal that ended it, when not `exited`

  bool Success() const { return exited && code == 0; }
  // "exit status 2", "signal: killed".
  std::string Text() const;
};

struct OutputLimits {
  size_t max_line = 65536;       // longest line handled, without its line feed
  size_t max_stderr = 64 * 1024;  // standard error kept: its last bytes
};

class Child {
 public:
  // Starts the program. Errors: the system's reason, as "exec <program>: <reason>" (no such file, no
  // execute permission, not an executable), or the failure to make the pipes.
  static base::Result<std::unique_ptr<Child>> Spawn(const SpawnOptions& options);

  ~Child();  // kills the group when the child was not waited for, then reaps it
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int Pid() const { return pid_; }

  // Reads standard output and standard error until the child has ended, hands every complete line of
  // standard output to `on_line` (line feed removed, and a carriage return before it; a last line without
  // a line feed too), and returns how the child ended. After a line longer than `max_line`, the rest of
  // the output is read and dropped unhandled, so the child never blocks on a full pipe; the return value
  // then says so through OverlongLine(). Once the child has ended, output still buffered is handled; a
  // program it left behind that keeps the pipe open is not waited for. `on_line` runs on the calling
  // thread and may block (the child then waits on its full pipe).
  ExitStatus Communicate(const OutputLimits& limits, const std::function<void(std::string_view)>& on_line);

  // Whether the child has not ended yet.
  bool Running() const;
  // Whether Communicate has seen the end and collected the child's status (its output is handled).
  bool Reaped() const;
  // Sends `sig` to the child's whole process group, while the child is not reaped. Errors: the system's
  // reason; signalling a child that has already ended succeeds without effect.
  base::Status KillGroup(int sig);

  // Standard error as kept (after Communicate).
  const std::string& Stderr() const { return stderr_; }
  // Whether Communicate met a line over the limit.
  bool OverlongLine() const { return overlong_; }

 private:
  Child() = default;
  void reap(int* wstatus);

  int pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  mutable std::mutex mu_;  // over reaped_ and the signal calls
  bool reaped_ = false;
  int wstatus_ = 0;
  std::string stderr_;
  bool overlong_ = false;
};

}  // namespace vaxo::platform::proc
