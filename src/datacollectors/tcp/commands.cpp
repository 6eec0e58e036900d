// Scheduled commands of the TCP collectors: handing a command to the sessions and the periodic schedule.
#include "datacollectors/tcp/internal.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::tcp {

namespace chan = platform::chan;

// Shared by the timer callback and stopSchedule. The callback holds its own reference, so the
// object outlives its removal from schedules_.
struct DataCollector::Schedule {
  std::mutex mu;
  chan::Timer timer;  // guarded by mu
  bool stopped = false;
};

// Goes through the sessions one after another, so a full queue in one delays those after it. A
// null skip leaves nobody out.
void DataCollector::executeCommand(const CommandPtr& cmd, const Session* skip) {
  for (const auto& s : sessions_.Snapshot()) {
    if (s.get() != skip) queueCommand(s, cmd);
  }
}

// Can block while the queue is full. takeCommand empties that queue from the connection's
// callbacks, so those callbacks must not wait here.
void DataCollector::queueCommand(const SessionPtr& s, const CommandPtr& cmd) {
  s->access = clock_.Now().UnixSec();
  std::shared_ptr<platform::net::Conn> conn;
  uint64_t gen;
  {
    std::lock_guard lock(s->mu);
    s->profile = cmd->responseDecoderProfile;
    conn = s->conn;
    // Taken under the same lock as conn: if the session reconnects before the posted job runs,
    // takeCommand sees a different number and does nothing.
    gen = s->gen;
  }
  // A session that is not connected does not get the command; it is not kept for later.
  if (s->state.load() != 1 || !conn) return;
  // Waits while the session's queue is full; gives up when the session or the collector goes away.
  while (!s->cmds->SendFor(CommandPtr(cmd), base::Duration::Seconds(1))) {
    if (s->state.load() != 1 || closing_) return;
  }
  postTake(s, conn, gen);
}

void DataCollector::postTake(const SessionPtr& s, const std::shared_ptr<platform::net::Conn>& conn, uint64_t gen) {
  std::weak_ptr<DataCollector> weak = weak_from_this();
  std::weak_ptr<Session> ws = s;
  conn->Post([weak, ws, gen] {
    auto self = weak.lock();
    auto s = ws.lock();
    if (self && s) self->takeCommand(s, gen);
  });
}

std::vector<CommandPtr> DataCollector::onConnectCommands() const {
  std::vector<CommandPtr> on_connect;
  std::shared_lock lock(cmd_mu_);
  for (const auto& [id, c] : cmds_) {
    // Copies the command itself, so the list stays valid and unchanged after cmd_mu_ is released.
    if (c->type == 1) on_connect.push_back(std::make_shared<const Command>(*c));
  }
  return on_connect;
}

void DataCollector::executeOnConnect(const Session* skip) {
  for (const auto& c : onConnectCommands()) executeCommand(c, skip);
}

void DataCollector::startSchedule(const std::string& id) {
  std::unique_lock lock(cmd_mu_);
  auto it = cmds_.find(id);
  // The state flag makes a second start of a running schedule a no-op.
  if (it == cmds_.end() || it->second->state) return;
  const Command& c = *it->second;
  base::Duration unit;
  switch (c.unit) {
    case 1: unit = base::Duration::Seconds(1); break;
    case 2: unit = base::Duration::Minutes(1); break;
    case 3: unit = base::Duration::Hours(1); break;
    default: return;  // not scheduled
  }
  if (c.duration <= 0) return;
  // Unit 2 with duration 5 gives a run every five minutes.
  const base::Duration every = unit * c.duration;
  auto sched = std::make_shared<Schedule>();
  it->second->state = true;
  schedules_[id] = sched;
  std::weak_ptr<DataCollector> weak = weak_from_this();
  // Each run comes one interval after the previous one began.
  auto tick = std::make_shared<std::function<void()>>();
  // A strong reference here would make the function own itself and never be freed. The pending
  // timer holds the strong one.
  std::weak_ptr<std::function<void()>> wtick = tick;
  *tick = [this, weak, sched, id, every, wtick] {
    auto self = weak.lock();
    if (!self) return;
    // The run's job starts under the schedule's lock: once stopSchedule has returned, no job of this
    // schedule starts any more.
    std::lock_guard l(sched->mu);
    if (sched->stopped) return;
    // The next run is armed before this one's job starts, so a slow job does not shift the
    // interval.
    if (auto t = wtick.lock()) sched->timer = clock_.AfterFunc(every, [t] { (*t)(); });
    self->spawn([weak, id] {
      auto self = weak.lock();
      if (!self) return;
      CommandPtr cmd;
      {
        // The command is looked up anew on each run, so edits take effect and a removed command
        // sends nothing.
        std::shared_lock l(self->cmd_mu_);
        auto it = self->cmds_.find(id);
        if (it != self->cmds_.end()) cmd = std::make_shared<const Command>(*it->second);
      }
      if (cmd) self->executeCommand(cmd);
    });
  };
  // Held while the first timer is stored; a tick firing at once waits, and its newer timer is not
  // overwritten.
  std::lock_guard l(sched->mu);
  sched->timer = clock_.AfterFunc(every, [tick] { (*tick)(); });
}

void DataCollector::stopSchedule(const std::string& id) {
  std::shared_ptr<Schedule> sched;
  {
    std::unique_lock lock(cmd_mu_);
    auto it = schedules_.find(id);
    if (it != schedules_.end()) {
      sched = it->second;
      schedules_.erase(it);
    }
    if (auto c = cmds_.find(id); c != cmds_.end()) c->second->state = false;
  }
  if (!sched) return;
  chan::Timer t;
  {
    std::lock_guard l(sched->mu);
    sched->stopped = true;
    t = sched->timer;
  }
  // Stopped after mu is released, because a tick already under way needs that lock to see the
  // stopped flag.
  t.Stop();
}

}  // namespace vaxo::datacollectors::tcp
