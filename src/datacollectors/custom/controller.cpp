// The plug-in collector's command table and the schedule of each command.
//
// A schedule has no task of its own: it is the scheduler's job plus a first run started at once (and,
// for a daemon, one watch a second later). Stopping it removes the job and kills the process, and
// returns once both are done.
#include <nlohmann/json.hpp>

#include "datacollectors/custom/custom.h"
#include "platform/chan/clock.h"
#include "platform/ids/ids.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::custom {

namespace base = platform::base;
namespace json = platform::json;

namespace {

std::atomic<int64_t> schedulePauseNs{base::Duration::Seconds(1).ns};

// How long Stop waits for the runs of its killed processes.
constexpr base::Duration kRunsStopBound = base::Duration::Seconds(10);

const base::Error ErrCommandNotFound = base::Error::Sentinel("command not found");

void pause() { platform::chan::SystemClock().SleepFor(base::Duration::Nanoseconds(schedulePauseNs.load())); }

}  // namespace

void SetSchedulePause(base::Duration p) { schedulePauseNs = p.ns; }
void SchedulePause() { pause(); }

Controller::Controller(std::shared_ptr<processor::Publisher> out) : ID(platform::ids::NewString()), out_(std::move(out)) {}

void Controller::store(const std::string& id, const CommandPtr& c) {
  std::unique_lock lock(cmdsMutex);
  Cmds[id] = c;
  Executables[c->Config().Executable] = c;
}

std::string Controller::AddCommand(const CommandPtr& c) {
  const std::string id = c->ID();
  store(id, c);
  StartScheduleCmd(c);
  return id;
}

base::Status Controller::DelCommand(const std::string& id) {
  CommandPtr c = Get(id);
  if (!c) return std::unexpected(ErrCommandNotFound);
  StopScheduleCmd(c);
  std::unique_lock lock(cmdsMutex);
  Cmds.erase(id);
  Executables.erase(c->Config().Executable);
  return base::Ok();
}

base::Status Controller::UpdateCommand(const std::string& id, const CommandPtr& c) {
  if (!Get(id)) return std::unexpected(ErrCommandNotFound);
  store(id, c);
  return base::Ok();
}

base::Status Controller::EnableCommand(const std::string& id) {
  CommandPtr c = Get(id);
  if (!c) return std::unexpected(ErrCommandNotFound);
  CommandConfig cfg = c->Config();
  if (cfg.IsEnabled) return base::Ok();
  cfg.IsEnabled = true;
  c->SetConfig(cfg);
  store(id, c);
  StartScheduleCmd(c);
  return base::Ok();
}

base::Status Controller::DisableCommand(const std::string& id) {
  CommandPtr c = Get(id);
  if (!c) return std::unexpected(ErrCommandNotFound);
  CommandConfig cfg = c->Config();
  if (!cfg.IsEnabled) return base::Ok();
  cfg.IsEnabled = false;
  c->SetConfig(cfg);
  store(id, c);
  StopScheduleCmd(c);
  return base::Ok();
}

CommandPtr Controller::Get(const std::string& id) const {
  std::shared_lock lock(cmdsMutex);
  auto it = Cmds.find(id);
  return it == Cmds.end() ? nullptr : it->second;
}

std::vector<CommandPtr> Controller::Snapshot() const {
  std::shared_lock lock(cmdsMutex);
  std::vector<CommandPtr> out;
  for (const auto& [id, c] : Cmds) out.push_back(c);
  return out;
}

base::Status Controller::Start(bool status) {
  if (!status) return base::Fail("Controller is disabled");
  if (State) return base::Ok();
  for (const CommandPtr& c : Snapshot()) {
    c->SetOutCh(out_);
    StartScheduleCmd(c);
  }
  State = true;
  IsNew = false;
  return base::Ok();
}

void Controller::Stop() {
  if (!State) return;
  // No run starts from now on, and a run that started before keeps no process: the runs end within the
  // run's pause.
  runs_->Close();
  for (const CommandPtr& c : Snapshot()) StopScheduleCmd(c);
  if (!runs_->WaitIdle(kRunsStopBound)) {
    rlog::Error("custom.Stop", "Runs of collector {} still going after {} s", ID, kRunsStopBound.ns / 1000000000);
  }
  pause();
  State = false;
}

void Controller::StartScheduleCmd(const CommandPtr& c) {
  if (c->State.load()) return;
  std::lock_guard lock(c->schedMu);
  // One schedule per command: a command added while the collector was stopped keeps the one it got.
  if (c->scheduled.load()) return;
  const CommandConfig cfg = c->Config();
  scheduler::SchedulerConfig sc;
  sc.FrequencyType = cfg.Type == 4 ? 2 : 1;
  sc.At = cfg.At;
  sc.Duration = cfg.Duration;
  sc.Unit = cfg.Unit;
  std::weak_ptr<Command> weak = c;
  scheduler::JobFunc fn;
  if (cfg.IsDaemon) {
    fn = [weak] {
      if (auto self = weak.lock()) (void)self->MonitorDaemon();
    };
  } else {
    fn = [weak] {
      if (auto self = weak.lock()) (void)self->ExecuteCommand(false);
    };
  }
  c->job = scheduler::RegisterTaskWithParams(sc, fn, "custom " + cfg.Name);
  if (!c->job) rlog::Trace(5, "custom.StartScheduleCmd", "Command {} has no schedule; it runs once", cfg.ID);
  c->scheduled = true;
  c->Halt(false);
  c->SetRuns(runs_);
  runs_->Open();
  runs_->Go([weak] {
    if (auto self = weak.lock()) (void)self->ExecuteCommand(false);
  });
  if (cfg.IsDaemon) {
    runs_->Go([weak] {
      pause();
      auto self = weak.lock();
      if (self && self->scheduled.load()) (void)self->MonitorDaemon();
    });
  }
}

void Controller::StopScheduleCmd(const CommandPtr& c) {
  std::lock_guard lock(c->schedMu);
  if (!c->scheduled.load()) return;
  scheduler::UnRegisterTask(c->job);
  c->job = nullptr;
  c->Halt(true);
  (void)c->Kill();
  c->scheduled = false;
}

// ---- JSON ----

namespace {

// Reads an object of commands over `table`: an entry already there is read over, a new one is made.
bool bindCommands(const nlohmann::json& v, std::map<std::string, CommandPtr>& table) {
  if (!v.is_object()) return false;
  bool ok = true;
  for (const auto& [key, item] : v.items()) {
    if (item.is_null()) {
      table[key] = nullptr;
      continue;
    }
    if (!item.is_object()) {
      ok = false;
      continue;
    }
    CommandPtr c = table.count(key) && table[key] ? table[key] : std::make_shared<Command>();
    CommandConfig cfg = c->Config();
    json::Binder b(item, "custom.Command");
    BindCommandConfig(b, &cfg);
    ok = ok && b.ok();
    c->SetConfig(std::move(cfg));
    table[key] = c;
  }
  return ok;
}

void writeCommands(json::Writer& w, const std::map<std::string, CommandPtr>& table) {
  w.BeginObject();
  for (const auto& [key, c] : table) {
    w.Key(key);
    if (c) WriteCommandConfig(w, c->Config());
    else w.Null();
  }
  w.EndObject();
}

}  // namespace

void Controller::Bind(json::Binder& b) {
  std::unique_lock lock(cmdsMutex);
  int64_t type = Type;
  b.Field("id", &ID).Field("type", &type).Field("cmdTimeout", &CmdTimeout);
  Type = static_cast<int>(type);
  b.Custom("cmd", "map[string]*custom.Command", [&](const nlohmann::json& v) { return bindCommands(v, Cmds); });
  b.Custom("Executables", "map[string]*custom.Command", [&](const nlohmann::json& v) {
    // The second index is kept for the stored text only: its entries are objects of their own.
    std::map<std::string, CommandPtr> fresh;
    bool ok = bindCommands(v, fresh);
    for (auto& [k, c] : fresh) Executables[k] = c;
    return ok;
  });
  // Entries decoded as null hold nothing to run.
  std::erase_if(Cmds, [](const auto& kv) { return kv.second == nullptr; });
}

void Controller::Write(json::Writer& w, bool status) const {
  std::shared_lock lock(cmdsMutex);
  w.BeginObject().Member("id", ID).Member("type", Type).Member("status", status);
  w.Key("cmd");
  writeCommands(w, Cmds);
  w.Key("Executables");
  writeCommands(w, Executables);
  w.Member("cmdTimeout", CmdTimeout).EndObject();
}

}  // namespace vaxo::datacollectors::custom
