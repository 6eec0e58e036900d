// The ping monitor (monitor type 1): a table of targets (host names or IPv4 addresses), one job with the
// scheduler, and on each due time one cycle that pings every enabled target by ICMP echo, at most 10 at a
// time. Each ping's result goes into the data path as four metrics of the device named by the target's
// address ("sentPackets", "recvPackets", "percentageLoss", "rtt"); after the cycle, when notification is
// on, targets over the monitor's thresholds are reported to the notification block (report.cpp).
//
// Runtime:
//   - the schedule is a scheduler job: registered by Start, removed by Stop, no thread waits for it;
//   - a cycle runs on the scheduler's worker and pings on up to 10 threads of its own;
//   - pings started outside a cycle (adding, updating, enabling, loading a target) go to one bounded
//     pool for the process; when its queue is full the ping is traced and skipped;
//   - a ping holds its target's long lock for several seconds (start delay and all requests); changes
//     of that target wait for it, while readers (a target's JSON, the report, a cycle's choice of targets)
//     copy the target's fields under its short lock and never wait.
// Without the right to open raw ICMP sockets (checked on "localhost" at every configuration) targets are
// kept, listed, enabled and disabled, but cycles return at once and nothing is pinged or published.
//
// Lock order: PINGER::run_mu_, PINGER::mu_, Controller::mu_, Session::mutex (the long lock),
// Controller::sessionsMutex, Session::fieldsMu. No lock is held while a ping runs except the target's
// long lock.
//
// Every PINGER operation is safe to call from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "datacollectors/processor/processor.h"
#include "monitor/intf/intf.h"
#include "msg/msg.h"
#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/chan/chan.h"
#include "platform/net/ip.h"
#include "scheduler/scheduler.h"

namespace vaxo::monitor::pinger {

using platform::base::Duration;
using platform::base::Result;
using MsgChan = platform::chan::Chan<msg::MsgPtr>;

inline constexpr int kMonitorType = 1;

// Texts of errors this package returns.
inline constexpr std::string_view kErrResolve = "Error in resolving address";
inline constexpr std::string_view kErrSessionNotFound = "session not found";
inline constexpr std::string_view kErrTargetConfig = "Invalid target configuration provided";
inline constexpr std::string_view kErrUpdateTarget = "Error updating target";
inline constexpr std::string_view kErrGetTarget = "Getting target information failed";
inline constexpr std::string_view kErrGetConfig = "Getting collector config failed";
inline constexpr std::string_view kErrUpdateConfig = "Updating collector config failed";

// Run states of a target.
inline constexpr int8_t kStateWaiting = 1;   // waiting for its first ping since added, enabled or loaded
inline constexpr int8_t kStatePinging = 2;
inline constexpr int8_t kStateReplied = 3;   // the last ping got at least one reply
inline constexpr int8_t kStateNoReply = 4;
inline constexpr int8_t kStateDisabled = 5;

// The monitor's options; also the options text of one target (only addr and numPackets count there).
struct controllerConfig {
  std::string Addr;
  int Type = 0;            // 3 every Duration x Unit, 4 daily at At
  std::string At;          // "HH:MM"
  int Duration = 0;
  int Unit = 0;            // 1 seconds, 2 minutes, 3 hours, 4 days
  int ReadTimeout = 0;     // copied into each new target
  int8_t NumPackets = 0;   // requests per ping (0 means 5)
  int MaxPercLoss = 0;     // report threshold, percent
  double MaxRTT = 0;       // report threshold, milliseconds
  bool IsNotifyEmail = false;
  bool IsNotifySMS = false;
  std::string EmailList;   // recipients separated by commas
  std::string SMSList;
};

struct sessionStats {
  double AvgRTT = 0;    // milliseconds, two decimals
  int AvgPercLoss = 0;  // percent, cut to a whole number
  int PacketsRecv = 0;
};

// One target's values as readers see them (a copy).
struct SessionFields {
  std::string ID;
  std::string Name;
  std::string Addr;
  bool IsEnabled = false;
  int8_t State = 0;
  int64_t RTT = 0;  // nanoseconds; always 0
  int8_t NumPackets = 0;
  int ReadTimeout = 0;
  std::string Timestamp;  // local time of the last completed ping, "2006-01-02T15:04:05-0700"
  sessionStats Stats;
};

// The echo facility as the pinger uses it: one request to a fixed address, each reply with its
// round-trip time; fails when the request cannot be made (no raw-socket rights).
class Echoer {
 public:
  virtual ~Echoer() = default;
  virtual platform::base::Status Run(const std::function<void(Duration rtt)>& on_reply) = 0;
};

// One target. `mutex` is held for writing for a whole ping and by changes; `fieldsMu` only while its
// values are read or written.
class Session {
 public:
  SessionFields Snapshot() const;
  template <typename F>
  void Edit(F&& f) {
    std::lock_guard lock(fieldsMu);
    f(fields);
  }

  std::shared_mutex mutex;
  std::shared_ptr<Echoer> Pinger;  // under `mutex`

 private:
  friend class Controller;
  mutable std::mutex fieldsMu;
  SessionFields fields;
};

// Schedule, options and target table of one ping monitor.
class Controller : public std::enable_shared_from_this<Controller> {
 public:
  Controller() = default;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  Result<std::string> AddSession(bool enabled, const std::string& name, const controllerConfig& options);
  platform::base::Status UpdateSession(const std::string& id, bool enabled, const std::string& name,
                                       const controllerConfig& options);
  platform::base::Status EnableSession(const std::string& id);
  platform::base::Status DisableSession(const std::string& id);
  void DelSession(const std::string& id);
  Result<std::shared_ptr<Session>> GetSession(const std::string& id) const;
  // The targets of a copy of the table, in table order.
  std::vector<std::shared_ptr<Session>> ListSessions() const;

  // Registers the schedule with the scheduler (once); Stop removes it.
  void Start();
  void Stop();
  bool Started() const;
  // One ping cycle (what the schedule runs).
  void ExecuteCommand();
  // The threshold report after a cycle.
  void sendReport();
  // After loading: targets back to their first state; enabled ones pinged once when privileged.
  void InitState();

  std::optional<controllerConfig> Options() const;
  bool Privileged() const { return privliged_.load(); }

 private:
  friend class PINGER;

  mutable std::shared_mutex mu_;  // Status, Options, State, job_
  bool Status_ = false;
  std::optional<controllerConfig> Options_;
  bool State_ = false;
  scheduler::JobPtr job_;

  mutable std::shared_mutex sessionsMutex;
  std::map<std::string, std::shared_ptr<Session>> Sessions;

  std::atomic<bool> privliged_{false};
};

// The ping monitor.
class PINGER final : public MonitorIntf {
 public:
  PINGER();
  ~PINGER() override;
  PINGER(const PINGER&) = delete;
  PINGER& operator=(const PINGER&) = delete;

  Result<std::string> AddTarget(bool enabled, const std::string& name, const std::string& options) override;
  void DelTarget(const std::string& id) override;
  platform::base::Status DisableTarget(const std::string& id) override;
  platform::base::Status EnableTarget(const std::string& id) override;
  Result<std::string> GetConfig() override;
  std::string GetID() override;
  std::string GetName() override;
  bool GetStatus() override;
  Result<std::string> GetTarget(const std::string& id) override;
  int GetType() override;
  void Init(int type) override;
  void InitState() override;
  platform::base::Status ListTargets(std::vector<std::string>* out) override;
  void SetID(const std::string& id) override;
  void SetName(const std::string& name) override;
  void SetType(int type) override;
  platform::base::Status Start() override;
  void Status(bool enabled) override;
  platform::base::Status Stop() override;
  platform::base::Status UpdateConfig(const std::string& id, const std::string& config) override;
  platform::base::Status UpdateTarget(const std::string& id, bool enabled, const std::string& name,
                                      const std::string& options) override;

  // Whether the schedule is registered (for tests and status).
  bool Started();
  Controller& controller() { return *ctl_; }

 private:
  std::mutex run_mu_;  // Start and Stop
  std::shared_mutex mu_;
  std::string ID_;
  std::string Name_;
  bool IsEnabled_ = false;
  int Type_ = 0;
  bool State_ = false;
  std::shared_ptr<Controller> ctl_;
};

// ---- What the pings use --------------------------------------------------------------------------------

// Handed over when the monitor starts (monitor::Initialize) and let go when it shuts down.
struct Deps {
  // The data path's way in: the server's publisher (the normaliser and the transform engine's input
  // queue); null: every ping's message is dropped (traced).
  std::shared_ptr<datacollectors::processor::Publisher> publisher;
  // The notification block's command queue; null: reports are traced and skipped.
  std::shared_ptr<MsgChan> notifications;
};

// The pings from now on use `deps`; Open({}) lets go of what an earlier call handed over.
void Open(Deps deps);

// Ends the pings under way outside and inside cycles (their waits cut short, nothing published) and
// joins the threads of the pings outside cycles; queued pings are dropped. The monitor's Shutdown calls
// it after stopping the monitors; a later ping starts the threads again.
void StopPings();

// ---- For tests -------------------------------------------------------------------------------------

// How echo handles are made for a resolved address (nullptr: raw ICMP echo, platform/net).
using EchoFactory = std::function<std::shared_ptr<Echoer>(platform::net::IPv4 addr)>;
void SetEchoFactory(EchoFactory factory);
// The wait before a ping's first request (nullptr: one or two whole seconds at random).
void SetStartDelay(std::function<Duration()> delay);
// Pings started outside a cycle that are queued or running.
size_t PendingPings();

// The configuration text's options and target parts, shared with the tests.
std::string WriteSession(const SessionFields& s);

}  // namespace vaxo::monitor::pinger
