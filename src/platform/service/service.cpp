/*
 * Writes a systemd unit file from a description, drives systemctl as a child process and runs the
 * program between a start and a stop hook. Install, uninstall, start, stop and restart go through
 * Systemctl, which turns a non-zero exit into an error; GetStatus calls RunCommand itself and
 * reads the output. Whether the service is installed is judged by its unit file alone. RequestStop
 * stores an exit status for the whole process and sends SIGTERM, which Run has blocked and
 * collects with sigwait.
 */
#include "platform/service/service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

extern char** environ;

namespace vaxo::platform::service {

namespace fs = std::filesystem;
using base::Error;
using base::Fail;
using base::Ok;

std::string ExecutablePath() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

Result<int> RunCommand(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return Fail("empty command");
  int pipefd[2] = {-1, -1};
  // Close-on-exec keeps the pipe ends out of the child; the copies that dup2 makes on standard
  // output and error do not carry the flag and stay open.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return Fail(fmt::format("pipe: {}", std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // Returns the error number instead of setting errno, hence strerror(rc) below.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end, or the read loop would never see end of file.
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    return Fail(fmt::format("exec: \"{}\": {}", argv[0], std::strerror(rc)));
  }
  std::string captured;
  char buf[4096];
  while (true) {
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n > 0) {
      // Past the limit the output is still read but dropped, since a full pipe would block the
      // child. The size is checked before appending, so the text can pass 1 MiB by up to 4095
      // bytes.
      if (captured.size() < (1u << 20)) captured.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(pipefd[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(fmt::format("wait: {}", std::strerror(errno)));
  }
  // Also filled when the child was killed by a signal, but left untouched when it could not be
  // started.
  if (output != nullptr) *output = std::move(captured);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return Fail(fmt::format("{}: killed by signal {}", argv[0], WTERMSIG(status)));
}

Service::Service(Description desc, Settings settings) : desc_(std::move(desc)), settings_(std::move(settings)) {
  if (desc_.Executable.empty()) desc_.Executable = ExecutablePath();
  // Needs Executable to be filled in first: "/opt/vaxo/vaxo" gives "/opt/vaxo".
  if (desc_.WorkingDirectory.empty()) desc_.WorkingDirectory = fs::path(desc_.Executable).parent_path().string();
}

std::string Service::UnitPath() const { return (fs::path(settings_.UnitDir) / (desc_.Name + ".service")).string(); }

std::string Service::UnitText() const {
  std::string exec = desc_.Executable;
  for (const auto& a : desc_.Arguments) exec += " " + a;
  std::string s;
  s += "[Unit]\n";
  s += fmt::format("Description={}\n", desc_.Description);
  s += fmt::format("ConditionFileIsExecutable={}\n", desc_.Executable);
  s += "After=network-online.target\nWants=network-online.target\n\n";
  s += "[Service]\n";
  s += fmt::format("ExecStart={}\n", exec);
  s += fmt::format("WorkingDirectory={}\n", desc_.WorkingDirectory);
  for (const auto& [k, v] : desc_.Options) s += fmt::format("{}={}\n", k, v);
  // Comes after the options, so it overrides a RestartSec among them: for a single-valued setting
  // systemd takes the last line.
  s += "RestartSec=120\n\n";
  s += "[Install]\nWantedBy=multi-user.target\n";
  return s;
}

// `output` gets the text untrimmed, also on failure. An exit status of 1 with the output "boom\n"
// gives an error that ends in "failed: exit status 1, boom".
Status Service::Systemctl(const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> argv{settings_.Systemctl};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  auto rc = RunCommand(argv, &out);
  if (output != nullptr) *output = out;
  if (!rc) return Fail(rc.error());
  if (*rc != 0) {
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return Fail(fmt::format("\"{} {}\" failed: exit status {}{}{}", settings_.Systemctl, args.empty() ? "" : args[0],
                            *rc, out.empty() ? "" : ", ", out));
  }
  return Ok();
}

Status Service::Install() {
  std::error_code ec;
  std::string path = UnitPath();
  if (fs::exists(path, ec)) return Fail(fmt::format("Init already exists: {}", path));
  {
    std::ofstream f(path, std::ios::trunc);
    if (!f) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
    f << UnitText();
    // Flushing here makes a late write error, such as a full disk, visible; the destructor would
    // swallow it. The block closes the file before systemctl looks at it.
    if (!f.flush()) return Fail(fmt::format("write {}: {}", path, std::strerror(errno)));
  }
  fs::permissions(path, fs::perms(0644), ec);
  if (auto st = Systemctl({"enable", desc_.Name + ".service"}); !st) return st;
  return Systemctl({"daemon-reload"});
}

Status Service::Uninstall() {
  std::string path = UnitPath();
  std::error_code ec;
  if (!fs::exists(path, ec)) return Fail("the service is not installed");
  // Disabling comes before the removal, while the manager can still find the unit. If it fails,
  // the file stays and Uninstall can be tried again.
  if (auto st = Systemctl({"disable", desc_.Name + ".service"}); !st) return st;
  if (!fs::remove(path, ec) || ec) return Fail(fmt::format("remove {}: {}", path, ec.message()));
  return Systemctl({"daemon-reload"});
}

Status Service::Start() { return Systemctl({"start", desc_.Name + ".service"}); }
Status Service::Stop() { return Systemctl({"stop", desc_.Name + ".service"}); }
Status Service::Restart() { return Systemctl({"restart", desc_.Name + ".service"}); }

Result<State> Service::GetStatus() {
  std::error_code ec;
  if (!fs::exists(UnitPath(), ec)) return Fail("the service is not installed");
  // is-active exits non-zero for a unit that is not active, which Systemctl would report as a
  // failure. So the exit status is ignored and the printed word decides; other words, such as
  // "activating", give Unknown.
  std::vector<std::string> argv{settings_.Systemctl, "is-active", desc_.Name + ".service"};
  std::string out;
  auto rc = RunCommand(argv, &out);
  if (!rc) return Fail(rc.error());
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  if (out == "active") return State::Running;
  if (out == "inactive" || out == "failed") return State::Stopped;
  return State::Unknown;
}

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

Status Service::Run(const std::function<Status()>& start, const std::function<Status()>& stop) {
  sigset_t set = StopSignals();
  // Must come before `start`: threads inherit the mask, so none of those it creates takes the
  // signal and ends the process. A signal that arrives during `start` stays pending, and sigwait
  // returns it at once.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (auto st = start(); !st) return st;
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return stop();
}

namespace {
std::atomic<int> requested_exit_status{0};
}  // namespace

void Service::RequestStop(int exit_status) {
  // Stored before the signal is sent, so that the status is in place when Run wakes. The call does
  // not wait for the stop hook.
  requested_exit_status = exit_status;
  kill(getpid(), SIGTERM);
}

int Service::ExitStatus() { return requested_exit_status.load(); }

bool Service::Interactive() {
  // systemd gives every service an invocation id; a process started from a terminal has none.
  return std::getenv("INVOCATION_ID") == nullptr;
}

}  // namespace vaxo::platform::service
