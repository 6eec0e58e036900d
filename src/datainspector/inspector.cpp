/*
 * Decides which captured events to keep, holds the newest in a fixed ring and hands out copies of
 * them. Record tests the switch, then the filter through Matches, eval and fieldValue, and takes
 * the mutex only for an event that passed both. List and Get walk the ring backwards from head_
 * over count_ slots. SetFilter swaps in a whole new filter object, so a Record already matching
 * goes on with the one it loaded.
 */
#include "datainspector/inspector.h"

#include <fmt/format.h>

#include "platform/text/quote.h"

namespace vaxo::datainspector {

namespace {

constexpr int kDefaultCapacity = 1000;

bool validOperator(std::string_view op) {
  return op == "eq" || op == "ne" || op == "contains" || op == "startsWith" || op == "endsWith";
}

// Null means the key is absent, which eval tells apart from a present but empty value. The pointer
// aims into the event and is good only as long as the event is.
const std::string* metadataEntry(const Event& e, std::string_view key) {
  auto it = e.Metadata.find(std::string(key));
  return it == e.Metadata.end() ? nullptr : &it->second;
}

// The value a condition's field reads from an event; nullptr when the event has none.
const std::string* fieldValue(const Event& e, std::string_view field) {
  if (field == "label" || field == "channel") return &e.Label;
  if (field == "device" || field == "deviceID") return metadataEntry(e, "deviceID");
  if (field == "source") {
    const std::string* collector = metadataEntry(e, "dataCollector");
    return collector != nullptr && !collector->empty() ? collector : &e.Source;
  }
  if (field == "status") return &e.Status;
  if (field == "message") return &e.Message;
  if (field == "contentType") return &e.ContentType;
  // The prefix is nine characters long, so "metadata.unit" looks up "unit".
  if (field.starts_with("metadata.")) return metadataEntry(e, field.substr(9));
  return nullptr;
}

bool eval(const Condition& c, const Event& e) {
  const std::string* v = fieldValue(e, c.Field);
  // Tested before the null check because an absent field counts as different: "device ne x1" holds
  // for an event without a device. The operators below all need a value.
  if (c.Operator == "ne") return v == nullptr || *v != c.Value;
  if (v == nullptr) return false;
  if (c.Operator == "eq") return *v == c.Value;
  if (c.Operator == "contains") return v->find(c.Value) != std::string::npos;
  if (c.Operator == "startsWith") return v->starts_with(c.Value);
  if (c.Operator == "endsWith") return v->ends_with(c.Value);
  return false;
}

}  // namespace

base::Status Filter::Validate() const {
  if (!Match.empty() && Match != "all" && Match != "any") {
    return base::Fail(fmt::format("invalid match mode {} (want {} or {})", platform::text::Quote(Match),
                                  platform::text::Quote("all"), platform::text::Quote("any")));
  }
  for (size_t i = 0; i < Conditions.size(); ++i) {
    const Condition& c = Conditions[i];
    if (c.Field.empty()) return base::Fail(fmt::format("condition {}: field is required", i));
    if (!validOperator(c.Operator)) {
      return base::Fail(fmt::format("condition {}: invalid operator {}", i, platform::text::Quote(c.Operator)));
    }
  }
  return base::Ok();
}

bool Matches(const Filter* f, const Event& e) {
  if (f == nullptr || f->Conditions.empty()) return true;
  if (f->Match == "any") {
    for (const auto& c : f->Conditions) {
      if (eval(c, e)) return true;
    }
    return false;
  }
  for (const auto& c : f->Conditions) {
    if (!eval(c, e)) return false;
  }
  return true;
}

// The ring is sized in the body because capacity_ is declared after buf_ and is not yet set when
// buf_ is initialised.
Inspector::Inspector(int capacity) : capacity_(capacity < 1 ? kDefaultCapacity : capacity) {
  buf_.resize(static_cast<size_t>(capacity_));
}

uint64_t Inspector::Record(Event e) {
  if (!enabled_.load()) return 0;
  // Matching runs before the lock, so a long filter does not hold up other threads, and a rejected
  // event uses up no sequence number.
  if (auto f = filter_.load(); !Matches(f.get(), e)) return 0;
  std::lock_guard lock(mu_);
  // The number is given under the same lock as the slot, so ring order and number order agree.
  e.ID = ++nextID_;
  if (count_ == capacity_) evicted_.fetch_add(1);
  const uint64_t id = e.ID;
  buf_[static_cast<size_t>(head_)] = std::move(e);
  head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
  if (count_ < capacity_) ++count_;
  return id;
}

void Inspector::Clear() {
  std::lock_guard lock(mu_);
  // Zeroing the two counters would already hide the events; blanking the slots also drops their
  // payload references now, not when each slot is next overwritten.
  for (auto& slot : buf_) slot = Event{};
  head_ = 0;
  count_ = 0;
}

std::vector<Summary> Inspector::List() const {
  std::lock_guard lock(mu_);
  std::vector<Summary> out;
  out.reserve(static_cast<size_t>(count_));
  for (int i = 0; i < count_; ++i) {
    // With capacity 1000 and 1001 events kept, head_ is 1: i = 0 reads slot 0 (event 1001), and i
    // = 1 gives -1, which wraps to slot 999 (event 1000).
    int idx = head_ - 1 - i;
    if (idx < 0) idx += capacity_;
    const Event& e = buf_[static_cast<size_t>(idx)];
    out.push_back(Summary{e.ID, e.Source, e.Label, e.Timestamp, e.Status, e.Message, e.ContentType, e.Metadata});
  }
  return out;
}

std::optional<Event> Inspector::Get(uint64_t n) const {
  if (n == 0) return std::nullopt;
  std::lock_guard lock(mu_);
  for (int i = 0; i < count_; ++i) {
    int idx = head_ - 1 - i;
    if (idx < 0) idx += capacity_;
    if (buf_[static_cast<size_t>(idx)].ID == n) return buf_[static_cast<size_t>(idx)];
  }
  return std::nullopt;
}

int Inspector::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

void Inspector::SetFilter(const std::optional<datainspector::Filter>& f) {
  if (!f || f->Conditions.empty()) {
    filter_.store(nullptr);
    return;
  }
  filter_.store(std::make_shared<const datainspector::Filter>(*f));
}

std::optional<datainspector::Filter> Inspector::Filter() const {
  auto f = filter_.load();
  if (f == nullptr) return std::nullopt;
  return *f;
}

void Inspector::SetConfig(bool enabled, const std::optional<datainspector::Filter>& f) {
  // The filter goes in before the switch, so a Record that sees capture turned on here finds this
  // filter or a later one, not the previous one.
  SetFilter(f);
  enabled_.store(enabled);
}

datainspector::Config Inspector::Config() const { return datainspector::Config{Enabled(), Filter()}; }

Inspector& Default() {
  static Inspector inspector(kDefaultCapacity);  // the collectors that capture have stopped before exit
  return inspector;
}

uint64_t Capture(Event e) { return Default().Record(std::move(e)); }

bool IsEnabled() { return Default().Enabled(); }

}  // namespace vaxo::datainspector
