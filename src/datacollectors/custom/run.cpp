// One run of a plug-in: the command line, the confinement to the plugins folder, the environment, the
// process with its output, the time limit, and the end of the run; Kill, IsRunning and MonitorDaemon.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "datacollectors/custom/custom.h"
#include "platform/chan/clock.h"
#include "platform/proc/child.h"
#include "rlog/rlog.h"

extern char** environ;

namespace vaxo::datacollectors::custom {

namespace base = platform::base;
namespace chan = platform::chan;
namespace fs = std::filesystem;

namespace {

std::atomic<int64_t> exitPauseNs{base::Duration::Seconds(1).ns};
std::atomic<int64_t> daemonPauseNs{base::Duration::Seconds(2).ns};

const base::Error ErrExecuting = base::Error::Sentinel("Error executing command");

// Whether `path` (absolute, normalised) is `dir` itself or lies below it.
bool within(const std::string& dir, const std::string& path) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// Removes every "<plugins>/" from a text, so errors shown to users name no server path.
std::string stripPlugins(std::string text, const std::string& plugins) {
  const std::string needle = plugins + "/";
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) text.erase(at, needle.size());
  return text;
}

// The path a run would execute, or an error when it leads outside the plugins folder, as written or
// with its links resolved.
base::Result<std::string> confine(const std::string& plugins, const std::string& first, const std::string& executable) {
  const std::string cleaned = fs::path(first).lexically_normal().string();
  auto refuse = [&] { return base::Fail(fmt::format("exec {}: the executable is outside the plugins folder", executable)); };
  if (!within(plugins, cleaned)) return refuse();
  std::error_code ec;
  fs::path canon_dir = fs::canonical(plugins, ec);
  if (ec) return cleaned;  // no plugins folder: the start fails on its own
  fs::path canon = fs::canonical(cleaned, ec);
  if (!ec && !within(canon_dir.string(), canon.string())) return refuse();
  if (ec) {
    // A file that is not there, or a link that leads nowhere: its folder must still be inside.
    fs::path parent = fs::canonical(fs::path(cleaned).parent_path(), ec);
    if (!ec && parent != canon_dir && !within(canon_dir.string(), parent.string())) return refuse();
  }
  return cleaned;
}

// The environment of a run: ours, then CONFIG, then the entries; a later name replaces an earlier one.
std::vector<std::string> environment(const CommandConfig& c) {
  std::vector<std::string> env;
  std::map<std::string, size_t, std::less<>> where;
  auto put = [&](std::string entry) {
    std::string name = entry.substr(0, entry.find('='));
    if (auto it = where.find(name); it != where.end()) {
      env[it->second] = std::move(entry);
      return;
    }
    where.emplace(std::move(name), env.size());
    env.push_back(std::move(entry));
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) put(*e);
  put("CONFIG=" + c.PluginConfig);
  if (c.Environment) {
    for (const auto& entry : *c.Environment) {
      if (auto v = EnvValue(entry)) put(std::move(*v));
    }
  }
  return env;
}

}  // namespace

base::Duration SecondsCapped(int64_t seconds) {
  constexpr int64_t kMax = int64_t{100} * 365 * 24 * 3600;
  return base::Duration::Seconds(std::min(seconds, kMax));
}

void Command::SetPauses(base::Duration exit_pause, base::Duration daemon_pause) {
  exitPauseNs = exit_pause.ns;
  daemonPauseNs = daemon_pause.ns;
}

void Command::handOff(std::string line) { (void)outBufCh_.Send(std::move(line), validation_.get_token()); }

void Command::handOff(const base::Error& e) { (void)errCh_.Send(base::Error(e), validation_.get_token()); }

base::Status Command::ExecuteCommand(bool validate) {
  CommandConfig c;
  std::string in;
  {
    std::lock_guard lock(cfgMu_);
    c = cfg_;
    in = inBuf_;
  }
  const std::string plugins = PluginsDir();
  const std::string full = fs::path(plugins + "/" + c.Executable).lexically_normal().string();
  const std::string cmdline = full + " " + c.Options;
  std::vector<std::string> args = SplitCommandLine(cmdline);

  if (IsRunning()) {
    rlog::Error("custom.command.ExecuteCommand",
                "Command scheduling conflict for datacollector {}: Terminating previous process for {}", c.Name,
                cmdline);
    if (!Kill()) rlog::Error("custom.command.ExecuteCommand", "Failed to terminate process {}", cmdline);
  }
  State = false;

  auto startFailed = [&](const base::Error& e) -> base::Status {
    base::Error shown(stripPlugins(e.Text(), plugins));
    if (validate) handOff(shown);
    rlog::Error("custom.command.ExecuteCommand", "Failed to start datacollector {}, command {}", c.Name, cmdline);
    return std::unexpected(shown);
  };

  auto path = confine(plugins, args[0], c.Executable);
  if (!path) return startFailed(path.error());
  const fs::path exe(*path);
  platform::proc::SpawnOptions o;
  o.program = "./" + exe.filename().string();
  o.dir = exe.parent_path().string();
  o.argv = args;
  o.argv[0] = o.program;
  o.env = environment(c);
  o.stdin_data = std::move(in);

  auto child = platform::proc::Child::Spawn(o);
  if (!child) {
    if (child.error().Text().starts_with("pipe:") || child.error().Text().starts_with("standard input:")) {
      rlog::Error("custom.command.ExecuteCommand", "Failed to initialize for datacollector {}, command {}", c.Name,
                  cmdline);
      return std::unexpected(ErrExecuting);
    }
    return startFailed(child.error());
  }
  std::shared_ptr<platform::proc::Child> proc = std::move(*child);
  {
    // Running is set with the process, so that a kill or a halt from now on reaches it; a halt that came
    // first ends it here.
    std::lock_guard lock(procMu_);
    // Two runs that started together both found nothing running: the later process takes over, as after
    // the check above, and the earlier one goes, so that no process runs untracked (and unkillable).
    if (cmd_ && !cmd_->Reaped()) (void)cmd_->KillGroup(SIGKILL);
    cmd_ = proc;
    if (halted_) {
      (void)proc->KillGroup(SIGKILL);
    } else {
      State = true;
    }
  }

  // The time limit: the shared timer thread only kills. The run reports the time-out itself, and in
  // validate mode it hands the error over before the run stops counting as running, so the validation
  // takes it.
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  chan::Timer timer;
  if (c.Timeout > 0) {
    std::weak_ptr<Command> weak = weak_from_this();
    std::weak_ptr<platform::proc::Child> wproc = proc;
    timer = chan::SystemClock().AfterFunc(SecondsCapped(c.Timeout), [weak, wproc, timedOut, cmdline, validate] {
      auto self = weak.lock();
      auto p = wproc.lock();
      if (!self || !p || p->Reaped()) return;
      *timedOut = true;
      rlog::Error("custom.command.ExecuteCommand", "Command {} execution timed out", cmdline);
      std::lock_guard lock(self->procMu_);
      if (self->cmd_ == p) {
        (void)p->KillGroup(SIGKILL);
        if (!validate) self->State = false;
      }
    });
  }

  platform::proc::ExitStatus st = proc->Communicate({}, [&](std::string_view line) {
    if (validate) handOff(std::string(line));
    else (void)processData(line);
  });
  timer.Stop();
  if (proc->OverlongLine()) {
    rlog::Trace(5, "custom.command.ExecuteCommand", "Output of {} has a line over 65536 bytes; the rest is dropped",
                cmdline);
  }
  if (*timedOut) {
    if (validate) handOff(base::Error(fmt::format("Error in executing command {}, timeout", cmdline)));
    std::lock_guard lock(procMu_);
    if (cmd_ == proc) State = false;
  }

  if (st.Success()) {
    std::lock_guard lock(procMu_);
    if (cmd_ == proc) State = false;  // a newer run's state is its own
    return base::Ok();
  }
  chan::SystemClock().SleepFor(base::Duration::Nanoseconds(exitPauseNs.load()));
  base::Error err(stripPlugins(st.Text(), plugins) + ": " + proc->Stderr());
  // After a kill (a stop, a time limit) the validation has what it needs; only a failure of the plug-in's
  // own is handed over.
  auto stillRunning = [&] {
    std::lock_guard lock(procMu_);
    return cmd_ == proc && State.load();
  };
  if (validate && stillRunning()) handOff(err);
  bool was_running;
  {
    std::lock_guard lock(procMu_);
    // A newer run may have replaced this process; its state is its own.
    was_running = cmd_ == proc ? State.exchange(false) : false;
  }
  if (!was_running) return base::Ok();
  rlog::Error("custom.command.ExecuteCommand", "Command {} execution interrupted, datacollector {}", cmdline, c.Name);
  if (c.IsDaemon) return std::unexpected(err);
  return base::Ok();
}

void Command::Halt(bool on) {
  std::lock_guard lock(procMu_);
  halted_ = on;
}

base::Status Command::Kill() {
  if (!IsRunning()) {
    State = false;
    return base::Ok();
  }
  std::lock_guard lock(procMu_);
  auto st = cmd_ ? cmd_->KillGroup(SIGKILL) : base::Ok();
  State = false;
  if (!st) {
    CommandConfig c = Config();
    rlog::Error("custom.command.Kill", "Error killing the process {} {}", c.Executable, c.Options);
    return st;
  }
  return base::Ok();
}

bool Command::IsRunning() const {
  if (!State.load()) return false;
  std::lock_guard lock(procMu_);
  return cmd_ != nullptr && !cmd_->Reaped();
}

bool Command::MonitorDaemon() {
  if (IsRunning()) return true;
  std::shared_ptr<Runs> runs;
  {
    std::lock_guard lock(cfgMu_);
    runs = runs_;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::weak_ptr<Command> weak = weak_from_this();
    auto run = [weak] {
      if (auto self = weak.lock()) (void)self->ExecuteCommand(false);
    };
    if (!runs) {
      Go(std::move(run));
    } else if (!runs->Go(std::move(run))) {
      return false;  // the collector has stopped
    }
    chan::SystemClock().SleepFor(base::Duration::Nanoseconds(daemonPauseNs.load()));
    if (IsRunning()) return true;
  }
  CommandConfig c = Config();
  rlog::Error("command.MonitorDaemon",
              "Error occurred while monitoring daemon, process did not start after retrying {} {}", c.Executable,
              c.Options);
  return false;
}

}  // namespace vaxo::datacollectors::custom
