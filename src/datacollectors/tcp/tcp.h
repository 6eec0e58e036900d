// The raw TCP collectors: the TCP client (type 1), which dials the hosts given as its targets, and the
// TCP server (type 2), which listens on one address and takes every connection that arrives. Each
// connection is a session (16 at most, dialled and accepted together) that writes the collector's
// commands to its peer and hands every chunk it reads on as a data message (SID, Offset, Length,
// TimeStamp, DID; the bytes under Buffer). The messages carry no DeviceID: the normaliser refuses them
// at once, so they reach only the data inspector (source "tcp", label "dial|listen sid=<id> <- peer").
//
// JSON: {"id", "name", "isEnabled", "type", "controller": {"id", "type", "status", "cmd": {id: command},
// "options", "sessions": {id: session}, "cmdTimeout", "responseDecoderProfile"}, "cmdTimeout"}.
// Stored sessions and commands are read only while the collector is stopped; at the first start after
// loading, every session's state is reset to 0 and every command's to false.
//
// Commands: type 1 is handed to every connected session when a session connects, type 3 every
// `duration` `unit` (1 s, 2 min, 3 h) on the collector's clock, types 2 and 4 are kept but never sent.
// A session takes queued commands (10 at most; a sender waits while full) as it reads.
//
// Tasks: sockets live on the shared I/O pool (platform/net); dials, session starts and command hand-offs
// run on the collector's own threads; a connection manager pass every 5 s retries failed connects
// (maxRetries), closes idle non-persistent dialled sessions and drops closed accepted ones.
//
// Thread safety: as every Collector. Lock order: the object's lock, then the session table's, then the
// command table's, then a session's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "datacollectors/collector.h"
#include "datacollectors/typelist.h"
#include "datacollectors/tcpsession/tcpsession.h"
#include "msg/msg.h"
#include "platform/chan/chan.h"
#include "platform/chan/clock.h"
#include "platform/chan/task.h"
#include "platform/net/tcp.h"

namespace vaxo::datacollectors::tcp {

using MsgChan = platform::chan::Chan<msg::MsgPtr>;

inline constexpr size_t kMaxSessions = 16;
inline constexpr size_t kCommandQueue = 10;
inline constexpr int64_t kMaxCopyBuf = 65536;

// The options record: the collector's "options" and each target's.
struct ControllerConfig {
  std::string Addr;
  std::string Port;
  bool TLS = false;
  std::string Cert;
  std::string Key;
  bool Insecure = false;
  int64_t ReadTimeout = 0;
  int64_t WriteTimeout = 0;
  int64_t ConnTimeout = 0;
  int8_t MaxRetries = 0;
  bool IsPersistent = false;
  int64_t CopyBufSize = 0;
};

struct Command {
  std::string name;
  std::string id;
  bool isEnabled = false;
  bool state = false;
  bool isScript = false;
  std::string commandString;
  int64_t dataFormat = 0;
  std::string responseDecoderProfile;
  int64_t type = 0;
  std::string at;
  int64_t duration = 0;
  int64_t unit = 0;
  bool closeOnReadTimeout = false;
};
using CommandPtr = std::shared_ptr<const Command>;

struct Session;
using SessionPtr = std::shared_ptr<Session>;

class DataCollector final : public CollectorBase,
                            public CommandCapability,
                            public TargetCapability,
                            public TargetEditCapability,
                            public TargetSwitchCapability,
                            public std::enable_shared_from_this<DataCollector> {
 public:
  // Its messages go through `publisher` (null: they are dropped); they carry no DeviceID, so the
  // normaliser refuses them before they reach the data path.
  explicit DataCollector(platform::chan::Clock& clock = platform::chan::SystemClock(),
                         base::Duration manager_period = base::Duration::Seconds(5),
                         base::Duration stop_pause = base::Duration::Seconds(1),
                         std::shared_ptr<processor::Publisher> publisher = nullptr);
  ~DataCollector() override;

  base::Status UpdateConfig(const std::string& id, const std::string& json) override;
  Result<std::string> GetConfig() override;

  Result<std::string> AddCommand(const std::string& cmd_json) override;
  base::Status DelCommand(const std::string& cmd_id) override;
  base::Status DisableCommand(const std::string& cmd_id) override;
  base::Status EnableCommand(const std::string& cmd_id) override;
  Result<std::string> GetCommand(const std::string& cmd_id) override;
  Result<std::vector<std::string>> ListCommands() override;
  base::Status UpdateCommand(const std::string& cmd_id, const std::string& cmd_json) override;

  Result<std::string> AddTarget(bool enabled, const std::string& name, const std::string& options) override;
  void DelTarget(const std::string& tgt_id) override;
  base::Status DisableTarget(const std::string& tgt_id) override;
  base::Status EnableTarget(const std::string& tgt_id) override;
  Result<std::string> GetTarget(const std::string& tgt_id) override;
  Result<std::vector<std::string>> ListTargets() override;
  base::Status UpdateTarget(const std::string& tgt_id, bool enabled, const std::string& name,
                            const std::string& options) override;

  // For tests: the bound listening address of a server, a session's state and retry count, whether a
  // command is scheduled, and one pass of the connection manager.
  std::string ListenAddress() const;
  int SessionState(const std::string& id) const;
  int SessionRetries(const std::string& id) const;
  bool CommandScheduled(const std::string& id) const;
  size_t SessionCount() const;
  void ManagePass();
  // Sees every message a session hands on, before the hand-off (tests).
  void SetObserver(std::function<void(const msg::Msg&)> fn);

 protected:
  std::shared_ptr<CollectorBase> NewSame() const override {
    return std::make_shared<DataCollector>(clock_, period_, stop_pause_);
  }
  void ResetController() override;
  base::Status StartController() override;
  base::Status StopController() override;
  void BindController(platform::json::Binder& b) override;
  void WriteController(platform::json::Writer& w) const override;

 private:
  struct Schedule;
  friend struct Session;

  // Sessions (sessions.cpp).
  Result<SessionPtr> newSession(bool enabled, const std::string& name, const ControllerConfig& o,
                                bool accepting = false);
  base::Status applyTarget(Session& s, const ControllerConfig& o);
  base::Status openConnection(const SessionPtr& s);
  void startReading(const SessionPtr& s, uint64_t gen);
  base::Status closeConnection(const SessionPtr& s);
  void stopSession(const SessionPtr& s);
  base::Status startSession(const SessionPtr& s);
  void takeCommand(const SessionPtr& s, uint64_t gen);
  void onData(const SessionPtr& s, std::string_view bytes);
  void sendClosed(const SessionPtr& s);
  base::Status startListener();
  void stopListener();
  void onAccept(std::shared_ptr<platform::net::Conn> conn);
  void managerMain(std::stop_token stop);
  // Runs `fn` on a thread of the collector (never an I/O thread).
  void spawn(std::function<void()> fn);
  // Waits for the jobs started so far (the collector's stop and its destructor).
  void joinJobs();

  // Commands (commands.cpp).
  // Hands `cmd` to every open session but `skip`.
  void executeCommand(const CommandPtr& cmd, const Session* skip = nullptr);
  // Hands `cmd` to one session's queue (waiting while it is full) and has its connection write it.
  void queueCommand(const SessionPtr& s, const CommandPtr& cmd);
  // Has the connection take the next queued command and write it.
  void postTake(const SessionPtr& s, const std::shared_ptr<platform::net::Conn>& conn, uint64_t gen);
  std::vector<CommandPtr> onConnectCommands() const;
  void executeOnConnect(const Session* skip = nullptr);
  void startSchedule(const std::string& id);
  void stopSchedule(const std::string& id);

  platform::chan::Clock& clock_;
  const base::Duration period_;
  const base::Duration stop_pause_;
  const std::shared_ptr<processor::Publisher> publisher_;

  // Guarded by mu_.
  std::string ctrl_id_;
  int ctrl_type_ = 0;
  ControllerConfig opts_;
  int64_t cmd_timeout_ = 0;      // the controller's
  int64_t dc_cmd_timeout_ = 0;   // the object's "cmdTimeout", stored only
  std::string profile_;          // responseDecoderProfile
  tcpsession::Listening listening_;
  platform::chan::Task manager_;
  std::atomic<bool> running_{false};
  bool first_start_ = true;

  // What accepts and session starts read without the object's lock.
  mutable std::mutex live_mu_;
  ControllerConfig live_opts_;
  int64_t live_cmd_timeout_ = 0;
  std::atomic<int> live_type_{0};

  tcpsession::Table<Session> sessions_;

  mutable std::shared_mutex cmd_mu_;
  std::map<std::string, std::shared_ptr<Command>> cmds_;
  std::map<std::string, std::shared_ptr<Schedule>> schedules_;

  // Short tasks (dials, starts, command hand-offs); finished ones are dropped as new ones come.
  std::mutex tasks_mu_;
  std::vector<platform::chan::Task> tasks_;
  std::atomic<bool> closing_{false};

  std::mutex observe_mu_;
  std::function<void(const msg::Msg&)> observe_;
};

// The maker of types 1 and 2 for NewCollector.
CollectorPtr New(const CollectorDeps& deps = {});

// The descriptions of its types for the server's type list (typelist.h).
TypeDescription ClientDescription();
TypeDescription ServerDescription();

}  // namespace vaxo::datacollectors::tcp
