// The Arduino UNO Q bridge (collector type 16): takes readings from the board's router process over its
// Unix-domain socket, which speaks MessagePack-RPC (messages.h, connection.h).
//
// When started the collector dials the socket as a client (five attempts, two seconds apart), registers
// "tr/v1/metrics" (required) and the log methods "tr/v1/log/info", "tr/v1/log/warning" and
// "tr/v1/log/error" (optional) within one five-second deadline, and from then on turns each metrics
// notification into a data message for the data path and each log notification into a line of the
// server's log. It has no targets and no commands.
//
// Controller JSON: {"status", "dcName", "options": {"devID", "socketPath"} or null}.
//
// When the router goes away the read loop ends quietly and nothing tells the collector: it stays started
// and enabled until it is stopped and started again.
//
// Thread safety: as every Collector. Start and Stop run one at a time (a lock of their own); the record's
// lock is held only to read and change the record, not while a start dials and registers (up to 15 s),
// so listing, reading and editing the collector never wait for the router. Notification handlers read a
// copy of the options and the name taken at start, never the live record, so they take no lock of the
// collector. Stop wakes a start that is still dialling or registering, so the stop sequence never waits
// out the attempts; the start then fails as one that found no router.
//
// Lock order: run_mu_, then mu_, then cancel_mu_.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "datacollectors/arduinounoq/connection.h"
#include "datacollectors/collector.h"
#include "datacollectors/typelist.h"
#include "msg/msg.h"
#include "platform/chan/chan.h"
#include "platform/chan/clock.h"
#include "platform/chan/context.h"

namespace vaxo::datacollectors::arduinounoq {

using MsgChan = platform::chan::Chan<msg::MsgPtr>;

// The socket used when the options name none.
inline constexpr std::string_view kDefaultSocketPath = "/var/run/arduino_uno_q.sock";

struct controllerConfig {
  std::string DevID;
  std::string SocketPath;
};

// What notification handlers read: a copy taken at each start.
struct Snapshot {
  std::string DCName;
  std::optional<controllerConfig> Options;
  std::shared_ptr<processor::Publisher> Output;  // where metrics go (null: refused and dropped)
};

// Timing of a start; the defaults are the product's, tests shorten them.
struct Timing {
  int dial_attempts = 5;
  platform::base::Duration dial_pause = platform::base::Duration::Seconds(2);
  platform::base::Duration register_timeout = platform::base::Duration::Seconds(5);
};

class ARDUINOUNOQ final : public CollectorBase {
 public:
  // Waits (dial pauses, the registration deadline) on `clock`, which must outlive the collector; the
  // metrics it is sent go to `deps.publisher`.
  explicit ARDUINOUNOQ(const CollectorDeps& deps = {}, platform::chan::Clock& clock = platform::chan::SystemClock(),
                       Timing timing = {})
      : output_(deps.publisher), clock_(clock), timing_(timing) {}
  ~ARDUINOUNOQ() override;

  base::Status Start() override;
  base::Status Stop() override;
  base::Status UpdateConfig(const std::string& id, const std::string& json) override;
  Result<std::string> GetConfig() override;

  // The connection of the current or last start (tests).
  std::shared_ptr<Client> CurrentClient();

 protected:
  std::shared_ptr<CollectorBase> NewSame() const override {
    return std::make_shared<ARDUINOUNOQ>(CollectorDeps{.publisher = output_}, clock_, timing_);
  }
  void ResetController() override;
  base::Status StartController() override;
  base::Status StopController() override;
  void BindController(platform::json::Binder& b) override;
  void WriteController(platform::json::Writer& w) const override;

 private:
  // Under mu_: the default socket path when none is set, the handlers' snapshot, a fresh cancel context
  // (already cancelled when a Stop came after `stops_seen`).
  struct Prepared {
    std::shared_ptr<const Snapshot> snap;
    std::stop_token stop;
    platform::chan::Context cancel;
  };
  Prepared prepareStart(uint64_t stops_seen);
  // Without mu_: dials and registers; the connected client, or the start's error.
  Result<std::shared_ptr<Client>> connect(const Prepared& p);
  void closeClient();

  const std::shared_ptr<processor::Publisher> output_;
  platform::chan::Clock& clock_;
  const Timing timing_;
  // Guarded by mu_.
  std::optional<controllerConfig> options_;
  bool ctrl_state_ = false;
  std::shared_ptr<Client> client_;
  std::stop_source handlers_stop_;  // asked to stop when the connection is stopped
  std::mutex run_mu_;  // one Start or Stop at a time
  // The start in progress, which Stop cancels without waiting for the other locks.
  std::mutex cancel_mu_;
  platform::chan::Context cancel_;
  std::atomic<uint64_t> stops_{0};
};

// The maker of type 16 for NewCollector.
CollectorPtr New(const CollectorDeps& deps);

// The description of its type for the server's type list (typelist.h).
TypeDescription Description();

// ---- Notification handling (notifications.cpp) ----

// Routes one notification by method: metrics, the three log levels, or a trace for any other.
void handleNotification(const Snapshot& snap, const std::string& method, const ValueList& params,
                        std::stop_token stop);
// The text of a log notification: the first param's (a map through its "message", "msg" or "text" and
// "tag"), "" without params.
std::string logMessageFrom(const ValueList& params);
// The bytes the data inspector shows for a notification's params.
base::Bytes rawNotificationPayload(const ValueList& params);

}  // namespace vaxo::datacollectors::arduinounoq
