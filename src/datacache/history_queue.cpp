#include "datacache/history_queue.h"

#include <chrono>
#include <utility>

#include "platform/chan/send_many.h"

namespace vaxo::datacache {

namespace {

// Jobs the task takes from the queue at once.
constexpr size_t kBatch = 64;
// How long a read waits for the writes handed over before it; past it the read goes ahead (a stalled disk
// must not hang the readers too).
constexpr auto kReadWait = std::chrono::seconds(5);

}  // namespace

HistoryQueue::HistoryQueue(std::shared_ptr<datastore::HistoryStore> store) : store_(std::move(store)) {
  task_ = platform::chan::Task::Start("history", [this](std::stop_token stop) { run(stop); });
}

HistoryQueue::~HistoryQueue() { Stop(); }

void HistoryQueue::run(std::stop_token /*stop*/) {
  // The task ends when the queue is closed and everything in it written: a stop request alone does not
  // end it, so nothing handed over is left behind.
  std::vector<Job> batch;
  batch.reserve(kBatch);
  std::vector<datastore::HistoryStore::NodeValues> messages;
  messages.reserve(kBatch);
  while (jobs_.ReceiveMany(&batch, kBatch) > 0) {
    // What was taken goes to the store in one call for each run of jobs of one logger type.
    for (size_t from = 0; from < batch.size();) {
      messages.clear();
      size_t to = from;
      for (; to < batch.size() && batch[to].loggerType == batch[from].loggerType; ++to) {
        messages.push_back({batch[to].node, batch[to].values});
      }
      store_->WriteMany(batch[from].loggerType, messages);
      from = to;
    }
    {
      std::lock_guard lock(doneMu_);
      done_ += batch.size();
    }
    doneCv_.notify_all();
    batch.clear();
  }
}

HistoryQueue::Held& HistoryQueue::held() {
  thread_local Held h;
  return h;
}

void HistoryQueue::enqueue(Job job) {
  Held& h = held();
  if (h.depth > 0 && h.owner == this) {
    h.jobs.push_back(std::move(job));
    return;
  }
  queued_.fetch_add(1);
  if (jobs_.Send(std::move(job))) return;
  writeNow(std::span(&job, 1));
}

void HistoryQueue::writeNow(std::span<Job> jobs) {
  // Closed: a stop is under way. The values go to the store at once (which counts them if it is stopped).
  for (Job& job : jobs) store_->WriteAll(job.loggerType, job.node, job.values);
  {
    std::lock_guard lock(doneMu_);
    done_ += jobs.size();
  }
  doneCv_.notify_all();
}

void HistoryQueue::BeginBatch() {
  Held& h = held();
  if (h.depth++ == 0) h.owner = this;
}

void HistoryQueue::EndBatch() {
  Held& h = held();
  if (h.depth == 0 || --h.depth > 0) return;
  HistoryQueue* q = std::exchange(h.owner, nullptr);
  if (q == nullptr || h.jobs.empty()) return;
  q->queued_.fetch_add(h.jobs.size());
  const size_t sent = platform::chan::SendMany(q->jobs_, std::span(h.jobs));
  if (sent < h.jobs.size()) q->writeNow(std::span(h.jobs).subspan(sent));
  h.jobs.clear();
}

base::Status HistoryQueue::Write(std::string_view logger_type, std::string_view node, std::string_view metric_name,
                                 const metric::Metric& m) {
  Job job{std::string(logger_type), std::string(node), {}};
  job.values.emplace_back(std::string(metric_name), m);
  enqueue(std::move(job));
  return base::Ok();
}

void HistoryQueue::WriteAll(std::string_view logger_type, std::string_view node,
                            std::span<const std::pair<std::string, metric::Metric>> values) {
  if (values.empty()) return;
  enqueue(Job{std::string(logger_type), std::string(node), {values.begin(), values.end()}});
}

void HistoryQueue::WriteAllOwned(std::string_view logger_type, std::string_view node,
                                 std::vector<std::pair<std::string, metric::Metric>> values) {
  if (values.empty()) return;
  enqueue(Job{std::string(logger_type), std::string(node), std::move(values)});
}

void HistoryQueue::waitWritten() {
  const uint64_t target = queued_.load();
  std::unique_lock lock(doneMu_);
  (void)doneCv_.wait_for(lock, kReadWait, [&] { return done_ >= target; });
}

std::string HistoryQueue::Read(std::string_view logger_type, const std::vector<std::string>& nodes,
                               std::string_view metric_name, std::string_view from, std::string_view to, int interval,
                               int fn_type) {
  waitWritten();
  return store_->Read(logger_type, nodes, metric_name, from, to, interval, fn_type);
}

std::string HistoryQueue::ReadStacked(std::string_view logger_type, const std::vector<std::string>& streams,
                                      std::string_view from, std::string_view to, int interval, int fn_type) {
  waitWritten();
  return store_->ReadStacked(logger_type, streams, from, to, interval, fn_type);
}

std::unique_ptr<datatable::DataTable> HistoryQueue::ReadTable(std::string_view logger_type,
                                                              const std::vector<std::string>& streams,
                                                              std::string_view from, std::string_view to,
                                                              int interval, int fn_type) {
  waitWritten();
  return store_->ReadTable(logger_type, streams, from, to, interval, fn_type);
}

datastore::HistoryStore::Page HistoryQueue::ReadTablePaginated(std::string_view logger_type,
                                                               const std::vector<std::string>& streams,
                                                               std::string_view from, std::string_view to,
                                                               int interval, int fn_type, int64_t limit,
                                                               int64_t cursor, bool reverse) {
  waitWritten();
  return store_->ReadTablePaginated(logger_type, streams, from, to, interval, fn_type, limit, cursor, reverse);
}

void HistoryQueue::Stop() {
  std::call_once(stopped_, [this] {
    jobs_.Close();
    task_ = platform::chan::Task();  // waits for the task, which writes out what is queued
    store_->Stop();
  });
}

}  // namespace vaxo::datacache
