// Plug-ins: executables that users place in the folder "plugins" of the application directory, run as
// child processes, whose output lines (lineformat.h) become readings.
//
//   Command   one configured plug-in run: executable (relative to the plugins folder), options, typed
//             environment, standard input, time limit. ExecuteCommand runs it once and returns when the
//             process has ended and every line it printed has been handled. Used by the plug-in
//             collector, the validation route and the rules engine's plug-in action.
//   Custom    collector type 7: a table of commands, each run on a schedule of the scheduler (every
//             duration x unit, or daily at a time); a daemon command is started once and then watched.
//   handlers  the three /v1 routes: test-run a command, stop that test run, list the plug-ins.
//
// Safety: a plug-in is started from an argument vector, never through a shell; the path it runs must stay
// inside the plugins folder both as written (cleaned) and with its symbolic links resolved; each run leads
// a process group of its own, so a kill reaches whatever the plug-in started; output lines and the kept
// standard error are bounded.
//
// Thread safety: every operation may be called from any thread. Lock order: a collector's record lock,
// then the controller's command-table lock, then a command's schedule lock, then its process lock.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "datacollectors/collector.h"
#include "datacollectors/typelist.h"
#include "datacollectors/custom/lineformat.h"
#include "msg/msg.h"
#include "platform/base/error.h"
#include "platform/chan/chan.h"
#include "platform/http/message.h"
#include "scheduler/scheduler.h"

namespace vaxo::platform::json {
class Binder;
class Writer;
}  // namespace vaxo::platform::json

namespace vaxo::platform::proc {
class Child;
}

namespace vaxo::platform::http {
class RouteGroup;
class Router;
}

namespace vaxo::datacollectors::custom {

using MsgChan = platform::chan::Chan<msg::MsgPtr>;

// The plugins folder: the application directory's "plugins", cleaned.
std::string PluginsDir();

// One extra environment variable of a command. `Value` is the JSON text as given ("null" when absent).
struct EnvEntry {
  std::string Key;
  std::string Type;  // "JSON", "bool", "number" or "string"
  std::string Value = "null";
};

// "NAME=value" for an entry, or nothing for one that is left out: an unknown type, a value of another
// JSON kind, a "number" text that is not a decimal integer in the signed 32-bit range.
std::optional<std::string> EnvValue(const EnvEntry& e);

// The settings of a command, as stored (JSON keys in this order).
struct CommandConfig {
  std::string Name;          // "name"
  std::string ID;            // "id"
  bool IsDaemon = false;     // "isDaemon"
  bool IsEnabled = false;    // "isEnabled"
  std::string Executable;    // "executable": relative to the plugins folder, may name a sub-folder
  std::string Options;       // "options": arguments, split at single spaces
  int64_t Timeout = 0;       // "timeout": seconds; 0 or less: none
  int64_t Type = 0;          // "schedulerType": 3 every Duration x Unit, 4 daily at At
  std::string At;            // "at"
  int64_t Duration = 0;      // "duration"
  int64_t Unit = 0;          // "unit": 1 seconds, 2 minutes, 3 hours, 4 days
  std::string Settings;      // "settings": raw JSON, kept; "" when never given (written null)
  std::optional<std::vector<EnvEntry>> Environment;  // "env"; null when never given
  std::string PluginConfig;  // "pluginConfig": raw JSON handed over as CONFIG; "" when never given
  std::string Status;        // "status"
  std::string Message;       // "message"
};

// Reads the members of a command present in `b` over `c` (absent keys keep their values).
void BindCommandConfig(platform::json::Binder& b, CommandConfig* c);
// Writes the command's JSON object.
void WriteCommandConfig(platform::json::Writer& w, const CommandConfig& c);

// The argument vector of a command line: trimmed of surrounding white space, then split at every single
// space (two spaces in a row give an empty argument).
std::vector<std::string> SplitCommandLine(std::string_view line);

// The short-lived tasks of one owner (a collector's first runs, daemon watches and restarts): each on a
// thread of its own named "custom-run", joined by the group. Close refuses new tasks, so that nothing
// starts a run once its owner has stopped; Open takes them again. The group's state is shared with its
// tasks, so a task may drop the last reference to the group (through the command it ran).
class Runs {
 public:
  Runs();
  // Closes and waits, without limit, for every task but one running this destructor itself (that one
  // ends on its own).
  ~Runs();
  Runs(const Runs&) = delete;
  Runs& operator=(const Runs&) = delete;

  // Starts `fn` on a new task; false, and `fn` is dropped unrun, while the group is closed.
  bool Go(std::function<void()> fn);
  void Close();
  void Open();
  // Waits up to `bound` until none of the group's tasks runs; true when none does.
  bool WaitIdle(platform::base::Duration bound);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Command;
using CommandPtr = std::shared_ptr<Command>;
using CommandOption = std::function<void(Command&)>;

CommandOption WithExecutable(std::string path);
CommandOption WithExecOptions(std::string options);
CommandOption WithOutCh(std::shared_ptr<processor::Publisher> out);
CommandOption WithTimeout(int64_t seconds);

// A new command: a fresh 20-character id, not running, the validate-mode queues made; then each option
// applied in order.
CommandPtr NewCommand(const std::vector<CommandOption>& options = {});

class Command : public std::enable_shared_from_this<Command> {
 public:
  Command();
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The settings (a copy) and their replacement. Decode reads a JSON text over them (present keys
  // replace); errors are the decoder's.
  CommandConfig Config() const;
  void SetConfig(CommandConfig c);
  platform::base::Status Decode(std::string_view json);
  // The JSON text of the settings.
  platform::base::Result<std::string> JSON() const;
  std::string ID() const;

  void SetOutCh(std::shared_ptr<processor::Publisher> out);
  std::shared_ptr<processor::Publisher> OutCh() const;
  // Bytes written to the process's standard input at each run (empty: none).
  void SetInBuf(std::string bytes);

  // Validate mode: output lines and errors of a run are handed over on these unbuffered queues. Once
  // EndValidation has been called, hand-offs give up instead of waiting for a taker.
  platform::chan::Chan<std::string>& OutBufCh() { return outBufCh_; }
  platform::chan::Chan<platform::base::Error>& ErrCh() { return errCh_; }
  void EndValidation() { validation_.request_stop(); }

  // One run of the plug-in. Without `validate` every output line goes to processData; with it, lines
  // and errors go to the validation. Returns when the process has ended and its output is handled.
  // Errors: the start failure (with the plugins folder's path removed), "Error executing command" when
  // the output cannot be captured, or for a daemon command the exit error of a process that failed by
  // itself. Any other end is no error.
  platform::base::Status ExecuteCommand(bool validate);
  // A halted command keeps no process: a run that starts one anyway (it raced with the halt) kills it at
  // once. The controller halts the commands whose schedules it stops, before it kills their processes.
  void Halt(bool on);
  // Kills the running process and its whole process group. No error when nothing runs.
  platform::base::Status Kill();
  // Whether the latest run's process is still alive (never looked up by its number).
  bool IsRunning() const;
  // The daemon watch: true when it runs, or after one of three restart attempts two seconds apart.
  bool MonitorDaemon();

  // One output line: a metric report is published, an error report logged and counted, anything else
  // logged and refused ("Error in data format from the command").
  platform::base::Status processData(std::string_view line);
  // Publishes a reading made from `raw` (source 17, destination 10) through the normaliser.
  void sendDataToRespCh(msg::MsgPtr m, std::string_view raw);

  // Running: true from a successful start until the run sees the end, a time-out or a kill.
  std::atomic<bool> State{false};
  // A schedule holds this command.
  std::atomic<bool> scheduled{false};

  // The schedule's job (the controller's, under schedMu).
  std::mutex schedMu;
  scheduler::JobPtr job;

  // The group that the daemon watch starts its runs on (the holding collector's); null: the package's.
  void SetRuns(std::shared_ptr<Runs> runs);

  // How long the pauses of a run and of the daemon watch last (1 s and 2 s; tests shorten them).
  static void SetPauses(platform::base::Duration exit_pause, platform::base::Duration daemon_pause);

 private:
  // Hands a line or an error to the validation, unless it has ended.
  void handOff(std::string line);
  void handOff(const platform::base::Error& e);

  mutable std::mutex cfgMu_;  // over cfg_, outCh_, inBuf_
  CommandConfig cfg_;
  std::shared_ptr<processor::Publisher> outCh_;
  std::string inBuf_;

  std::shared_ptr<Runs> runs_;  // under cfgMu_

  mutable std::mutex procMu_;  // over cmd_
  std::shared_ptr<platform::proc::Child> cmd_;
  bool halted_ = false;  // under procMu_

  platform::chan::Chan<std::string> outBufCh_;
  platform::chan::Chan<platform::base::Error> errCh_;
  std::stop_source validation_;
};

// `seconds` as a duration, held below the range where nanoseconds would overflow (about a century).
platform::base::Duration SecondsCapped(int64_t seconds);

// ---- Plug-in descriptions ----

// The description of the plug-in `executable` (relative to the plugins folder) from the JSON files beside
// it: {"settings":{"config"?,"defaults"?,"ui"},"info":...,"status":"OK"|"ERROR","message":...}.
// Error: "failed to marshal response: <reason>".
platform::base::Result<std::string> ReadCustomConfig(const std::string& executable);

// ---- Collector type 7 ----

// The command table and the schedules of one plug-in collector. Its operations run under the owning
// collector's record lock.
class Controller {
 public:
  // The commands' readings go to `out`.
  explicit Controller(std::shared_ptr<processor::Publisher> out);

  std::string ID;
  int Type = 7;
  int64_t CmdTimeout = 0;
  bool State = false;  // the commands are handed to their schedules
  bool IsNew = true;

  std::string AddCommand(const CommandPtr& c);
  platform::base::Status DelCommand(const std::string& id);
  platform::base::Status UpdateCommand(const std::string& id, const CommandPtr& c);
  platform::base::Status EnableCommand(const std::string& id);
  platform::base::Status DisableCommand(const std::string& id);
  CommandPtr Get(const std::string& id) const;
  std::vector<CommandPtr> Snapshot() const;

  // Errors: "Controller is disabled" (`status` false).
  platform::base::Status Start(bool status);
  void Stop();

  // Starts the schedule of a command (its job and a first run at once); nothing when it already has one
  // or its process is running.
  void StartScheduleCmd(const CommandPtr& c);
  // Ends the schedule: the job removed, the command halted, the process killed. Returns once all are done.
  void StopScheduleCmd(const CommandPtr& c);

  void Bind(platform::json::Binder& b);
  void Write(platform::json::Writer& w, bool status) const;

 private:
  void store(const std::string& id, const CommandPtr& c);

  const std::shared_ptr<processor::Publisher> out_;
  mutable std::shared_mutex cmdsMutex;  // over Cmds and Executables
  std::map<std::string, CommandPtr> Cmds;
  std::map<std::string, CommandPtr> Executables;
  // The commands' first runs and daemon watches; Stop closes it and waits for them.
  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
};

class Custom final : public CollectorBase, public CommandCapability {
 public:
  // Its commands' readings go to `deps.publisher`.
  explicit Custom(const CollectorDeps& deps = {});
  ~Custom() override;

  Result<std::string> AddCommand(const std::string& cmd_json) override;
  base::Status DelCommand(const std::string& cmd_id) override;
  base::Status DisableCommand(const std::string& cmd_id) override;
  base::Status EnableCommand(const std::string& cmd_id) override;
  Result<std::string> GetCommand(const std::string& cmd_id) override;
  Result<std::string> GetConfig() override;
  Result<std::vector<std::string>> ListCommands() override;
  base::Status UpdateCommand(const std::string& cmd_id, const std::string& cmd_json) override;
  base::Status UpdateConfig(const std::string& id, const std::string& json) override;

  Controller& ControllerObj() { return *controller_; }

 protected:
  std::shared_ptr<CollectorBase> NewSame() const override { return std::make_shared<Custom>(CollectorDeps{.publisher = output_}); }
  void ResetController() override;
  base::Status StartController() override;
  base::Status StopController() override;
  void BindController(platform::json::Binder& b) override;
  void WriteController(platform::json::Writer& w) const override;

 private:
  const std::shared_ptr<processor::Publisher> output_;
  std::unique_ptr<Controller> controller_;
  int64_t cmdTimeout_ = 0;
};

// The maker of type 7 for NewCollector.
CollectorPtr New(const CollectorDeps& deps);

// The description of its type for the server's type list (typelist.h).
TypeDescription Description();

// The pause of the schedule operations (1 s; tests shorten it).
void SetSchedulePause(platform::base::Duration pause);
void SchedulePause();

// Runs `fn` on a task of the package's own group (validations, runs of commands that no collector
// holds); WaitIdle waits, up to `bound`, until no task of any group is left (tests, shutdown).
void Go(std::function<void()> fn);
bool WaitIdle(platform::base::Duration bound);

// ---- HTTP handlers ----

platform::http::Response HandleValidateCmd(platform::http::Request& req);
platform::http::Response HandleStopValidateCmd(platform::http::Request& req);
platform::http::Response HandleBrowsePlugins(platform::http::Request& req);
// Mounts the three routes on `v1`, the token group "/v1".
void RegisterRoutes(platform::http::Router& root, platform::http::RouteGroup& v1);

}  // namespace vaxo::datacollectors::custom
