// HistoryQueue: the cache's history writes on a task of their own.
//
// The data path's worker writes a message's values into the live cache's rings and hands the history
// write of the whole message to this queue; the "history" task writes the messages into the store in the
// order they came. The worker is then free for the next message while the store checks, converts and
// queues the values for the disk writer, so the two run on two cores.
//
// Guarantees: the values of every writer reach the store in the order that writer handed them over (one
// queue, one task); a write waits while the queue is full, so a slow store holds the data path back (and,
// through it, the producers) instead of losing values; a read first waits, within a bound, until every
// write handed over before it is in the store, so a reader sees what was written before it asked; Stop
// writes out what is queued, then stops the store. A write that finds the queue closed (a stop under way)
// goes to the store directly.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "datastore/adapter.h"
#include "platform/chan/chan.h"
#include "platform/base/error.h"
#include "platform/chan/task.h"

namespace vaxo::datacache {

namespace base = platform::base;

class HistoryQueue final : public datastore::HistoryStore {
 public:
  // Messages the queue holds before a write waits.
  static constexpr size_t kCapacity = 1024;

  explicit HistoryQueue(std::shared_ptr<datastore::HistoryStore> store);
  HistoryQueue(const HistoryQueue&) = delete;
  HistoryQueue& operator=(const HistoryQueue&) = delete;
  ~HistoryQueue() override;

  // Queued: the result is success unless the value is written at once (queue closed) and refused.
  base::Status Write(std::string_view logger_type, std::string_view node, std::string_view metric_name,
                     const metric::Metric& m) override;
  void WriteAll(std::string_view logger_type, std::string_view node,
                std::span<const std::pair<std::string, metric::Metric>> values) override;
  void WriteAllOwned(std::string_view logger_type, std::string_view node,
                     std::vector<std::pair<std::string, metric::Metric>> values) override;

  std::string Read(std::string_view logger_type, const std::vector<std::string>& nodes, std::string_view metric_name,
                   std::string_view from, std::string_view to, int interval, int fn_type) override;
  std::string ReadStacked(std::string_view logger_type, const std::vector<std::string>& streams,
                          std::string_view from, std::string_view to, int interval, int fn_type) override;
  std::unique_ptr<datatable::DataTable> ReadTable(std::string_view logger_type, const std::vector<std::string>& streams,
                                                  std::string_view from, std::string_view to, int interval,
                                                  int fn_type) override;
  Page ReadTablePaginated(std::string_view logger_type, const std::vector<std::string>& streams,
                          std::string_view from, std::string_view to, int interval, int fn_type, int64_t limit,
                          int64_t cursor, bool reverse) override;
  // Between them this thread's writes to this queue are held and queued together at the outermost
  // EndBatch (waiting for room as a single write does). Another queue's writes meanwhile are not held.
  void BeginBatch() override;
  void EndBatch() override;

  // Writes out what is queued, ends the task, then stops the store. Later calls do nothing more.
  void Stop() override;

  // The store behind the queue.
  datastore::HistoryStore* Store() const { return store_.get(); }

 private:
  struct Job {
    std::string loggerType;
    std::string node;
    std::vector<std::pair<std::string, metric::Metric>> values;
  };

  // What a thread holds between BeginBatch and EndBatch.
  struct Held {
    HistoryQueue* owner = nullptr;  // the queue of the outermost BeginBatch
    int depth = 0;
    std::vector<Job> jobs;
  };
  static Held& held();

  void enqueue(Job job);
  // Writes the jobs at once (the queue is closed); counts them done.
  void writeNow(std::span<Job> jobs);
  void run(std::stop_token stop);
  // Waits (at most a few seconds) until every job handed over before the call is written.
  void waitWritten();

  std::shared_ptr<datastore::HistoryStore> store_;
  platform::chan::Chan<Job> jobs_{kCapacity};
  std::atomic<uint64_t> queued_{0};
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  uint64_t done_ = 0;  // under doneMu_
  std::once_flag stopped_;
  platform::chan::Task task_;
};

}  // namespace vaxo::datacache
