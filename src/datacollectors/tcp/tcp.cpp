// The TCP collector object: JSON, configuration, start and stop, target and command operations.
#include "datacollectors/tcp/tcp.h"

#include <nlohmann/json.hpp>

#include "datacollectors/tcp/internal.h"
#include "platform/ids/ids.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::tcp {

namespace json = platform::json;
namespace chan = platform::chan;

namespace {

constexpr std::string_view kErrNotFound = "session not found";
constexpr std::string_view kErrCmdNotFound = "command not found";

// Both the controller's "options" and the options body of a single target go through here, so the
// two share one JSON shape and one set of names.
void bindOptions(json::Binder& o, ControllerConfig& x) {
  tcpsession::BindEndpoint(o, x);
  o.Field("connTimeout", &x.ConnTimeout)
      .Field("maxRetries", &x.MaxRetries)
      .Field("isPersistent", &x.IsPersistent)
      .Field("copyBufSize", &x.CopyBufSize);
}

// Uses the same member names as bindOptions, so that a configuration written by GetConfig can be
// given back to UpdateConfig. A member added to one belongs in the other.
void writeOptions(json::Writer& w, const ControllerConfig& x) {
  w.BeginObject();
  tcpsession::WriteEndpoint(w, x);
  // MaxRetries is an int8_t, which C++ treats as a character type; widening it makes it an
  // ordinary number for the writer.
  w.Member("connTimeout", x.ConnTimeout)
      .Member("maxRetries", static_cast<int64_t>(x.MaxRetries))
      .Member("isPersistent", x.IsPersistent)
      .Member("copyBufSize", x.CopyBufSize)
      .EndObject();
}

// The members a body may set (never "id" or "state").
void bindCommand(json::Binder& b, Command& c) {
  b.Field("name", &c.name)
      .Field("isEnabled", &c.isEnabled)
      .Field("isScript", &c.isScript)
      .Field("commandString", &c.commandString)
      .Field("dataFormat", &c.dataFormat)
      .Field("responseDecoderProfile", &c.responseDecoderProfile)
      .Field("type", &c.type)
      .Field("at", &c.at)
      .Field("duration", &c.duration)
      .Field("unit", &c.unit)
      .Field("closeOnReadTimeout", &c.closeOnReadTimeout);
}

// Also writes "id" and "state", which bindCommand does not read. The caller holds cmd_mu_, since
// both the command table and the fields of a command change under it.
void writeCommand(json::Writer& w, const Command& c) {
  w.BeginObject()
      .Member("name", c.name)
      .Member("id", c.id)
      .Member("isEnabled", c.isEnabled)
      .Member("state", c.state)
      .Member("isScript", c.isScript)
      .Member("commandString", c.commandString)
      .Member("dataFormat", c.dataFormat)
      .Member("responseDecoderProfile", c.responseDecoderProfile)
      .Member("type", c.type)
      .Member("at", c.at)
      .Member("duration", c.duration)
      .Member("unit", c.unit)
      .Member("closeOnReadTimeout", c.closeOnReadTimeout)
      .EndObject();
}

// Takes no session lock: the session being filled is not in the table yet, so no other thread can
// reach it.
void bindSession(json::Binder& b, Session& s) {
  // The session's state is atomic and cannot be bound directly, so it passes through a plain local
  // that starts from the current value and is stored back after the other members.
  int64_t state = s.state.load();
  b.Field("name", &s.name)
      .Field("isStatic", &s.isStatic)
      .Field("addr", &s.addr)
      .Field("port", &s.port)
      .Field("state", &state)
      .Field("isEnabled", &s.isEnabled)
      .Object("timeouts", [&](json::Binder& t) { tcpsession::BindTimeouts(t, s.timeouts); })
      .Field("tls", &s.tls)
      .Object("tlsConfig", [&](json::Binder& t) { tcpsession::BindTLSConfig(t, s.tlsConfig); })
      .Field("maxRetries", &s.maxRetries)
      .Field("copyBufSize", &s.copyBufSize)
      .Field("isPersistent", &s.isPersistent)
      .Field("dialOnSend", &s.dialOnSend);
  s.state = static_cast<int>(state);
}

void writeSession(json::Writer& w, const Session& s) {
  // The session's own lock comes last in the lock order, so this may run while mu_ is held, as in
  // GetConfig. Callers pass a session they have not locked.
  std::lock_guard lock(s.mu);
  w.BeginObject()
      .Member("id", s.id)
      .Member("name", s.name)
      .Member("isStatic", s.isStatic)
      .Member("addr", s.addr)
      .Member("port", s.port)
      .Member("state", static_cast<int64_t>(s.state.load()))
      .Member("isEnabled", s.isEnabled)
      .Key("timeouts");
  tcpsession::WriteTimeouts(w, s.timeouts);
  w.Member("tls", s.tls).Key("tlsConfig");
  tcpsession::WriteTLSConfig(w, s.tlsConfig);
  w.Member("maxRetries", static_cast<int64_t>(s.maxRetries))
      .Member("copyBufSize", s.copyBufSize)
      .Member("isPersistent", s.isPersistent)
      .Member("dialOnSend", s.dialOnSend)
      .EndObject();
}

// Runs `write` on a fresh writer and returns the text only if Finish accepts it; otherwise the
// partial text is dropped and the writer's error is passed on.
template <typename W>
Result<std::string> toJSON(const W& write) {
  std::string out;
  json::Writer w(&out);
  write(w);
  if (auto st = w.Finish(); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace

// The clock is kept by reference, so it must outlive the collector.
DataCollector::DataCollector(chan::Clock& clock, base::Duration manager_period, base::Duration stop_pause,
                             std::shared_ptr<processor::Publisher> publisher)
    : clock_(clock), period_(manager_period), stop_pause_(stop_pause), publisher_(std::move(publisher)) {}

// The teardown order matters: the manager ends first, then the schedules, the listener and the
// open connections, and the jobs are waited for last, while the members they use still exist.
DataCollector::~DataCollector() {
  closing_ = true;
  manager_ = chan::Task();
  std::vector<std::string> ids;
  {
    // The ids are copied out so that stopSchedule runs without cmd_mu_ held, as at its other calls
    // in this file.
    std::shared_lock lock(cmd_mu_);
    for (const auto& [id, s] : schedules_) ids.push_back(id);
  }
  for (const auto& id : ids) stopSchedule(id);
  // The listener goes before the connections are closed, so that it does not bring in new ones
  // during the loop.
  listening_.listener.reset();
  for (const auto& s : sessions_.Snapshot()) {
    std::lock_guard lock(s->mu);
    if (s->conn) s->conn->Close();
  }
  joinJobs();
}

void DataCollector::ResetController() {
  ctrl_id_ = platform::ids::NewString();
  ctrl_type_ = type_;
  opts_ = ControllerConfig{};
  cmd_timeout_ = 0;
  dc_cmd_timeout_ = 0;
  profile_.clear();
  // Makes the next StartController clear the states that a configuration loaded after this reset
  // may bring in.
  first_start_ = true;
  {
    // The live copies have their own lock because accepts and session starts read them without
    // mu_; they have to follow each change of opts_ and cmd_timeout_.
    std::lock_guard lock(live_mu_);
    live_opts_ = opts_;
    live_cmd_timeout_ = 0;
  }
  live_type_ = type_;
  sessions_.Clear();
  std::unique_lock c(cmd_mu_);
  cmds_.clear();
}

// Runs inside UpdateConfig, with mu_ held exclusively. It merges: commands and sessions whose ids
// are not in the body stay as they are, and those that are in it are replaced by new objects.
void DataCollector::BindController(json::Binder& c) {
  c.Field("id", &ctrl_id_).Field("type", &ctrl_type_).Field("status", &ctrl_status_);
  c.Object("options", [&](json::Binder& o) { bindOptions(o, opts_); });
  // The timeout has to be read before the sessions below, because each of them copies cmd_timeout_
  // when it is built.
  c.Field("cmdTimeout", &cmd_timeout_).Field("responseDecoderProfile", &profile_);
  // The id, type, status, options, timeout and profile above have been taken over even while
  // running; only the two tables are skipped.
  if (running_) return;  // live sessions and schedules are left alone
  if (const nlohmann::json* cmds = c.Find("cmd"); cmds != nullptr && cmds->is_object()) {
    std::unique_lock lock(cmd_mu_);
    for (const auto& [id, item] : cmds->items()) {
      if (!item.is_object()) continue;
      auto cmd = std::make_shared<Command>();
      json::Binder b(item, "command");
      bindCommand(b, *cmd);
      // bindCommand leaves "state" out because clients may not set it; a stored configuration may,
      // so it is read separately here.
      bool state = false;
      b.Field("state", &state);
      cmd->state = state;
      // The key in the "cmd" object is the id; an "id" member inside the command itself is not
      // read.
      cmd->id = id;
      cmds_[id] = std::move(cmd);
    }
  }
  if (const nlohmann::json* ss = c.Find("sessions"); ss != nullptr && ss->is_object()) {
    sessions_.Edit([&](std::map<std::string, SessionPtr>& table) {
      for (const auto& [id, item] : ss->items()) {
        if (!item.is_object()) continue;
        // With 16 sessions in the table, an id already there can still be replaced, since the
        // count stays at 16. A new id would make it 17, so it ends the loop.
        if (table.size() >= kMaxSessions && table.find(id) == table.end()) break;
        auto s = std::make_shared<Session>();
        s->id = id;
        json::Binder b(item, "session");
        bindSession(b, *s);
        s->cmdTimeout = cmd_timeout_;
        table[id] = std::move(s);
      }
    });
  }
}

void DataCollector::WriteController(json::Writer& w) const {
  w.BeginObject().Member("id", ctrl_id_).Member("type", ctrl_type_).Member("status", ctrl_status_).Key("cmd");
  w.BeginObject();
  {
    std::shared_lock lock(cmd_mu_);
    for (const auto& [id, c] : cmds_) {
      w.Key(id);
      writeCommand(w, *c);
    }
  }
  w.EndObject();
  w.Key("options");
  writeOptions(w, opts_);
  w.Key("sessions").BeginObject();
  // Works on a snapshot of the table, and writeSession then locks the sessions one at a time.
  for (const auto& s : sessions_.Snapshot()) {
    w.Key(s->id);
    writeSession(w, *s);
  }
  w.EndObject();
  w.Member("cmdTimeout", cmd_timeout_).Member("responseDecoderProfile", profile_).EndObject();
}

base::Status DataCollector::UpdateConfig(const std::string&, const std::string& body) {
  std::unique_lock lock(mu_);
  auto st = json::Bind(body, [&](json::Binder& b) {
    b.Field("id", &id_).Field("name", &name_).Field("isEnabled", &is_enabled_).Field("type", &type_);
    b.Object("controller", [&](json::Binder& c) { BindController(c); });
    b.Field("cmdTimeout", &dc_cmd_timeout_);
  });
  {
    // Done before the result is checked: fields decoded ahead of a fault stay in opts_ and
    // cmd_timeout_, and the live copies must match them even when the update is reported as
    // failed.
    std::lock_guard l(live_mu_);
    live_opts_ = opts_;
    live_cmd_timeout_ = cmd_timeout_;
  }
  live_type_ = type_;
  if (!st) {
    // The exact fault goes only to the trace; the caller gets the fixed ErrInvalidConfig.
    rlog::Trace(7, "tcp.UpdateConfig", "Error in reading configuration: {}", st.error().Text());
    return std::unexpected(ErrInvalidConfig);
  }
  return base::Ok();
}

Result<std::string> DataCollector::GetConfig() {
  // A shared lock is enough, as nothing is changed; it keeps UpdateConfig from altering the fields
  // halfway through the text.
  std::shared_lock lock(mu_);
  auto out = toJSON([&](json::Writer& w) {
    w.BeginObject().Member("id", id_).Member("name", name_).Member("isEnabled", is_enabled_).Member("type", type_);
    w.Key("controller");
    WriteController(w);
    w.Member("cmdTimeout", dc_cmd_timeout_).EndObject();
  });
  if (!out) return std::unexpected(ErrGetConfig);
  return out;
}

// ---- Start and stop ----

base::Status DataCollector::StartController() {
  if (!ctrl_status_) {
    rlog::Trace(5, "tcp.Start", "Controller is disabled");
    return std::unexpected(ErrStartCollector);
  }
  // A second start is a success without effect, so no second manager or listener is created.
  if (running_) return base::Ok();
  if (first_start_) {
    // Stored states describe connections and schedules of an earlier run.
    for (const auto& s : sessions_.Snapshot()) s->state = 0;
    std::unique_lock c(cmd_mu_);
    for (auto& [id, cmd] : cmds_) cmd->state = false;
  }
  running_ = true;
  if (type_ == 2) {
    if (auto st = startListener(); !st) {
      // Undoes the start. With ctrl_status_ false as well, further starts are refused at the first
      // check until the status is set to true again.
      running_ = false;
      ctrl_status_ = false;
      rlog::Errorf(st.error(), "tcp.Start", "Error starting datacollector {}", name_);
      // The text stays the fixed one; the listener's error goes along as the cause, so that the manager
      // can still tell a taken port by its code.
      return std::unexpected(Error(ErrStartCollector.Text(), st.error()));
    }
    ctrl_status_ = true;
  } else {
    for (const auto& s : sessions_.Snapshot()) {
      bool go;
      {
        std::lock_guard l(s->mu);
        // Only sessions that are both enabled and persistent are dialled at start. The flags are
        // plain fields and need the session's lock; the state is atomic and is read without it.
        go = s->isEnabled && s->isPersistent;
      }
      if (go && s->state.load() != 1) {
        // The job holds only a weak reference, so waiting to run does not keep the collector
        // alive; if the collector is gone by then, lock() gives null and the job does nothing.
        std::weak_ptr<DataCollector> weak = weak_from_this();
        spawn([weak, s] {
          if (auto self = weak.lock()) (void)self->startSession(s);
        });
      }
    }
  }
  // Capturing the bare `this` works because the destructor ends this task before any member is
  // destroyed.
  manager_ = chan::Task::Start("tcp-manager", [this](std::stop_token stop) { managerMain(stop); });
  std::vector<std::string> periodic;
  {
    // Ids are gathered under the lock and the schedules started after it is released, so
    // startSchedule is not entered with cmd_mu_ held.
    std::shared_lock c(cmd_mu_);
    for (const auto& [id, cmd] : cmds_) {
      if (cmd->isEnabled && cmd->type == 3) periodic.push_back(id);
    }
  }
  for (const auto& id : periodic) startSchedule(id);
  // Later starts of the same object skip the state reset above, until ResetController sets the
  // flag again.
  first_start_ = false;
  is_new_ = false;
  return base::Ok();
}

base::Status DataCollector::StopController() {
  if (!running_) return base::Ok();
  std::vector<std::string> periodic;
  {
    std::shared_lock c(cmd_mu_);
    for (const auto& [id, cmd] : cmds_) {
      // Unlike the start, this does not look at isEnabled: stopSchedule is called for every type 3
      // command.
      if (cmd->type == 3) periodic.push_back(id);
    }
  }
  for (const auto& id : periodic) stopSchedule(id);
  (void)clock_.SleepFor(stop_pause_);
  // Closes the dialled sessions that are open.
  auto closeOpen = [this]() -> base::Status {
    for (const auto& s : sessions_.Snapshot()) {
      if (s->state.load() != 1) continue;
      // The first connection that fails to close ends the pass, and the sessions after it are not
      // tried.
      if (auto st = closeConnection(s); !st) return st;
    }
    return base::Ok();
  };
  if (type_ == 2) {
    stopListener();
  } else if (!closeOpen()) {
    // Returns with running_ still true and the manager still in place, so a later StopController
    // does not take the early exit and tries again.
    return std::unexpected(ErrStopCollector);
  }
  manager_ = chan::Task();  // stops and joins
  // The jobs begun before the stop (dials, command hand-offs) end before it returns; a dial that
  // connected meanwhile is closed again.
  joinJobs();
  // The manager and the jobs have ended by now, so this pass catches what they opened after the
  // first one. Its result is ignored because the stop can no longer be undone.
  if (type_ != 2) (void)closeOpen();
  running_ = false;
  return base::Ok();
}

// ---- Targets ----

Result<std::string> DataCollector::AddTarget(bool enabled, const std::string& name, const std::string& options) {
  // Decoding into a fresh record keeps the collector's own opts_ out of it, and a bad body fails
  // before any session is made.
  ControllerConfig o;
  if (!json::Bind(options, [&](json::Binder& b) { bindOptions(b, o); })) {
    return base::Fail("Invalid target configuration provided");
  }
  auto s = newSession(enabled, name, o);
  if (!s) return base::Fail("Adding target failed");
  return (*s)->id;
}

void DataCollector::DelTarget(const std::string& tgt_id) {
  SessionPtr s = sessions_.Take(tgt_id);
  // An unknown id is passed over silently, as the method has no result to report it with.
  if (!s) return;
  // Its connection and reader end with it.
  stopSession(s);
}

base::Status DataCollector::EnableTarget(const std::string& tgt_id) {
  SessionPtr s = sessions_.Find(tgt_id);
  if (!s) return base::Fail(std::string(kErrNotFound));
  {
    std::lock_guard l(s->mu);
    s->isEnabled = true;
  }
  // The dial runs as a job, so Ok means only that the target is enabled. Whether it connected
  // shows later in the session's state.
  if (s->state.load() != 1) {
    std::weak_ptr<DataCollector> weak = weak_from_this();
    spawn([weak, s] {
      if (auto self = weak.lock()) (void)self->startSession(s);
    });
  }
  return base::Ok();
}

base::Status DataCollector::DisableTarget(const std::string& tgt_id) {
  SessionPtr s = sessions_.Find(tgt_id);
  if (!s) return base::Fail(std::string(kErrNotFound));
  {
    std::lock_guard l(s->mu);
    // The flag is cleared even if the session is not connected, which keeps the next
    // StartController from dialling it.
    s->isEnabled = false;
  }
  if (s->state.load() == 1) stopSession(s);
  return base::Ok();
}

Result<std::string> DataCollector::GetTarget(const std::string& tgt_id) {
  return tcpsession::GetTarget(sessions_, tgt_id, writeSession);
}

Result<std::vector<std::string>> DataCollector::ListTargets() {
  return tcpsession::ListTargets(sessions_, writeSession);
}

base::Status DataCollector::UpdateTarget(const std::string& tgt_id, bool enabled, const std::string& name,
                                         const std::string& options) {
  ControllerConfig o;
  // The options are decoded before the lookup, so a bad body is reported as such even when the id
  // is unknown too.
  if (!json::Bind(options, [&](json::Binder& b) { bindOptions(b, o); })) {
    return base::Fail("Invalid target configuration provided");
  }
  SessionPtr s = sessions_.Find(tgt_id);
  if (!s) return base::Fail("Error updating target");
  {
    // All fields change under one hold of the lock, so writeSession cannot show a new address with
    // an old port.
    std::lock_guard l(s->mu);
    if (!applyTarget(*s, o)) return base::Fail("Error updating target");
    s->isEnabled = enabled;
    s->name = name;
    s->isStatic = true;
    s->port = o.Port;
    s->addr = o.Addr;
  }
  if (s->state.load() == 1) {
    // Reconnect at the new address; the old connection's reader leaves the new one alone.
    std::weak_ptr<DataCollector> weak = weak_from_this();
    // Closing and dialling run one after the other in a single job, so the caller does not wait
    // for the network. If the dial fails, the session is left in state 2.
    spawn([weak, s] {
      auto self = weak.lock();
      if (!self) return;
      (void)self->closeConnection(s);
      if (auto st = self->openConnection(s); !st) s->state = 2;
    });
  }
  return base::Ok();
}

// ---- Commands ----

Result<std::string> DataCollector::AddCommand(const std::string& cmd_json) {
  auto cmd = std::make_shared<Command>();
  if (!json::Bind(cmd_json, [&](json::Binder& b) { bindCommand(b, *cmd); })) {
    return base::Fail("Invalid command config");
  }
  // The id is always a new one, whatever the body holds, so adding cannot overwrite an existing
  // command.
  cmd->id = platform::ids::NewString();
  cmd->state = false;
  {
    // mu_ is released before cmd_mu_ is taken. The profile is copied now: a command added without
    // one while the collector's is "a" keeps "a" after the collector's changes to "b".
    std::shared_lock lock(mu_);
    if (cmd->responseDecoderProfile.empty()) cmd->responseDecoderProfile = profile_;
  }
  std::unique_lock lock(cmd_mu_);
  cmds_[cmd->id] = cmd;
  return cmd->id;
}

base::Status DataCollector::DelCommand(const std::string& cmd_id) {
  {
    // The lock is let go between the check and the erase so that stopSchedule can run without it.
    // If another call removes the command meanwhile, the erase finds nothing and does no harm.
    std::shared_lock lock(cmd_mu_);
    if (cmds_.find(cmd_id) == cmds_.end()) return base::Fail(std::string(kErrCmdNotFound));
  }
  stopSchedule(cmd_id);
  std::unique_lock lock(cmd_mu_);
  cmds_.erase(cmd_id);
  return base::Ok();
}

base::Status DataCollector::EnableCommand(const std::string& cmd_id) {
  bool schedule = false;
  {
    std::unique_lock lock(cmd_mu_);
    auto it = cmds_.find(cmd_id);
    if (it == cmds_.end()) return base::Fail(std::string(kErrCmdNotFound));
    // An enabled command returns here, so a repeated call does not start its schedule again.
    if (it->second->isEnabled) return base::Ok();
    it->second->isEnabled = true;
    schedule = it->second->type == 3;
  }
  // While the collector is stopped the flag alone is enough, because StartController schedules the
  // enabled type 3 commands.
  if (schedule && running_) startSchedule(cmd_id);
  return base::Ok();
}

base::Status DataCollector::DisableCommand(const std::string& cmd_id) {
  bool unschedule = false;
  {
    std::unique_lock lock(cmd_mu_);
    auto it = cmds_.find(cmd_id);
    if (it == cmds_.end()) return base::Fail(std::string(kErrCmdNotFound));
    if (!it->second->isEnabled) return base::Ok();
    it->second->isEnabled = false;
    unschedule = it->second->type == 3;
  }
  // Called whether or not the collector runs, and only after the lock is released.
  if (unschedule) stopSchedule(cmd_id);
  return base::Ok();
}

Result<std::string> DataCollector::GetCommand(const std::string& cmd_id) {
  std::shared_lock lock(cmd_mu_);
  auto it = cmds_.find(cmd_id);
  if (it == cmds_.end()) return base::Fail("Error getting command");
  auto out = toJSON([&](json::Writer& w) { writeCommand(w, *it->second); });
  if (!out) return base::Fail("Error getting command");
  return out;
}

Result<std::vector<std::string>> DataCollector::ListCommands() {
  std::vector<std::string> out;
  std::shared_lock lock(cmd_mu_);
  for (const auto& [id, c] : cmds_) {
    // A command that cannot be written is left out of the list, rather than failing the whole
    // call.
    if (auto one = toJSON([&](json::Writer& w) { writeCommand(w, *c); })) out.push_back(std::move(*one));
  }
  return out;
}

base::Status DataCollector::UpdateCommand(const std::string& cmd_id, const std::string& cmd_json) {
  std::shared_ptr<Command> next;
  {
    std::shared_lock lock(cmd_mu_);
    auto it = cmds_.find(cmd_id);
    if (it == cmds_.end()) return base::Fail("Error getting command");
    // The change is made on a copy that replaces the old object below, so whoever still holds the
    // old pointer does not see a half-decoded command. The copy keeps the id, which bindCommand
    // does not touch.
    next = std::make_shared<Command>(*it->second);
  }
  // A body that does not decode is not reported; what was decoded before the fault stays.
  (void)json::Bind(cmd_json, [&](json::Binder& b) { bindCommand(b, *next); });
  stopSchedule(cmd_id);
  {
    std::unique_lock lock(cmd_mu_);
    // Looked up again because the lock was free while the schedule stopped, and the command may
    // have been deleted since.
    auto it = cmds_.find(cmd_id);
    if (it == cmds_.end()) return base::Fail("Error updating command");
    // The copy may have been taken while the old schedule was active and would then carry true
    // over from it.
    next->state = false;
    it->second = next;
  }
  // The new type and flag decide: a command changed from type 3 to type 1 is not scheduled again.
  if (next->type == 3 && next->isEnabled && running_) startSchedule(cmd_id);
  return base::Ok();
}

// ---- Test hooks ----

std::string DataCollector::ListenAddress() const {
  std::shared_lock lock(mu_);
  return listening_.addr;
}

int DataCollector::SessionState(const std::string& id) const {
  // An unknown id gives -1, which keeps it apart from a session in state 0.
  auto s = sessions_.Find(id);
  return s ? s->state.load() : -1;
}

int DataCollector::SessionRetries(const std::string& id) const {
  auto s = sessions_.Find(id);
  return s ? s->retries.load() : -1;
}

bool DataCollector::CommandScheduled(const std::string& id) const {
  std::shared_lock lock(cmd_mu_);
  auto it = cmds_.find(id);
  return it != cmds_.end() && it->second->state;
}

size_t DataCollector::SessionCount() const { return sessions_.Size(); }

void DataCollector::SetObserver(std::function<void(const msg::Msg&)> fn) {
  std::lock_guard lock(observe_mu_);
  observe_ = std::move(fn);
}

CollectorPtr New(const CollectorDeps& deps) {
  // Client and server are the same class; the "type" given to UpdateConfig decides which one it
  // acts as. The manager period is 5 s and the pause during a stop 1 s.
  return std::make_shared<DataCollector>(platform::chan::SystemClock(), base::Duration::Seconds(5),
                                         base::Duration::Seconds(1), deps.publisher);
}

}  // namespace vaxo::datacollectors::tcp
