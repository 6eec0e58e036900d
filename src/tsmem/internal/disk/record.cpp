#include "tsmem/internal/disk/record.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "tsmem/internal/disk/layout.h"

namespace vaxo::tsmem::internal::disk {

const base::Error ErrInvalidTimestamp = base::Error::Sentinel("disk: invalid timestamp");
const base::Error ErrEmptySource = base::Error::Sentinel("disk: empty source name");
const base::Error ErrInvalidSource = base::Error::Sentinel("disk: invalid source name");
const base::Error ErrEmptyAttribute = base::Error::Sentinel("disk: empty attribute name");
const base::Error ErrInvalidDataType = base::Error::Sentinel("disk: invalid data type");

namespace {

constexpr size_t kInitialLineRoom = 256;
constexpr size_t kMaxPooledLineRoom = 65536;
// Idle records kept for reuse. The writer's queue holds at most its capacity in flight; once a burst has
// drained, records beyond this are freed rather than pinning memory on a small board.
constexpr size_t kMaxIdleRecords = 1024;

// Records move between the threads that write values and the writer's worker, which releases them. Each
// thread keeps a small cache of idle records and trades with the pool's shared list a batch at a time, so
// the shared lock is taken once per kBatch records instead of twice per record. A thread's cache holds the
// records of one pool at a time (the server has one); meeting another pool, it hands its records back.
struct Local {
  RecordPoolState* pool = nullptr;  // whose records `free` holds; not used while `free` is empty
  std::vector<Record*> free;
  // A thread that ends hands its idle records back.
  ~Local();
};

thread_local Local tlocal;
// Set once this thread's cache has been destroyed (the thread is ending): records that come and go on
// the thread after that bypass it.
thread_local bool tlocalGone = false;

}  // namespace

// The pool proper. It counts a reference for its owner and one for every record it made: the last of them
// to go frees it, so a record released after its owner has gone still finds its pool.
class RecordPoolState {
 public:
  static constexpr size_t kBatch = 32;

  Record* Get() {
    if (tlocalGone) return make();
    Local& l = localFor();
    if (l.free.empty()) {
      std::lock_guard lock(mu_);
      const size_t n = std::min(kBatch, free_.size());
      l.free.insert(l.free.end(), free_.end() - static_cast<std::ptrdiff_t>(n), free_.end());
      free_.resize(free_.size() - n);
    }
    if (!l.free.empty()) {
      Record* r = l.free.back();
      l.free.pop_back();
      // Cleared here rather than when given back: the thread that takes it fills the same fields next,
      // while the writer that gives it back has touched only its line.
      r->reset();
      return r;
    }
    return make();
  }

  void Put(Record* r) {
    if (closed_.load(std::memory_order_relaxed)) {
      // The owner has gone: nothing is kept. This thread's cache goes too (its records still count, so
      // `this` outlives the spill; `r` is the last use).
      if (!tlocalGone && tlocal.pool == this && !tlocal.free.empty()) spill(tlocal, tlocal.free.size());
      destroy(r);
      return;
    }
    if (r->bufferCapacity() > kMaxPooledLineRoom || tlocalGone) {
      destroy(r);
      return;
    }
    Local& l = localFor();
    l.free.push_back(r);
    if (l.free.size() >= 2 * kBatch) spill(l, kBatch);
  }

  // The owner lets go: the idle records of the shared list and of this thread's cache are freed, and
  // records given back from now on are freed too.
  void Close() {
    std::vector<Record*> idle;
    {
      std::lock_guard lock(mu_);
      closed_.store(true, std::memory_order_relaxed);
      idle.swap(free_);
    }
    if (!tlocalGone && tlocal.pool == this) {
      idle.insert(idle.end(), tlocal.free.begin(), tlocal.free.end());
      tlocal.free.clear();
    }
    for (Record* r : idle) destroy(r);
    unref();  // the owner's
  }

  // Moves the last `n` idle records of `l` to the shared list; those beyond its bound (all of them once
  // closed) are freed. May free the pool itself: the caller uses it no more.
  void spill(Local& l, size_t n) {
    std::vector<Record*> extra;
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < n; ++i) {
        Record* r = l.free.back();
        l.free.pop_back();
        if (!closed_.load(std::memory_order_relaxed) && free_.size() < kMaxIdleRecords) {
          free_.push_back(r);
        } else {
          extra.push_back(r);
        }
      }
    }
    for (Record* r : extra) destroy(r);
  }

 private:
  // This thread's cache, made this pool's.
  Local& localFor() {
    Local& l = tlocal;
    if (l.pool != this) {
      if (!l.free.empty()) l.pool->spill(l, l.free.size());
      l.pool = this;
    }
    return l;
  }

  Record* make() {
    refs_.fetch_add(1, std::memory_order_relaxed);
    auto* r = new Record();
    r->home_ = this;
    return r;
  }

  void destroy(Record* r) {
    delete r;
    unref();
  }

  void unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  std::atomic<size_t> refs_{1};  // the owner's and one per record in existence
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::vector<Record*> free_;
};

namespace {

Local::~Local() {
  tlocalGone = true;
  if (!free.empty()) pool->spill(*this, free.size());
}

}  // namespace

std::string_view TypeName(uint8_t code) {
  switch (code) {
    case kTypeInt64: return "int64";
    case kTypeFloat64: return "float64";
    case kTypeBool: return "bool";
    case kTypeString: return "string";
    case kTypeBinary: return "binary";
    default: return "invalid";
  }
}

bool hasSeparator(std::string_view name) {
  for (const char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return true;
  }
  return false;
}

base::Status validateKey(int64_t timestamp, std::string_view source, std::string_view attribute) {
  if (timestamp <= 0) return base::Fail(ErrInvalidTimestamp);
  if (source.empty()) return base::Fail(ErrEmptySource);
  // The source names a folder: it must stay one folder level below its day.
  if (hasSeparator(source) || source == "." || source == "..") {
    return base::Fail(ErrInvalidSource);
  }
  if (attribute.empty()) return base::Fail(ErrEmptyAttribute);
  return base::Ok();
}

Record::Record() { buf_.reserve(kInitialLineRoom); }

void Record::SetInt64(int64_t v) {
  value_ = base::Value(v);
  dataType_ = kTypeInt64;
}
void Record::SetFloat64(double v) {
  value_ = base::Value(v);
  dataType_ = kTypeFloat64;
}
void Record::SetBool(bool v) {
  value_ = base::Value(v);
  dataType_ = kTypeBool;
}
void Record::SetString(std::string_view v) {
  value_ = base::Value(v);
  dataType_ = kTypeString;
}
void Record::SetBinaryPath(std::string_view relative_path) {
  value_ = base::Value(relative_path);
  dataType_ = kTypeBinary;
}

void Record::SetMetadata(std::span<const std::string_view> pairs) {
  metadata_.clear();
  appendMetadata(metadata_, pairs);
}

void Record::SetMetadata(std::span<const std::string> pairs) {
  std::vector<std::string_view> views(pairs.begin(), pairs.end());
  SetMetadata(std::span<const std::string_view>(views));
}

void Record::SetMetadataString(std::string_view metadata) { metadata_.assign(metadata); }

base::Status Record::Validate() const {
  if (auto st = validateKey(Timestamp, Source, Attribute); !st) return st;
  if (dataType_ == 0 || dataType_ > kTypeBinary) return base::Fail(ErrInvalidDataType);
  return base::Ok();
}

std::string_view Record::encode() {
  buf_.clear();
  appendRecord(buf_, Timestamp, Source, Attribute, value_, dataType_, SemanticType, Units, metadata_);
  appendNewline(buf_);
  return buf_;
}

void Record::reset() {
  Timestamp = 0;
  Source.clear();
  Attribute.clear();
  SemanticType.clear();
  Units.clear();
  value_ = base::Value();
  dataType_ = 0;
  metadata_.clear();
  buf_.clear();
}

void RecordReleaser::operator()(Record* r) const noexcept {
  if (r == nullptr) return;
  r->ack.Fail();  // still held: the record was not written
  if (r->home_ != nullptr) {
    r->home_->Put(r);
  } else {
    delete r;
  }
}

RecordPool::RecordPool() : state_(new RecordPoolState()) {}

RecordPool::~RecordPool() { state_->Close(); }

RecordPtr RecordPool::Acquire() { return RecordPtr(state_->Get()); }

void releaseRecord(RecordPtr r) { r.reset(); }

}  // namespace vaxo::tsmem::internal::disk
