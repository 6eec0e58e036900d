// The memory ring and the error-event file.

#include <array>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "platform/base/time.h"
#include "platform/record/fields.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/rlog.h"
#include "rlog/westore/westore.h"

namespace vaxo::rlog::westore {

using platform::base::Fail;
using platform::base::Ok;
using platform::base::Time;
namespace kvdb = platform::kvdb;
namespace record = platform::record;

namespace {

using record::F;

// Stored and answered under the same keys.
constexpr auto kLogEntryFields = record::Fields<logEntry>(
    F("id", "id", &logEntry::ID, record::kKey),
    F("message", "message", &logEntry::Msg),
    F("level", "level", &logEntry::Lvl),
    F("timestamp", "timestamp", &logEntry::TS));

// Open asks the database for the node of this name, so changing it would point the store at a
// different node.
constexpr std::string_view kNode = "westore";

// "Error:Connect failed: timeout\n" -> level "Error", message "Connect failed: timeout\n". A line without
// ":" is all level.
void splitLine(std::string_view line, logEntry* e) {
  // Only the first colon splits, and nothing is trimmed: "Error: x" gives the message " x" with
  // its space. Without a colon, substr up to npos takes the whole line.
  auto colon = line.find(':');
  e->Lvl = std::string(line.substr(0, colon));
  e->Msg = colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1));
}

}  // namespace

// Gives IDs that strictly increase within the process, even when the clock stands still or steps
// back: with last at 1005 and a clock of 1000, the result is 1006. Present-day nanosecond counts
// all have 19 digits, so the IDs sort alike as text and as numbers.
std::string NextID() {
  static std::atomic<int64_t> last{0};
  int64_t now = Time::Now().UnixNanoseconds();
  int64_t prev = last.load(std::memory_order_relaxed);
  int64_t id;
  do {
    // A failed exchange reloads prev with the value another thread stored, so id is worked out
    // afresh. Relaxed order is enough because no other data is published through last.
    id = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, id, std::memory_order_relaxed));
  return std::to_string(id);
}

const kvdb::Schema<logEntry>& logEntry::RecordSchema() {
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid.
  static const auto s = record::MakeSchema<logEntry>("logEntry", kLogEntryFields);
  return s;
}

void WriteJSON(platform::json::Writer& w, const logEntry& e) { record::WriteObject(w, kLogEntryFields, e); }

// ---- MemDB ---------------------------------------------------------------------------------------------

struct MemDB::Ring {
  // Guards slots and pos. A slot with an empty ID is free, and the methods below rely on that.
  std::mutex mu;
  std::array<logEntry, kRingSlots> slots;
  // The next slot to write, which in a full ring holds the oldest entry.
  size_t pos = 0;
};

MemDB::MemDB() : ring_(std::make_unique<Ring>()) {}
// Defined here, where Ring is complete, as unique_ptr needs for deleting it.
MemDB::~MemDB() = default;

Status MemDB::Insert(std::string_view line) {
  logEntry e;
  splitLine(line, &e);
  e.ID = NextID();
  std::lock_guard lock(ring_->mu);
  // Whatever was in the slot is overwritten, which is how the ring forgets old entries.
  ring_->slots[ring_->pos] = std::move(e);
  ring_->pos = (ring_->pos + 1) % kRingSlots;
  return Ok();
}

Result<logEntry> MemDB::Read(const std::string& id) {
  std::lock_guard lock(ring_->mu);
  for (const logEntry& e : ring_->slots) {
    // The test for an empty ID keeps an empty id from matching a free slot.
    if (!e.ID.empty() && e.ID == id) return e;
  }
  return Fail("Log Entry not found");
}

// Lists in slot order, which is not age order once the ring has wrapped: with 4 slots, a fifth
// entry lands in slot 0 and comes first. An empty ring gives nullopt, not an empty vector.
Result<std::optional<std::vector<logEntry>>> MemDB::List() {
  std::lock_guard lock(ring_->mu);
  std::optional<std::vector<logEntry>> out;
  for (const logEntry& e : ring_->slots) {
    if (e.ID.empty()) continue;
    if (!out) out.emplace();
    out->push_back(e);
  }
  return out;
}

// An unknown id is no error. pos stays where it is, so the freed slot is refilled only when
// writing comes round to it.
Status MemDB::Delete(const std::string& id) {
  std::lock_guard lock(ring_->mu);
  for (logEntry& e : ring_->slots) {
    if (!e.ID.empty() && e.ID == id) e = logEntry{};
  }
  return Ok();
}

Result<int64_t> MemDB::GetStats() {
  std::lock_guard lock(ring_->mu);
  int64_t n = 0;
  for (const logEntry& e : ring_->slots) n += e.ID.empty() ? 0 : 1;
  return n;
}

Status MemDB::Clear() {
  std::lock_guard lock(ring_->mu);
  ring_->slots.fill(logEntry{});
  ring_->pos = 0;
  return Ok();
}

// ---- PersistentDB --------------------------------------------------------------------------------------

Result<std::unique_ptr<PersistentDB>> PersistentDB::Open(const std::string& path) {
  auto db = kvdb::DB::Open(path);
  if (!db) return Fail(db.error());
  auto node = (*db)->From(kNode);
  if (!node) return Fail(node.error());
  return std::unique_ptr<PersistentDB>(new PersistentDB(*db, *node));
}

// A destructor cannot report a status, so callers who need it use Close. After that, this closes
// db_ a second time and drops the result.
PersistentDB::~PersistentDB() { (void)db_->Close(); }

Status PersistentDB::Close() { return db_->Close(); }

namespace {

// Adds one event inside `tx`, first dropping the oldest events of a full file.
Status insertIn(const kvdb::Node& tx, std::string_view line) {
  logEntry e;
  splitLine(line, &e);
  auto count = tx.Count<logEntry>();
  if (!count) return Fail("Getting Log entry count failed");
  if (*count >= kMaxFileEvents) {
    Trace(7, "Insert", "Max log entries are reached, pop the oldest entry and push the log");
  }
  // Makes room for exactly one event. With a limit of 100 and a count of 102, it runs for 102, 101
  // and 100, leaving 99 before the save.
  for (int64_t n = *count; n >= kMaxFileEvents; --n) {
    // Taking the first event as the oldest depends on the growing IDs from NextID, which are the
    // record key.
    auto oldest = tx.First<logEntry>();
    if (!oldest) return Fail("Adding Log entry failed");
    if (!tx.Delete<logEntry>(oldest->ID)) return Fail("Deleting Log entry failed");
  }
  e.TS = platform::timefmt::Format(Time::Now(), platform::timefmt::kOffsetTime);
  e.ID = NextID();
  if (!tx.Save(e)) return Fail("Adding Log entry failed");
  return Ok();
}

}  // namespace

Status PersistentDB::Insert(std::string_view line) {
  // Count, drop and add in one transaction, so that lines logged at the same moment never push the file
  // past its limit or drop the same oldest event twice.
  return node_.RunInTx([&](const kvdb::Node& tx) { return insertIn(tx, line); });
}

Status PersistentDB::InsertAll(std::span<const std::string> lines) {
  return node_.RunInTx([&](const kvdb::Node& tx) -> Status {
    // Each line counts and drops for itself, so the limit holds within a long batch too. The first
    // failure stops the batch and is handed to RunInTx.
    for (const std::string& line : lines) {
      if (auto st = insertIn(tx, line); !st) return st;
    }
    return Ok();
  });
}

Result<logEntry> PersistentDB::Read(const std::string& id) {
  auto e = node_.Get<logEntry>(id);
  if (!e) return Fail("Getting Log entry failed");
  return *e;
}

Result<std::optional<std::vector<logEntry>>> PersistentDB::List() {
  std::vector<logEntry> all;
  if (!node_.All(&all)) return Fail("Getting Log entries failed");
  // The optional is always filled here, even with an empty vector, unlike in MemDB::List. Clear
  // depends on this when it dereferences the list.
  return std::optional<std::vector<logEntry>>(std::move(all));
}

Status PersistentDB::Delete(const std::string& id) {
  // Reading first turns an unknown id into a failure, whereas MemDB::Delete answers Ok.
  if (!Read(id)) return Fail("Getting Log entry failed");
  if (!node_.Delete<logEntry>(id)) return Fail("Deleting Log entry failed");
  return Ok();
}

Result<int64_t> PersistentDB::GetStats() {
  auto count = node_.Count<logEntry>();
  if (!count) {
    // The cause goes only to the trace; the caller gets a fixed text.
    Trace(7, "GetStats", "Error in getting log count, {}", count.error());
    return Fail("Getting Log entry count failed");
  }
  return *count;
}

Status PersistentDB::Clear() {
  auto list = List();
  if (!list) return Fail(list.error());
  bool failed = false;
  // The |= always evaluates its right side, so one failed delete does not stop the rest; a
  // short-circuiting || would. Each event is deleted by its own call, so those already removed
  // stay removed when the result is a failure.
  for (const logEntry& e : **list) failed |= !Delete(e.ID);
  if (failed) return Fail("Deleting Log entry failed");
  return Ok();
}

}  // namespace vaxo::rlog::westore
