// Comma-separated values: RFC 4180 records, written and read, and the plain split used for device lines.
//
// Writing. Fields are separated by commas and each record ends with one line feed (never CR LF). A field
// is enclosed in double quotes, with every double quote inside doubled, when the quoting policy says so;
// otherwise it is written byte for byte. An empty field is written empty. The policies the system's files
// need:
//   kSpecial      a field holding a comma, a double quote, a CR or an LF (those four bytes, no others);
//                 leading and trailing spaces do not cause quoting
//   kLeadingSpace as kSpecial, or a field that begins with a white-space character (Unicode)
//   kBackslashDot as kLeadingSpace, or a field that is exactly \. (two bytes)
//   kNever        nothing is quoted or escaped: a comma in a field splits it for any reader
//
// Reading (Reader). Records as RFC 4180 has them: fields separated by commas; a field that begins with a
// double quote runs to the matching closing quote and may hold commas, line breaks and doubled quotes
// (which read as one); CR LF reads as LF, inside quoted fields too; empty lines are skipped; spaces are
// kept. A record that breaks these rules, has the wrong number of fields or is too long is reported as an
// error, and the next call goes on with the record after it, so a caller can skip broken records.
//
// Plain split (SplitPlain): every comma splits, quotes mean nothing, every value is trimmed.
//
// The functions are pure and thread-safe; a Reader or Writer belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vaxo::platform::csv {

enum class Quoting { kSpecial, kLeadingSpace, kBackslashDot, kNever };

// Whether `field` is written in quotes under `quoting`.
bool NeedsQuotes(std::string_view field, Quoting quoting);

// Appends `field`, quoted when `quoting` says so, to *out.
void AppendField(std::string* out, std::string_view field, Quoting quoting);

// Appends the fields separated by commas, then one line feed, to *out.
void AppendRecord(std::string* out, std::span<const std::string_view> fields, Quoting quoting);
void AppendRecord(std::string* out, std::span<const std::string> fields, Quoting quoting);

// Writes records to a stream. The stream is borrowed and must outlive the writer.
class Writer {
 public:
  Writer(std::ostream& out, Quoting quoting) : out_(out), quoting_(quoting) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes one record. Fails with "write failed" when the stream does (then, and afterwards, nothing
  // more is written).
  base::Status Write(std::span<const std::string_view> fields);
  base::Status Write(std::span<const std::string> fields);
  // Flushes the stream; fails with "write failed".
  base::Status Flush();

 private:
  std::ostream& out_;
  const Quoting quoting_;
  std::string line_;
};

// Errors a Reader reports; the error of a record wraps one of these (compare with Error::Is).
const base::Error& ErrBareQuote();   // a double quote inside an unquoted field
const base::Error& ErrQuote();       // a quoted field not closed, or followed by something other than , or a line end
const base::Error& ErrFieldCount();  // a record with another number of fields than required
const base::Error& ErrTooLong();     // a record longer than the limit
const base::Error& ErrRead();        // the stream failed; reading ends

struct ReaderOptions {
  // The number of fields every record must have. None: any number. 0: as many as the first record read
  // without error has.
  std::optional<size_t> fields_per_record;
  // Lenient quotes: a double quote inside an unquoted field is kept as data, a quote inside a quoted
  // field that is not doubled and not closing is kept too, and a quoted field that runs to the end of the
  // input ends there. Strict (false) makes each of these an error.
  bool lazy_quotes = false;
  // The most bytes one record may take in the input (line ends included). Longer records are reported as
  // too long and skipped up to the end of the line where the limit was passed; memory use stays bounded.
  size_t max_record_bytes = size_t{1} << 20;
};

// Reads records from a stream or from a text. A stream is read ahead in blocks, so it should hold nothing
// after the CSV that someone else wants to read. The source is borrowed and must outlive the reader.
class Reader {
 public:
  explicit Reader(std::istream& in, ReaderOptions options = {});
  explicit Reader(std::string_view text, ReaderOptions options = {});
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads the next record into *fields (replacing what it held; its storage is reused). Returns true with
  // a record, false at the end of the input, or the error of a broken record, such as
  //   "line 3, column 7: quote in unquoted field"
  // after which the next call reads on from the line after the broken record. When the stream fails
  // (ErrRead), the record it cut short is dropped and later calls return false.
  base::Result<bool> Next(std::vector<std::string>* fields);

  // The line (from 1) on which the record last returned, or the broken one, began.
  size_t Line() const { return record_line_; }

  // Every record of `text`; the first broken record fails the whole read (with its error).
  static base::Result<std::vector<std::vector<std::string>>> ReadAll(std::string_view text,
                                                                     ReaderOptions options = {});

 private:
  // Reads one physical line into line_ (without its LF, and without the CR of a CR LF); *taken is the
  // bytes it took from the input. A line of more than `budget` bytes is consumed whole but not kept
  // (*too_long). Returns false at the end of the input.
  bool ReadLine(size_t budget, size_t* taken, bool* too_long);
  bool Refill();
  // Splits the record that starts in line_ (`used` bytes so far) into *fields, reading more lines for
  // quoted fields that span them.
  base::Status ParseFields(std::vector<std::string>* fields, size_t used);
  base::Error Broken(const base::Error& kind, std::string_view detail, size_t column) const;
  base::Error ReadFailed();
  base::Error TooLong() const;

  std::istream* in_ = nullptr;
  std::string chunk_;         // input not yet consumed: a block of the stream, or the whole text
  std::string_view pending_;  // the unread part of chunk_ (or of the text)
  bool failed_ = false;
  const ReaderOptions options_;
  std::optional<size_t> want_fields_;
  std::string line_;
  size_t line_no_ = 0;
  size_t record_line_ = 0;
};

// Splits at every comma (quotes mean nothing) and trims white space from each value: "a, b ,c" gives
// a, b, c; n commas give n + 1 values. The views point into `line`.
std::vector<std::string_view> SplitPlain(std::string_view line);

}  // namespace vaxo::platform::csv
