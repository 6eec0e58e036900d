/*
 * Keeps the recent samples of each node and metric in fixed rings and hands samples written
 * through the cache to an optional history store. A write finds or makes its node, usually from a
 * list the thread keeps for itself, fills the ring and then calls history. Reads look the metric
 * up and copy samples out under its mutex, so no caller holds a reference into a ring. When a node
 * leaves the table a generation number goes up, and a thread that sees a new number drops its
 * list. Shared pointers keep removed nodes and metrics alive for whoever still holds them.
 */
#include "datacache/cache.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "datacache/history/queue.h"
#include "msg/msg.h"

#include "rlog/rlog.h"

// A sample value formatted only when a trace line is really written.
namespace vaxo::datacache {
struct AnyText {
  // A reference, not a copy, so the value must live until the trace call returns.
  const metric::Any& v;
};
}  // namespace vaxo::datacache

// Building on the string formatter keeps the usual string format options; FormatAny runs only when
// the line's text is made.
template <>
struct fmt::formatter<vaxo::datacache::AnyText> : fmt::formatter<std::string> {
  auto format(const vaxo::datacache::AnyText& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(vaxo::metric::FormatAny(a.v), ctx);
  }
};

namespace vaxo::datacache {

// For "/boiler/temp/x" the slashes are at 0, 7 and 12, so the node is the 6 characters from 1 and
// the metric the 4 from 8. Text before the first slash is dropped, empty segments are accepted,
// and `out` is left alone when the answer is false.
bool SplitPath(std::string_view path, PathParts* out) {
  // The first and second segments after the first slash; the rest is ignored.
  size_t first = path.find('/');
  if (first == std::string_view::npos) return false;
  size_t second = path.find('/', first + 1);
  if (second == std::string_view::npos) return false;
  size_t third = path.find('/', second + 1);
  out->node.assign(path.substr(first + 1, second - first - 1));
  out->metric.assign(path.substr(second + 1, third == std::string_view::npos ? std::string_view::npos
                                                                                : third - second - 1));
  return true;
}

// The division drops the part below a millisecond: 12 s and 345999999 ns give 12345.
int64_t SampleMillis(const metric::Metric& m) {
  return m.Time().UnixSec() * 1000 + m.Time().Nanosecond() / 1000000;
}

// ---- Metric ----------------------------------------------------------------------------------------------

Metric::Metric(std::string name) : name_(std::move(name)) { nextSlot_.store(buf_.data(), std::memory_order_relaxed); }

// The caller holds mu_. One body serves both the copying and the moving WrData.
template <typename M>
void Metric::writeLocked(M&& m) {
  // Read before the sample is forwarded, since a move may leave `m` without its value.
  lastTS_ = SampleMillis(m);
  buf_[next_] = std::forward<M>(m);
  // After slot 299 the next write goes to slot 0. Once full, count_ stays at 300 and each write
  // replaces the oldest sample.
  next_ = (next_ + 1) % kRingSize;
  if (count_ < kRingSize) ++count_;
  // The slot of this ring's next write was last written a full ring ago: with many rings it is out of the
  // core's caches by now, and the write would wait for it. Fetched ahead, it is mostly in the cache by the
  // time that write comes (the next message of the node), so writing a message's values stalls less.
  nextSlot_.store(&buf_[next_], std::memory_order_relaxed);
  const char* slot = reinterpret_cast<const char*>(&buf_[next_]);
  __builtin_prefetch(slot, 1);
  // The slot may span more than one cache line, so its last byte is asked for as well as its
  // first.
  __builtin_prefetch(slot + sizeof(metric::Metric) - 1, 1);
}

// Takes no lock, so it reads nextSlot_ rather than next_, which belongs to mu_. If a write moves
// on meanwhile, the hint is merely for the wrong slot.
void Metric::Prefetch() const noexcept {
  const char* at = reinterpret_cast<const char*>(this);
  const char* end = reinterpret_cast<const char*>(&buf_);
  // Covers the members ahead of the ring in steps of 64 bytes.
  for (; at < end; at += 64) __builtin_prefetch(at, 1);
  const char* slot = reinterpret_cast<const char*>(nextSlot_.load(std::memory_order_relaxed));
  __builtin_prefetch(slot, 1);
  __builtin_prefetch(slot + sizeof(metric::Metric) - 1, 1);
}

void Metric::WrData(const metric::Metric& m) {
  std::lock_guard lock(mu_);
  writeLocked(m);
}

void Metric::WrData(metric::Metric&& m) {
  std::lock_guard lock(mu_);
  writeLocked(std::move(m));
}

metric::Metric Metric::RdNewData() const {
  std::lock_guard lock(mu_);
  if (count_ == 0) return {};
  // Adding the ring size first keeps the unsigned subtraction from going below zero: with next_ at
  // 0 the newest slot is 299.
  return buf_[(next_ + kRingSize - 1) % kRingSize];
}

metric::Metric Metric::RdPrevData() const {
  std::lock_guard lock(mu_);
  if (count_ < 2) return {};
  return buf_[(next_ + kRingSize - 2) % kRingSize];
}

// Searches from the newest write back, so among equal samples the latest one counts. With A, B and
// C in slots 0 to 2 and next_ at 3, B matches at back = 2, and the answer is slot (3 + 300 - 3) %
// 300 = 0, which is A.
std::optional<metric::Metric> Metric::RdPrevDataBefore(base::Time t, const metric::Any& v) const {
  std::lock_guard lock(mu_);
  for (size_t back = 1; back <= count_; ++back) {
    const metric::Metric& m = buf_[(next_ + kRingSize - back) % kRingSize];
    if (!m.Time().Equal(t) || m.Data() != v) continue;
    if (back < count_) return buf_[(next_ + kRingSize - back - 1) % kRingSize];
    // The oldest held write: nothing was written before it unless the ring is full.
    if (count_ < kRingSize) return metric::Metric{};
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<metric::Metric> Metric::RdAllData() const {
  std::lock_guard lock(mu_);
  std::vector<metric::Metric> out;
  out.reserve(count_);
  // The oldest sample's slot: 0 after 5 writes, since next_ and count_ are both 5. In a full ring
  // it is next_ itself, the slot to be overwritten next.
  size_t start = (next_ + kRingSize - count_) % kRingSize;
  for (size_t i = 0; i < count_; ++i) out.push_back(buf_[(start + i) % kRingSize]);
  return out;
}

int64_t Metric::LastTS() const {
  std::lock_guard lock(mu_);
  return lastTS_;
}

std::vector<metric::Metric> Metric::RdDataSince(int64_t since_ms) const {
  std::lock_guard lock(mu_);
  std::vector<metric::Metric> out;
  for (size_t i = 1; i <= count_; ++i) {
    const metric::Metric& m = buf_[(next_ + kRingSize - i) % kRingSize];
    // Stops at the first older sample even if earlier writes carry later times: for times written
    // as 100, 50, 120 and a limit of 90, only 120 is returned.
    if (SampleMillis(m) < since_ms) break;
    out.push_back(m);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Appends a sample rather than clearing the ring, so the value that was newest becomes the
// previous one.
void Metric::Reset() {
  std::lock_guard lock(mu_);
  if (count_ == 0) return;
  const metric::Metric& newest = buf_[(next_ + kRingSize - 1) % kRingSize];
  metric::Metric zero;
  zero.SetTime(newest.Time());
  if (newest.IsNum()) {
    zero.SetVal(metric::Any(0.0));
  } else if (newest.IsBool()) {
    zero.SetVal(metric::Any(false));
  } else if (newest.IsString()) {
    zero.SetVal(metric::Any(std::string()));
  } else {
    return;
  }
  writeLocked(std::move(zero));
}

// ---- Node ------------------------------------------------------------------------------------------------

void Node::WrData(const std::string& metric_name, metric::Metric m, base::Time now) {
  // Exclusive, because the write may add a metric and changes lastUpdated_.
  std::unique_lock lock(mu_);
  auto it = metrics_.find(metric_name);
  if (it == metrics_.end()) it = metrics_.emplace(metric_name, std::make_shared<Metric>(metric_name)).first;
  lastUpdated_ = now;
  it->second->WrData(std::move(m));
}

// Value i is first tried against recent_[i]. If the last message held temp, pressure and this one
// holds temp, flow, the first is matched by name alone, while the second is searched for in
// metrics_ and takes over position 1.
void Node::WrDataAll(std::span<const std::pair<std::string, metric::Metric>> values, base::Time now) {
  std::unique_lock lock(mu_);
  // The rings of the last write's metrics are asked for together, so that their misses overlap rather
  // than come one after the other as the values are written.
  const size_t hinted = std::min(values.size(), recent_.size());
  // Only a guess by position: a metric that turns out not to match costs a wasted hint.
  for (size_t i = 0; i < hinted; ++i) recent_[i]->Prefetch();
  for (size_t i = 0; i < values.size(); ++i) {
    const auto& [name, m] = values[i];
    Metric* metric = i < recent_.size() ? recent_[i] : nullptr;
    if (metric == nullptr || metric->Name() != name) {
      auto it = metrics_.find(name);
      if (it == metrics_.end()) it = metrics_.emplace(name, std::make_shared<Metric>(name)).first;
      metric = it->second.get();
      if (i < recent_.size()) {
        recent_[i] = metric;
      } else {
        // Earlier rounds have filled every lower position, so the new entry lands exactly at
        // position i.
        recent_.push_back(metric);
      }
    }
    // Copies the sample; the caller still needs the values for history.
    metric->WrData(m);
  }
  // Cuts off what a longer previous message left behind. It never grows the list, which by now has
  // an entry for each value.
  recent_.resize(values.size());
  lastUpdated_ = now;
}

std::shared_ptr<Metric> Node::Find(std::string_view metric_name) const {
  std::shared_lock lock(mu_);
  auto it = metrics_.find(metric_name);
  return it == metrics_.end() ? nullptr : it->second;
}

base::Result<std::shared_ptr<Metric>> Node::GetMetric(std::string_view metric_name) const {
  std::unique_lock lock(mu_);
  auto it = metrics_.find(metric_name);
  if (it == metrics_.end()) return base::Fail("Metric not found");
  return it->second;
}

void Node::DelMetric(std::string_view metric_name) {
  std::unique_lock lock(mu_);
  if (auto it = metrics_.find(metric_name); it != metrics_.end()) {
    // recent_ holds plain pointers, and erasing may free the metric, so the list is emptied first.
    // The next WrDataAll fills it again.
    recent_.clear();
    metrics_.erase(it);
  }
}

void Node::ResetMetric(std::string_view metric_name) {
  std::unique_lock lock(mu_);
  if (auto it = metrics_.find(metric_name); it != metrics_.end()) it->second->Reset();
}

void Node::DelAllMetrics() {
  std::unique_lock lock(mu_);
  recent_.clear();
  metrics_.clear();
}

std::vector<std::string> Node::List() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(metrics_.size());
  for (const auto& [name, _] : metrics_) out.push_back(name);
  return out;
}

bool Node::Empty() const {
  std::shared_lock lock(mu_);
  return metrics_.empty();
}

base::Time Node::LastUpdated() const {
  std::shared_lock lock(mu_);
  return lastUpdated_;
}

// ---- DCache ----------------------------------------------------------------------------------------------

namespace {

// The first cache gets number 1, which leaves 0 to mean none. Unlike an address, a number is not
// taken over by a cache made after another is destroyed.
std::atomic<uint64_t> cacheNumbers{0};

// The nodes one thread has found in one cache (see DCache::getOrCreateNode).
struct FoundNodes {
  uint64_t cache = 0;  // the cache's number; 0 for none
  uint64_t gen = 0;    // its nodesGen_ when the nodes were found
  // The shared pointers keep a node alive here after it has left the table, until this thread's
  // list is cleared.
  std::unordered_map<std::string, std::shared_ptr<Node>, msg::KeyHash, std::equal_to<>> nodes;
};

}  // namespace

// queue_ is a second, non-owning view of history_. The cast gives null for another kind of store
// or for no store.
DCache::DCache(std::shared_ptr<datastore::HistoryStore> history)
    : history_(std::move(history)),
      queue_(dynamic_cast<history::Queue*>(history_.get())),
      number_(cacheNumbers.fetch_add(1) + 1) {}

std::shared_ptr<Node> DCache::getNode(std::string_view name) const {
  std::shared_lock lock(nodesMu_);
  auto it = nodes_.find(name);
  return it == nodes_.end() ? nullptr : it->second;
}

Node& DCache::getOrCreateNode(std::string_view name) {
  thread_local FoundNodes found;
  // Read before the table is searched. If a node is removed in between, the list carries the older
  // number and is dropped on the next call; read afterwards, the number could hide that removal.
  const uint64_t gen = nodesGen_.load(std::memory_order_acquire);
  if (found.cache != number_ || found.gen != gen) {
    // This is what ends the life of references given out earlier. A thread that alternates between
    // two caches starts over at each switch.
    found.nodes.clear();
    found.cache = number_;
    found.gen = gen;
  } else if (auto it = found.nodes.find(name); it != found.nodes.end()) {
    return *it->second;
  }
  std::shared_ptr<Node> n = getNode(name);
  if (n == nullptr) {
    std::unique_lock lock(nodesMu_);
    // Searched again under the exclusive lock, because another thread may have made the node since
    // getNode released the shared one.
    auto it = nodes_.find(name);
    if (it == nodes_.end()) it = nodes_.emplace(std::string(name), std::make_shared<Node>(std::string(name))).first;
    n = it->second;
  }
  return *found.nodes.emplace(std::string(name), std::move(n)).first->second;
}

std::shared_ptr<Metric> DCache::findMetric(std::string_view node, std::string_view metric_name) const {
  auto n = getNode(node);
  return n ? n->Find(metric_name) : nullptr;
}

void DCache::WrData(std::string_view logger_type, const std::string& node, const std::string& metric_name,
                    const metric::Metric& m) {
  WrData(getOrCreateNode(node), logger_type, metric_name, m, base::Time::Now());
}

void DCache::WrData(Node& node, std::string_view logger_type, const std::string& metric_name,
                    const metric::Metric& m, base::Time now) {
  rlog::Trace(1, "datacache.WrData", "Writing data to dcache {}, {}, {}, {}", logger_type, node.Name(), metric_name,
              AnyText{m.Data()});
  // The node gets its own copy, so `m` is still whole for the history write.
  node.WrData(metric_name, m, now);
  if (history_) (void)history_->Write(logger_type, node.Name(), metric_name, m);
}

void DCache::WrDataAll(Node& node, std::string_view logger_type,
                       std::vector<std::pair<std::string, metric::Metric>> values, base::Time now, base::Ack ack) {
  for (const auto& [name, m] : values) {
    rlog::Trace(1, "datacache.WrData", "Writing data to dcache {}, {}, {}, {}", logger_type, node.Name(), name,
                AnyText{m.Data()});
  }
  // Must come before the history call, which moves the values away.
  node.WrDataAll(values, now);
  if (history_) {
    history_->WriteAllOwned(logger_type, node.Name(), std::move(values), std::move(ack));
  } else {
    ack.Done();  // no history: the cache is where they are kept
  }
}

std::vector<std::pair<std::string, metric::Metric>> DCache::TakeValues() {
  return queue_ != nullptr ? queue_->TakeValues() : std::vector<std::pair<std::string, metric::Metric>>();
}

void DCache::LegacyWrData(std::string_view logger_type, std::string_view path, const metric::Metric& m) {
  PathParts p;
  if (!SplitPath(path, &p)) return;
  WrData(logger_type, p.node, p.metric, m);
}

std::pair<metric::Metric, bool> DCache::RdNewData(std::string_view node, std::string_view metric_name) const {
  std::pair<metric::Metric, bool> out;
  out.second = false;
  if (auto m = findMetric(node, metric_name)) {
    out.first = m->RdNewData();
    out.second = true;
  }
  return out;
}

// The flag says only that the metric exists: after a single write it is true, with an empty
// sample.
std::pair<metric::Metric, bool> DCache::RdPrevData(std::string_view node, std::string_view metric_name) const {
  std::pair<metric::Metric, bool> out;
  out.second = false;
  if (auto m = findMetric(node, metric_name)) {
    out.first = m->RdPrevData();
    out.second = true;
  }
  return out;
}

// False means the metric is not held. True with nullopt means it is held, but its ring cannot tell
// what came before.
std::pair<std::optional<metric::Metric>, bool> DCache::RdPrevDataBefore(std::string_view node,
                                                                        std::string_view metric_name, base::Time t,
                                                                        const metric::Any& v) const {
  auto m = findMetric(node, metric_name);
  if (!m) return {std::nullopt, false};
  return {m->RdPrevDataBefore(t, v), true};
}

std::pair<std::vector<metric::Metric>, bool> DCache::RdAllData(std::string_view node,
                                                               std::string_view metric_name) const {
  auto m = findMetric(node, metric_name);
  if (!m) return {{}, false};
  return {m->RdAllData(), true};
}

void DCache::DelNode(std::string_view name) {
  std::unique_lock lock(nodesMu_);
  auto it = nodes_.find(name);
  if (it == nodes_.end()) return;
  // Threads may still remember this node, so its metrics are let go now rather than when the last
  // of them drops it.
  it->second->DelAllMetrics();
  nodes_.erase(it);
  // Pairs with the acquire load in getOrCreateNode. An unknown name returns earlier, so the
  // threads' lists stay valid.
  nodesGen_.fetch_add(1, std::memory_order_release);
}

// Does not empty the nodes as DelNode does: one that a thread still remembers keeps its metrics
// until that thread drops it.
void DCache::ClearNodes() {
  std::unique_lock lock(nodesMu_);
  nodes_.clear();
  nodesGen_.fetch_add(1, std::memory_order_release);
}

std::vector<std::string> DCache::NodeNames() const {
  std::shared_lock lock(nodesMu_);
  std::vector<std::string> out;
  for (const auto& [name, _] : nodes_) out.push_back(name);
  return out;
}

void DCache::ResetDataStream(std::string_view path) {
  PathParts p;
  if (!SplitPath(path, &p)) return;
  if (auto n = getNode(p.node)) n->ResetMetric(p.metric);
}

void DCache::DelDataStream(std::string_view path) {
  PathParts p;
  if (!SplitPath(path, &p)) return;
  auto n = getNode(p.node);
  if (!n) return;
  n->DelMetric(p.metric);
  // A first check that spares the table's exclusive lock while the node still has other metrics.
  if (!n->Empty()) return;
  // Under the table lock the node is checked again: a writer may have added a metric meanwhile.
  std::unique_lock lock(nodesMu_);
  auto it = nodes_.find(p.node);
  // The pointer comparison matters because the name may by now belong to a new node, made after
  // another thread deleted this one.
  if (it != nodes_.end() && it->second == n && n->Empty()) {
    nodes_.erase(it);
    nodesGen_.fetch_add(1, std::memory_order_release);
  }
}

}  // namespace vaxo::datacache
