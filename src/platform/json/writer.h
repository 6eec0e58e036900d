// The JSON writer: every JSON answer, event body and file the system produces goes through it, so the
// encoding rules live in one place.
//
// Rules applied:
//   - objects keep their members in the order the caller writes them (records are written in declared
//     order; Encode of a base::ValueMap writes sorted keys because the map is sorted);
//   - strings escape the quotation mark, the backslash and control characters (\b \f \n \r \t, others as
//     \u00XX); "<", ">" and "&" become \u003c, \u003e and \u0026 unless WriteOptions::escape_html is off;
//     U+2028 and U+2029 become \u2028 and \u2029; bytes that are not valid UTF-8 become U+FFFD;
//   - integers are written as they are; floats in the shortest text that reads back to the same double,
//     plain from 1e-6 up to (not including) 1e21 in magnitude, otherwise with a lower-case "e", a "-" only
//     for negative exponents and no leading zeros in the exponent (1e-7, 1.5e-8, 1e21); -0 is "-0";
//   - NaN and the infinities cannot be written: the writer records an error and Finish() fails;
//   - compact output by default; with an indent, every element starts a new line made of the prefix and
//     one indent per level, with ": " between key and value; empty objects and arrays stay "{}" / "[]".
//
// Writing a record:
//
//   std::string out;
//   json::Writer w(&out);
//   w.BeginObject()
//       .Member("level", level)
//       .Member("msg", text)
//       .Member("time", stamp)
//       .EndObject();
//   if (auto st = w.Finish(); !st) return st;   // out is left as it was before the writer started
//
// A Writer is used by one thread at a time. It does not own the string it appends to; the string must
// outlive the writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/base/value.h"

namespace vaxo::platform::json {

struct WriteOptions {
  // Write "<", ">" and "&" as \u003c, \u003e and \u0026 (the system's default for JSON).
  bool escape_html = true;
  // Indentation: empty means compact output. The prefix starts every line after the first.
  std::string prefix;
  std::string indent;
  // End the text with one line feed (one JSON document per line, files ending in a newline).
  bool trailing_newline = false;

  static WriteOptions Indented(std::string indent = "  ") {
    WriteOptions o;
    o.indent = std::move(indent);
    return o;
  }
};

// Appends `f` in the JSON number form. Returns false, appending nothing, for NaN and the infinities.
bool AppendFloat(std::string* out, double f);
// `f` in the JSON number form, or an error ("json: unsupported value: NaN", "+Inf", "-Inf").
base::Result<std::string> FormatFloat(double f);

// Appends the escaped contents of `s` without the surrounding quotation marks (for hand-built texts
// that quote themselves), or the whole quoted string.
void AppendEscaped(std::string* out, std::string_view s, bool escape_html = true);
void AppendQuoted(std::string* out, std::string_view s, bool escape_html = true);
std::string Quote(std::string_view s, bool escape_html = true);

// Appends `t` as RFC 3339 text with up to nine fraction digits (trailing zeros dropped) in the time's
// own zone, "Z" for an offset of zero. Returns false, appending nothing, when the year is outside 0-9999.
bool AppendTime(std::string* out, const base::Time& t);

// Appends the standard base64 text (with padding) of `data`.
void AppendBase64(std::string* out, const uint8_t* data, size_t size);

class Writer {
 public:
  // Appends to *out, which must outlive the writer. Text already in *out is kept.
  explicit Writer(std::string* out, WriteOptions options = {});
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The next member's name; must be followed by exactly one value.
  Writer& Key(std::string_view key);

  Writer& Null();
  Writer& Bool(bool b);
  Writer& Int(int64_t i);
  Writer& Uint(uint64_t u);
  // Records an error for NaN and the infinities (see Finish).
  Writer& Float(double f);
  Writer& String(std::string_view s);
  // RFC 3339 with nanoseconds (AppendTime); records an error for a year outside 0-9999.
  Writer& Time(const base::Time& t);
  // A whole number of nanoseconds.
  Writer& Nanos(base::Duration d) { return Int(d.ns); }
  // Standard padded base64 as a string.
  Writer& Base64(const base::Bytes& b);
  // A JSON text embedded as a value: it is checked, white space outside strings is dropped (or the
  // writer's indentation applied), number and string literals are kept as written except that the
  // writer's escaping of "<", ">", "&", U+2028 and U+2029 is applied. Invalid JSON (including the empty
  // text) records an error.
  Writer& Raw(std::string_view json);
  // A dynamic value: null, bool, numbers, strings, bytes as base64, time as RFC 3339, duration as
  // nanoseconds, lists, maps (sorted keys). A list or map that contains itself, or nesting deeper than
  // 1000 levels, records an error.
  Writer& Any(const base::Value& v);

  // Key(key) followed by the value, for records. Strings, bools, every integer width, floats, Durations
  // (nanoseconds), Times, string lists, dynamic values.
  template <typename T>
  Writer& Member(std::string_view key, const T& value) {
    Key(key);
    return Put(value);
  }
  Writer& MemberRaw(std::string_view key, std::string_view json) { return Key(key).Raw(json); }
  // Writes the member only when the value is not empty: not "", 0, false, an empty list, a null or empty
  // dynamic value, a zero Duration (a Time is never empty).
  template <typename T>
  Writer& MemberOmitEmpty(std::string_view key, const T& value) {
    if (IsEmpty(value)) return *this;
    return Member(key, value);
  }

  // Value overloads used by Member.
  Writer& Put(std::string_view s) { return String(s); }
  Writer& Put(const std::string& s) { return String(s); }
  Writer& Put(const char* s) { return String(s); }
  Writer& Put(bool b) { return Bool(b); }
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Writer& Put(I i) {
    if constexpr (std::is_signed_v<I>) return Int(static_cast<int64_t>(i));
    else return Uint(static_cast<uint64_t>(i));
  }
  Writer& Put(double f) { return Float(f); }
  Writer& Put(float f) { return Float(static_cast<double>(f)); }
  Writer& Put(base::Duration d) { return Nanos(d); }
  Writer& Put(const base::Time& t) { return Time(t); }
  Writer& Put(const base::Value& v) { return Any(v); }
  Writer& Put(const std::vector<std::string>& list);

  // Ends the document: returns the first error recorded (or an error when objects or arrays are still
  // open or no value was written); on success adds the trailing newline when asked for. On failure the
  // string is cut back to what it held before the writer started, so nothing half-written remains.
  base::Status Finish();

  // False once an error was recorded; later calls are ignored.
  bool ok() const { return !error_.has_value(); }

 private:
  enum class Frame : uint8_t { Object, Array };

  static bool IsEmpty(std::string_view s) { return s.empty(); }
  static bool IsEmpty(const std::string& s) { return s.empty(); }
  static bool IsEmpty(const char* s) { return s == nullptr || *s == '\0'; }
  template <typename N>
    requires(std::is_arithmetic_v<N>)
  static bool IsEmpty(N n) { return n == N{}; }
  static bool IsEmpty(base::Duration d) { return d.ns == 0; }
  static bool IsEmpty(const base::Time&) { return false; }
  static bool IsEmpty(const std::vector<std::string>& l) { return l.empty(); }
  static bool IsEmpty(const base::Value& v);

  // Separator, newline and indentation before a value or key; false when the writer already failed.
  bool BeforeValue();
  bool BeforeKey();
  void AfterKey();
  void NewLine(size_t depth);
  void Fail(std::string text);
  void AnyAt(const base::Value& v, int depth);
  // Emits a scalar or a key that is already valid, escaped JSON text (a quoted key without the colon).
  void Literal(std::string_view text);
  void KeyLiteral(std::string_view quoted);
  // Emits a JSON text known to be valid through the calls above (see Raw).
  void EmitValidated(std::string_view json);

  std::string* out_;
  WriteOptions options_;
  size_t start_size_;
  std::vector<Frame> stack_;
  bool first_in_container_ = true;  // no element written yet in the innermost container
  bool after_key_ = false;          // a key was written and waits for its value
  bool have_root_ = false;          // a top-level value was written
  std::optional<base::Error> error_;
};

}  // namespace vaxo::platform::json
