// Sessions of the TCP collectors: opening, reading, writing, closing, the listener and the manager.
#include <fmt/format.h>

#include "datacollectors/dcinspect/dcinspect.h"
#include "datacollectors/processor/processor.h"
#include "datacollectors/tcp/internal.h"
#include "datainspector/inspector.h"
#include "platform/ids/ids.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::tcp {

namespace net = platform::net;
namespace chan = platform::chan;

namespace {

using tcpsession::kClosedConn;
using tcpsession::kErrCertKey;

// Builds the name shown for a capture: an accepted session with id 7 and no connection gives
// "listen sid=7". The caller passes the connection it copied under the session's lock.
std::string label(const Session& s, const std::shared_ptr<net::Conn>& conn) {
  std::string out = s.isStatic ? "dial" : "listen";
  out += " sid=" + s.id;
  if (conn) out += " <- " + conn->RemoteAddress();
  return out;
}

}  // namespace

// The tasks are swapped out first and joined without tasks_mu_, since a running job may itself
// call spawn and need that lock. A job must not call this, as it would wait for itself.
void DataCollector::joinJobs() {
  std::vector<chan::Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

void DataCollector::spawn(std::function<void()> fn) {
  std::lock_guard lock(tasks_mu_);
  std::erase_if(tasks_, [](const chan::Task& t) { return t.Finished(); });
  // Tested under tasks_mu_: if closing_ is set before joinJobs swaps the list, no job can slip in
  // after the swap. The function is then dropped without running.
  if (closing_) return;
  tasks_.push_back(chan::Task::Start("tcp-job", [fn = std::move(fn)](std::stop_token) { fn(); }));
}

// The TLS fields and time-outs of a target (AddSession steps 3 and 4, UpdateSession).
base::Status DataCollector::applyTarget(Session& s, const ControllerConfig& o) {
  // The certificate and key come from the collector's live options, not from the target's, and a
  // missing one rejects the target.
  if (o.TLS) {
    ControllerConfig own;
    {
      std::lock_guard lock(live_mu_);
      own = live_opts_;
    }
    if (own.Cert.empty() || own.Key.empty()) {
      rlog::Error("tcp.AddSession", "{}", kErrCertKey);
      return base::Fail(std::string(kErrCertKey));
    }
    s.tlsConfig = {own.Cert, own.Key, own.Insecure};
  }
  // Dialled sessions stay plain TCP.
  s.tls = false;
  s.timeouts.ReadTimeout = o.ReadTimeout;
  // The target's ConnTimeout serves as the write deadline in takeCommand. openConnection dials
  // with the session's own ConnTimeout, which is zero here.
  s.timeouts.WriteTimeout = o.ConnTimeout;
  s.timeouts.ConnTimeout = 0;
  return base::Ok();
}

Result<SessionPtr> DataCollector::newSession(bool enabled, const std::string& name, const ControllerConfig& o,
                                             bool accepting) {
  // An early exit that saves building a session. PutIfRoom below decides, because other threads
  // may fill the table in between.
  if (sessions_.Size() >= kMaxSessions) {
    rlog::Error("tcp.AddSession", "Maximum session reached for datacollector, cannot accept connections");
    return base::Fail("Maximum number of targets already exists");
  }
  auto s = std::make_shared<Session>();
  s->id = platform::ids::NewString();
  s->isEnabled = enabled;
  s->name = name;
  // Every session starts out as a dialled one; onAccept changes this for accepted connections.
  s->isStatic = true;
  s->maxRetries = o.MaxRetries;
  s->isPersistent = o.IsPersistent;
  s->addr = o.Addr;
  s->port = o.Port;
  s->copyBufSize = o.CopyBufSize;
  // Must be set before the session enters the table, or a manager pass in between could remove it.
  s->accepting = accepting;
  {
    std::lock_guard lock(live_mu_);
    s->cmdTimeout = live_cmd_timeout_;
  }
  if (auto st = applyTarget(*s, o); !st) return std::unexpected(st.error());
  if (!sessions_.PutIfRoom(s, kMaxSessions)) {
    rlog::Error("tcp.AddSession", "Maximum session reached for datacollector, cannot accept connections");
    return base::Fail("Maximum number of targets already exists");
  }
  return s;
}

base::Status DataCollector::openConnection(const SessionPtr& s) {
  std::string host, port;
  int64_t conn_timeout = 0;
  bool persistent = false;
  {
    std::lock_guard lock(s->mu);
    host = s->addr;
    port = s->port;
    conn_timeout = s->timeouts.ConnTimeout;
    persistent = s->isPersistent;
  }
  // Dialled without holding the session's lock, so other users of the session are not held up
  // while the connection is made.
  auto conn = net::Dial(net::SharedPool(), host, port, base::Duration::Seconds(conn_timeout));
  if (!conn) return std::unexpected(conn.error());
  const std::string where = net::JoinHostPort(host, port);
  if (!(*conn)->SetKeepAlive(persistent, persistent ? base::Duration::Seconds(30) : base::Duration{})) {
    rlog::Warning("tcp.OpenConnection", "Failed to set keep alive for TCP Connection {}", where);
  }
  uint64_t gen = 0;
  {
    std::lock_guard lock(s->mu);
    // Closing the old connection and raising gen happen under one lock, so late callbacks of the
    // old connection fail their gen test and leave the new one alone.
    if (s->conn) s->conn->Close();
    s->conn = *conn;
    gen = ++s->gen;
  }
  s->first = true;
  s->access = clock_.Now().UnixSec();
  // State 1 is what lets queueCommand accept commands. It is set, with first and access, before
  // reading starts, so the first data callback finds them ready.
  s->state = 1;
  startReading(s, gen);
  return base::Ok();
}

void DataCollector::startReading(const SessionPtr& s, uint64_t gen) {
  std::shared_ptr<net::Conn> conn;
  size_t buf = 1024;
  int64_t wait = 5;
  {
    std::lock_guard lock(s->mu);
    conn = s->conn;
    if (s->copyBufSize <= 0) s->copyBufSize = 1024;
    // A size of 0 becomes 1024 and is stored that way; a size above kMaxCopyBuf is capped for this
    // reader only.
    buf = static_cast<size_t>(std::min(s->copyBufSize, kMaxCopyBuf));
    // The read deadline in seconds: a cmdTimeout of 20 gives 20, while zero or less leaves 5.
    if (s->cmdTimeout > 0) wait = s->cmdTimeout;
  }
  // The session may have been closed since gen was taken.
  if (!conn) return;
  std::weak_ptr<DataCollector> weak = weak_from_this();
  std::weak_ptr<Session> ws = s;
  net::Conn::Reader r;
  // The callbacks hold weak references, so an open connection does not keep the collector or the
  // session alive.
  r.data = [weak, ws, gen](std::string_view bytes) {
    auto self = weak.lock();
    auto s = ws.lock();
    if (!self || !s) return false;
    self->onData(s, bytes);
    // Received data releases the next queued command, so queued commands are spread over the
    // replies instead of being written in one burst.
    self->takeCommand(s, gen);
    return true;
  };
  // A read that times out normally just moves on to the next command. The connection is closed
  // only if the last command asked for it and the session is not persistent.
  r.deadline = [weak, ws, gen] {
    auto self = weak.lock();
    auto s = ws.lock();
    if (!self || !s) return;
    bool persistent;
    {
      std::lock_guard lock(s->mu);
      if (s->gen != gen) return;
      persistent = s->isPersistent;
    }
    if (s->closeOnTimeout && !persistent) {
      rlog::Error("tcp.Read", "Error in reading from connection, closing the connection{}", "i/o timeout");
      (void)self->closeConnection(s);
      return;
    }
    self->takeCommand(s, gen);
  };
  // Handles an end that came from the peer or from an error. A replaced connection is ignored, as
  // its session has moved on.
  r.closed = [weak, ws, gen](const std::string& why) {
    auto self = weak.lock();
    auto s = ws.lock();
    if (!self || !s) return;
    {
      std::lock_guard lock(s->mu);
      if (s->gen != gen) return;
    }
    if (why.find(kClosedConn) != std::string::npos) return;  // closed by us: the closer did the rest
    rlog::Error("tcp.Read", "Error in reading from connection, closing the connection{}", why.empty() ? "EOF" : why);
    (void)self->closeConnection(s);
  };
  conn->StartReading(std::move(r), buf, base::Duration::Seconds(wait));
  // A command queued before the first read is written at once.
  conn->Post([weak, ws, gen] {
    auto self = weak.lock();
    auto s = ws.lock();
    if (self && s) self->takeCommand(s, gen);
  });
}

// Writes at most one command per call. The gen test comes before the receive, so a callback of an
// old connection cannot take a command meant for the new one.
void DataCollector::takeCommand(const SessionPtr& s, uint64_t gen) {
  std::shared_ptr<net::Conn> conn;
  int64_t write_timeout = 0;
  {
    std::lock_guard lock(s->mu);
    if (s->gen != gen || !s->conn) return;
    conn = s->conn;
    write_timeout = s->timeouts.WriteTimeout;
  }
  auto cmd = s->cmds->TryReceive();
  if (!cmd) return;
  {
    std::lock_guard lock(s->mu);
    // queueCommand also sets the profile, but later commands may have been queued since. Setting
    // it again here matches the coming data to the command being written.
    s->profile = (*cmd)->responseDecoderProfile;
  }
  s->closeOnTimeout = (*cmd)->closeOnReadTimeout;
  std::weak_ptr<DataCollector> weak = weak_from_this();
  // A write deadline of 0 s means no deadline.
  conn->Write((*cmd)->commandString, base::Duration::Seconds(write_timeout), [weak, s, gen](base::Status st) {
    if (st) return;
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(s->mu);
      // A failed write on a replaced connection must not close its successor.
      if (s->gen != gen) return;
    }
    rlog::Error("tcp.Read", "Error in writing to the connection{}", st.error().Text());
    (void)self->closeConnection(s);
  });
}

// Turns one chunk of received bytes into a message, shows it to the inspector and the observer,
// and publishes it. The profile of the last command goes along as DID.
void DataCollector::onData(const SessionPtr& s, std::string_view bytes) {
  const base::Time now = clock_.Now();
  s->access = now.UnixSec();
  std::string profile;
  std::shared_ptr<net::Conn> conn;
  bool is_static;
  {
    std::lock_guard lock(s->mu);
    profile = s->profile;
    conn = s->conn;
    is_static = s->isStatic;
  }
  msg::MsgPtr m = msg::GetMsg();
  m->Opcode = msg::kOpData;
  m->SrcID = is_static ? msg::kSrcTCPStatic : msg::kSrcTCPDynamic;
  m->DstID = msg::kDstCollectorResponse;
  m->SetCtx("SID", base::Value(s->id));
  // True only for the first chunk after a connection opens; the flag is cleared further down, even
  // if publishing fails.
  m->SetCtx("Offset", base::Value(s->first.load()));
  m->SetCtx(msg::kCtxLength, base::Value(static_cast<int64_t>(bytes.size())));
  m->SetCtx(msg::kCtxIsValidRespCh, base::Value(false));
  m->SetCtx("TimeStamp", base::Value(now.UnixSec()));
  m->SetCtx("DID", base::Value(profile));
  base::Bytes copy(bytes.begin(), bytes.end());
  // The message gets its value before the same bytes are moved to the inspector below; the other
  // order would leave the buffer empty.
  m->DataMap.insert_or_assign("Buffer", base::Value(copy));
  auto cap = dcinspect::Prepare(
      "tcp", label(*s, conn), "application/octet-stream",
      datainspector::IsEnabled() ? std::make_shared<const base::Bytes>(std::move(copy)) : nullptr, *m);
  {
    // The observer runs with observe_mu_ held and must see the message before it is moved into the
    // publisher.
    std::lock_guard lock(observe_mu_);
    if (observe_) observe_(*m);
  }
  // These messages carry no DeviceID: the normaliser refuses them before any queue, so this never waits
  // and may run on the I/O thread.
  auto sent = processor::PublishNormalized(publisher_.get(), std::move(m), cap.Active());
  s->first = false;
  if (!sent) {
    cap.Done(sent.error());
    rlog::Trace(4, "tcp.sendDataToRespCh", "Message dropped: {}", sent.error().Text());
    return;
  }
  // Publishing can succeed without yielding a normalised message, so the inner value is tested as
  // well.
  if (*sent) cap.SetNormalized(**sent);
  cap.Done();
}

void DataCollector::sendClosed(const SessionPtr& s) {
  msg::MsgPtr m = msg::GetMsg();
  m->Opcode = msg::kOpConnectionClosed;
  m->SrcID = s->isStatic ? msg::kSrcTCPStatic : msg::kSrcTCPDynamic;
  m->DstID = msg::kDstCollectorResponse;
  m->SetCtx("SID", base::Value(s->id));
  m->SetCtx("Type", base::Value(int64_t{2}));
  m->SetCtx("TimeStamp", base::Value(clock_.Now().UnixSec()));
  auto sent = processor::PublishNormalized(publisher_.get(), std::move(m), false);
  if (!sent) {
    rlog::Trace(4, "tcp.CloseConnection", "Message dropped: {}", sent.error().Text());
  }
}

base::Status DataCollector::closeConnection(const SessionPtr& s) {
  std::shared_ptr<net::Conn> conn;
  {
    std::lock_guard lock(s->mu);
    // Taking the connection out under the lock lets only one caller go on. Others find it null and
    // return success, so each connection is reported closed once.
    conn = std::move(s->conn);
    s->conn = nullptr;
  }
  if (!conn) return base::Ok();
  conn->Close();
  s->state = 3;
  sendClosed(s);
  return base::Ok();
}

// Differs from closeConnection in that no closed message is sent. State 3 is set even without a
// connection, which ends the manager's retries for a session in state 2.
void DataCollector::stopSession(const SessionPtr& s) {
  if (s->state.load() == 3) return;
  s->state = 3;
  std::shared_ptr<net::Conn> conn;
  {
    std::lock_guard lock(s->mu);
    conn = std::move(s->conn);
    s->conn = nullptr;
  }
  if (conn) conn->Close();
}

base::Status DataCollector::startSession(const SessionPtr& s) {
  if (s->state.load() == 1) return base::Ok();
  ControllerConfig own;
  {
    // live_mu_ is released before the session's lock is taken, so the two are not held together.
    std::lock_guard lock(live_mu_);
    own = live_opts_;
  }
  if (own.TLS) {
    if (own.Cert.empty() || own.Key.empty()) return base::Fail(std::string(kErrCertKey));
    std::lock_guard lock(s->mu);
    s->tlsConfig = {own.Cert, own.Key, own.Insecure};
  }
  if (auto st = openConnection(s); !st) {
    // State 2 hands the session to ManagePass, which retries it on its later passes.
    s->state = 2;
    rlog::Trace(5, "tcp.StartSession", "Connecting session {} failed: {}", s->id, st.error().Text());
    return st;
  }
  // Called without a session to skip, so the on-connect commands go to the other connected
  // sessions too.
  executeOnConnect();
  return base::Ok();
}

// ---- Listener ----

base::Status DataCollector::startListener() {
  if (type_ != 2) return base::Fail("Invalid type for listener");
  return listening_.Listen(opts_, tcpsession::AcceptTo(weak_from_this(), &DataCollector::onAccept), nullptr,
                           [](const std::string& why) {
                             rlog::Trace(7, "tcp.handleConnection", "Error in getting tcp connection, {}", why);
                           });
}

void DataCollector::onAccept(std::shared_ptr<net::Conn> conn) {
  // A connection that arrives while the collector is not running is closed before it gets a
  // session.
  if (!running_) {
    conn->Close();
    return;
  }
  ControllerConfig o;
  {
    std::lock_guard lock(live_mu_);
    o = live_opts_;
  }
  auto made = newSession(true, "", o, /*accepting=*/true);
  if (!made) {
    conn->Close();
    return;
  }
  SessionPtr s = *made;
  uint64_t gen = 0;
  {
    // newSession has already put the session in the table, so its fields now change under the
    // lock.
    std::lock_guard lock(s->mu);
    s->isStatic = false;
    s->isEnabled = true;
    s->tls = conn->IsTLS();
    s->conn = conn;
    gen = ++s->gen;
  }
  s->access = clock_.Now().UnixSec();
  // The new connection's first texts are the on-connect commands: they are queued for it before it is
  // open to the periodic commands. The other connections get them afterwards, as before.
  std::vector<CommandPtr> on_connect = onConnectCommands();
  size_t queued = 0;
  // TrySend does not wait, so a full queue ends the loop. With room for two and three commands,
  // queued is 2, and the third stays in on_connect for the job below.
  for (; queued < on_connect.size() && s->cmds->TrySend(CommandPtr(on_connect[queued])); ++queued) {
    postTake(s, conn, gen);
  }
  on_connect.erase(on_connect.begin(), on_connect.begin() + static_cast<std::ptrdiff_t>(queued));
  // The order matters: clearing accepting first would leave a moment in which the manager sees
  // neither flag and drops the session.
  s->state = 1;
  s->accepting = false;
  std::weak_ptr<DataCollector> weak = weak_from_this();
  // Done in a job because queueCommand may wait for room, which only comes once reading has
  // started below.
  spawn([weak, s, rest = std::move(on_connect)] {
    auto self = weak.lock();
    if (!self) return;
    for (const auto& c : rest) self->queueCommand(s, c);  // more than the queue holds
    // This session has its commands already, so it is skipped.
    self->executeOnConnect(s.get());
  });
  startReading(s, gen);
}

void DataCollector::stopListener() {
  // The listener goes first, so that new connections stop coming before the open ones are closed.
  listening_.Close();
  for (const auto& s : sessions_.Snapshot()) (void)closeConnection(s);
}

// ---- Connection manager ----

void DataCollector::ManagePass() {
  const bool server = live_type_.load() == 2;
  const int64_t now = clock_.Now().UnixSec();
  for (const auto& s : sessions_.Snapshot()) {
    int state = s->state.load();
    if (server && state != 1) {
      if (s->accepting.load()) continue;
      // The state is tested again inside the erase, because the session may have become connected
      // since the snapshot.
      sessions_.EraseIf({s->id}, [](const Session& x) { return x.state.load() != 1 && !x.accepting.load(); });
      continue;
    }
    bool is_static, persistent;
    int64_t idle_limit;
    int8_t max_retries;
    {
      std::lock_guard lock(s->mu);
      is_static = s->isStatic;
      persistent = s->isPersistent;
      idle_limit = s->cmdTimeout > 0 ? s->cmdTimeout : 5;
      max_retries = s->maxRetries;
    }
    // With cmdTimeout 0 the limit is 5: a session idle for 5 seconds stays open, and at 6 it is
    // closed. Persistent and accepted sessions are exempt.
    if (is_static && !persistent && state == 1 && now - s->access.load() > idle_limit) {
      (void)closeConnection(s);
      continue;
    }
    if (state == 2) {
      // One attempt per pass. With max_retries 3, three failed passes bring the count to 3, and
      // the fourth gives up by setting state 3.
      if (s->retries.load() < max_retries) {
        if (auto st = openConnection(s); !st) {
          s->retries = static_cast<int8_t>(s->retries.load() + 1);
        } else {
          s->retries = 0;
          s->state = 1;
        }
      } else {
        s->state = 3;
      }
    }
  }
}

void DataCollector::managerMain(std::stop_token stop) {
  while (!stop.stop_requested()) {
    ManagePass();
    // The first pass runs without delay; a false result from the sleep ends the thread without
    // another pass.
    if (!clock_.SleepFor(period_, stop)) return;
  }
}

}  // namespace vaxo::datacollectors::tcp
