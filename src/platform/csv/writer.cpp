/*
 * Formats records as CSV lines, into a string with AppendRecord or onto a stream with Writer. Both
 * go through AppendFields, which separates the fields with commas, ends the record with a line
 * feed and leaves quoting to AppendField. Writer builds the whole line in line_ first and hands it
 * to the stream in one write.
 */
#include "platform/csv/csv.h"
#include "platform/text/escape.h"

namespace vaxo::platform::csv {

bool NeedsQuotes(std::string_view field, Quoting quoting) {
  if (field.empty() || quoting == Quoting::kNever) return false;
  // A plain loop: find_first_of looks each character up in the set with a call of its own, which costs
  // the disk writer's lines (a few short fields each) more than the comparisons.
  for (const char c : field) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  // From here on only leading space matters, and with kBackslashDot also a field that is exactly
  // \.
  if (quoting == Quoting::kSpecial) return false;
  if (text::TrimLeftSpace(field).size() != field.size()) return true;
  return quoting == Quoting::kBackslashDot && field == "\\.";
}

void AppendField(std::string* out, std::string_view field, Quoting quoting) {
  if (!NeedsQuotes(field, quoting)) {
    out->append(field);
    return;
  }
  out->push_back('"');
  for (size_t i = 0;;) {
    size_t q = field.find('"', i);
    if (q == std::string_view::npos) {
      out->append(field.substr(i));
      break;
    }
    // Copies up to and including the quote, then adds its double: a"b comes out as "a""b".
    out->append(field.substr(i, q + 1 - i)).push_back('"');
    i = q + 1;
  }
  out->push_back('"');
}

namespace {
template <typename S>
void AppendFields(std::string* out, std::span<const S> fields, Quoting quoting) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out->push_back(',');
    AppendField(out, fields[i], quoting);
  }
  out->push_back('\n');
}
}  // namespace

void AppendRecord(std::string* out, std::span<const std::string_view> fields, Quoting quoting) {
  AppendFields(out, fields, quoting);
}

void AppendRecord(std::string* out, std::span<const std::string> fields, Quoting quoting) {
  AppendFields(out, fields, quoting);
}

namespace {
template <typename S>
base::Status WriteLine(std::ostream& out, std::string& line, std::span<const S> fields, Quoting quoting) {
  // An earlier failure leaves the stream bad, so it is reported before more is formatted.
  if (!out) return base::Fail("write failed");
  line.clear();
  AppendFields(&line, fields, quoting);
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  if (!out) return base::Fail("write failed");
  return base::Ok();
}
}  // namespace

base::Status Writer::Write(std::span<const std::string_view> fields) { return WriteLine(out_, line_, fields, quoting_); }

base::Status Writer::Write(std::span<const std::string> fields) { return WriteLine(out_, line_, fields, quoting_); }

// A buffering stream may report a failed write only here, so Ok from Write does not prove that the
// data arrived.
base::Status Writer::Flush() {
  if (!out_.flush()) return base::Fail("write failed");
  return base::Ok();
}

}  // namespace vaxo::platform::csv
