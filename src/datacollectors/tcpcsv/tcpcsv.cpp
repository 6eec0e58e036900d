// The TCP CSV collector object and its controller: configuration, listener, sessions, connection manager.
#include "datacollectors/tcpcsv/tcpcsv.h"

#include <condition_variable>
#include <cstdio>
#include <deque>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/ids/ids.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "platform/text/escape.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::tcpcsv {

namespace json = platform::json;
namespace chan = platform::chan;
namespace net = platform::net;
namespace text = platform::text;
using dcutils::Field;

namespace {

constexpr std::string_view kErrNotFound = "session not found";
using tcpsession::kClosedConn;
using tcpsession::kErrCertKey;
constexpr std::string_view kErrInvalidTarget = "Invalid target configuration provided";
constexpr std::string_view kErrAddTarget = "Adding target failed";
// A soft limit: Push adds its whole batch before testing it. With 250 items waiting, a batch of 20
// makes 270 and pauses the sender, but no line is lost.
constexpr size_t kQueueCap = 256;

// The field list of this collector keeps repeated names as they are.
class KeptDecoder final : public dcutils::Decoder {
 public:
  Result<std::vector<Field>> GetFields() const override {
    // An empty list is an error, so ProcessData reports a missing format instead of comparing
    // lines with zero columns.
    if (fields_.empty()) return base::Fail(std::string(dcutils::kErrFieldsNotSet));
    return fields_;
  }
  base::Status SetFields(std::vector<Field>& fields) override {
    fields_ = fields;
    return base::Ok();
  }

 private:
  std::vector<Field> fields_;
};

void bindOptions(json::Binder& o, ControllerConfig& x) {
  tcpsession::BindEndpoint(o, x);
  o.Field("copyBufSize", &x.CopyBufSize)
      .Field("specString", &x.SpecString)
      .Field("decoderType", &x.DecoderType);
}

void writeOptions(json::Writer& w, const ControllerConfig& x) {
  w.BeginObject();
  tcpsession::WriteEndpoint(w, x);
  w.Member("copyBufSize", x.CopyBufSize)
      .Member("specString", x.SpecString)
      .Member("decoderType", x.DecoderType)
      .EndObject();
}

// The field list of a spec string in this collector's form: no hyphen items, four types, every name
// checked.
Result<std::vector<Field>> specFields(std::string_view spec) {
  std::string_view trimmed = text::TrimSpace(spec);
  if (trimmed.empty()) return base::Fail(std::string(dcutils::kErrDecoderFormatNotSet));
  // Hyphen items are refused on the split text, before the spec is parsed.
  for (std::string_view item : dcutils::SplitRecord(trimmed)) {
    if (item == "-") return base::Fail(std::string(dcutils::kErrInvalidDecoderFormat));
  }
  auto fields = dcutils::ReadFieldList(dcutils::parseSpecString(trimmed));
  if (!fields) return base::Fail(std::string(dcutils::kErrInvalidDecoderFormat));
  for (const Field& f : *fields) {
    // A name of exactly kMaxFieldName characters still passes.
    if (f.Name.size() > dcutils::kMaxFieldName) return base::Fail(std::string(dcutils::kErrNameTooLong));
    if (f.Type != "number" && f.Type != "bool" && f.Type != "timestamp" && f.Type != "string") {
      return base::Fail(std::string(dcutils::kErrInvalidDecoderFormat));
    }
  }
  return fields;
}

}  // namespace

// Lines waiting for the worker. Sessions that filled it wait here until it drains to half.
struct TCPCSV::LineQueue {
  struct Item {
    SessionPtr session;
    std::string line;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Item> items;
  // Weak, so that waiting here does not keep a removed session alive; the worker skips those that
  // are gone.
  std::vector<std::weak_ptr<Session>> paused;
  bool stopped = false;

  // Adds the lines; false when the sender should pause (it is then resumed by the worker).
  bool Push(const SessionPtr& s, std::vector<std::string>& lines) {
    std::lock_guard lock(mu);
    // After a stop the lines are discarded, and true is returned because no worker is left to
    // resume a paused reader.
    if (stopped) return true;
    for (auto& l : lines) items.push_back({s, std::move(l)});
    cv.notify_one();
    if (items.size() < kQueueCap) return true;
    // Registered under the same lock as the added lines, while at least 256 items wait. The worker
    // therefore still has to pass the half mark on its way down and will find this session there.
    paused.push_back(s);
    return false;
  }
};

TCPCSV::~TCPCSV() {
  manager_.RequestStop();
  worker_.RequestStop();
  // The queue is null when the collector was never started or StopController has already moved it
  // out.
  if (queue_) {
    std::lock_guard lock(queue_->mu);
    queue_->stopped = true;
    queue_->cv.notify_all();
  }
  manager_ = chan::Task();  // joined here, while the members they use still exist
  worker_ = chan::Task();
  listening_.listener.reset();
  // Only those still open: a stop has closed the rest already, and the I/O context they were on may be
  // gone by now (the collectors outlive the server's runtime at exit).
  for (const auto& s : Sessions()) closeConnection(s);
}

void TCPCSV::ResetController() {
  ctrl_id_ = platform::ids::NewString();
  ctrl_type_ = type_;
  opts_ = ControllerConfig{};
  decoder_.reset();
  // The accept copies are cleared with the originals, so a later accept does not pick up the
  // decoder or name of the previous configuration.
  std::lock_guard lock(accept_mu_);
  accept_opts_ = opts_;
  accept_decoder_.reset();
  accept_dc_name_.clear();
}

void TCPCSV::BindController(json::Binder& c) {
  c.Field("id", &ctrl_id_).Field("type", &ctrl_type_).Field("dcName", &dc_name_).Field("status", &ctrl_status_);
  c.Object("options", [&](json::Binder& o) { bindOptions(o, opts_); });
}

void TCPCSV::writeSession(json::Writer& w, const Session& s) {
  w.BeginObject()
      .Member("id", s.id)
      .Member("devid", s.DevID())
      .Member("name", s.name)
      .Member("isStatic", s.isStatic)
      .Member("addr", s.addr)
      .Member("port", s.port)
      .Member("dcName", s.dcName)
      .Member("state", static_cast<int64_t>(s.state.load()))
      .Member("isEnabled", s.isEnabled)
      .Key("timeouts");
  tcpsession::WriteTimeouts(w, s.timeouts);
  // The tls and isPersistent members are constants in this output and are not read from the
  // session.
  w.Member("tls", false).Key("tlsConfig");
  tcpsession::WriteTLSConfig(w, s.tlsConfig);
  w.Member("copyBufSize", s.copyBufSize).Member("isPersistent", false).EndObject();
}

void TCPCSV::WriteController(json::Writer& w) const {
  w.BeginObject()
      .Member("id", ctrl_id_)
      .Member("type", ctrl_type_)
      .Member("dcName", dc_name_)
      .Member("status", ctrl_status_)
      .Key("options");
  writeOptions(w, opts_);
  w.Key("sessions").BeginObject();
  for (const auto& s : Sessions()) {
    w.Key(s->id);
    writeSession(w, *s);
  }
  w.EndObject();
  w.EndObject();
}

base::Status TCPCSV::UpdateConfig(const std::string&, const std::string& body) {
  std::unique_lock lock(mu_);
  auto bound = json::Bind(body, [&](json::Binder& b) {
    b.Field("id", &id_).Field("name", &name_).Field("isEnabled", &is_enabled_).Field("type", &type_);
    b.Object("controller", [&](json::Binder& c) { BindController(c); });
  });
  // Copies what onAccept and newSession need under accept_mu_, so that accepts do not have to take
  // mu_. Each way out of UpdateConfig calls it, failures included, which keeps the copies equal to
  // the members.
  auto publish = [&] {
    std::lock_guard al(accept_mu_);
    accept_opts_ = opts_;
    accept_decoder_ = decoder_;
    accept_dc_name_ = dc_name_;
  };
  if (!bound) {
    rlog::Trace(7, "tcpcsv.UpdateConfig", "Error in reading configuration: {}", bound.error().Text());
    publish();
    return std::unexpected(ErrInvalidConfig);
  }
  // For other decoder types decoder_ stays as it was. After a reset that is null, and ProcessData
  // then reports each line as having no format.
  if (opts_.DecoderType == 2) {
    auto fields = specFields(opts_.SpecString);
    if (!fields) {
      publish();
      return std::unexpected(fields.error());
    }
    // A new object replaces the old one instead of being edited in place. Sessions hold the
    // decoder they were accepted with, so a changed field list applies to connections accepted
    // from now on.
    auto d = std::make_shared<KeptDecoder>();
    (void)d->SetFields(*fields);
    decoder_ = std::move(d);
  }
  publish();
  return base::Ok();
}

// ---- Sessions ----

SessionPtr TCPCSV::newSession(bool enabled, const std::string& name, const ControllerConfig& o, Result<void>* err) {
  // Serves both AddTarget and onAccept. The record starts out static and without a connection, and
  // onAccept changes both; a null result comes with the reason in err.
  ControllerConfig own;
  {
    std::lock_guard lock(accept_mu_);
    own = accept_opts_;
  }
  auto s = std::make_shared<Session>();
  s->id = platform::ids::NewString();
  // The address serves as device id until a TARGETID column supplies another.
  s->SetDevID(o.Addr);
  s->name = name;
  s->isStatic = true;
  s->addr = o.Addr;
  s->port = o.Port;
  s->isEnabled = enabled;
  s->timeouts = {o.ReadTimeout, o.WriteTimeout, 0};
  s->copyBufSize = o.CopyBufSize;
  if (o.TLS) {
    // Certificate and key come from the controller's published options, not from those passed in;
    // if either is empty, no session is made.
    if (own.Cert.empty() || own.Key.empty()) {
      rlog::Error("tcpcsv.AddSession", "{}", kErrCertKey);
      *err = base::Fail(std::string(kErrCertKey));
      return nullptr;
    }
    s->tlsConfig = {own.Cert, own.Key, own.Insecure};
  }
  *err = base::Ok();
  return s;
}

std::vector<SessionPtr> TCPCSV::Sessions() const { return sessions_.Snapshot(); }

void TCPCSV::closeConnection(const SessionPtr& s) {
  int one = 1;
  // The exchange from 1 to 3 lets one caller through, so repeated or concurrent closes are
  // harmless and a session in another state is left alone. The reader's closed callback makes the
  // same exchange and then finds 3.
  if (!s->state.compare_exchange_strong(one, 3)) return;
  if (auto c = s->Conn()) c->Close();
}

Result<std::string> TCPCSV::AddTarget(bool enabled, const std::string& name, const std::string& options) {
  ControllerConfig o;
  if (!json::Bind(options, [&](json::Binder& b) { bindOptions(b, o); })) {
    return base::Fail(std::string(kErrInvalidTarget));
  }
  Result<void> err;
  auto s = newSession(enabled, name, o, &err);
  // AddTarget opens no connection; it only stores the record. The detailed reason stays in the
  // log, and the caller gets the general text.
  if (!s) return base::Fail(std::string(kErrAddTarget));
  sessions_.Put(s);
  return s->id;
}

void TCPCSV::DelTarget(const std::string& tgt_id) {
  SessionPtr s = sessions_.Take(tgt_id);
  if (!s) return;
  // The connection goes with its record, and its reader with it.
  closeConnection(s);
}

Result<std::string> TCPCSV::GetTarget(const std::string& tgt_id) {
  return tcpsession::GetTarget(sessions_, tgt_id, writeSession);
}

Result<std::vector<std::string>> TCPCSV::ListTargets() { return tcpsession::ListTargets(sessions_, writeSession); }

// ---- Listener and accepts ----

std::string TCPCSV::ListenAddress() const {
  std::shared_lock lock(mu_);
  return listening_.addr;
}

base::Status TCPCSV::startListener() {
  // Copied for the error callback, which may run after UpdateConfig has changed opts_.
  const std::string addr = opts_.Addr, port = opts_.Port;
  auto st = listening_.Listen(
      opts_, tcpsession::AcceptTo(weak_from_this(), &TCPCSV::onAccept),
      [addr, port](const std::string& why) {
        // A text containing kClosedConn marks the listener's ordinary end and is not logged as an
        // error.
        if (why.find(kClosedConn) == std::string::npos) {
          rlog::Error("tcpcsv.handleConnection", "Error in accepting connections on {}:{}", addr, port);
        }
      },
      [](const std::string& why) { rlog::Trace(7, "tcpcsv.handleConnection", "Connection rejected: {}", why); });
  if (!st) return st;
  std::printf("Starting tcp server on address %s\n", listening_.addr.c_str());
  std::fflush(stdout);
  return base::Ok();
}

void TCPCSV::onAccept(std::shared_ptr<net::Conn> conn) {
  ControllerConfig o;
  std::shared_ptr<const dcutils::Decoder> decoder;
  std::string dc_name;
  std::shared_ptr<LineQueue> q;
  {
    std::lock_guard lock(accept_mu_);
    o = accept_opts_;
    decoder = accept_decoder_;
    dc_name = accept_dc_name_;
  }
  {
    std::lock_guard lock(queue_mu_);
    q = queue_;
  }
  // An accept can arrive while the collector is stopping; with no queue to feed, the connection is
  // closed at once.
  if (!running_ || !q) {
    conn->Close();
    return;
  }
  // Keep-alive is set 10 seconds beyond the read timeout: a ReadTimeout of 30 gives 40 seconds,
  // and 0 gives 10.
  const base::Duration rt = base::Duration::Seconds(o.ReadTimeout);
  (void)conn->SetKeepAlive(true, rt + base::Duration::Seconds(10));
  // The session gets the controller's options with the peer's own host and port put in. makeRoom
  // later counts connections per host by this stored address.
  ControllerConfig so = o;
  so.Addr = conn->RemoteHost();
  so.Port = conn->RemotePort();
  Result<void> err;
  SessionPtr s = newSession(true, "", so, &err);
  if (!s) {
    rlog::Trace(7, "tcpcsv.handleConnection", "Error in adding session, {}", err.error().Text());
    conn->Close();
    return;
  }
  s->isStatic = false;
  s->SetConn(conn);
  // The state has to be 1 before the session enters the table, because a manager pass erases
  // listed sessions in any other state.
  s->state = 1;
  s->dcName = dc_name;
  s->decoder = decoder;
  s->debug = GetDebugStatus();
  s->last_active = clock_.Steady().ns;
  s->accepted = ++accepts_;
  // Asked before Put, so the newcomer is neither counted as open nor picked as the one to close.
  if (!makeRoom(so.Addr)) {
    conn->Close();
    return;
  }
  sessions_.Put(s);
  net::Conn::Reader r;
  // The session holds the connection and the connection gets these callbacks, so a strong pointer
  // here would form a cycle. The queue is captured strongly: a push after StopController has let
  // go of it still finds a valid, stopped queue.
  std::weak_ptr<Session> ws = s;
  r.data = [ws, q, clock = &clock_](std::string_view data) {
    auto s = ws.lock();
    if (!s) return false;
    std::vector<std::string> lines;
    // The unfinished end of a line waits in pending between reads. Complete lines are copied into
    // strings, as the views passed in do not last until the worker runs.
    bool discarded = LineSplitter::Feed(s->pending, data, [&](std::string_view l) { lines.emplace_back(l); });
    if (discarded) {
      rlog::Error("tcpcsv.MaxRecordSize", "Maximum bytes received without delimeter, discarding the buffer");
    }
    // Bytes without a complete line update neither last_active nor delivered, so a peer that sends
    // only fragments stays among the first that makeRoom closes.
    if (lines.empty()) return true;
    s->last_active.store(clock->Steady().ns, std::memory_order_relaxed);
    s->delivered.store(true, std::memory_order_relaxed);
    // False pauses reading until workerMain resumes the connection.
    return q->Push(s, lines);
  };
  r.deadline = [ws] {
    auto s = ws.lock();
    if (s && LineSplitter::Deadline(s->pending)) {
      rlog::Error("tcpcsv.MaxRecordSize", "Maximum bytes received without delimeter, discarding the buffer");
    }
  };
  r.closed = [ws](const std::string& why) {
    auto s = ws.lock();
    if (!s) return;
    rlog::Trace(7, "tcpcsv.Read", "Connection {} ended: {}", s->id, why.empty() ? "EOF" : why);
    // The record stays listed until the next manager pass, so its buffer is given up now; clear
    // alone would keep the capacity.
    s->pending.clear();
    s->pending.shrink_to_fit();
    int one = 1;
    s->state.compare_exchange_strong(one, 3);
  };
  // A ReadTimeout of zero or less is passed on as a zero duration.
  conn->StartReading(std::move(r), kReadBuffer, o.ReadTimeout > 0 ? rt : base::Duration{});
}

// Whether one more connection from `host` may be taken: below the address's bound, and below the
// collector's, or after closing the connection that has waited longest without a complete line, else the
// one whose latest line is oldest when that is old enough. Accepts run on one I/O thread at a time.
bool TCPCSV::makeRoom(const std::string& host) {
  size_t open = 0, from_host = 0;
  SessionPtr lineless, quietest;
  // Orders by latest line, and by accept number when the times are equal; any session is older
  // than none.
  auto older = [](const SessionPtr& a, const SessionPtr& b) {
    if (!b) return true;
    const int64_t ta = a->last_active.load(std::memory_order_relaxed), tb = b->last_active.load(std::memory_order_relaxed);
    return ta < tb || (ta == tb && a->accepted < b->accepted);
  };
  for (const auto& s : Sessions()) {
    if (s->state.load() != 1 || s->Conn() == nullptr) continue;
    ++open;
    if (s->addr == host) ++from_host;
    if (!s->delivered.load(std::memory_order_relaxed)) {
      if (!lineless || s->accepted < lineless->accepted) lineless = s;
    } else if (older(s, quietest)) {
      quietest = s;
    }
  }
  // The address bound is tested first and applies even when the collector has room. No session is
  // closed to get around it.
  if (from_host >= per_address_) {
    rlog::Trace(7, "tcpcsv.handleConnection", "Connection from {} refused: {} are open from that address", host,
                from_host);
    return false;
  }
  if (open < kMaxSessions) return true;
  SessionPtr gone = lineless;
  // With no lineless session, each open one has delivered a line, so quietest is set. If even its
  // latest line is younger than kEvictAfter, the newcomer is refused rather than an active peer
  // cut off.
  if (!gone) {
    if (clock_.Steady().ns - quietest->last_active.load(std::memory_order_relaxed) < kEvictAfter.ns) {
      rlog::Trace(7, "tcpcsv.handleConnection", "Connection from {} refused: {} sessions open", host, kMaxSessions);
      return false;
    }
    gone = quietest;
  }
  rlog::Trace(7, "tcpcsv.handleConnection", "Closing session {}, the quietest, to take a new connection", gone->id);
  // The closed session is in state 3 at once and no longer counts as open, though its record
  // remains until the manager erases it.
  closeConnection(gone);
  return true;
}

void TCPCSV::stopListener() {
  // The listener closes first, to keep new connections from arriving while the open ones are being
  // closed.
  listening_.Close();
  for (const auto& s : Sessions()) closeConnection(s);
}

// ---- Start, stop, manager, worker ----

base::Status TCPCSV::StartController() {
  if (!ctrl_status_) return base::Fail("controller is disabled");
  if (running_) return base::Ok();
  // Workers of an earlier start have ended (Stop joins them).
  auto q = std::make_shared<LineQueue>();
  {
    std::lock_guard lock(queue_mu_);
    queue_ = q;
  }
  // Set before listening, because a peer may connect immediately and onAccept turns connections
  // away while this is false. Lines that arrive before the worker exists wait in the queue.
  running_ = true;
  if (auto st = startListener(); !st) {
    running_ = false;
    // A failed listen also clears the status, so another start is refused as disabled until the
    // status is set again.
    ctrl_status_ = false;
    return st;
  }
  ctrl_status_ = true;
  worker_ = chan::Task::Start("tcpcsv-worker", [this, q](std::stop_token stop) { workerMain(stop, q); });
  manager_ = chan::Task::Start("tcpcsv-manager", [this](std::stop_token stop) { managerMain(stop); });
  is_new_ = false;
  return base::Ok();
}

base::Status TCPCSV::StopController() {
  if (!running_) return base::Ok();
  (void)clock_.SleepFor(stop_pause_);
  // Until this point the collector has kept accepting and processing; the pause above delays the
  // closing by stop_pause_.
  stopListener();
  running_ = false;
  manager_.RequestStop();
  worker_.RequestStop();
  std::shared_ptr<LineQueue> q;
  {
    std::lock_guard lock(queue_mu_);
    // Moved out under the lock, so an accept still under way finds no queue and closes its
    // connection.
    q = std::move(queue_);
  }
  if (q) {
    std::lock_guard lock(q->mu);
    q->stopped = true;
    // Lines still waiting are dropped, not processed.
    q->items.clear();
    q->cv.notify_all();
  }
  // The joins come after the queue lock is released, because the worker needs that lock to wake up
  // and return.
  manager_ = chan::Task();
  worker_ = chan::Task();
  // The records stay (closed) until the next start; their connections go now, while the I/O context
  // they were made on still runs.
  for (const auto& s : Sessions()) s->SetConn(nullptr);
  return base::Ok();
}

void TCPCSV::managerMain(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::vector<std::string> gone;
    for (const auto& s : Sessions()) {
      if (s->state.load() != 1) gone.push_back(s->id);
    }
    // The state is read again at the moment of erasing, so being on the list is not enough to lose
    // a session. Closed records remain visible until this pass, which comes round once per
    // period_.
    if (!gone.empty()) sessions_.EraseIf(gone, [](const Session& x) { return x.state.load() != 1; });
    if (!clock_.SleepFor(period_, stop)) return;
  }
}

void TCPCSV::workerMain(std::stop_token stop, std::shared_ptr<LineQueue> q) {
  // Taking the lock before notifying keeps the wake-up from falling between the worker's test of
  // its condition and its going to sleep, where it would be missed.
  std::stop_callback wake(stop, [q] {
    std::lock_guard lock(q->mu);
    q->cv.notify_all();
  });
  while (true) {
    LineQueue::Item item;
    std::vector<std::weak_ptr<Session>> resume;
    {
      std::unique_lock lock(q->mu);
      q->cv.wait(lock, [&] { return stop.stop_requested() || q->stopped || !q->items.empty(); });
      // Stopping takes precedence over waiting lines.
      if (stop.stop_requested() || q->stopped) return;
      item = std::move(q->items.front());
      q->items.pop_front();
      // Readers resume at 128 items or fewer, not just below 256, so they do not flip between
      // paused and running with each line. The swap empties the list, and a session that fills the
      // queue again registers anew.
      if (!q->paused.empty() && q->items.size() <= kQueueCap / 2) resume.swap(q->paused);
    }
    // Done without the queue lock, since a resumed reader may call Push, which takes it.
    for (auto& w : resume) {
      if (auto s = w.lock()) {
        if (auto c = s->Conn()) c->Resume();
      }
    }
    // Also outside the lock, so readers can add lines meanwhile. The item holds its session
    // strongly, which keeps it valid even if the manager has erased the record.
    ProcessData(item.session, item.line, stop);
  }
}

CollectorPtr New(const CollectorDeps& deps) { return std::make_shared<TCPCSV>(deps); }

}  // namespace vaxo::datacollectors::tcpcsv
