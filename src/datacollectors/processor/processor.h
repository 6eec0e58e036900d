// The normaliser: the one step between every producer of readings and the transform engine's queue.
//
// For one message it resolves the device named by the context's "DeviceID" (its identifier or its
// alias; an unknown identifier registers a new device), records the device's activity, replaces the
// identifier by the device's alias, refuses messages of disabled devices, and applies each metric's
// settings in this order:
//   1. discovery: a metric the device has no settings for is added with the type of its value (numbers
//      "number", Booleans "bool", anything else "string"), except on a registered device, which drops it
//      silently ("Timedout" is always discovered);
//   2. alias: the value moves to the metric's alias;
//   3. type: "number", "bool", "string" or "latlon" converts the value as it arrived;
//   4. expression: runs over the value as it arrived, bound to the metric's name, its alias and "value";
//      a result that reads as a number is stored as a 64-bit float (true 1, nil 0, numeric text);
//   5. precision: with setPrecision on a "number" metric, the final number is cut (not rounded) to that
//      many decimals, whatever the value arrived as.
// A metric that fails its type or expression is dropped, logged (tag "processor.Process", counted as a
// data-processing error) and kept as the device's last error; the message goes on. A message that loses
// every metric is refused.
//
// The normaliser (Normaliser) keeps no state of its own: everything it reads and writes lives in the
// device registry it is handed when made. Start-up makes one over the server's registry, owns it and
// hands it (or a Publisher over it) to every producer; tests make their own. It runs in the caller's
// task; any number of tasks may call it at once.
//
// A producer sends through a Publisher: the normaliser and the transform engine's input queue together,
// with the publish calls below as its members.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <vector>

#include "devicemgr/registry.h"
#include "msg/msg.h"
#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/chan/chan.h"

namespace vaxo::datacollectors::processor {

using platform::base::Result;
using platform::base::Status;

// "processor: queue full": PublishNormalizedWithin's queue stayed full for the whole wait.
extern const platform::base::Error ErrQueueFull;

// What the data routes do with ErrQueueFull: they wait kBusyWait for room, then answer 503 with
// kBusyText and a Retry-After of kRetryAfterSeconds.
inline constexpr platform::base::Duration kBusyWait = platform::base::Duration::Seconds(2);
inline constexpr int kRetryAfterSeconds = 1;
inline constexpr std::string_view kBusyText =
    "Server busy: readings are arriving faster than they can be stored; nothing was acknowledged, retry later";

// "processor: storage unavailable": the store cannot write now (types::MetricReadWriter::StorageWritable
// failed: a full disk, a write error) and a producer that answers its clients took nothing of the
// request. The data routes answer it as ErrQueueFull, with kStorageText.
extern const platform::base::Error ErrStorageUnavailable;
inline constexpr std::string_view kStorageText =
    "Storage unavailable: readings cannot be written now; nothing was acknowledged, retry later";

// Whether the data routes answer `err` with 503 and a Retry-After of kRetryAfterSeconds (ErrQueueFull or
// ErrStorageUnavailable), and the text of that answer.
bool Refused(const platform::base::Error& err);
std::string_view RefusedText(const platform::base::Error& err);

class Normaliser {
 public:
  // Works on `registry`, which must outlive it.
  explicit Normaliser(devicemgr::Registry& registry) : registry_(registry) {}
  Normaliser(const Normaliser&) = delete;
  Normaliser& operator=(const Normaliser&) = delete;

  // Normalises `m` in place (see above). Errors, after which the message must not be sent:
  // "processor: missing DeviceID in message" (no text DeviceID, or an empty one), a registration error,
  // "Device <id> is disabled", "All metrics dropped for device <id>".
  Status Process(msg::Msg* m) const;

  // Applies only the per-metric settings of the known device `device` (identifier or alias) to `data`: no
  // activity is recorded, the enabled flag is not checked and the last error is not cleared. `data` is not
  // a message (the transform engine hands in the results it added to one), so a table that loses every
  // entry is no error: the undeclared metrics of a registered device go silently, as in a message.
  // "processor: device <name> not found for metric processing" when the registry does not know it.
  Status ProcessMetrics(std::string_view device, msg::ValueTable& data) const;

  devicemgr::Registry& Registry() const { return registry_; }

 private:
  devicemgr::Registry& registry_;
};

using MsgChan = platform::chan::Chan<msg::MsgPtr>;

// A producer's way into the data path: normalises each message with the normaliser and sends it on the
// queue (the transform engine's input queue), both handed to it when it is made. Start-up makes one and
// hands it to every producer (collectors, the metric API, the simulator, the ping monitor); holding it
// holds the queue, not the normaliser, which must outlive it. Any number of tasks may publish at once.
class Publisher {
 public:
  // `queue` may be null: every publish then fails with "processor: channel is nil".
  Publisher(const Normaliser& normaliser, std::shared_ptr<MsgChan> queue)
      : normaliser_(normaliser), queue_(std::move(queue)) {}
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  const Normaliser& Normalising() const { return normaliser_; }
  // The queue the messages go to (may be null).
  const std::shared_ptr<MsgChan>& Queue() const { return queue_; }

  // Normalises `m` and sends it on the queue, waiting while the queue is full. On success the message
  // belongs to the queue's reader; with `copy` set the result holds a copy of the normalised data table
  // (the values themselves are shared), else nothing. On failure nothing was sent and the message went
  // back to the pool: "processor: channel is nil" (no queue), the error of Process, "processor: channel is
  // closed", or "processor: send cancelled" (a stop was requested on `stop` while waiting).
  // With `device_id` given, it receives the DeviceID that normalisation left on the message (the device's
  // alias when it has one), read before the send: the caller may not read the message once it was sent.
  Result<std::optional<msg::ValueTable>> PublishNormalized(msg::MsgPtr m, bool copy, std::stop_token stop = {},
                                                           std::string* device_id = nullptr) const;

  // PublishNormalized, but waiting at most `wait` for room in the queue: after that nothing was sent, the
  // message went back to the pool, and the error is ErrQueueFull. This is how a producer that answers a
  // client learns that the data path is behind (the storage, say) instead of holding the client forever.
  Result<std::optional<msg::ValueTable>> PublishNormalizedWithin(msg::MsgPtr m, bool copy,
                                                                 platform::base::Duration wait,
                                                                 std::stop_token stop = {},
                                                                 std::string* device_id = nullptr) const;

  // For a producer that must not wait at all (an I/O thread): normalises `m` and sends it only when the
  // queue has room now. When it has none, the error is ErrQueueFull and the normalised message is handed
  // back in *held instead of going back to the pool, for the caller to send later as it is with
  // SendNormalizedWithin (it is not normalised twice). Other failures are those of PublishNormalized.
  Status TryPublishNormalized(msg::MsgPtr m, msg::MsgPtr* held) const;

  // Sends a message that TryPublishNormalized handed back, waiting at most `wait` for room. Errors:
  // ErrQueueFull when the queue stayed full (the message goes back to the pool), "processor: channel is
  // closed", "processor: send cancelled".
  Status SendNormalizedWithin(msg::MsgPtr m, platform::base::Duration wait, std::stop_token stop = {}) const;

  // For a producer that has many messages at once: normalises each of `msgs` (one that fails goes back to
  // the pool and is reported to `refused`, when given; one that passes is shown to `normalised`, when
  // given, before anything is sent) and sends the rest in order as a run, with as few hand-offs as the
  // queue's room allows, waiting at most `wait` in all for room. Leaves `msgs` empty. On failure the
  // messages not sent went back to the pool; the errors are those of SendNormalizedWithin.
  Status PublishAllNormalizedWithin(std::vector<msg::MsgPtr>& msgs, platform::base::Duration wait,
                                    const std::function<void(const platform::base::Error&)>& refused = {},
                                    std::stop_token stop = {},
                                    const std::function<void(const msg::Msg&)>& normalised = {}) const;

 private:
  // PublishNormalized and PublishNormalizedWithin: `wait` absent waits for room without limit.
  Result<std::optional<msg::ValueTable>> publish(msg::MsgPtr m, bool copy,
                                                 std::optional<platform::base::Duration> wait,
                                                 std::stop_token stop, std::string* device_id) const;
  // Process for the publishers; a refused message's part of its acknowledgement is done.
  Status normalise(msg::Msg* m) const;

  const Normaliser& normaliser_;
  const std::shared_ptr<MsgChan> queue_;
};

// out->PublishNormalized, for a producer that may have been made without a publisher (tests): with none,
// nothing is sent, the message goes back to the pool and the error is "processor: channel is nil", as for
// a publisher without a queue.
Result<std::optional<msg::ValueTable>> PublishNormalized(const Publisher* out, msg::MsgPtr m, bool copy,
                                                         std::stop_token stop = {});

}  // namespace vaxo::datacollectors::processor
