// Document: an nlohmann DOM plus the byte range of every value in the source text.
//
// The ranges are only needed for error offsets, raw fields and keys spelt in several cases, so Parse
// builds the tree alone, and the first question about a range parses the text once more, recording the
// ranges of that second tree, and carries them over to the first by walking both side by side (the same
// text makes the same tree). A bulk body that binds cleanly never pays for its ranges.
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/json/bind.h"
#include "platform/json/sax_common.h"

namespace vaxo::platform::json {

using nlohmann::json;
using ByteRange = std::pair<size_t, size_t>;

namespace {

struct Parsed {
  json root;
  // Ranges by value address. Addresses are final once parsing is done: object members live in map
  // nodes, array items in their array's storage.
  std::unordered_map<const json*, ByteRange> spans;
};

// Builds the DOM and, with `record`, its spans. Array items move while their array grows, so their
// spans are kept per array (keyed by the array's heap storage, which does not move) and resolved at the
// end.
class DomBuilder {
 public:
  DomBuilder(Parsed* doc, std::string_view text, const DecodeOptions& options, const char** read_to, bool record)
      : doc_(doc), text_(text), options_(options), read_to_(read_to), record_(record) {}

  bool null() { return Scalar(json(nullptr), 'l', 4); }
  bool boolean(bool b) { return Scalar(json(b), 'l', b ? 4 : 5); }
  bool number_integer(json::number_integer_t v) { return Scalar(json(v), 'n', 0); }
  bool number_unsigned(json::number_unsigned_t v) { return Scalar(json(v), 'n', 0); }
  bool number_float(json::number_float_t v, const std::string&) { return Scalar(json(v), 'n', 0); }
  bool string(std::string& s) { return Scalar(json(std::move(s)), 's', 0); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(json::object()); }
  bool start_array(std::size_t) { return Open(json::array()); }
  bool key(std::string& k) {
    pending_member_ = &(*stack_.back().value)[k];
    return true;
  }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t position, const std::string&, const json::exception& ex) {
    error_ = internal::ParseFailure(text_, position, ex);
    return false;
  }

  // Moves the array items' spans into the address table; call once parsing succeeded. Walks the
  // finished tree rather than the recorded arrays: an array that a repeated key replaced is gone.
  void Resolve() {
    if (!record_) return;
    std::vector<json*> todo{&doc_->root};
    while (!todo.empty()) {
      json* v = todo.back();
      todo.pop_back();
      if (auto* array = v->get_ptr<json::array_t*>()) {
        auto it = item_spans_.find(array);
        for (size_t i = 0; i < array->size(); ++i) {
          if (it != item_spans_.end() && i < it->second.size()) doc_->spans[&(*array)[i]] = it->second[i];
          todo.push_back(&(*array)[i]);
        }
      } else if (v->is_object()) {
        for (auto& item : v->items()) todo.push_back(&item.value());
      }
    }
  }

  std::optional<DecodeError>& error() { return error_; }

 private:
  // Where a value's span is kept until it is known in full.
  struct Slot {
    json* value = nullptr;           // root or object member: its final address
    json::array_t* array = nullptr;  // array item: its array and index
    size_t index = 0;
  };
  struct Frame {
    json* value;  // the container; its heap storage does not move
    Slot slot;
  };

  size_t Read() const { return static_cast<size_t>(*read_to_ - text_.data()); }

  // Stores v at the current position; returns where its span goes.
  Slot Place(json v, json** placed) {
    Slot slot;
    if (stack_.empty()) {
      doc_->root = std::move(v);
      slot.value = *placed = &doc_->root;
    } else if (stack_.back().value->is_array()) {
      auto* array = stack_.back().value->get_ptr<json::array_t*>();
      array->push_back(std::move(v));
      slot.array = array;
      slot.index = array->size() - 1;
      *placed = &array->back();
    } else {
      *pending_member_ = std::move(v);
      slot.value = *placed = pending_member_;
    }
    return slot;
  }

  void Record(const Slot& slot, ByteRange span) {
    if (!record_) return;
    if (slot.value != nullptr) {
      doc_->spans[slot.value] = span;
      return;
    }
    auto& spans = item_spans_[slot.array];
    if (spans.size() <= slot.index) spans.resize(slot.index + 1);
    spans[slot.index] = span;
  }

  bool Scalar(json v, char kind, size_t literal_size) {
    json* placed = nullptr;
    Slot slot = Place(std::move(v), &placed);
    if (!record_) return true;
    size_t begin = 0, end = 0;
    internal::ScalarSpan(text_, Read(), kind, literal_size, &begin, &end);
    Record(slot, {begin, end});
    return true;
  }

  bool Open(json container) {
    if (stack_.size() >= options_.max_depth) {
      error_ = internal::LimitFailure(Read(), fmt::format("nesting deeper than {} levels", options_.max_depth));
      return false;
    }
    json* placed = nullptr;
    Slot slot = Place(std::move(container), &placed);
    Record(slot, {Read() - 1, Read()});
    // The container's own address may move (array item), but the Frame only reaches its storage
    // through it until the next Place in the parent, which cannot happen while it is open.
    stack_.push_back({placed, slot});
    return true;
  }

  bool Close() {
    Frame frame = stack_.back();
    stack_.pop_back();
    if (!record_) return true;
    size_t begin = 0;
    if (frame.slot.value != nullptr) {
      begin = doc_->spans[frame.slot.value].first;
    } else {
      begin = item_spans_[frame.slot.array][frame.slot.index].first;
    }
    Record(frame.slot, {begin, Read()});
    return true;
  }

  Parsed* doc_;
  std::string_view text_;
  const DecodeOptions& options_;
  const char** read_to_;
  bool record_;
  std::vector<Frame> stack_;
  json* pending_member_ = nullptr;
  std::unordered_map<json::array_t*, std::vector<ByteRange>> item_spans_;
  std::optional<DecodeError> error_;
};

// Parses `text` into `doc`, recording spans or not.
std::expected<void, DecodeError> parseInto(Parsed* doc, std::string_view text, const DecodeOptions& options,
                                           bool record) {
  const char* read_to = text.data();
  DomBuilder builder(doc, text, options, &read_to, record);
  bool ok = false;
  try {
    ok = json::sax_parse(internal::TrackingIterator(text.data(), &read_to),
                         internal::TrackingIterator(text.data() + text.size(), &read_to), &builder);
  } catch (const std::exception& ex) {
    DecodeError err;
    err.message = ex.what();
    return std::unexpected(std::move(err));
  }
  if (!ok) {
    if (builder.error()) return std::unexpected(std::move(*builder.error()));
    DecodeError err;
    err.message = "invalid JSON";
    return std::unexpected(std::move(err));
  }
  builder.Resolve();
  return {};
}

// Gives each value of `target` the span its counterpart in `source` (a tree parsed from the same text)
// has in `source_spans`.
void carrySpans(const json& source, const std::unordered_map<const json*, ByteRange>& source_spans,
                const json& target, std::unordered_map<const json*, ByteRange>* spans) {
  std::vector<std::pair<const json*, const json*>> todo{{&source, &target}};
  while (!todo.empty()) {
    auto [from, to] = todo.back();
    todo.pop_back();
    if (from->type() != to->type()) continue;
    if (auto it = source_spans.find(from); it != source_spans.end()) spans->emplace(to, it->second);
    if (from->is_array()) {
      if (from->size() != to->size()) continue;
      for (size_t i = 0; i < from->size(); ++i) todo.emplace_back(&(*from)[i], &(*to)[i]);
    } else if (from->is_object()) {
      if (from->size() != to->size()) continue;
      for (auto a = from->begin(), b = to->begin(); a != from->end() && b != to->end(); ++a, ++b) {
        todo.emplace_back(&*a, &*b);
      }
    }
  }
}

}  // namespace

struct Document::Impl : Parsed {
  std::string text;
  DecodeOptions options;
  std::once_flag spans_once;
};

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

std::expected<Document, DecodeError> Document::Parse(std::string_view text, const DecodeOptions& options) {
  if (options.max_bytes != 0 && text.size() > options.max_bytes) {
    return std::unexpected(internal::TooLarge(text.size(), options.max_bytes));
  }
  auto impl = std::make_unique<Impl>();
  impl->text.assign(text);
  impl->options = options;
  if (auto parsed = parseInto(impl.get(), impl->text, options, false); !parsed) {
    return std::unexpected(std::move(parsed.error()));
  }
  return Document(std::move(impl));
}

const json& Document::Root() const { return impl_->root; }

std::optional<ByteRange> Document::Span(const json& value) const {
  std::call_once(impl_->spans_once, [impl = impl_.get()] {
    Parsed recorded;
    if (parseInto(&recorded, impl->text, impl->options, true)) {
      carrySpans(recorded.root, recorded.spans, impl->root, &impl->spans);
    }
  });
  auto it = impl_->spans.find(&value);
  if (it == impl_->spans.end()) return std::nullopt;
  return it->second;
}

std::string_view Document::SourceOf(const json& value) const {
  auto span = Span(value);
  if (!span) return {};
  return std::string_view(impl_->text).substr(span->first, span->second - span->first);
}

}  // namespace vaxo::platform::json
