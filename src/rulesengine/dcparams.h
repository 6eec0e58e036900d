// The evaluation context of the rules engine: the names a condition reads, resolved first from the values
// of the message being evaluated and then from the newest values of the live data cache.
//
// Keys with a fixed meaning: "TargetID" (text, the node of the message), "Timestamp" (its time),
// "PrevTimeStampResult" and "CurrentTimeStampResult" (the rule's previous and current result),
// "isWildCard" (whether the last name read through GetValue held an asterisk). Every other key is a metric
// path ("/node/metric"), a wildcard path ("/*/metric") or a bare metric name.
//
// A context reads the data cache it was made with. The running engine evaluates readings in one context
// of its own over the cache it was handed (Engine::Context; a scheduled run makes a context of its own
// over the same cache); each fired rule gets a snapshot (Snapshot), a context of its own with a copy of
// the map, on which its actions read values.
//
// Thread safety: every operation is safe from any thread. Each operation holds the context's lock for its
// whole length; Get and GetValue hold it for writing while they read the data cache, so the cache must not
// call back into the context.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "msg/msg.h"
#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/base/value.h"
#include "platform/cond/cond.h"
#include "types/metric_read_writer.h"

namespace vaxo::rulesengine {

namespace base = platform::base;

// "data not found": a name that neither the context nor the data cache can supply. Evaluation errors are
// compared with it by identity (Is).
extern const base::Error ErrDataNotFound;

// Fixed context keys.
inline constexpr std::string_view kKeyTargetID = "TargetID";
inline constexpr std::string_view kKeyTimestamp = "Timestamp";
inline constexpr std::string_view kKeyPrevResult = "PrevTimeStampResult";
inline constexpr std::string_view kKeyCurrentResult = "CurrentTimeStampResult";
inline constexpr std::string_view kKeyIsWildCard = "isWildCard";

// What GetMetric answers.
struct Value {
  std::string NodeID;  // the metric path that was resolved
  base::Value Val;     // null when not found
  base::Time Time;     // time of the value; the zero Time when not found
  bool Valid = false;  // found
};

class dcParameters final : public platform::cond::Parameters {
 public:
  // An empty context reading `cache` (not owned; it must outlive the context); nullptr: nothing is found
  // in a cache.
  explicit dcParameters(types::MetricReadWriter* cache = nullptr) : cache_(cache) {}
  dcParameters(types::MetricReadWriter* cache, base::ValueMap ctx) : cache_(cache), ctx_(std::move(ctx)) {}
  dcParameters(const dcParameters&) = delete;
  dcParameters& operator=(const dcParameters&) = delete;

  // The value of `name`: from the context; else the cache's newest value of the path, which is then kept
  // in the context; else, with an asterisk in the name, the same two steps for the name with its first
  // asterisk replaced by TargetID. ErrDataNotFound when none gives a value (and at once when TargetID is
  // not a text). This is the condition evaluator's parameter source.
  base::Result<base::Value> Get(std::string_view name) override;

  struct Resolved {
    std::string name;   // `name` with its first asterisk replaced by TargetID ("" when it has none)
    base::Value value;  // null when not found
    base::Time time;    // the cached sample's time, else the context's Timestamp; zero when not found
    bool found = false;
  };
  // The value of a metric path for an action: the unreplaced path is looked up in the context, else in
  // the cache. Sets isWildCard to whether a found path held an asterisk. Never stores into the context.
  Resolved GetValue(std::string_view name);

  // GetValue of "/" + node + "/" + metric.
  Value GetMetric(std::string_view node, std::string_view metric);

  // The change of a metric path between its previous and its current value: current minus previous for
  // numbers; 1 for a changed Boolean or text, or a change of kind; 1 when the cache knows nothing of the
  // path; 0 when there is no previous value, the current one cannot be read, or nothing changed.
  // The previous value is the cache's second-newest sample, or for a wildcard path its newest; for a metric
  // that a message given to SetCachedMessage carries, it is what those were when the message's own sample
  // was the newest: the one written before it, or for a wildcard path the message's own value.
  double GetDelta(std::string_view path);

  // The message under evaluation, when the transform engine wrote it into the cache before the rules
  // engine took it: its data (the caller keeps it until Clear) and its time. The transform engine caches a
  // whole run of messages before the first of them is evaluated, so by then the newest samples of a metric
  // may be later readings of the run, which GetDelta must not compare the message with.
  void SetCachedMessage(const msg::ValueTable* data, base::Time t);

  // Empties the map and forgets the cached message.
  void Clear();

  // A copy of every key and value.
  base::ValueMap GetContext() const;
  // The value under `key`; nullopt when the key is missing.
  std::optional<base::Value> GetContextKey(std::string_view key) const;
  void SetContext(std::string_view key, base::Value value);

  // A new context over the same cache holding a copy of this one's map.
  std::shared_ptr<dcParameters> Snapshot() const;

 private:
  types::MetricReadWriter* cache() const;
  // The cache's newest sample of a metric path, when found (caller holds the lock).
  std::optional<std::pair<base::Value, base::Time>> readNewest(std::string_view path) const;
  std::optional<std::string> targetLocked() const;
  // The value the cached message carries for the metric of `node`/`metric` ("*" for the message's own
  // node), and the message's time; nullopt when there is no cached message or it does not carry it.
  std::optional<std::pair<base::Value, base::Time>> ownSample(std::string_view node, std::string_view metric) const;

  types::MetricReadWriter* cache_;
  mutable std::shared_mutex mu_;
  base::ValueMap ctx_;
  const msg::ValueTable* cached_ = nullptr;  // under mu_: see SetCachedMessage
  base::Time cachedAt_;                      // under mu_
};

// The context that the function table of InitEvalFunctions (functions.h) is made over: without a cache, and
// read only by a condition evaluated outside an EvaluationScope (the engine always sets one).
dcParameters& SharedContext();

// The metric path parts a cache read uses: the second and third "/"-separated parts; nullopt for a path
// of fewer than three parts.
std::optional<std::pair<std::string_view, std::string_view>> SplitPath(std::string_view path);

}  // namespace vaxo::rulesengine
