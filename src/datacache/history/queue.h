// The history stage: the data path's history writes on tasks of their own, between the live cache and
// the storage adapter. Start-up opens it (Open) and hands it to the cache, which writes through it and
// stops it with itself.
//
//   auto history = datacache::history::Open(data_dir + "/metrics", flags::Get().Storage);  // null: no history
//   auto cache = std::make_shared<datacache::DataCache>(history);
//
// The data path's worker writes a message's values into the live cache's rings and hands the history
// write of the whole message to this queue; the "history" tasks write the messages into the store. The
// worker is then free for the next message while the store checks, converts and queues the values for
// the disk writer. The queue is split into lanes, each with its own task, and a node's messages always
// take the lane its name hashes to: the store's per-value work runs on several cores while each node's
// values still reach the store one after the other. The store must take writes from several threads.
//
// Guarantees: the values of one node reach the store in the order they were handed over (one lane, one
// task); a write waits while its lane is full, so a slow store holds the data path back (and, through
// it, the producers) instead of losing values; a read first waits, within a bound, until every write
// handed over before it is in the store, so a reader sees what was written before it asked; Stop writes
// out what is queued, then stops the store. A write that finds the queue closed (a stop under way) goes
// to the store directly.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datastore/adapter.h"
#include "flags/flags.h"
#include "platform/base/error.h"
#include "platform/chan/chan.h"
#include "platform/chan/task.h"

namespace vaxo::datacache::history {

namespace base = platform::base;

class Queue final : public datastore::HistoryStore {
 public:
  // Messages a lane holds before a write to it waits.
  static constexpr size_t kCapacity = 1024;
  // Emptied value vectors the queue keeps for the next writes (see TakeValues), and the most values one
  // of them may have room for to be kept.
  static constexpr size_t kSpareValues = 256;
  static constexpr size_t kSpareValuesRoom = 64;

  using Values = std::vector<std::pair<std::string, metric::Metric>>;

  // `lanes` below 1 counts as 1.
  explicit Queue(std::shared_ptr<datastore::HistoryStore> store, size_t lanes = datastore::LanesForCores());
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  ~Queue() override;

  // Queued: the result is success unless the value is written at once (queue closed) and refused.
  base::Status Write(std::string_view logger_type, std::string_view node, std::string_view metric_name,
                     const metric::Metric& m) override;
  void WriteAll(std::string_view logger_type, std::string_view node,
                std::span<const std::pair<std::string, metric::Metric>> values) override;
  void WriteAllOwned(std::string_view logger_type, std::string_view node,
                     std::vector<std::pair<std::string, metric::Metric>> values, base::Ack ack = {}) override;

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
  // The store's: the queue itself always takes writes.
  base::Status Writable() const override { return store_->Writable(); }
  bool Keeps(std::string_view node) const override { return store_->Keeps(node); }
  // Between them this thread's writes to this queue are held and queued together at the outermost
  // EndBatch (waiting for room as a single write does). Another queue's writes meanwhile are not held.
  void BeginBatch() override;
  void EndBatch() override;

  // Writes out what is queued, ends the task, then stops the store. Later calls do nothing more.
  void Stop() override;

  // A vector for the values of a next WriteAllOwned: one that a lane has written and given back, with its
  // room and its elements (names keep their room; the samples are emptied), or a new, empty one. The
  // caller overwrites the elements it needs and drops the rest. So that the data path's worker and the
  // lanes do not allocate and free a vector for every message.
  Values TakeValues();

  // The store behind the queue.
  datastore::HistoryStore* Store() const { return store_.get(); }
  size_t Lanes() const { return lanes_.size(); }
  // The lane that takes the writes of `node`: the same for the queue's whole life.
  size_t LaneOf(std::string_view node) const { return laneIndex(node); }

 private:
  struct Job {
    std::string loggerType;
    std::string node;
    std::vector<std::pair<std::string, metric::Metric>> values;
    base::Ack ack;  // finished by the store once the values are written
  };

  struct Lane {
    platform::chan::Chan<Job> jobs{kCapacity};
    std::atomic<uint64_t> queued{0};  // jobs handed to this lane so far
    uint64_t done = 0;                // of them, written; under doneMu_
    std::mutex start_mu;              // guards task
    std::atomic<bool> started{false};
    platform::chan::Task task;        // started with the lane's first job (startLane)
  };

  // What a thread holds between BeginBatch and EndBatch, per lane of the owner.
  struct Held {
    Queue* owner = nullptr;  // the queue of the outermost BeginBatch
    int depth = 0;
    std::vector<std::vector<Job>> jobs;
    std::vector<Values> spare;  // taken from spare_ in one go (TakeValues), at most kSpareTake
  };
  static Held& held();

  size_t laneIndex(std::string_view node) const;
  void startLane(Lane& lane);
  void enqueue(Job job);
  // Hands the jobs to the lane in order, waiting for room; writes at once what finds it closed.
  void sendAll(Lane& lane, std::span<Job> jobs);
  // Writes the jobs at once (the queue is closed); counts them done in the lane.
  void writeNow(Lane& lane, std::span<Job> jobs);
  void markDone(Lane& lane, size_t n);
  // The lane gives the written jobs' value vectors back to spare_ (those with too much room are freed).
  void giveBack(std::span<Job> jobs, std::vector<Values>& scratch);
  void run(Lane& lane);
  // Waits (at most a few seconds) until every job handed over before the call is written.
  void waitWritten();

  std::shared_ptr<datastore::HistoryStore> store_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  std::once_flag stopped_;
  std::mutex spareMu_;
  std::vector<Values> spare_;  // under spareMu_, at most kSpareValues
};

// Opens the storage adapter on `dir` with the Storage section's options and puts this stage in front of
// it. When the store cannot be opened, the line "<date> <time> datacache: failed to initialize tsmem
// adapter: <error>, falling back" goes to standard output and the result is null: the cache then runs
// without history.
std::shared_ptr<Queue> Open(const std::string& dir, const flags::StorageSection& settings);

}  // namespace vaxo::datacache::history
