// The data inspector: what the collectors actually receive, for a user to look at.
//
// While capture is on, collectors hand it one Event per inbound payload: the raw bytes, the metrics
// normalised from them, a status and the channel they came in on. The inspector keeps the most recent
// events in a fixed ring (1000 for the process's inspector), lets a filter decide which events are kept,
// and turns a kept event into the record views that the web interface shows (records.h). Nothing is
// written to disk. With capture off, Capture costs one atomic read; producers test IsEnabled() first so
// that they build no event at all.
//
//   if (datainspector::IsEnabled()) {
//     datainspector::Event e{.Source = "modbus", .Label = "502 <- 10.0.0.7:502", .Status = "ok", ...};
//     datainspector::Capture(std::move(e));
//   }
//
// One inspector exists per process, made on first use and switched off, without a filter; it lives to
// the end of the process (an in-process restart keeps its switch, filter and events).
//
// Thread safety: an Inspector may be shared by any number of threads. The switch and the filter are
// atomic and read without a lock (a stored filter never changes; setting one stores a new copy); the
// ring is read and changed only under the inspector's mutex, and every operation copies what it returns.
// An event that passes the switch test just before capture is switched off may still be kept.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/base/value.h"

namespace vaxo::datainspector {

namespace base = platform::base;

// Statuses of an event.
inline constexpr std::string_view kStatusOK = "ok";
inline constexpr std::string_view kStatusError = "error";
inline constexpr std::string_view kStatusWarning = "warning";
inline constexpr std::string_view kStatusInfo = "info";

// One captured inbound payload. The inspector takes over the payload and the normalised table by
// reference: producers hand over ones they no longer change.
struct Event {
  uint64_t ID = 0;           // sequence number given when the event is kept; 0 before
  std::string Source;        // the collector family ("modbus", "serial", ...)
  std::string Label;         // the inbound channel: "<local> <- <remote>" (no remote part when none)
  base::Time Timestamp;      // when it was captured
  std::string Status;        // "ok", "error", "warning" or "info"
  std::string Message;       // the error or information text
  std::string ContentType;   // the payload's media type, as the collector knows it
  std::shared_ptr<const base::Bytes> RawPayload;     // the payload as received, or none
  std::shared_ptr<const base::ValueMap> Normalized;  // metric name -> value after normalisation, or none
  // Read here: "deviceID" (the resolved device) and "dataCollector" (the configured collector's name).
  std::map<std::string, std::string> Metadata;
};

// One rule of a filter: the event's `field` compared by `operator` with `value`.
//   Fields: "label" and "channel" (the label), "device" and "deviceID" (metadata "deviceID", absent when
//   the event has none), "source" (metadata "dataCollector" when not empty, else the source), "status",
//   "message", "contentType", "metadata.<key>" (absent when the event has no such entry); any other
//   field is always absent.
//   Operators, comparing bytes exactly: "eq" (present and equal), "ne" (absent, or present and
//   different), "contains", "startsWith", "endsWith" (present and ...); any other never holds.
struct Condition {
  std::string Field;
  std::string Operator;
  std::string Value;
};

// Which events are kept: with Match "any" those for which some condition holds, with "all" (or empty)
// those for which every condition holds. A filter without conditions keeps everything.
struct Filter {
  std::string Match;
  std::vector<Condition> Conditions;

  // Fails with "invalid match mode \"X\" (want \"all\" or \"any\")" for another match mode, then, for
  // the first bad condition i (from 0), "condition i: field is required" or "condition i: invalid
  // operator \"gt\"". Field names and values are not checked further.
  base::Status Validate() const;

  bool operator==(const Filter&) const = default;
};

// True when `e` passes `f` (or there is no filter).
bool Matches(const Filter* f, const Event& e);

// The capture switch and the filter, as the web interface reads and sets them.
struct Config {
  bool Enabled = false;
  std::optional<datainspector::Filter> Filter;
};

// The list view of a kept event.
struct Summary {
  uint64_t ID = 0;
  std::string Source;
  std::string Label;
  base::Time Timestamp;
  std::string Status;
  std::string Message;
  std::string ContentType;
  std::map<std::string, std::string> Metadata;
};

class Inspector {
 public:
  // A ring of `capacity` events (below 1: 1000), allocated here once; capture off, no filter.
  explicit Inspector(int capacity);
  Inspector(const Inspector&) = delete;
  Inspector& operator=(const Inspector&) = delete;

  // Keeps `e` when capture is on and the filter passes it, overwriting the oldest event when the ring
  // is full. Returns the sequence number it gave the event (1 for the first an inspector keeps; numbers
  // keep rising across Clear), or 0 when it was not kept.
  uint64_t Record(Event e);

  // Empties the ring; sequence numbers and the eviction count go on.
  void Clear();
  // Summaries of the held events, newest first.
  std::vector<Summary> List() const;
  // A copy of the held event with sequence number `n`; none for 0 or a number evicted or cleared.
  std::optional<Event> Get(uint64_t n) const;
  // Events held (at most the capacity).
  int Count() const;
  int Capacity() const { return capacity_; }
  // Events overwritten because the ring was full, since the inspector was made.
  uint64_t Evicted() const { return evicted_.load(); }

  bool Enabled() const { return enabled_.load(); }
  void SetEnabled(bool on) { enabled_.store(on); }

  // Stores a copy of `f`, or no filter when `f` is none or has no conditions.
  void SetFilter(const std::optional<datainspector::Filter>& f);
  // A copy of the filter, or none.
  std::optional<datainspector::Filter> Filter() const;
  // SetFilter, then the switch.
  void SetConfig(bool enabled, const std::optional<datainspector::Filter>& f);
  datainspector::Config Config() const;

 private:
  std::atomic<bool> enabled_{false};
  std::atomic<std::shared_ptr<const datainspector::Filter>> filter_;
  std::atomic<uint64_t> evicted_{0};
  mutable std::mutex mu_;  // over the fields below
  std::vector<Event> buf_;
  int head_ = 0;  // the slot the next kept event goes to
  int count_ = 0;
  uint64_t nextID_ = 0;  // the last sequence number given
  const int capacity_;
};

// The process's inspector, made on first use with room for 1000 events.
Inspector& Default();

// Record on the process's inspector.
uint64_t Capture(Event e);

// The process's capture switch.
bool IsEnabled();

}  // namespace vaxo::datainspector
