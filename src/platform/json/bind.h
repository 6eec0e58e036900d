// Lenient binding of JSON input into records.
//
// Rules, the same for every request body and stored configuration the system reads:
//   - a member is found by its exact key first, else by a key that differs only in ASCII letter case
//     (the last such key in the text wins when there are several and the Binder reads a Document);
//   - keys the record does not ask for are ignored;
//   - a key that is absent, or whose value is null, leaves the field as it was (a null list becomes
//     empty, a null dynamic value becomes null, a null raw field becomes the text "null");
//   - a value of the wrong JSON kind, a number with a fraction or exponent for an integer field, or a
//     number outside the field's range fails with a DecodeError of kind Type naming the field, the
//     expected type and what was found; binding goes on, so every other field is still applied, and the
//     first error is the one reported.
//
// Binding a record:
//
//   struct Target { std::string name; uint16_t port = 502; std::vector<std::string> tags; Opts opts; };
//
//   Target t;
//   auto st = json::Bind(body, [&](json::Binder& b) {
//     b.Field("name", &t.name)
//      .Field("port", &t.port)
//      .Field("tags", &t.tags)
//      .Object("opts", [&](json::Binder& o) { o.Field("timeout", &t.opts.timeout); });
//   });
//   if (!st) return st.error();  // DecodeError: Syntax, Type or Limit
//
// A Binder reads the document it was made from; it does not own it, and the document must outlive it.
// Neither Document nor Binder is synchronised: use each from one thread at a time (a parsed Document
// may be read by several Binders in turn).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/base/time.h"
#include "platform/base/value.h"
#include "platform/json/codec.h"

namespace vaxo::platform::json {

// A parsed JSON text that remembers where each of its values lies in the text, so that binding errors
// can give offsets and raw fields can keep the text exactly as written.
class Document {
 public:
  // Parses `text` (a copy is kept). Errors: Syntax with the offset, or Limit (DecodeOptions max_bytes,
  // max_depth; keep_integers is not used).
  static std::expected<Document, DecodeError> Parse(std::string_view text, const DecodeOptions& options = {});

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  const nlohmann::json& Root() const;
  // Byte range [begin, end) of `value` in the text, when `value` belongs to this document.
  std::optional<std::pair<size_t, size_t>> Span(const nlohmann::json& value) const;
  // The exact text of `value` as written, or empty when `value` does not belong to this document.
  std::string_view SourceOf(const nlohmann::json& value) const;

 private:
  struct Impl;
  explicit Document(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Binder {
 public:
  // Binds the root of `doc`, which must be an object (else a Type error, expected "object" or
  // `record_name` when given).
  explicit Binder(const Document& doc, std::string_view record_name = "object");
  // Binds an already parsed object without source positions (offsets in errors are 0).
  explicit Binder(const nlohmann::json& object, std::string_view record_name = "object");
  Binder(const Binder&) = delete;
  Binder& operator=(const Binder&) = delete;

  Binder& Field(std::string_view key, std::string* out);
  Binder& Field(std::string_view key, bool* out);
  Binder& Field(std::string_view key, int8_t* out);
  Binder& Field(std::string_view key, int16_t* out);
  Binder& Field(std::string_view key, int32_t* out);
  Binder& Field(std::string_view key, int64_t* out);
  Binder& Field(std::string_view key, uint8_t* out);
  Binder& Field(std::string_view key, uint16_t* out);
  Binder& Field(std::string_view key, uint32_t* out);
  Binder& Field(std::string_view key, uint64_t* out);
  Binder& Field(std::string_view key, double* out);
  Binder& Field(std::string_view key, float* out);
  // A whole number of nanoseconds.
  Binder& Field(std::string_view key, base::Duration* out);
  // A list of strings; the list is replaced by the JSON array (an item of the wrong kind is reported and
  // left empty).
  Binder& Field(std::string_view key, std::vector<std::string>* out);
  // Any JSON value, decoded as Decode() does (numbers as float64).
  Binder& Field(std::string_view key, base::Value* out);
  // The member's JSON text exactly as written (compact when the document has no source text).
  Binder& Raw(std::string_view key, std::string* out);
  // A nested record: `bind` is called with a Binder over the member's object; null or absent leaves the
  // record as it was; any other kind is a Type error with `record_name` as the expected type.
  Binder& Object(std::string_view key, const std::function<void(Binder&)>& bind,
                 std::string_view record_name = "object");
  // A list of records: the vector gets one element per array item (existing elements are reused, so
  // their fields keep values the item does not give) and `bind` fills each.
  template <typename T>
  Binder& Records(std::string_view key, std::vector<T>* out, const std::function<void(Binder&, T&)>& bind,
                  std::string_view record_name = "object") {
    bool was_null = false;
    const nlohmann::json* items = ArrayMember(key, record_name, &was_null);
    if (was_null) out->clear();
    if (items == nullptr) return *this;
    size_t n = ArraySize(*items);
    out->resize(n);
    for (size_t i = 0; i < n; ++i) {
      EachRecord(*items, i, key, record_name, [&](Binder& b) { bind(b, (*out)[i]); });
    }
    return *this;
  }
  // Anything else: `apply` receives the member's value (never null) and returns false when it cannot
  // take it, which is reported as a Type error with `expected` as the type name.
  Binder& Custom(std::string_view key, std::string_view expected,
                 const std::function<bool(const nlohmann::json&)>& apply);

  // The member for `key` by the matching rules above, or nullptr.
  const nlohmann::json* Find(std::string_view key) const;

  // True while no error was found (here or in nested binders).
  bool ok() const { return !state_->error.has_value(); }
  // The first error, if any.
  const std::optional<DecodeError>& error() const { return state_->error; }
  std::expected<void, DecodeError> Done() const;

 private:
  struct State {
    std::optional<DecodeError> error;
  };
  Binder(const nlohmann::json* object, const Document* doc, std::string prefix, std::shared_ptr<State> state);

  template <typename I>
  Binder& Integer(std::string_view key, I* out, std::string_view type_name);
  void TypeError(const nlohmann::json& value, std::string_view key, std::string_view expected,
                 bool with_literal);
  int64_t EndOffset(const nlohmann::json& value) const;
  std::string FieldName(std::string_view key) const;
  // The array under `key`, or nullptr when absent, null (*was_null set) or of another kind (reported).
  const nlohmann::json* ArrayMember(std::string_view key, std::string_view expected, bool* was_null);
  static size_t ArraySize(const nlohmann::json& array);
  void EachRecord(const nlohmann::json& array, size_t index, std::string_view key, std::string_view record_name,
                  const std::function<void(Binder&)>& bind);

  const nlohmann::json* object_;  // nullptr when the bound value is not an object
  const Document* doc_;
  std::string prefix_;  // dotted field path of this binder, with a trailing "." when not empty
  std::shared_ptr<State> state_;
};

// Parses `text` and runs `bind` over its root object. Errors: Syntax, Limit, or the first Type error.
std::expected<void, DecodeError> Bind(std::string_view text, const std::function<void(Binder&)>& bind,
                                      const DecodeOptions& options = {});

}  // namespace vaxo::platform::json
