#include <algorithm>

#include "tsmem/internal/cache/levels.h"

namespace vaxo::tsmem::internal::cache {

const base::Error ErrInternerFull =
    base::Error::Sentinel("cache: AttrInterner capacity exceeded (65536 unique attributes)");

namespace {
// Slots a ring starts with; it doubles from there.
constexpr size_t kFirstSlots = 16;
// Names AppendAll remembers the ids of within one call.
constexpr size_t kNamesKept = 16;
}  // namespace

// ---- Interner ----------------------------------------------------------------------------------------------

AttrInterner::AttrInterner() { idToStr_.reserve(64); }

base::Result<uint16_t> AttrInterner::Intern(std::string_view name) {
  {
    std::shared_lock lock(mu_);
    if (auto it = strToID_.find(name); it != strToID_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  if (auto it = strToID_.find(name); it != strToID_.end()) return it->second;
  if (idToStr_.size() >= kMaxAttributes) return base::Fail(ErrInternerFull);
  const auto id = static_cast<uint16_t>(idToStr_.size());
  idToStr_.emplace_back(name);
  strToID_.emplace(std::string(name), id);
  return id;
}

std::optional<uint16_t> AttrInterner::Find(std::string_view name) const {
  std::shared_lock lock(mu_);
  if (auto it = strToID_.find(name); it != strToID_.end()) return it->second;
  return std::nullopt;
}

std::string AttrInterner::Lookup(uint16_t id) const {
  std::shared_lock lock(mu_);
  return id < idToStr_.size() ? idToStr_[id] : std::string();
}

// ---- One ring ----------------------------------------------------------------------------------------------

// The newest records of one source, oldest first from `head`. The ring grows lazily up to maxCount
// slots, as far as the store's budget allows; once it cannot grow the newest record replaces the oldest.
class WindowStore::WindowBuffer {
 public:
  explicit WindowBuffer(size_t max_count) : maxCount_(max_count) {}

  // `grow` asks the store for more slots and says how many it may have. The record is written straight
  // into its slot, reusing the room the slot's texts already have.
  template <typename Grow>
  void append(const CacheWrite& w, uint16_t id, Grow&& grow) {
    std::unique_lock lock(mu_);
    appendLocked(w, id, grow);
  }

  // append for the writes [begin, end) in order under one hold of the lock; a write whose id is
  // negative is left out.
  template <typename Grow>
  void appendRun(std::span<const CacheWrite> writes, std::span<const int32_t> ids, size_t begin, size_t end,
                 Grow&& grow) {
    std::unique_lock lock(mu_);
    for (size_t i = begin; i < end; ++i) {
      if (ids[i] >= 0) appendLocked(writes[i], static_cast<uint16_t>(ids[i]), grow);
    }
  }

  std::vector<CachedRecord> query(int64_t start, int64_t end, int64_t cutoff, bool has_cutoff,
                                  std::optional<uint16_t> attr) const {
    std::vector<CachedRecord> out;
    std::unique_lock lock(mu_);
    for (size_t i = 0; i < count_; ++i) {
      const CachedRecord& r = records_[(head_ + i) % records_.size()];
      if (has_cutoff && r.Timestamp < cutoff) continue;
      if (r.Timestamp < start || r.Timestamp >= end) continue;
      if (attr && r.AttributeID != *attr) continue;
      out.push_back(r);
    }
    lock.unlock();
    std::sort(out.begin(), out.end(),
              [](const CachedRecord& a, const CachedRecord& b) { return a.Timestamp < b.Timestamp; });
    return out;
  }

  size_t recordCount() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  size_t slots() const {
    std::lock_guard lock(mu_);
    return records_.size();
  }

 private:
  template <typename Grow>
  void appendLocked(const CacheWrite& w, uint16_t id, Grow&& grow) {
    if (count_ == records_.size() && records_.size() < maxCount_) {
      const size_t want = std::min(maxCount_, std::max(kFirstSlots, records_.size() * 2)) - records_.size();
      const size_t got = grow(want);
      if (got > 0) {
        // Laid out again oldest first, so the ring simply continues after the last record.
        std::rotate(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(head_), records_.end());
        head_ = 0;
        records_.resize(records_.size() + got);
      }
    }
    if (records_.empty()) return;
    CachedRecord* slot;
    if (count_ < records_.size()) {
      slot = &records_[(head_ + count_) % records_.size()];
      ++count_;
    } else {
      slot = &records_[head_];
      head_ = (head_ + 1) % records_.size();
    }
    slot->Timestamp = w.Timestamp;
    slot->AttributeID = id;
    slot->DataType = w.DataType;
    if (w.Value != nullptr) {
      slot->Value = *w.Value;
    } else {
      slot->Value = base::Value();
    }
    assignText(slot->SemanticType, w.SemanticType);
    assignText(slot->Units, w.Units);
    assignText(slot->Metadata, w.Metadata);
  }

  mutable std::mutex mu_;  // written on every value, read by rare queries: a plain lock is cheaper
  std::vector<CachedRecord> records_;
  size_t head_ = 0;
  size_t count_ = 0;
  const size_t maxCount_;
};

// ---- The store ---------------------------------------------------------------------------------------------

WindowStore::WindowStore(WindowStoreConfig cfg)
    : windowNs_(cfg.WindowDuration.ns),
      maxRecordsPerSource_(std::max<size_t>(cfg.MaxRecordsPerSource, 1)),
      maxSources_(cfg.MaxSources),
      maxRecordsTotal_(cfg.MaxRecordsTotal),
      time_(cfg.Time) {}

WindowStore::~WindowStore() = default;

std::shared_ptr<WindowStore::WindowBuffer> WindowStore::find(std::string_view source) const {
  std::shared_lock lock(mu_);
  auto it = buffers_.find(source);
  return it == buffers_.end() ? nullptr : it->second;
}

size_t WindowStore::grow(size_t want) {
  size_t held = allocated_.load();
  for (;;) {
    if (held >= maxRecordsTotal_) return 0;
    const size_t got = std::min(want, maxRecordsTotal_ - held);
    if (allocated_.compare_exchange_weak(held, held + got)) return got;
  }
}

void WindowStore::AppendAll(std::span<const CacheWrite> writes) {
  // The ids first, outside the map's lock; a run holds few names, so each is interned once.
  thread_local std::vector<int32_t> ids;
  thread_local std::vector<std::pair<std::string_view, uint16_t>> named;
  ids.clear();
  named.clear();
  for (const CacheWrite& w : writes) {
    int32_t id = -1;
    for (const auto& [name, known] : named) {
      if (name == w.Attribute) {
        id = known;
        break;
      }
    }
    if (id < 0) {
      if (auto got = interner_.Intern(w.Attribute)) {
        id = *got;
        if (named.size() < kNamesKept) named.emplace_back(w.Attribute, *got);
      }
    }
    ids.push_back(id);
  }
  auto growBy = [this](size_t want) { return grow(want); };
  // The writes of sources without a ring are made after the lock is let go.
  thread_local std::vector<size_t> unknown;
  // A run of one source's writes is appended under one hold of its ring's lock.
  ForKnownSourceRuns(
      mu_, buffers_, writes, unknown, [&](size_t i) { return ids[i] < 0; },
      [&](size_t begin, size_t end, WindowBuffer& buf) { buf.appendRun(writes, ids, begin, end, growBy); });
  for (size_t i : unknown) (void)Append(writes[i]);
}

base::Status WindowStore::Append(const CacheWrite& r) {
  auto id = interner_.Intern(r.Attribute);
  if (!id) return base::Fail(id.error());
  auto grow = [this](size_t want) { return this->grow(want); };
  {
    // A known source's ring is written under the map's shared lock, with no copy of its pointer.
    std::shared_lock lock(mu_);
    if (auto it = buffers_.find(r.Source); it != buffers_.end()) {
      it->second->append(r, *id, grow);
      return base::Ok();
    }
  }
  std::shared_ptr<WindowBuffer> buf;
  {
    std::unique_lock lock(mu_);
    auto it = buffers_.find(r.Source);
    if (it == buffers_.end()) {
      if (buffers_.size() >= maxSources_) return base::Ok();
      it = buffers_.emplace(std::string(r.Source), std::make_shared<WindowBuffer>(maxRecordsPerSource_)).first;
    }
    buf = it->second;
  }
  buf->append(r, *id, grow);
  return base::Ok();
}

std::vector<CachedRecord> WindowStore::query(std::string_view source, int64_t start, int64_t end,
                                             std::optional<uint16_t> attr) const {
  auto buf = find(source);
  if (!buf) return {};
  const base::Duration window = WindowDuration();
  const int64_t cutoff = time_.NowMilli() - window.Milli();
  return buf->query(start, end, cutoff, window.ns > 0, attr);
}

std::vector<CachedRecord> WindowStore::Query(std::string_view source, int64_t start, int64_t end) const {
  return query(source, start, end, std::nullopt);
}

std::vector<CachedRecord> WindowStore::QueryWithAttr(std::string_view source, int64_t start, int64_t end,
                                                     std::string_view attribute) const {
  auto id = interner_.Find(attribute);
  if (!id) return {};
  return query(source, start, end, id);
}

void WindowStore::Delete(std::string_view source) {
  std::shared_ptr<WindowBuffer> buf;
  {
    std::unique_lock lock(mu_);
    auto it = buffers_.find(source);
    if (it == buffers_.end()) return;
    buf = std::move(it->second);
    buffers_.erase(it);
  }
  allocated_.fetch_sub(buf->slots());
}

std::pair<size_t, size_t> WindowStore::Stats() const {
  std::vector<std::shared_ptr<WindowBuffer>> bufs;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, b] : buffers_) bufs.push_back(b);
  }
  size_t records = 0;
  for (const auto& b : bufs) records += b->recordCount();
  return {bufs.size(), records};
}

}  // namespace vaxo::tsmem::internal::cache
