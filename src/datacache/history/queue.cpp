#include "datacache/history/queue.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/chan/gather.h"
#include "platform/chan/send_many.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::datacache::history {

namespace {

// Jobs the task takes from the queue at once.
constexpr size_t kBatch = 64;
// How long a read waits for the writes handed over before it; past it the read goes ahead (a stalled disk
// must not hang the readers too).
constexpr auto kReadWait = std::chrono::seconds(5);
// Spare vectors a writing thread takes at once (TakeValues): one look at the shared list for many messages.
constexpr size_t kSpareTake = 32;

}  // namespace

Queue::Queue(std::shared_ptr<datastore::HistoryStore> store, size_t lanes) : store_(std::move(store)) {
  spare_.reserve(kSpareValues);
  lanes_.reserve(std::max<size_t>(lanes, 1));
  for (size_t i = 0; i < std::max<size_t>(lanes, 1); ++i) lanes_.push_back(std::make_unique<Lane>());
}

void Queue::startLane(Lane& lane) {
  // A lane's task starts with its first job, so that an idle server (or one whose devices all hash to
  // one lane) keeps no thread waiting on an empty lane.
  if (lane.started.load(std::memory_order_acquire)) return;
  std::lock_guard lock(lane.start_mu);
  if (lane.started.load(std::memory_order_relaxed) || lane.jobs.Closed()) return;  // closed: written at once
  lane.task = platform::chan::Task::Start("history", [this, l = &lane](std::stop_token) { run(*l); });
  lane.started.store(true, std::memory_order_release);
}

Queue::~Queue() { Stop(); }

size_t Queue::laneIndex(std::string_view node) const {
  if (lanes_.size() == 1) return 0;
  return std::hash<std::string_view>()(node) % lanes_.size();
}

void Queue::run(Lane& lane) {
  // The task ends when its lane is closed and everything in it written: a stop request alone does not
  // end it, so nothing handed over is left behind.
  std::vector<Job> batch;
  batch.reserve(kBatch);
  std::vector<datastore::HistoryStore::NodeValues> messages;
  messages.reserve(kBatch);
  std::vector<Values> emptied;
  emptied.reserve(kBatch);
  while (lane.jobs.ReceiveMany(&batch, kBatch) > 0) {
    const bool awaited = std::any_of(batch.begin(), batch.end(), [](const auto& j) { return bool(j.ack); });
    // What was taken goes to the store in one call for each run of jobs of one logger type.
    for (size_t from = 0; from < batch.size();) {
      messages.clear();
      size_t to = from;
      for (; to < batch.size() && batch[to].loggerType == batch[from].loggerType; ++to) {
        messages.push_back({batch[to].node, batch[to].values, &batch[to].ack});
      }
      store_->WriteMany(batch[from].loggerType, messages);
      from = to;
    }
    const size_t taken = batch.size();
    markDone(lane, taken);
    giveBack(batch, emptied);
    batch.clear();
    // A lane that ran dry lets jobs gather before it looks again: under a steady stream the data path's
    // worker then finds nobody to wake, while a read waits at most the pause longer.
    if (!lane.jobs.Closed()) platform::chan::GatherAfter(taken, kBatch, {}, awaited);
  }
}

void Queue::markDone(Lane& lane, size_t n) {
  {
    std::lock_guard lock(doneMu_);
    lane.done += n;
  }
  doneCv_.notify_all();
}

void Queue::giveBack(std::span<Job> jobs, std::vector<Values>& scratch) {
  // Emptied here, before the lock: a sample's value may hold a text, which a spare vector must not keep.
  for (Job& job : jobs) {
    Values& v = job.values;
    if (v.capacity() == 0 || v.capacity() > kSpareValuesRoom) continue;
    bool small = true;
    for (auto& [name, sample] : v) {
      sample = metric::Metric();
      small = small && name.capacity() <= kSpareValuesRoom;
    }
    if (small) scratch.push_back(std::move(v));
  }
  if (scratch.empty()) return;
  {
    std::lock_guard lock(spareMu_);
    for (auto it = scratch.begin(); it != scratch.end() && spare_.size() < kSpareValues; ++it) {
      spare_.push_back(std::move(*it));
    }
  }
  scratch.clear();  // what did not fit is freed out of the lock
}

Queue::Values Queue::TakeValues() {
  Held& h = held();
  if (h.spare.empty()) {
    h.spare.reserve(kSpareTake);  // nothing allocates under the lock
    std::lock_guard lock(spareMu_);
    const size_t n = std::min(spare_.size(), kSpareTake);
    for (size_t i = 0; i < n; ++i) {
      h.spare.push_back(std::move(spare_.back()));
      spare_.pop_back();
    }
  }
  if (h.spare.empty()) return {};
  Values v = std::move(h.spare.back());
  h.spare.pop_back();
  return v;
}

Queue::Held& Queue::held() {
  thread_local Held h;
  return h;
}

void Queue::enqueue(Job job) {
  Held& h = held();
  if (h.depth > 0 && h.owner == this) {
    h.jobs[laneIndex(job.node)].push_back(std::move(job));
    return;
  }
  Lane& lane = *lanes_[laneIndex(job.node)];
  startLane(lane);
  lane.queued.fetch_add(1);
  if (lane.jobs.Send(std::move(job))) return;
  writeNow(lane, std::span(&job, 1));
}

void Queue::sendAll(Lane& lane, std::span<Job> jobs) {
  if (jobs.empty()) return;
  startLane(lane);
  lane.queued.fetch_add(jobs.size());
  const size_t sent = platform::chan::SendMany(lane.jobs, jobs);
  if (sent < jobs.size()) writeNow(lane, jobs.subspan(sent));
}

void Queue::writeNow(Lane& lane, std::span<Job> jobs) {
  // Closed: a stop is under way. The values go to the store at once (which counts them if it is stopped).
  for (Job& job : jobs) {
    const datastore::HistoryStore::NodeValues message{job.node, job.values, &job.ack};
    store_->WriteMany(job.loggerType, std::span(&message, 1));
  }
  markDone(lane, jobs.size());
}

void Queue::BeginBatch() {
  Held& h = held();
  if (h.depth++ > 0) return;
  h.owner = this;
  if (h.jobs.size() < lanes_.size()) h.jobs.resize(lanes_.size());
}

void Queue::EndBatch() {
  Held& h = held();
  if (h.depth == 0 || --h.depth > 0) return;
  Queue* q = std::exchange(h.owner, nullptr);
  if (q == nullptr) return;
  for (size_t i = 0; i < q->lanes_.size(); ++i) {
    q->sendAll(*q->lanes_[i], std::span(h.jobs[i]));
    h.jobs[i].clear();
  }
}

base::Status Queue::Write(std::string_view logger_type, std::string_view node, std::string_view metric_name,
                          const metric::Metric& m) {
  Job job{std::string(logger_type), std::string(node), {}, {}};
  job.values.emplace_back(std::string(metric_name), m);
  enqueue(std::move(job));
  return base::Ok();
}

void Queue::WriteAll(std::string_view logger_type, std::string_view node,
                     std::span<const std::pair<std::string, metric::Metric>> values) {
  if (values.empty()) return;
  enqueue(Job{std::string(logger_type), std::string(node), {values.begin(), values.end()}, {}});
}

void Queue::WriteAllOwned(std::string_view logger_type, std::string_view node,
                          std::vector<std::pair<std::string, metric::Metric>> values, base::Ack ack) {
  if (values.empty()) {
    ack.Done();
    return;
  }
  enqueue(Job{std::string(logger_type), std::string(node), std::move(values), std::move(ack)});
}

void Queue::waitWritten() {
  // Each lane against its own count: a later write finished in one lane must not stand in for an
  // earlier one still queued in another.
  std::vector<uint64_t> targets;
  targets.reserve(lanes_.size());
  for (const auto& lane : lanes_) targets.push_back(lane->queued.load());
  const auto deadline = std::chrono::steady_clock::now() + kReadWait;
  std::unique_lock lock(doneMu_);
  (void)doneCv_.wait_until(lock, deadline, [&] {
    for (size_t i = 0; i < lanes_.size(); ++i) {
      if (lanes_[i]->done < targets[i]) return false;
    }
    return true;
  });
}

std::string Queue::Read(std::string_view logger_type, const std::vector<std::string>& nodes,
                        std::string_view metric_name, std::string_view from, std::string_view to, int interval,
                        int fn_type) {
  waitWritten();
  return store_->Read(logger_type, nodes, metric_name, from, to, interval, fn_type);
}

std::string Queue::ReadStacked(std::string_view logger_type, const std::vector<std::string>& streams,
                               std::string_view from, std::string_view to, int interval, int fn_type) {
  waitWritten();
  return store_->ReadStacked(logger_type, streams, from, to, interval, fn_type);
}

std::unique_ptr<datatable::DataTable> Queue::ReadTable(std::string_view logger_type,
                                                       const std::vector<std::string>& streams,
                                                       std::string_view from, std::string_view to,
                                                       int interval, int fn_type) {
  waitWritten();
  return store_->ReadTable(logger_type, streams, from, to, interval, fn_type);
}

datastore::HistoryStore::Page Queue::ReadTablePaginated(std::string_view logger_type,
                                                        const std::vector<std::string>& streams,
                                                        std::string_view from, std::string_view to,
                                                        int interval, int fn_type, int64_t limit,
                                                        int64_t cursor, bool reverse) {
  waitWritten();
  return store_->ReadTablePaginated(logger_type, streams, from, to, interval, fn_type, limit, cursor, reverse);
}

void Queue::Stop() {
  std::call_once(stopped_, [this] {
    for (auto& lane : lanes_) lane->jobs.Close();
    // Waits for each task, which writes out what is queued in its lane (a lane that never had a job has
    // none, and a closed lane starts none).
    for (auto& lane : lanes_) {
      platform::chan::Task task;
      {
        std::lock_guard lock(lane->start_mu);
        task = std::move(lane->task);
      }
    }
    store_->Stop();
  });
}

std::shared_ptr<Queue> Open(const std::string& dir, const flags::StorageSection& settings) {
  auto adapter = datastore::NewAdapter(dir, settings);
  if (adapter) return std::make_shared<Queue>(*adapter);
  std::string line = fmt::format("{} datacache: failed to initialize tsmem adapter: {}, falling back\n",
                                 platform::timefmt::Format(base::Time::Now(), "2006/01/02 15:04:05"),
                                 adapter.error().Text());
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  return nullptr;
}

}  // namespace vaxo::datacache::history
