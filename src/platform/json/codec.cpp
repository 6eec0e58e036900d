/*
 * Decoding runs nlohmann's SAX parser over the text and assembles the base::Value directly from
 * its events, with no nlohmann tree in between. The iterators and the event handler share one read
 * pointer, from which the handler works out byte offsets for errors and finds a number's spelling
 * again. A callback that returns false ends the parse, and the error stored just before is what
 * the caller receives. Encoding is handed to Writer, and its failure is collected from Finish.
 */
#include "platform/json/codec.h"

#include <limits>

#include <fmt/format.h>

#include "platform/json/sax_common.h"

namespace vaxo::platform::json {
namespace {

using nlohmann::json;

// Builds a base::Value from parser events.
class ValueBuilder {
 public:
  ValueBuilder(std::string_view text, const DecodeOptions& options, const char** read_to)
      : text_(text), options_(options), read_to_(read_to) {}

  bool null() { return Add(base::Value()); }
  bool boolean(bool b) { return Add(base::Value(b)); }
  bool number_integer(json::number_integer_t v) {
    if (options_.keep_integers) return Add(base::Value(static_cast<int64_t>(v)));
    // The parser delivers -0 as the integer 0, which has no sign, so the source text decides. With
    // keep_integers the line above has already returned a plain 0.
    if (v == 0 && NegativeZero()) return Add(base::Value(-0.0));
    return Add(base::Value(static_cast<double>(v)));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    // 18446744073709551615 is above the int64 maximum, so even with keep_integers it falls through
    // and becomes the double 2^64.
    if (options_.keep_integers && v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Add(base::Value(static_cast<int64_t>(v)));
    }
    return Add(base::Value(static_cast<double>(v)));
  }
  bool number_float(json::number_float_t v, const std::string&) { return Add(base::Value(v)); }
  bool string(std::string& s) { return Add(base::Value(std::move(s))); }
  bool binary(json::binary_t&) { return false; }  // not produced by the JSON reader
  bool start_object(std::size_t) { return Open(base::Value::NewMap()); }
  bool key(std::string& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return Open(base::Value::NewList()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const json::exception& ex) {
    // Numbers too large for a double arrive here as well, so the error is not always of kind
    // Syntax: 1e400 gives kind Type.
    error_ = internal::ParseFailure(text_, position, ex);
    return false;
  }

  base::Value& root() { return root_; }
  std::optional<DecodeError>& error() { return error_; }

 private:
  struct Frame {
    base::ValueList* list = nullptr;
    base::ValueMap* map = nullptr;
    std::string key;
  };

  size_t Read() const { return static_cast<size_t>(*read_to_ - text_.data()); }

  bool NegativeZero() const {
    size_t begin = 0, end = 0;
    internal::ScalarSpan(text_, Read(), 'n', 0, &begin, &end);
    return begin < text_.size() && text_[begin] == '-';
  }

  // Stores v as the root, at the end of the open list, or under the open map's pending key.
  // Assignment through the key means a repeated one replaces the earlier value: {"d":1,"d":2}
  // keeps 2.
  bool Add(base::Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (Frame& top = stack_.back(); top.list != nullptr) {
      top.list->push_back(std::move(v));
    } else {
      (*top.map)[top.key] = std::move(v);
    }
    return true;
  }

  bool Open(base::Value container) {
    // The stack holds one frame per open container, so with max_depth 20 the 20th bracket sees
    // size 19 and passes, while a 21st is refused. Scalars are not counted.
    if (stack_.size() >= options_.max_depth) {
      error_ = internal::LimitFailure(Read(), fmt::format("nesting deeper than {} levels", options_.max_depth));
      return false;
    }
    // The pointers are taken before the container moves into its parent. This relies on a Value
    // holding its list or map by pointer, so that the move leaves the storage where it is.
    Frame frame{container.IfList(), container.IfMap(), {}};
    Add(std::move(container));
    stack_.push_back(std::move(frame));
    return true;
  }

  std::string_view text_;
  const DecodeOptions& options_;
  const char** read_to_;
  base::Value root_;
  std::vector<Frame> stack_;
  std::optional<DecodeError> error_;
};

}  // namespace

std::string DecodeError::Text() const {
  switch (kind) {
    case Kind::Syntax: return fmt::format("json: syntax error at offset {}: {}", offset, message);
    case Kind::Type:
      if (field.empty()) return fmt::format("json: cannot read {} as {} (offset {})", got, expected, offset);
      return fmt::format("json: cannot read {} into field {} of type {} (offset {})", got, field, expected, offset);
    case Kind::Limit: return fmt::format("json: {}", message);
  }
  return "json: " + message;
}

base::Result<std::string> Encode(const base::Value& value, const WriteOptions& options) {
  std::string out;
  Writer w(&out, options);
  w.Any(value);
  if (auto st = w.Finish(); !st) return base::Fail(st.error());
  return out;
}

std::expected<base::Value, DecodeError> DecodeDetailed(std::string_view text, const DecodeOptions& options) {
  if (options.max_bytes != 0 && text.size() > options.max_bytes) {
    return std::unexpected(internal::TooLarge(text.size(), options.max_bytes));
  }
  const char* read_to = text.data();
  ValueBuilder builder(text, options, &read_to);
  bool ok = false;
  try {
    ok = json::sax_parse(internal::TrackingIterator(text.data(), &read_to),
                         internal::TrackingIterator(text.data() + text.size(), &read_to), &builder);
  } catch (const std::exception& ex) {
    // Anything thrown during the parse is reported with the defaults, kind Syntax and offset 0.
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
  return std::move(builder.root());
}

base::Result<base::Value> Decode(std::string_view text, const DecodeOptions& options) {
  auto v = DecodeDetailed(text, options);
  if (!v) return base::Fail(v.error().ToError());
  return std::move(*v);
}

// Neither limit of DecodeOptions applies here, so a text can be valid and still be refused by
// Decode.
bool Valid(std::string_view text) { return json::accept(text); }

}  // namespace vaxo::platform::json
