// Targets: adding, changing, enabling and disabling them, and one ping of a target.

#include <cmath>
#include <random>

#include "datacollectors/processor/processor.h"
#include "monitor/pinger/internal.h"
#include "platform/chan/clock.h"
#include "platform/chan/pool.h"
#include "platform/ids/ids.h"
#include "platform/net/icmp.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/rlog.h"

namespace vaxo::monitor::pinger {

namespace net = platform::net;
using platform::base::Time;
using platform::base::Value;

namespace {

// The raw ICMP echo of platform/net behind the pinger's interface.
class RawEcho final : public Echoer {
 public:
  explicit RawEcho(net::IPv4 addr) : echo_(addr) {}
  platform::base::Status Run(const std::function<void(Duration)>& on_reply) override {
    return echo_.Run(on_reply, Duration::Seconds(1));
  }

 private:
  net::Echo echo_;
};

// Held just long enough to copy or replace a value; the factory and the delay are called after it
// is released.
std::mutex slots_mu;
Deps uses;                                    // under slots_mu
EchoFactory echo_factory;                     // under slots_mu
std::function<Duration()> start_delay;        // under slots_mu

// Pings outside a cycle: a few threads, started when needed, on a pool made at the first ping. StopPings
// cuts the pings' waits short, drops the queued ones and joins the threads; the next ping makes a new pool.
struct Pings {
  std::mutex mu;
  // Shared, so a caller that fetched the pool can go on using it while StopPings takes it out of
  // here.
  std::shared_ptr<platform::chan::WorkerPool> pool;
  std::stop_source stop;  // requested by StopPings, then made anew
};
Pings& pings() {
  static Pings p;
  return p;
}

// With make false the caller can look at the pool without creating one; the result is then null if
// no ping has started it.
std::shared_ptr<platform::chan::WorkerPool> Pool(bool make) {
  Pings& p = pings();
  std::lock_guard lock(p.mu);
  if (!p.pool && make) {
    p.pool = std::make_shared<platform::chan::WorkerPool>(
        platform::chan::WorkerPool::Options{.name = "pinger", .threads = 4, .max_queued = 256, .lazy = true});
  }
  return p.pool;
}

Duration StartDelay() {
  std::function<Duration()> fn;
  {
    std::lock_guard lock(slots_mu);
    fn = start_delay;
  }
  if (fn) return fn();
  // The generator is shared by the ping threads and is not safe for concurrent use, so it has a
  // lock of its own.
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  // Both bounds are included: the delay is one or two whole seconds.
  return Duration::Seconds(std::uniform_int_distribution<int>(1, 2)(gen));
}

constexpr std::string_view kTimestampLayout = "2006-01-02T15:04:05-0700";

}  // namespace

// ---- What the pings use and the test hooks -------------------------------------------------------------

void Open(Deps deps) {
  std::lock_guard lock(slots_mu);
  uses = std::move(deps);
}

void SetEchoFactory(EchoFactory factory) {
  std::lock_guard lock(slots_mu);
  echo_factory = std::move(factory);
}

void SetStartDelay(std::function<Duration()> delay) {
  std::lock_guard lock(slots_mu);
  start_delay = std::move(delay);
}

// Counts pings started through StartPing; those of a cycle run in the pool that ExecuteCommand
// makes for itself.
size_t PendingPings() {
  auto pool = Pool(false);
  return pool ? pool->Queued() + pool->Running() : 0;
}

// The pool is taken out and the stop requested under one lock, but the join happens after its
// release: a ping that is just starting calls ProcessStop, which needs the same lock, and would
// otherwise never finish.
void StopPings() {
  std::shared_ptr<platform::chan::WorkerPool> pool;
  {
    Pings& p = pings();
    std::lock_guard lock(p.mu);
    pool = std::move(p.pool);
    p.stop.request_stop();
    // Tokens already handed out stay tied to the old source and remain stopped; pings begun from
    // now on get a token that is not.
    p.stop = std::stop_source();
  }
  if (!pool) return;
  pool->Close(/*drop_queued=*/true);
  pool->Join();
}

namespace internal {

// Returns a shared pointer, so the publisher outlives a concurrent Open for as long as the caller
// holds it.
std::shared_ptr<datacollectors::processor::Publisher> Publishing() {
  std::lock_guard lock(slots_mu);
  return uses.publisher;
}

std::shared_ptr<MsgChan> NotificationQueue() {
  std::lock_guard lock(slots_mu);
  return uses.notifications;
}

// Resolves before choosing the factory, so test echoes also receive an address and not a name. The
// caller gets the fixed kErrResolve text; the resolver's own message goes to the log.
Result<std::shared_ptr<Echoer>> MakeEcho(const std::string& addr) {
  auto ip = net::ResolveIPv4(addr);
  if (!ip) {
    rlog::Trace(6, "pinger.newPinger", "Resolving {} failed: {}", addr, ip.error().Text());
    return platform::base::Fail(std::string(kErrResolve));
  }
  EchoFactory factory;
  {
    std::lock_guard lock(slots_mu);
    factory = echo_factory;
  }
  if (factory) return factory(*ip);
  return std::make_shared<RawEcho>(*ip);
}

bool PrivilegeTest() {
  auto echo = MakeEcho("localhost");
  if (!echo) return false;
  // Replies are ignored: being able to run the echo is what counts, not whether localhost answers.
  auto st = (*echo)->Run([](Duration) {});
  if (!st) rlog::Trace(5, "pinger.isPrivileged", "ICMP echo is not permitted: {}", st.error().Text());
  return st.has_value();
}

std::stop_token ProcessStop() {
  Pings& p = pings();
  std::lock_guard lock(p.mu);
  return p.stop.get_token();
}

void StartPing(const std::shared_ptr<Session>& s) {
  // The job holds its own reference to the target, so a target deleted while queued stays valid
  // until its ping ends. A full queue drops the ping instead of making the caller wait.
  if (!Pool(true)->TrySubmit([s] { pingWorker(s); })) {
    rlog::Trace(4, "pinger.startPing", "Too many pings waiting, skipping {}", s->Snapshot().Addr);
  }
}

// Runs one complete ping: waits the start delay, sends the requests one after another, stores the
// result in the target and publishes it. Both StartPing's pool and the cycle's slots run it.
void pingWorker(const std::shared_ptr<Session>& s) {
  // Taken before waiting for the target's lock: if StopPings comes during that wait, this token is
  // stopped, whereas one fetched afterwards would belong to the new source.
  const std::stop_token stop = ProcessStop();
  // Held to the end, so a target has one ping at a time, and updating, enabling or disabling it
  // waits until the ping is over.
  std::unique_lock hold(s->mutex);
  s->Edit([](SessionFields& f) { f.State = kStatePinging; });
  // Address and request count are fixed here for the whole ping.
  const SessionFields f = s->Snapshot();
  // Targets that did not come through AddSession or UpdateSession may have no echo yet; it is made
  // at their first ping and kept for later ones.
  if (!s->Pinger) {
    auto echo = MakeEcho(f.Addr);
    if (!echo) {
      rlog::Error("pinger.pingWorker", "Error in resolving address {}", f.Addr);
      return;
    }
    s->Pinger = *echo;
  }
  // Spreads the requests of a cycle.
  if (!platform::chan::SystemClock().SleepFor(StartDelay(), stop)) return;  // the monitor stops

  int received = 0;
  double sum_ms = 0;
  for (int i = 0; i < f.NumPackets; ++i) {
    if (stop.stop_requested()) return;
    auto st = s->Pinger->Run([&](Duration rtt) {
      ++received;
      sum_ms += static_cast<double>(rtt.ns) / 1e6;
    });
    // A failed run is logged and the loop goes on; with no reply counted, it ends up as loss.
    if (!st) rlog::Trace(6, "pinger.pingWorker", "Echo to {} failed: {}", f.Addr, st.error().Text());
  }
  const double sent = static_cast<double>(f.NumPackets);
  double rtt = 0;
  double loss = 100;
  // A stored target may say 0 requests: no division by zero, and no NaN that JSON cannot carry.
  if (f.NumPackets > 0) {
    rtt = std::round(sum_ms / sent * 100) / 100;
    // With 5 requests and 3 replies, 100 - 3/5*100 gives a loss of 40.
    loss = 100 - static_cast<double>(received) / sent * 100;
  }

  const Time now = Time::NowUTC();
  msg::MsgPtr m = msg::GetMsg();
  m->Opcode = msg::kOpData;
  m->SrcID = msg::kSrcPingMonitor;
  m->DstID = msg::kDstDataPath;
  m->SetCtx(msg::kCtxDeviceIP, Value(f.Addr));
  m->SetCtx(msg::kCtxDeviceID, Value(f.Addr));
  m->SetCtx("Name", Value(f.Name));
  m->SetCtx(msg::kCtxTimestamp, Value(now));
  m->DataMap["sentPackets"] = Value(sent);
  m->DataMap["recvPackets"] = Value(static_cast<double>(received));
  m->DataMap["percentageLoss"] = Value(loss);
  m->DataMap["rtt"] = Value(rtt);

  // Stored before publishing, so the target shows the new result even if the message is dropped.
  s->Edit([&](SessionFields& x) {
    // The exact comparison works because no replies give 100 - 0, and the default for 0 requests
    // is 100 as well.
    x.State = loss == 100 ? kStateNoReply : kStateReplied;
    x.Stats.AvgRTT = rtt;
    // Cuts off the fraction: 2 replies to 3 requests publish a loss of 33.33… but store 33, and
    // the report compares the stored value.
    x.Stats.AvgPercLoss = static_cast<int>(loss);
    x.Stats.PacketsRecv = received;
    x.Timestamp = platform::timefmt::Format(now.Local(), kTimestampLayout);
  });

  // Kept in a local so that the raw pointer passed on stays valid during the call.
  auto out = Publishing();
  auto sent_ok = datacollectors::processor::PublishNormalized(out.get(), std::move(m), false);
  if (!sent_ok) {
    rlog::Trace(4, "pinger.publish", "Message dropped: {}", sent_ok.error().Text());
  }
}

}  // namespace internal

// ---- Session and the target operations of Controller ----------------------------------------------------

SessionFields Session::Snapshot() const {
  // Uses fieldsMu and not the target's mutex, which a ping holds for seconds; listing and
  // reporting therefore need not wait for a running ping.
  std::lock_guard lock(fieldsMu);
  return fields;
}

Result<std::shared_ptr<Session>> Controller::GetSession(const std::string& id) const {
  std::shared_lock lock(sessionsMutex);
  auto it = Sessions.find(id);
  if (it == Sessions.end() || it->second == nullptr) return platform::base::Fail(std::string(kErrSessionNotFound));
  return it->second;
}

// Copies the pointers so that callers can walk the targets without the map's lock; a target
// deleted meanwhile may still turn up in the copy.
std::vector<std::shared_ptr<Session>> Controller::ListSessions() const {
  std::vector<std::shared_ptr<Session>> out;
  std::shared_lock lock(sessionsMutex);
  out.reserve(Sessions.size());
  for (const auto& [id, s] : Sessions) out.push_back(s);
  return out;
}

Result<std::string> Controller::AddSession(bool enabled, const std::string& name, const controllerConfig& options) {
  auto s = std::make_shared<Session>();
  std::unique_lock hold(s->mutex);
  int read_timeout = 0;
  // The read timeout comes from the monitor's own options, while address and request count come
  // from the options passed in for this target.
  if (auto o = Options()) read_timeout = o->ReadTimeout;
  const std::string id = platform::ids::NewString();
  s->Edit([&](SessionFields& f) {
    f.ID = id;
    f.Name = name;
    f.Addr = options.Addr;
    f.IsEnabled = enabled;
    // A count of 0 means not given and becomes 5.
    f.NumPackets = options.NumPackets == 0 ? 5 : options.NumPackets;
    f.State = kStateWaiting;
    f.ReadTimeout = read_timeout;
  });
  auto echo = internal::MakeEcho(options.Addr);
  // Returns before the target enters the map, so an address that cannot be resolved leaves nothing
  // behind.
  if (!echo) return std::unexpected(echo.error());
  s->Pinger = *echo;
  // The ping waits for the target's lock, which is released below.
  if (Privileged()) internal::StartPing(s);
  {
    // The map's lock is taken inside the target's lock. Keep that order: GetSession and
    // ListSessions release the map before a target is locked, so the two cannot block each other.
    std::unique_lock lock(sessionsMutex);
    Sessions[id] = s;
  }
  return id;
}

platform::base::Status Controller::UpdateSession(const std::string& id, bool enabled, const std::string& name,
                                                 const controllerConfig& options) {
  auto s = GetSession(id);
  if (!s) return std::unexpected(s.error());
  std::unique_lock hold((*s)->mutex);
  // Made before any field changes, so a failed lookup leaves the target with its old name, address
  // and echo.
  auto echo = internal::MakeEcho(options.Addr);
  if (!echo) return std::unexpected(echo.error());
  (*s)->Edit([&](SessionFields& f) {
    f.Name = name;
    f.Addr = options.Addr;
    f.IsEnabled = enabled;
  });
  (*s)->Pinger = *echo;
  {
    std::unique_lock lock(sessionsMutex);
    Sessions[id] = *s;
  }
  // Queued while the target's lock is still held, so the ping starts after this returns and sees
  // the new address.
  if (Privileged() && enabled) internal::StartPing(*s);
  return platform::base::Ok();
}

platform::base::Status Controller::EnableSession(const std::string& id) {
  auto s = GetSession(id);
  if (!s) return std::unexpected(s.error());
  std::unique_lock hold((*s)->mutex);
  bool ping = false;
  (*s)->Edit([&](SessionFields& f) {
    if (f.IsEnabled) return;
    f.IsEnabled = true;
    // Must be read before the next line overwrites the state. A target last seen as replied or
    // without reply is not pinged here and waits for the next cycle.
    ping = f.State == kStateWaiting || f.State == kStateDisabled;
    f.State = kStateWaiting;
  });
  if (ping && Privileged()) internal::StartPing(*s);
  return platform::base::Ok();
}

platform::base::Status Controller::DisableSession(const std::string& id) {
  auto s = GetSession(id);
  if (!s) return std::unexpected(s.error());
  // Waits for a running ping, whose final state would otherwise overwrite kStateDisabled.
  std::unique_lock hold((*s)->mutex);
  (*s)->Edit([](SessionFields& f) {
    if (!f.IsEnabled) return;
    f.IsEnabled = false;
    f.State = kStateDisabled;
  });
  return platform::base::Ok();
}

void Controller::DelSession(const std::string& id) {
  std::unique_lock lock(sessionsMutex);
  // Drops the map's reference without waiting for the target's lock; a ping in progress holds its
  // own and finishes. An unknown id changes nothing.
  Sessions.erase(id);
}

void Controller::InitState() {
  const bool privileged = Privileged();
  for (const auto& s : ListSessions()) {
    std::unique_lock hold(s->mutex);
    bool ping = false;
    s->Edit([&](SessionFields& f) {
      f.State = kStateWaiting;
      f.Timestamp.clear();
      f.Stats.AvgPercLoss = 0;
      f.Stats.AvgRTT = 0;
      ping = privileged && f.IsEnabled;
      // Overrides the waiting state set above, so a disabled target ends as disabled and gets no
      // ping.
      if (!f.IsEnabled) f.State = kStateDisabled;
    });
    if (ping) internal::StartPing(s);
  }
}

}  // namespace vaxo::monitor::pinger
