// What the Modbus and LabJack polling engines (engine.h, labjack_engine.h) share: the worker that runs
// their polls one at a time, the report of a failure, and the frame of one poll (the cached values of
// the write paths at its start; after its operations the pause, the published value of every read and
// the hand-off of one data message, publishData).
//
// A poll runs in steps: 1. the latest cached value of every write's metric; 2. whether the data
// inspector is on (the raw replies are kept only then); 3.-5. the engine connects and runs its
// operations, filling the poll's working values, reads, raw replies and skipped list; 6. the pause
// after the last operation; 7. nothing read or written: nothing to publish; 8. the published values;
// 9. the raw replies, keys sorted; 10. the hand-off.
//
// Thread safety: a PollWorker's Offer may be called from any thread; a Poll belongs to the one poll
// that made it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "datacollectors/modbusclient/internal/poll_options.h"
#include "datacollectors/processor/processor.h"
#include "msg/msg.h"
#include "types/metric_read_writer.h"
#include "platform/base/error.h"
#include "platform/base/value.h"
#include "platform/chan/chan.h"
#include "platform/chan/clock.h"
#include "platform/chan/task.h"

namespace vaxo::datacollectors::modbusclient::internal {

using MsgChan = platform::chan::Chan<msg::MsgPtr>;

// The pause before an operation of a poll: interOperationDelay (milliseconds), at least kMinDelayMs.
inline constexpr int64_t kMinDelayMs = 100;
inline int64_t effectiveDelay(int64_t ms) { return std::max(ms, kMinDelayMs); }

// Hands one data message for `node_id` to the data path through the normaliser: SrcID 17, DstID 10,
// context DeviceID, DeviceIPAsID false and Timestamp (UTC now), one data entry per value (an empty set
// still makes a message). While the data inspector is on, the payload `raw` (may be empty) is captured
// under the source "modbus" and `label`; a non-empty `skipped` list puts the skipped-operations warning
// on the capture. A refused message goes back to the pool and is traced. Blocks while `out` is full,
// until `stop` is requested.
void publishData(const std::string& node_id, const std::string& label, const std::map<std::string, double>& values,
                 const std::optional<std::string>& raw, const std::vector<std::string>& skipped, const processor::Publisher* out,
                 std::stop_token stop = {});

// A reply's bytes as lower-case hexadecimal, two characters per byte.
std::string HexBytes(const platform::base::Bytes& b);
// The raw replies of a poll (result path -> hex) as a JSON object, keys sorted; nothing when empty.
std::optional<std::string> RawRepliesJSON(const std::map<std::string, std::string>& raw);

// Reports a failure of an engine: `line` to the application log under `tag` (with `cause` when given),
// `memlog` to the collector's memory log under `signature` while the options' debug switch is on (and to
// its file with saveToDisk), and one more of `counter` (when not empty).
void ReportFailure(std::string_view tag, const std::string& signature, const PollOptions& options,
                   const std::string& line, const std::string& memlog, std::string_view counter,
                   const platform::base::Error* cause = nullptr);

// The worker of an engine: a queue of 2 poll requests and a task that runs the engine's poll for each,
// one at a time. Destroying it closes the queue, stops a poll under way and waits for the task; an
// engine keeps it as its last member, so that no poll outlives the rest of the engine.
class PollWorker {
 public:
  PollWorker();
  PollWorker(const PollWorker&) = delete;
  PollWorker& operator=(const PollWorker&) = delete;
  ~PollWorker();

  // Starts the task, named `name`, that runs `poll` for every request.
  void Start(std::string name, std::function<void(std::stop_token)> poll);
  // Offers one request, waiting for room at most `operations` × `delay_ms` milliseconds; false when it
  // found none.
  bool Offer(int64_t operations, int64_t delay_ms);
  // Polls finished, whatever their outcome.
  uint64_t Polls() const { return polls_.load(); }

 private:
  struct Request {};
  std::shared_ptr<platform::chan::Chan<Request>> queue_;
  std::atomic<uint64_t> polls_{0};
  platform::chan::Task task_;  // last: stopped and joined first
};

// What an engine's polls use: the queue their readings go to (null: every message is refused and
// dropped) and the data cache the write operations take their values from (null: none is cached).
struct Sinks {
  Sinks(std::shared_ptr<processor::Publisher> out = nullptr, std::shared_ptr<types::MetricReadWriter> cache = nullptr)
      : out(std::move(out)), cache(std::move(cache)) {}
  std::shared_ptr<processor::Publisher> out;
  std::shared_ptr<types::MetricReadWriter> cache;
};

// One poll of an engine whose operations are `Op` (registers/operations.h).
template <class Op>
struct Poll {
  // Steps 1 and 2: the values of `write_paths` under `node` in `cache` (null where it has none, or
  // without a cache), which are also the first working values.
  Poll(types::MetricReadWriter* cache, const std::string& node, const std::vector<std::string>& write_paths);

  platform::base::ValueMap cached;        // write path -> its value at the start of the poll
  bool inspect = false;                   // the data inspector was on
  std::map<std::string, std::string> raw;  // result path -> the reply in hex, while inspecting
  platform::base::ValueMap working;       // every value read or written
  std::vector<const Op*> reads;           // the reads that gave a value, in order
  std::vector<std::string> skipped;       // the operations passed over in skip mode

  // What the engine says of a read whose expression failed (`expr_failed`) or whose number is not
  // finite (`not_finite`), after reporting it: whether the poll goes on without that read (else it
  // ends and nothing is published).
  struct ReadFailures {
    std::function<bool(const Op&, const platform::base::Error&)> expr_failed;
    std::function<bool(const Op&, double)> not_finite;
  };

  // Steps 6 to 10: the pause of `delay` after the last operation (a stop ends the poll); nothing read
  // or written ends it too; then the number each read publishes (its expression run over the working
  // values, a result that is not a number counting 0, or its own value; cut to its precision when it
  // asks); the raw replies; and one message for `node`, labelled `label`, handed to `out`. True when
  // the message was handed off.
  bool Finish(platform::chan::Clock& clock, int64_t delay_ms, std::stop_token stop, const std::string& node,
              const std::string& label, const processor::Publisher* out, const ReadFailures& failures);
};

}  // namespace vaxo::datacollectors::modbusclient::internal
