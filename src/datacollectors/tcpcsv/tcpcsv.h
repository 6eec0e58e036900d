// The TCP CSV collector (type 6): a TCP server, optionally with TLS, to which devices connect and send
// one CSV record per line. Each accepted connection is a session; each complete line is checked against
// the collector's field list and becomes one reading of the session's device (the remote host, or the
// last TARGETID column the device sent).
//
// Controller JSON, in this order:
//   {"id", "type", "dcName", "status", "options": {"addr", "port", "tls", "cert", "key", "insecure",
//    "readTimeout", "writeTimeout", "copyBufSize", "specString", "decoderType"}, "sessions": {id: session}}
// Stored "sessions" describe connections of an earlier run and are never read back.
//
// Tasks: the sockets live on the shared I/O pool (platform/net), which splits lines; one worker per
// running collector checks each line and hands it to the data path (which may block), behind a bounded
// queue: while it is full, the sessions that filled it stop reading until it drains. A connection
// manager removes closed sessions every 5 s. A device that stays silent keeps its session.
//
// Bounds: a collector holds at most kMaxSessions connections, and at most the configured number from one
// client address (ConnectionLimits::tcpcsv_per_address; more from that address are closed at once). A
// connection that comes while the collector is full takes the place of the one that has waited longest
// without delivering any complete line, else of the one whose latest complete line is oldest when that
// was kEvictAfter ago at least; otherwise it is closed at once. Only complete lines count: a connection
// that trickles bytes without a line end is as quiet as one that sends nothing. The listener also closes connections at once
// while the process is near its descriptor limit (platform/net), so that idle connections cannot take
// the descriptors the web server, the data listener and the store need.
//
// Lines: a line ends at "\n" (a "\r" before it is dropped); a bare "\n" leads the next line. A line
// still unfinished when a read deadline (readTimeout) passes is discarded once it reached 4000 bytes,
// and at 64 KiB whatever the deadlines. A readTimeout of 0 or less reads without a deadline.
//
// Thread safety: as every Collector. Lock order: the object's lock (mu_), then the session table's.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "datacollectors/collector.h"
#include "datacollectors/typelist.h"
#include "datacollectors/tcpsession/tcpsession.h"
#include "datacollectors/dcutils/fields.h"
#include "msg/msg.h"
#include "platform/chan/chan.h"
#include "platform/chan/clock.h"
#include "platform/chan/task.h"
#include "platform/net/tcp.h"

namespace vaxo::datacollectors::tcpcsv {

using MsgChan = platform::chan::Chan<msg::MsgPtr>;

inline constexpr size_t kMaxRecord = 4000;        // an unfinished line is discarded at a deadline from here
inline constexpr size_t kHardMaxRecord = 65536;   // ... and at once from here
inline constexpr size_t kReadBuffer = 4096;
inline constexpr size_t kMaxSessions = 1024;
inline constexpr base::Duration kEvictAfter = base::Duration::Seconds(60);

// The options record (JSON "options"); a target's options use the same record.
struct ControllerConfig {
  std::string Addr;
  std::string Port;
  bool TLS = false;
  std::string Cert;
  std::string Key;
  bool Insecure = false;
  int64_t ReadTimeout = 0;
  int64_t WriteTimeout = 0;
  int64_t CopyBufSize = 0;
  std::string SpecString;
  int64_t DecoderType = 0;
};

using tcpsession::Timeouts;
using tcpsession::TLSConfig;

// One session: an accepted connection, or a record made by AddTarget (removed at the next pass).
struct Session {
  std::string id;
  std::string name;
  bool isStatic = false;
  std::string addr;
  std::string port;
  std::string dcName;
  std::atomic<int> state{0};  // 0 created, 1 connected, 3 closed
  bool isEnabled = false;
  Timeouts timeouts;
  TLSConfig tlsConfig;
  int64_t copyBufSize = 0;

  // The connection: set when accepted, dropped once closed by a stop, so that none outlives the I/O
  // context it lives on.
  std::shared_ptr<platform::net::Conn> Conn() const {
    std::lock_guard lock(conn_mu);
    return conn;
  }
  void SetConn(std::shared_ptr<platform::net::Conn> c) {
    std::lock_guard lock(conn_mu);
    conn = std::move(c);
  }
  // When the connection last delivered a complete line (or was accepted), on the collector's steady
  // clock, in ns; and whether it has delivered one.
  std::atomic<int64_t> last_active{0};
  std::atomic<bool> delivered{false};
  uint64_t accepted = 0;  // the order of its accept among the collector's
  std::shared_ptr<const dcutils::Decoder> decoder;
  bool debug = false;

  std::string DevID() const {
    std::lock_guard lock(devid_mu);
    return devid;
  }
  void SetDevID(std::string v) {
    std::lock_guard lock(devid_mu);
    devid = std::move(v);
  }

  // Line assembly: touched only on the connection's I/O thread.
  std::string pending;

  mutable std::mutex devid_mu;
  std::string devid;
  mutable std::mutex conn_mu;
  std::shared_ptr<platform::net::Conn> conn;
};
using SessionPtr = std::shared_ptr<Session>;

// The line assembly of one session, apart from the socket (tests and the fuzz target drive it).
// Feed appends bytes and calls `line` for every complete line (without "\n" and a "\r" before it);
// Deadline applies the 4000-byte rule. Both return whether a partial line was discarded.
struct LineSplitter {
  template <typename F>
  static bool Feed(std::string& pending, std::string_view data, F&& line) {
    bool discarded = false;
    while (!data.empty()) {
      size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(data);
        if (pending.size() >= kHardMaxRecord) {
          pending.clear();
          discarded = true;
        }
        return discarded;
      }
      if (pending.size() + nl + 1 > kHardMaxRecord) {  // the line ends past the limit: dropped whole
        pending.clear();
        data.remove_prefix(nl + 1);
        discarded = true;
        continue;
      }
      pending.append(data.substr(0, nl + 1));
      data.remove_prefix(nl + 1);
      if (pending.size() == 1) continue;  // a bare "\n" leads the next line
      std::string_view l(pending);
      l.remove_suffix(1);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      line(l);
      pending.clear();
    }
    return discarded;
  }
  static bool Deadline(std::string& pending) {
    if (pending.size() < kMaxRecord) return false;
    pending.clear();
    return true;
  }
};

class TCPCSV final : public CollectorBase,
                     public TargetCapability,
                     public TargetEditCapability,
                     public std::enable_shared_from_this<TCPCSV> {
 public:
  // Hands its messages to `deps.publisher`.
  explicit TCPCSV(const CollectorDeps& deps = {}, platform::chan::Clock& clock = platform::chan::SystemClock(),
                  base::Duration manager_period = base::Duration::Seconds(5),
                  base::Duration stop_pause = base::Duration::Seconds(1))
      : output_(deps.publisher),
        per_address_(deps.limits.tcpcsv_per_address),
        clock_(clock),
        period_(manager_period),
        stop_pause_(stop_pause) {}
  ~TCPCSV() override;

  base::Status UpdateConfig(const std::string& id, const std::string& json) override;

  Result<std::string> AddTarget(bool enabled, const std::string& name, const std::string& options) override;
  void DelTarget(const std::string& tgt_id) override;
  Result<std::string> GetTarget(const std::string& tgt_id) override;
  Result<std::vector<std::string>> ListTargets() override;

  // The record check and hand-off of one line (without its line end). Public for tests and benchmarks;
  // call it for one session from one task at a time.
  void ProcessData(const SessionPtr& s, std::string_view line, std::stop_token stop = {});

  // The bound listening address ("127.0.0.1:9000"), empty when not listening.
  std::string ListenAddress() const;
  // The live sessions (tests).
  std::vector<SessionPtr> Sessions() const;

 protected:
  std::shared_ptr<CollectorBase> NewSame() const override {
    CollectorDeps deps{.publisher = output_};
    deps.limits.tcpcsv_per_address = per_address_;
    return std::make_shared<TCPCSV>(deps, clock_, period_, stop_pause_);
  }
  void ResetController() override;
  base::Status StartController() override;
  base::Status StopController() override;
  void BindController(platform::json::Binder& b) override;
  void WriteController(platform::json::Writer& w) const override;

 private:
  struct LineQueue;

  base::Status startListener();
  void stopListener();
  void onAccept(std::shared_ptr<platform::net::Conn> conn);
  SessionPtr newSession(bool enabled, const std::string& name, const ControllerConfig& o, Result<void>* err);
  void closeConnection(const SessionPtr& s);
  bool makeRoom(const std::string& host);
  void managerMain(std::stop_token stop);
  void workerMain(std::stop_token stop, std::shared_ptr<LineQueue> q);
  void sendData(const SessionPtr& s, msg::MsgPtr m, std::string_view raw, std::stop_token stop);
  static std::string label(const Session& s);
  static void writeSession(platform::json::Writer& w, const Session& s);

  const std::shared_ptr<processor::Publisher> output_;
  const size_t per_address_;
  platform::chan::Clock& clock_;
  const base::Duration period_;
  const base::Duration stop_pause_;

  // Guarded by mu_.
  std::string ctrl_id_;
  int ctrl_type_ = 0;
  ControllerConfig opts_;
  std::shared_ptr<const dcutils::Decoder> decoder_;  // also read by accepts: see decoder()
  tcpsession::Listening listening_;
  platform::chan::Task manager_;
  platform::chan::Task worker_;
  std::shared_ptr<LineQueue> queue_;  // also read by accepts, under queue_mu_
  mutable std::mutex queue_mu_;
  std::atomic<bool> running_{false};
  uint64_t accepts_ = 0;  // accepts so far; on the accepting I/O thread (one at a time)

  // What accepts read without the object's lock.
  mutable std::mutex accept_mu_;
  ControllerConfig accept_opts_;
  std::shared_ptr<const dcutils::Decoder> accept_decoder_;
  std::string accept_dc_name_;

  tcpsession::Table<Session> sessions_;
};

// The maker of type 6 for NewCollector.
CollectorPtr New(const CollectorDeps& deps);

// The description of its type for the server's type list (typelist.h).
TypeDescription Description();

}  // namespace vaxo::datacollectors::tcpcsv
