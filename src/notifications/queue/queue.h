// Persistent send queues: text elements kept first in, first out in a node of the server's database, so
// that notifications accepted by the notification block survive a restart until a sender has handled
// them.
//
// A queue has priority levels 1 to QCount (level 1 served first) and a depth. Each level is the sub-node
// "P<level>" below the queue's node, holding one record per element whose key "ID" comes from the
// database's increasing counter, so the order within a level is the order of storing. Storing into a
// level that holds more than QDepth elements first drops the head of the queue: a level of depth 100
// holds at most 101 elements.
//
//   auto q = queue::StormQueue::New(*db->From("EMAIL"), 1, 100);
//   q.Enqueue({.Priority = 1, .Val = text});
//   auto head = q.Get();            // not removed
//   ... send it ...
//   q.DeleteElement(*head);         // removes that element, and only that one
//
// Thread safety: the queue keeps no state but its node and numbers; every operation is a database
// transaction of its own, so one task may store while another reads and removes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/error.h"
#include "platform/kvdb/kvdb.h"

namespace vaxo::notifications::queue {

using platform::base::Result;
using platform::base::Status;

// The text of Get and Dequeue on an empty queue.
inline constexpr std::string_view kEntryNotFound = "Entry not found";

struct Element {
  uint8_t Priority = 1;
  std::string Val;
  int64_t TimeStamp = 0;  // Unix nanoseconds, set when stored
  int8_t RetryCount = 0;
  int64_t ID = 0;         // the stored record's key (0 before storing)
};

// The stored form of one element.
struct dbElement {
  int64_t ID = 0;
  int64_t TimeStamp = 0;
  std::string Val;
  int8_t RetryCount = 0;

  static const platform::kvdb::Schema<dbElement>& RecordSchema();
};

class StormQueue {
 public:
  // The queue held by `node` (a top-level node named by the queue: db->From("EMAIL")); nothing is
  // written until the first Enqueue.
  static Result<StormQueue> New(const platform::kvdb::Node& node, uint8_t count, uint16_t depth);

  // Stores the element at its level (Priority outside 1..QCount is an error), after dropping the head of
  // the queue when that level holds more than QDepth elements. A failed drop stores nothing and is
  // returned. TimeStamp is the time of storing, not the element's own.
  Status Enqueue(const Element& e) const;

  // The head (lowest ID at the lowest non-empty level), not removed; "Entry not found" when empty.
  Result<Element> Get() const;

  // Removes the head; succeeds doing nothing on an empty queue.
  Status Delete() const;

  // Removes `e` (found by its level and ID) when it is still stored; succeeds when it is gone already.
  // A sender uses this after sending: a drop by Enqueue meanwhile may have removed it, and then nothing
  // else may go.
  Status DeleteElement(const Element& e) const;

  // Get, then removal of that element.
  Result<Element> Dequeue() const;

  // Elements stored over all levels; a level that cannot be counted counts 0.
  uint16_t Size() const;

  uint8_t QCount() const { return count_; }
  uint16_t QDepth() const { return depth_; }

 private:
  StormQueue(platform::kvdb::Node node, uint8_t count, uint16_t depth) : node_(std::move(node)), count_(count), depth_(depth) {}
  Result<platform::kvdb::Node> level(uint8_t p) const;

  platform::kvdb::Node node_;
  uint8_t count_;
  uint16_t depth_;
};

}  // namespace vaxo::notifications::queue
