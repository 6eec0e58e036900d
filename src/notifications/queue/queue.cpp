/*
 * Keeps send queues in the database, one sub-node per priority level, with the record key giving
 * the order. Enqueue counts a level, drops the queue's head if the level is over its depth, then
 * saves. Get finds the head, and Delete and Dequeue combine it with DeleteElement. No lock spans
 * these steps, so another task may act between them; removal by ID keeps a sender from deleting an
 * element it has not read.
 */
#include "notifications/queue/queue.h"

#include <fmt/format.h>

#include "platform/base/time.h"
#include "platform/record/fields.h"
#include "rlog/rlog.h"

namespace vaxo::notifications::queue {

using platform::base::Fail;
using platform::base::Ok;
namespace kvdb = platform::kvdb;
namespace record = platform::record;

namespace {
constexpr std::string_view kTag = "notifications.queue";

using record::F;

// Stored only; the key numbers the elements in the order they came.
constexpr auto kElementFields = record::Fields<dbElement>(
    F("ID", "", &dbElement::ID, record::kKey | record::kIncrement),
    F("TimeStamp", "", &dbElement::TimeStamp),
    F("Val", "", &dbElement::Val),
    F("RetryCount", "", &dbElement::RetryCount));
}  // namespace

const kvdb::Schema<dbElement>& dbElement::RecordSchema() {
  static const auto s = record::MakeSchema<dbElement>("dbElement", kElementFields);
  return s;
}

Result<StormQueue> StormQueue::New(const kvdb::Node& node, uint8_t count, uint16_t depth) {
  if (auto st = node.Init<dbElement>(); !st) return Fail(st.error());
  return StormQueue(node, count, depth);
}

Result<kvdb::Node> StormQueue::level(uint8_t p) const { return node_.From(fmt::format("P{}", p)); }

// With depth 2, "a", "b" and "c" are stored at counts 0, 1 and 2; "d" finds 3, which is over 2, so
// the head goes first and the level stays at 3.
Status StormQueue::Enqueue(const Element& e) const {
  if (e.Priority < 1 || e.Priority > count_) return Fail(fmt::format("invalid priority {}", e.Priority));
  auto lvl = level(e.Priority);
  if (!lvl) return Fail(lvl.error());
  auto n = lvl->Count<dbElement>();
  // A failed count is taken as 0, so nothing is dropped on a guess; the Save below then decides
  // the result.
  const int64_t stored = n ? *n : 0;
  if (stored > static_cast<int64_t>(depth_)) {
    if (auto head = Dequeue(); !head) return Fail(head.error());
  }
  // ID 0 leaves the key to the database's counter, which is what puts the element behind those
  // already stored.
  dbElement rec{.ID = 0,
                .TimeStamp = platform::base::Time::Now().UnixNanoseconds(),
                .Val = e.Val,
                .RetryCount = e.RetryCount};
  return lvl->Save(rec);
}

Result<Element> StormQueue::Get() const {
  // The test for 0 matters when count_ is 255: ++p then wraps to 0, which is still within count_,
  // and the loop would never end.
  for (uint8_t p = 1; p <= count_ && p != 0; ++p) {
    auto lvl = level(p);
    if (!lvl) return Fail(lvl.error());
    auto first = lvl->First<dbElement>();
    if (!first) {
      // Not found means this level is empty, so the next one is tried. Other errors end the
      // search, so a lower level is not served ahead of one that could not be read.
      if (first.error().Is(kvdb::ErrNotFound)) continue;
      rlog::Trace(7, kTag, "Error in getting entry from queue {}", first.error().Text());
      return Fail(first.error());
    }
    return Element{.Priority = p, .Val = first->Val, .TimeStamp = first->TimeStamp,
                   .RetryCount = first->RetryCount, .ID = first->ID};
  }
  return Fail(std::string(kEntryNotFound));
}

Status StormQueue::DeleteElement(const Element& e) const {
  auto lvl = level(e.Priority);
  if (!lvl) return Fail(lvl.error());
  auto st = lvl->Delete<dbElement>(e.ID);
  // A missing record counts as success, since Enqueue may have dropped it while the caller was
  // still sending it.
  if (!st && !st.error().Is(kvdb::ErrNotFound)) {
    rlog::Trace(7, kTag, "Error in deleting entry, {}", st.error().Text());
    return st;
  }
  return Ok();
}

Status StormQueue::Delete() const {
  auto head = Get();
  if (!head) {
    // An empty queue is recognised by its text, so Get must go on returning exactly kEntryNotFound
    // for it.
    if (head.error().Text() == kEntryNotFound) return Ok();
    return Fail(head.error());
  }
  return DeleteElement(*head);
}

// Unlike Delete, this fails on an empty queue, as there is no element to return.
Result<Element> StormQueue::Dequeue() const {
  auto head = Get();
  if (!head) {
    rlog::Trace(7, kTag, "Error in getting the element from queue, {}", head.error().Text());
    return head;
  }
  if (auto st = DeleteElement(*head); !st) {
    rlog::Trace(7, kTag, "Error in deleting the element, {}", st.error().Text());
    return Fail(st.error());
  }
  return head;
}

uint16_t StormQueue::Size() const {
  int64_t total = 0;
  for (uint8_t p = 1; p <= count_ && p != 0; ++p) {
    auto lvl = level(p);
    if (!lvl) continue;
    if (auto n = lvl->Count<dbElement>()) total += *n;
  }
  // Capped because the plain cast would wrap: 70000 elements would be reported as 4464.
  return total > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(total);
}

}  // namespace vaxo::notifications::queue
