#include "msg/msg.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <span>
#include <vector>

namespace vaxo::msg {

namespace {

// Idle messages beyond this many are freed instead of kept: a burst must not pin its peak memory on a
// board with little of it.
constexpr size_t kMaxIdle = 1024;

}  // namespace

// The pool proper. It counts a reference for its owner and one for every message it made, so that a
// message given back after the owner has gone (at exit, by an object destroyed later) still finds it:
// the last of them to go frees it. Taking and giving back touch no counter.
class MsgPool {
 public:
  // Room for every idle message up front: giving one back (a deleter, so noexcept) never allocates.
  MsgPool() { idle_.reserve(kMaxIdle); }

  MsgPtr Get() {
    Msg* m = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        m = idle_.back();
        idle_.pop_back();
      }
    }
    return m != nullptr ? MsgPtr(m) : make();
  }

  // Get for `n` messages, with one look at the idle list; appends them to *out.
  void GetMany(size_t n, std::vector<MsgPtr>* out) {
    const size_t first = out->size();
    out->reserve(first + n);  // nothing allocates under the lock
    {
      std::lock_guard lock(mu_);
      for (size_t take = std::min(n, idle_.size()); take > 0; --take) {
        out->emplace_back(idle_.back());
        idle_.pop_back();
      }
    }
    while (out->size() < first + n) out->push_back(make());
  }

  // Put for messages of this pool that were made ready to keep (see ReturnToPool), with one look.
  void PutMany(std::span<Msg* const> ms) noexcept {
    size_t kept = 0;
    {
      std::lock_guard lock(mu_);
      for (; kept < ms.size() && !closed_ && idle_.size() < kMaxIdle; ++kept) idle_.push_back(ms[kept]);
    }
    for (size_t i = kept; i < ms.size(); ++i) destroy(ms[i]);
  }

  // What ReturnToPool does before a message goes back to its pool: its numbers and entries cleared.
  // False for a message that no pool made (freed here).
  static bool ReadyToKeep(Msg* m) noexcept {
    if (m->home_ == nullptr) [[unlikely]] {
      FreeLoose(m);
      return false;
    }
    m->Opcode = 0;
    m->SrcID = 0;
    m->DstID = 0;
    m->RspToID = 0;
    m->ack.Fail();  // a message let go before its readings were handed on: its request is not acknowledged
    // The entries go here, on the thread that gave the message back and touched them last (the end of
    // the data path for a reading), while they are still in its cache: a thread that took the message
    // next would fetch each of them from another core's cache only to free it.
    m->keepEntries();
    return true;
  }

  void Put(Msg* m) noexcept {
    {
      std::lock_guard lock(mu_);
      if (!closed_ && idle_.size() < kMaxIdle) {
        idle_.push_back(m);
        return;
      }
    }
    destroy(m);
  }

  // Frees a message that no pool made. Out of line, so that the common path of giving a message back
  // stays small enough for the clearing of its maps to be inlined.
  [[gnu::noinline]] static void FreeLoose(Msg* m) noexcept { delete m; }

  size_t Idle() {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

  // The owner lets go: the idle messages are freed, and those given back from now on are freed too.
  void Close() noexcept {
    std::vector<Msg*> idle;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      idle.swap(idle_);
    }
    for (Msg* m : idle) destroy(m);
    unref();  // the owner's
  }

 private:
  // A new message of this pool.
  MsgPtr make() {
    refs_.fetch_add(1, std::memory_order_relaxed);
    MsgPtr made(new Msg());
    made->home_ = this;
    made->spare_.reserve(Msg::kSpareEntries);  // giving the message back never allocates
    return made;
  }

  void destroy(Msg* m) noexcept {
    delete m;
    unref();
  }

  void unref() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  std::atomic<size_t> refs_{1};  // the owner's and one per message in existence
  std::mutex mu_;
  std::vector<Msg*> idle_;
  bool closed_ = false;  // guarded by mu_
};

namespace {

// The process's pool while its owner lives; null before the owner is made and after it is destroyed
// (constant-initialised, so readable at any time).
constinit std::atomic<MsgPool*> current{nullptr};

// The owner: made on first use, destroyed at exit like any static.
struct PoolOwner {
  PoolOwner() { current.store(new MsgPool(), std::memory_order_release); }
  ~PoolOwner() { current.exchange(nullptr, std::memory_order_acq_rel)->Close(); }
};

MsgPool* ThePool() {
  static PoolOwner owner;
  return current.load(std::memory_order_acquire);
}

}  // namespace

Msg::Msg() : Created(Time::Now()) {}

MsgPtr GetMsg() {
  if (MsgPool* pool = ThePool()) return pool->Get();
  return MsgPtr(new Msg());  // at exit, after the owner has gone: a message of its own, freed when given back
}

void GetMsgs(size_t n, std::vector<MsgPtr>* out) {
  if (MsgPool* pool = ThePool()) return pool->GetMany(n, out);
  for (size_t i = 0; i < n; ++i) out->push_back(MsgPtr(new Msg()));
}

void PutMsg(MsgPtr m) { m.reset(); }

namespace {

// Reads one slot of every eighth line of the table's buckets (all of them null after a clear), so that
// the misses of many tables overlap; the result only keeps the reads from being left out.
size_t touchBuckets(const ValueTable& t) noexcept {
  size_t empty = 0;
  for (size_t b = 0; b < t.bucket_count(); b += 8) empty += t.begin(b) == t.end(b) ? 1 : 0;
  return empty;
}

}  // namespace

void PrefetchForFill(std::span<const MsgPtr> msgs) noexcept {
  constexpr size_t kLine = 64;
  // One pass a level, each over every message: the messages, then what they point to, then the spare
  // entries. A pass's misses are independent of each other and overlap.
  for (const MsgPtr& p : msgs) {
    const char* at = reinterpret_cast<const char*>(p.get());
    for (size_t off = 0; off < sizeof(Msg); off += kLine) __builtin_prefetch(at + off, 1);
  }
  size_t touched = 0;
  for (const MsgPtr& p : msgs) {
    const Msg& m = *p;
    const char* first = reinterpret_cast<const char*>(m.spare_.data());
    const char* end = reinterpret_cast<const char*>(m.spare_.data() + m.spare_.size());
    for (const char* at = first; at < end; at += kLine) __builtin_prefetch(at, 1);
    touched += touchBuckets(m.CtxMap) + touchBuckets(m.DataMap);
  }
  for (const MsgPtr& p : msgs) {
    for (const ValueTable::node_type& entry : p->spare_) {
      __builtin_prefetch(&entry.key(), 1);
      __builtin_prefetch(&entry.mapped(), 1);
    }
  }
  asm volatile("" : : "r"(touched));
}


void PutMsgs(std::vector<MsgPtr>& msgs) {
  // Given back in runs of one pool (there is one but at exit), a run at a time under the pool's lock.
  constexpr size_t kRun = 64;
  Msg* run[kRun];
  size_t n = 0;
  MsgPool* home = nullptr;
  for (auto& p : msgs) {
    Msg* m = p.release();
    if (m == nullptr || !MsgPool::ReadyToKeep(m)) continue;
    if (n == kRun || (n > 0 && m->home_ != home)) {
      home->PutMany(std::span(run, n));
      n = 0;
    }
    home = m->home_;
    run[n++] = m;
  }
  if (n > 0) home->PutMany(std::span(run, n));
  msgs.clear();
}

void ReturnToPool::operator()(Msg* m) const noexcept {
  if (m == nullptr) return;
  if (MsgPool::ReadyToKeep(m)) m->home_->Put(m);
}

size_t PoolIdle() {
  MsgPool* pool = ThePool();
  return pool ? pool->Idle() : 0;
}

MsgPtr Msg::DeepCopy() const {
  MsgPtr c = GetMsg();
  c->Created = Created;
  c->Opcode = Opcode;
  c->SrcID = SrcID;
  c->DstID = DstID;
  c->RspToID = RspToID;
  c->CtxMap = CtxMap;
  c->DataMap = DataMap;
  return c;
}

const Value* Msg::FindCtx(std::string_view key) const {
  auto it = CtxMap.find(key);
  return it == CtxMap.end() ? nullptr : &it->second;
}

void Msg::set(ValueTable& table, std::string_view key, Value v) {
  if (spare_.empty()) {
    if (auto it = table.find(key); it != table.end()) {
      it->second = std::move(v);
    } else {
      table.emplace(std::string(key), std::move(v));
    }
    return;
  }
  // A kept entry goes in with the new key and value: one look at the table whether the key is new or not.
  ValueTable::node_type entry = std::move(spare_.back());
  spare_.pop_back();
  entry.key().assign(key);
  entry.mapped() = std::move(v);
  auto put = table.insert(std::move(entry));
  if (put.inserted) return;
  put.position->second = std::move(put.node.mapped());
  put.node.mapped() = Value();
  spare_.push_back(std::move(put.node));  // the room it left
}

void Msg::SetCtx(std::string_view key, Value v) { set(CtxMap, key, std::move(v)); }

void Msg::SetData(std::string_view key, Value v) { set(DataMap, key, std::move(v)); }

void Msg::keepEntries() noexcept {
  // The context's entries are kept last, so that they are the first taken again: a message's context
  // is set before its data, and a context key such as kCtxDataCollectorName is longer than a string
  // holds without allocating, which an entry that held one has room for.
  for (ValueTable* table : {&DataMap, &CtxMap}) {
    // Taken from the front, which unlinks in constant time; the room for them was reserved when the
    // message was made, so this never allocates.
    while (!table->empty() && spare_.size() < spare_.capacity()) {
      ValueTable::node_type entry = table->extract(table->begin());
      entry.mapped() = Value();  // a shared list or map is let go now, not at the entry's next use
      spare_.push_back(std::move(entry));
    }
    table->clear();
  }
}

bool Msg::GetCtxBool(std::string_view key, bool def) const {
  const Value* v = FindCtx(key);
  return v != nullptr && v->IsBool() ? v->AsBool() : def;
}

double Msg::GetCtxNum(std::string_view key, double def) const {
  const Value* v = FindCtx(key);
  return v != nullptr && v->IsFloat() ? v->AsFloat() : def;
}

std::string Msg::GetCtxString(std::string_view key, const std::string& def) const {
  const Value* v = FindCtx(key);
  return v != nullptr && v->IsString() ? v->AsString() : def;
}

Time Msg::GetCtxTimestamp(std::string_view key, Time def) const {
  const Value* v = FindCtx(key);
  return v != nullptr && v->IsTime() ? v->AsTime() : def;
}

}  // namespace vaxo::msg
