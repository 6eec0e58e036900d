/*
 * Reads, checks, holds and writes column lists, and applies column types to the values of a
 * record. A spec string is first rewritten as JSON text, then read by the same reader as a JSON
 * list, then checked against the types its form allows. Decoders keep the resulting list, and
 * SetFields edits the caller's list before copying it. The value functions need no decoder: they
 * work on the text and type they are given.
 */
#include "datacollectors/dcutils/fields.h"

#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "platform/text/escape.h"
#include "platform/text/number.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::datacollectors::dcutils {

namespace json = platform::json;
namespace text = platform::text;

namespace {

const RE2& attributeRE() {
  // \w covers ASCII letters, digits and underscore only, so in "n:t-1" the match ends at "t" and
  // the leftover "-1" makes the JSON invalid. The function-local static compiles the pattern once,
  // with thread-safe initialisation.
  static const RE2 re(R"((\w+)\s*:\s*(\w+))");
  return re;
}
const RE2& commaRE() {
  static const RE2 re(R"(\s*,\s*)");
  return re;
}
const RE2& semicolonRE() {
  static const RE2 re(R"(\s*;\s*)");
  return re;
}

// The search resumes after the inserted text, so a replacement is not scanned again. `from` must
// not be empty, or find would keep matching and the loop would not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

bool oneOf(std::string_view type, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (type == a) return true;
  }
  return false;
}

// The first offending column decides the error. The length test comes before the type test, so a
// name that is too long is reported as such even if its type is wrong too.
base::Status checkFields(const std::vector<Field>& fields, std::initializer_list<std::string_view> allowed) {
  for (const Field& f : fields) {
    if (f.Name.size() > kMaxFieldName) return base::Fail(std::string(kErrNameTooLong));
    if (f.Name.empty()) continue;
    if (!oneOf(f.Type, allowed)) return base::Fail(std::string(kErrInvalidDecoderFormat));
  }
  return base::Ok();
}

}  // namespace

std::string parseSpecString(std::string_view spec) {
  std::string s(text::TrimSpace(spec));
  RE2::GlobalReplace(&s, attributeRE(), R"("\1":"\2")");
  // Commas must be handled before semicolons: the next step produces new commas between members,
  // and these must not be taken for column borders. "n:a;ty:number,n:b" becomes
  // {"n":"a","ty":"number"},{"n":"b"} inside the brackets.
  RE2::GlobalReplace(&s, commaRE(), "},{");
  RE2::GlobalReplace(&s, semicolonRE(), ",");
  s = "[{" + s + "}]";
  // Two passes are needed: this one empties a hyphen column that has another column after it, the
  // next one a hyphen in last place, which has only a comma before it.
  replaceAll(s, "{-},", "{},");
  replaceAll(s, ",{-}", ",{}");
  return s;
}

Result<std::vector<Field>> ReadFieldList(std::string_view text) {
  auto doc = json::Document::Parse(text);
  if (!doc) return base::Fail(std::string(kErrInvalidDecoderFormat));
  const nlohmann::json& root = doc->Root();
  if (!root.is_array()) return base::Fail(std::string(kErrInvalidDecoderFormat));
  std::vector<Field> out;
  out.reserve(root.size());
  for (const nlohmann::json& item : root) {
    Field f;
    if (item.is_null()) {
      // A null item still takes a place as an unnamed column, because a field's position decides
      // which value of the record it describes.
      out.push_back(std::move(f));
      continue;
    }
    if (!item.is_object()) return base::Fail(std::string(kErrInvalidDecoderFormat));
    json::Binder b(item, "Field");
    b.Field("n", &f.Name).Field("dn", &f.DName).Field("ty", &f.Type).Field("t", &f.Time).Field("u", &f.Unit);
    b.Field("du", &f.DUnit);
    // One test after all the keys is enough: a value of the wrong kind, such as a number for "n",
    // leaves the binder not ok.
    if (!b.ok()) return base::Fail(std::string(kErrInvalidDecoderFormat));
    out.push_back(std::move(f));
  }
  return out;
}

void WriteFieldList(json::Writer& w, const std::vector<Field>& fields) {
  w.BeginArray();
  for (const Field& f : fields) {
    w.BeginObject().Member("n", f.Name);
    w.MemberOmitEmpty("dn", f.DName).MemberOmitEmpty("ty", f.Type).MemberOmitEmpty("t", f.Time);
    w.MemberOmitEmpty("u", f.Unit).MemberOmitEmpty("du", f.DUnit);
    w.EndObject();
  }
  w.EndArray();
}

std::string FieldListJSON(const std::vector<Field>& fields) {
  std::string out;
  json::Writer w(&out);
  WriteFieldList(w, fields);
  (void)w.Finish();  // texts only: cannot fail
  return out;
}

base::Status CheckSpecFields(const std::vector<Field>& fields) {
  return checkFields(fields, {"", "ignore", "number", "bool", "date", "time", "string", "timestamp"});
}

base::Status CheckJSONFields(const std::vector<Field>& fields) {
  return checkFields(fields, {"", "ignore", "number", "bool", "datetime", "string", "date", "time"});
}

Result<std::vector<Field>> FieldsFromSpecString(std::string_view spec) {
  // Without this test an empty spec would turn into "[{}]" and be accepted as one unnamed column.
  if (text::TrimSpace(spec).empty()) return base::Fail(std::string(kErrDecoderFormatNotSet));
  auto fields = ReadFieldList(parseSpecString(spec));
  if (!fields) return fields;
  if (auto st = CheckSpecFields(*fields); !st) return std::unexpected(st.error());
  return fields;
}

Result<std::vector<Field>> StringDecoder::GetFields() const {
  if (fields_.empty()) return base::Fail(std::string(kErrFieldsNotSet));
  return fields_;
}

base::Status StringDecoder::SetFields(std::vector<Field>& fields) {
  // Counts the uses of each name as it was given. The first "x" stays, the second becomes "x_1"
  // and the third "x_2"; unnamed columns are not counted.
  std::map<std::string, int, std::less<>> seen;
  for (Field& f : fields) {
    if (f.Name.empty()) continue;
    int& count = seen[f.Name];
    if (count > 0) {
      // The new name is built before the count goes up, which is why the first repeat gets the
      // suffix 1.
      std::string made = fmt::format("{}_{}", f.Name, count);
      ++count;
      f.Name = std::move(made);
    } else {
      ++count;
    }
  }
  fields_ = fields;
  return base::Ok();
}

std::shared_ptr<Decoder> NewDecoder(int decoder_type) {
  switch (decoder_type) {
    case 1:
      return std::make_shared<ATCommandDecoder>();
    case 2:
    case 3:
      return std::make_shared<StringDecoder>();
    default:
      // Callers must test for null before using the decoder.
      return nullptr;
  }
}

std::string typeof(std::string_view value) {
  std::string_view v = text::TrimSpace(value);
  // Number is tried first, so "1" and "0" come out as numbers although the bool rule accepts them
  // too.
  if (text::ParseFloat(v)) return "number";
  if (text::ParseBool(v)) return "bool";
  return "string";
}

Checked verifyFieldType(std::string_view type, std::string_view value) {
  if (type == "number") {
    auto f = text::ParseFloat(value);
    if (!f) return {};
    return {true, base::Value(*f)};
  }
  if (type == "bool") {
    auto b = text::ParseBool(value);
    if (!b) return {};
    return {true, base::Value(*b)};
  }
  // Dates and times are not parsed, so any text passes, even an empty one.
  if (type == "string" || type == "date" || type == "time") return {true, base::Value(value)};
  if (type == "timestamp") {
    auto t = platform::timefmt::ParseTwoOffsets(value);
    if (!t) return {};
    return {true, base::Value(*t)};
  }
  // Types such as "ignore", "datetime" and the empty type end here: ok is true but the value is
  // null, so ok alone does not mean there is a value to use.
  return {true, base::Value()};
}

std::string specFieldNames(const std::vector<Field>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += fields[i].Name.empty() ? std::string_view("?") : std::string_view(fields[i].Name);
  }
  return out;
}

// The results are views into `line`, so its buffer must outlive them. An empty line gives one
// empty value, and "a," gives two, the last of them empty.
std::vector<std::string_view> SplitRecord(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t comma = line.find(',', start);
    if (comma == std::string_view::npos) {
      out.push_back(text::TrimSpace(line.substr(start)));
      return out;
    }
    out.push_back(text::TrimSpace(line.substr(start, comma - start)));
    start = comma + 1;
  }
}

std::string InfoNoCommas(size_t columns, std::string_view names) {
  return fmt::format(
      "Not a CSV data line: it has no comma separators, but the configured format expects {} fields ({}). "
      "Treated as plain text \u2014 this is normal for device boot/log messages. If it should be data, check "
      "the delimiter and the device output.",
      columns, names);
}

std::string InfoCountMismatch(size_t columns, std::string_view names, size_t values) {
  return fmt::format(
      "Field count mismatch: the configured format expects {} fields ({}) but this line has {} "
      "comma-separated values. Make the device output match the configured columns, or update the field "
      "configuration.",
      columns, names, values);
}

}  // namespace vaxo::datacollectors::dcutils
