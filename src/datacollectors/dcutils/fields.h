// The record rules shared by the collectors that read lines of comma-separated values (the serial
// collector, the TCP CSV collector): the column description Field and its two written forms, the decoders
// that hold a collector's column list, the column types with their value rules, type inference, the
// printable list of names, and the report of unusable lines to the data inspector.
//
// Written forms of a column list:
//   spec string   "n:temp;ty:number, -, n:hum;ty:number" (a hyphen is a column without a name)
//   JSON list     [{"n":"temp","ty":"number"},{"n":""},{"n":"hum","ty":"number"}]
//
// Everything here is pure apart from the record-info report (which writes to the data inspector), and
// safe from any thread; a Decoder is not synchronised: a collector replaces it whole instead of changing it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "msg/msg.h"
#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/base/value.h"

namespace vaxo::platform::json {
class Writer;
}

namespace vaxo::datacollectors::dcutils {

namespace base = platform::base;
using base::Result;

// One column: position i of a list describes the i-th value of a record.
struct Field {
  std::string Name;   // "n": the metric name; empty: the column is skipped
  std::string DName;  // "dn", kept
  std::string Type;   // "ty": see the value rules; empty: untyped (inferred from the first value)
  std::string Time;   // "t", kept
  std::string Unit;   // "u", kept
  std::string DUnit;  // "du", kept
  bool operator==(const Field&) const = default;
};

// The longest column name, in bytes.
inline constexpr size_t kMaxFieldName = 48;

// The fixed error texts.
inline constexpr std::string_view kErrDecoderFormatNotSet = "Decoder format not set";
inline constexpr std::string_view kErrInvalidDecoderFormat = "Invalid decoder format";
inline constexpr std::string_view kErrNameTooLong = "Name must be less than 48 characters in data format";
inline constexpr std::string_view kErrFieldsNotSet = "Fields not set";

// The JSON text of a spec string: every key:value attribute becomes a quoted JSON member, commas separate
// objects, semicolons members, a lone hyphen is an empty object. The input is trimmed first. The result
// need not be valid JSON (a value with a character that is not a word character stays unquoted); reading
// it with ReadFieldList tells.
std::string parseSpecString(std::string_view spec);

// Reads a JSON array of Field objects ("n", "dn", "ty", "t", "u", "du"; unknown keys ignored; letter case
// of keys ignored). Anything else: kErrInvalidDecoderFormat.
Result<std::vector<Field>> ReadFieldList(std::string_view json);

// Writes the list as a JSON array of Field objects: "n" always, the other keys only when not empty.
void WriteFieldList(platform::json::Writer& w, const std::vector<Field>& fields);
std::string FieldListJSON(const std::vector<Field>& fields);

// The field-list checks: a name over 48 bytes fails with kErrNameTooLong; an unnamed field is not checked
// further; a type outside the allowed list fails with kErrInvalidDecoderFormat.
//   spec-string form: "", ignore, number, bool, date, time, string, timestamp
//   JSON form:        "", ignore, number, bool, datetime, string, date, time
base::Status CheckSpecFields(const std::vector<Field>& fields);
base::Status CheckJSONFields(const std::vector<Field>& fields);

// A spec string read as a checked field list: empty after trimming gives kErrDecoderFormatNotSet, a text
// that does not convert to a JSON list of fields kErrInvalidDecoderFormat, then CheckSpecFields.
Result<std::vector<Field>> FieldsFromSpecString(std::string_view spec);

// Holds a collector's column list.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // The list; the StringDecoder fails with kErrFieldsNotSet when it has none.
  virtual Result<std::vector<Field>> GetFields() const = 0;
  // Keeps the list (the StringDecoder first makes the names unique in `fields` itself). Never fails.
  virtual base::Status SetFields(std::vector<Field>& fields) = 0;
};

// Decoder types 2 and 3. Repeated names become name_1, name_2, ... (a made name is not compared again).
class StringDecoder final : public Decoder {
 public:
  Result<std::vector<Field>> GetFields() const override;
  base::Status SetFields(std::vector<Field>& fields) override;

 private:
  std::vector<Field> fields_;
};

// Decoder type 1: holds no list; GetFields gives an empty list and no error.
class ATCommandDecoder final : public Decoder {
 public:
  Result<std::vector<Field>> GetFields() const override { return std::vector<Field>{}; }
  base::Status SetFields(std::vector<Field>&) override { return base::Ok(); }
};

// Type 1: ATCommandDecoder; 2 and 3: StringDecoder; any other: nullptr.
std::shared_ptr<Decoder> NewDecoder(int decoder_type);

// Type inference of a value (trimmed first): "number" when it reads as a float, else "bool" when it reads
// as a Boolean, else "string".
std::string typeof(std::string_view value);

// The value rule of a column type for a value already trimmed.
struct Checked {
  bool ok = false;
  base::Value value;  // null for a type with no rule (ok, no value) or when not ok
};
//   number      the full float syntax (decimal, hexadecimal, inf/infinity/nan in any case) -> float64
//   bool        1 t T TRUE true True 0 f F FALSE false False -> Boolean
//   string, date, time   anything -> the text
//   timestamp   2006-01-02T15:04:05-0700, else 2006-01-02T15:04:05-07:00 (fraction allowed, Z refused)
//               -> the time with its offset
//   other       anything -> ok, no value
Checked verifyFieldType(std::string_view type, std::string_view value);

// The names in order, an empty one as "?", joined by ", ".
std::string specFieldNames(const std::vector<Field>& fields);

// Splits a record at every comma (quotes mean nothing) and trims each value; values = commas + 1.
std::vector<std::string_view> SplitRecord(std::string_view line);

// The inspector texts shared by both collectors.
inline constexpr std::string_view kInfoDefault =
    "Received a line that was not recognized as CSV data. See the raw payload above for the exact bytes.";
inline constexpr std::string_view kInfoNoFieldFormat =
    "Cannot parse this line: the CSV field format for this collector is not configured. Set the expected "
    "fields/format in the data collector configuration.";
// "Not a CSV data line: ..." with the column count and the name list.
std::string InfoNoCommas(size_t columns, std::string_view names);
// "Field count mismatch: ..." with the column count, the name list and the value count.
std::string InfoCountMismatch(size_t columns, std::string_view names, size_t values);

// A message's data as a JSON object with its keys in order: the data inspector's view of a handed-on record.
std::string DataJSON(const msg::ValueTable& data);

// The time of a parsed record: its data's "timestamp" entry, which is taken out of the data, in UTC; none
// when the entry is missing or holds no time (it is taken out all the same), and the caller stamps the
// record with the present.
std::optional<base::Time> TakeTimestamp(msg::ValueTable* data);

// The record-info report of one line. Armed only while the data inspector is enabled (Arm); the text starts
// as kInfoDefault and each early exit replaces it. Finish makes one inspector record with status "info"
// unless the line was handed on. Belongs to the task handling the line.
class RecordInfo {
 public:
  RecordInfo() = default;
  RecordInfo(const RecordInfo&) = delete;
  RecordInfo& operator=(const RecordInfo&) = delete;
  // Records nothing when not finished: the caller calls Finish on every path.
  ~RecordInfo() = default;

  // Arms the report when the inspector is enabled; `source` is the collector's source word ("serial").
  void Arm(std::string_view source, std::string_view label, std::string_view raw, std::string_view device,
           std::string_view collector);
  bool Armed() const { return armed_; }
  void SetText(std::string_view text) {
    if (armed_) text_.assign(text);
  }
  const std::string& Text() const { return text_; }
  // Makes the record unless `handed_on`; disarms.
  void Finish(bool handed_on);

 private:
  bool armed_ = false;
  std::string source_, label_, raw_, device_, collector_;
  std::string text_;
};

}  // namespace vaxo::datacollectors::dcutils
